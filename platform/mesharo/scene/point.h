// C3DTPoint<T>: a position or vector of three coordinates, a plain value (zero when constructed
// without arguments). Equality is exact, without tolerance; std::hash agrees with it (0.0 and
// -0.0 hash alike), so points weld in hash maps. Values are not thread-safe to share while written.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

namespace mesharo {

template <class T>
struct C3DTPoint {
  T x = 0;
  T y = 0;
  T z = 0;

  constexpr C3DTPoint() = default;
  constexpr C3DTPoint(T px, T py, T pz) : x(px), y(py), z(pz) {}

  constexpr T& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  constexpr T operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }

  friend constexpr bool operator==(const C3DTPoint& a, const C3DTPoint& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
  }
  friend constexpr C3DTPoint operator+(const C3DTPoint& a, const C3DTPoint& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
  }
  friend constexpr C3DTPoint operator-(const C3DTPoint& a, const C3DTPoint& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
  }
  friend constexpr C3DTPoint operator*(const C3DTPoint& a, T s) {
    return {a.x * s, a.y * s, a.z * s};
  }

  T Dot(const C3DTPoint& o) const { return x * o.x + y * o.y + z * o.z; }
  T Length() const { return std::sqrt(Dot(*this)); }
};

static_assert(std::is_trivially_copyable_v<C3DTPoint<float>>);
static_assert(sizeof(C3DTPoint<float>) == 12);

// Hash of float components consistent with exact equality: -0.0 is hashed as 0.0. NaN never
// equals itself, so its hash does not matter.
inline std::size_t HashFloatBits(float value) {
  if (value == 0.0f) value = 0.0f;
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

inline std::size_t HashCombine3(std::size_t a, std::size_t b, std::size_t c) {
  std::size_t h = a * 0x9E3779B97F4A7C15ull;
  h ^= b + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= c + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

}  // namespace mesharo

template <>
struct std::hash<mesharo::C3DTPoint<float>> {
  std::size_t operator()(const mesharo::C3DTPoint<float>& p) const noexcept {
    return mesharo::HashCombine3(mesharo::HashFloatBits(p.x), mesharo::HashFloatBits(p.y),
                                 mesharo::HashFloatBits(p.z));
  }
};
