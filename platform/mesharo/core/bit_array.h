// CBitArray: a growable array of bits, one per item of a batch. Reading or writing outside
// [0, GetSize()) raises CXInvalidArgException. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/mesharo/core/exceptions.h"
#include "platform/mesharo/core/xarray.h"

namespace mesharo {

class CBitArray {
 public:
  explicit CBitArray(XIndex size = 0, bool value = false) { SetSize(size, value); }

  XIndex GetSize() const { return size_; }
  // Resizes; new bits take `value`.
  void SetSize(XIndex size, bool value = false) {
    if (size < 0) throw CXInvalidArgException("CBitArray: negative size");
    const XIndex old = size_;
    words_.resize(static_cast<std::size_t>((size + 63) / 64), 0);
    size_ = size;
    for (XIndex i = old; i < size; ++i) Put(i, value);
    if (size % 64) words_.back() &= (std::uint64_t{1} << (size % 64)) - 1;
  }
  bool GetAt(XIndex i) const {
    Check(i);
    return (words_[static_cast<std::size_t>(i / 64)] >> (i % 64)) & 1u;
  }
  bool operator[](XIndex i) const { return GetAt(i); }
  void SetAt(XIndex i, bool value) {
    Check(i);
    Put(i, value);
  }
  // Sets bit i, growing the array first when needed.
  void SetAtGrow(XIndex i, bool value) {
    if (i >= size_) SetSize(i + 1);
    SetAt(i, value);
  }
  XIndex Add(bool value) {
    SetSize(size_ + 1, value);
    return size_ - 1;
  }
  void SetAll(bool value) {
    for (auto& w : words_) w = value ? ~std::uint64_t{0} : 0;
    if (value && size_ % 64) words_.back() &= (std::uint64_t{1} << (size_ % 64)) - 1;
  }
  void RemoveAll() {
    words_.clear();
    size_ = 0;
  }
  XIndex CountSet() const {
    XIndex n = 0;
    for (auto w : words_) n += __builtin_popcountll(w);
    return n;
  }
  // Bit i lives in word i / 64 at bit i % 64; bits past the size are zero.
  const std::vector<std::uint64_t>& Words() const { return words_; }

  friend bool operator==(const CBitArray& a, const CBitArray& b) {
    return a.size_ == b.size_ && a.words_ == b.words_;
  }

 private:
  void Check(XIndex i) const {
    if (i < 0 || i >= size_)
      throw CXInvalidArgException("CBitArray: index " + std::to_string(i) + " out of range");
  }
  void Put(XIndex i, bool value) {
    auto& w = words_[static_cast<std::size_t>(i / 64)];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    w = value ? (w | bit) : (w & ~bit);
  }

  std::vector<std::uint64_t> words_;
  XIndex size_ = 0;
};

}  // namespace mesharo
