// ChecksumBuilder: the 32-bit running checksum behind C3DBaseObject::GetChecksum — a MurmurHash3
// style mix of 32-bit words, so values (not their memory layout) decide the result on every
// platform. Internal to the scene library; a plain value, not thread-safe.
#pragma once

#include <cstdint>
#include <cstring>

namespace mesharo {

class ChecksumBuilder {
 public:
  void AddU32(std::uint32_t k) {
    k *= 0xCC9E2D51u;
    k = Rotl(k, 15);
    k *= 0x1B873593u;
    h_ ^= k;
    h_ = Rotl(h_, 13);
    h_ = h_ * 5 + 0xE6546B64u;
    ++words_;
  }
  // -0.0 counts as 0.0, so equal coordinates give equal checksums.
  void AddFloat(float f) {
    if (f == 0.0f) f = 0.0f;
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    AddU32(bits);
  }
  void AddU64(std::uint64_t v) {
    AddU32(static_cast<std::uint32_t>(v));
    AddU32(static_cast<std::uint32_t>(v >> 32));
  }
  std::uint32_t Finish() const {
    std::uint32_t h = h_ ^ words_;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
  }

 private:
  static std::uint32_t Rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
  std::uint32_t h_ = 0x4D534843u;  // seed
  std::uint32_t words_ = 0;
};

}  // namespace mesharo
