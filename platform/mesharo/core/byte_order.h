// Little-endian loads and stores and the FNV-1a 32 hash shared by the library's byte formats
// (containers, archives, preferences files, scene transfers). Pure functions, thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace mesharo {

template <class T>
inline void StoreLE(std::uint8_t* p, T v) {
  static_assert(std::is_unsigned_v<T>);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(T));
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
}

template <class T>
inline T LoadLE(const std::uint8_t* p) {
  static_assert(std::is_unsigned_v<T>);
  T v;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, p, sizeof(T));
  } else {
    v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
      v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  }
  return v;
}

template <class T>
inline void AppendLE(std::vector<std::uint8_t>& out, T v) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  StoreLE(out.data() + at, v);
}

inline constexpr std::uint32_t kFnv1aOffsetBasis = 2166136261u;
inline constexpr std::uint32_t kFnv1aPrime = 16777619u;

// FNV-1a 32 over data[0, size), continuing from `h` (start with kFnv1aOffsetBasis).
inline std::uint32_t Fnv1a32(const void* data, std::size_t size,
                             std::uint32_t h = kFnv1aOffsetBasis) {
  const auto* b = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < size; ++i) h = (h ^ b[i]) * kFnv1aPrime;
  return h;
}

}  // namespace mesharo
