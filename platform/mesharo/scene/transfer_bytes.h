// TransferWriter and TransferReader: little-endian primitives of the scene transfer format.
// The writer appends to a byte vector; the reader walks a byte range and throws TransferFailure
// (caught by SceneTransferCodec, never beyond it) naming what was malformed and where. Arrays of
// 32-bit words move with one memcpy on little-endian hosts. Internal to the scene library; plain
// values, not thread-safe.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/mesharo/core/byte_order.h"
#include "platform/mesharo/scene/scene_transfer.h"

namespace mesharo::transfer {

struct TransferFailure {
  SceneTransferStatus status;
  std::size_t offset;
};

inline std::uint32_t Swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

// Element types copied in bulk: made of 32-bit words only, without padding.
template <class T>
inline constexpr bool kWordArray = std::is_trivially_copyable_v<T> && sizeof(T) % 4 == 0;

class TransferWriter {
 public:
  explicit TransferWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  std::size_t Position() const { return out_.size(); }
  void U8(std::uint8_t v) { out_.push_back(v); }
  void U16(std::uint16_t v) { AppendLE(out_, v); }
  void U32(std::uint32_t v) { AppendLE(out_, v); }
  void U64(std::uint64_t v) { AppendLE(out_, v); }
  void F32(float v) { U32(std::bit_cast<std::uint32_t>(v)); }
  void F64(double v) { U64(std::bit_cast<std::uint64_t>(v)); }
  void Bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out_.insert(out_.end(), p, p + size);
  }
  // Overwrites a u32 written earlier at `at`.
  void PatchU32(std::size_t at, std::uint32_t v) { StoreLE(out_.data() + at, v); }
  template <class T>
  void Array(const T* data, std::size_t count) {
    static_assert(kWordArray<T>);
    if (count == 0) return;
    if constexpr (std::endian::native == std::endian::little) {
      Bytes(data, count * sizeof(T));
    } else {
      const std::size_t words = count * sizeof(T) / 4;
      const auto* p = reinterpret_cast<const std::uint8_t*>(data);
      for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t w;
        std::memcpy(&w, p + 4 * i, 4);
        U32(w);
      }
    }
  }
  void Reserve(std::size_t extra) { out_.reserve(out_.size() + extra); }
  std::vector<std::uint8_t>& out() { return out_; }

 private:
  std::vector<std::uint8_t>& out_;
};

class TransferReader {
 public:
  TransferReader(const std::uint8_t* data, std::size_t size) : p_(data), size_(size) {}

  std::size_t Position() const { return pos_; }
  std::size_t Remaining() const { return size_ - pos_; }
  const std::uint8_t* Here() const { return p_ + pos_; }
  [[noreturn]] void Fail(SceneTransferStatus status) const { throw TransferFailure{status, pos_}; }
  [[noreturn]] void FailAt(SceneTransferStatus status, std::size_t at) const {
    throw TransferFailure{status, at};
  }

  const std::uint8_t* Take(std::size_t n) {
    if (n > Remaining()) Fail(SceneTransferStatus::kTruncated);
    const std::uint8_t* at = p_ + pos_;
    pos_ += n;
    return at;
  }
  void Skip(std::size_t n) { Take(n); }
  std::uint8_t U8() { return *Take(1); }
  std::uint16_t U16() { return LoadLE<std::uint16_t>(Take(2)); }
  std::uint32_t U32() { return LoadLE<std::uint32_t>(Take(4)); }
  std::uint64_t U64() { return LoadLE<std::uint64_t>(Take(8)); }
  float F32() { return std::bit_cast<float>(U32()); }
  double F64() { return std::bit_cast<double>(U64()); }

  // A count whose elements take at least `minBytes` each: larger than the bytes left allow is
  // malformed, before anything is allocated for it.
  std::size_t Count(std::size_t minBytes) {
    const std::size_t at = pos_;
    const std::uint32_t n = U32();
    if (minBytes > 0 && n > Remaining() / minBytes)
      FailAt(SceneTransferStatus::kLengthExceedsInput, at);
    return n;
  }

  // Reads `count` elements (already checked by Count with sizeof(T)) into `out`.
  template <class Vec>
  void Array(Vec& out, std::size_t count) {
    using T = typename Vec::value_type;
    static_assert(kWordArray<T>);
    const std::uint8_t* src = Take(count * sizeof(T));
    out.resize(count);
    if (count == 0) return;
    std::memcpy(static_cast<void*>(out.data()), src, count * sizeof(T));
    if constexpr (std::endian::native != std::endian::little) {
      auto* bytes = reinterpret_cast<std::uint8_t*>(out.data());
      for (std::size_t i = 0; i < count * sizeof(T) / 4; ++i) {
        std::uint32_t w;
        std::memcpy(&w, bytes + 4 * i, 4);
        w = Swap32(w);
        std::memcpy(bytes + 4 * i, &w, 4);
      }
    }
  }

 private:
  const std::uint8_t* p_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

}  // namespace mesharo::transfer
