// CXArray: the library's growable array of values. Indexed access outside [0, GetSize()) raises
// CXInvalidArgException (callers inside the system rely on that). Owns its elements; copies are
// deep. Not thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/mesharo/core/exceptions.h"

namespace mesharo {

class CXArchive;

// Sizes and indexes of the library's containers (signed, as loops over them count down too).
using XIndex = std::ptrdiff_t;

template <class T>
class CXArray {
 public:
  // `growBy` is the growth setting: the number of elements added when the array must grow
  // (0 lets the array choose). It survives RemoveAll.
  explicit CXArray(XIndex growBy = 0) : grow_by_(growBy) {}
  CXArray(const CXArray&) = default;
  CXArray(CXArray&&) noexcept = default;
  CXArray& operator=(const CXArray&) = default;
  CXArray& operator=(CXArray&&) noexcept = default;
  virtual ~CXArray() = default;

  XIndex GetSize() const { return static_cast<XIndex>(v_.size()); }
  XIndex GetCount() const { return GetSize(); }
  bool IsEmpty() const { return v_.empty(); }
  static constexpr std::size_t GetSizeOfElement() { return sizeof(T); }
  XIndex GetGrowBy() const { return grow_by_; }

  // Contiguous storage; null when empty. Valid until the array is next resized.
  T* GetData() { return v_.empty() ? nullptr : v_.data(); }
  const T* GetData() const { return v_.empty() ? nullptr : v_.data(); }

  T& operator[](XIndex i) { return v_[Check(i)]; }
  const T& operator[](XIndex i) const { return v_[Check(i)]; }
  T& ElementAt(XIndex i) { return v_[Check(i)]; }
  const T& GetAt(XIndex i) const { return v_[Check(i)]; }
  void SetAt(XIndex i, const T& value) { v_[Check(i)] = value; }

  // Appends; returns the new element's index.
  XIndex Add(const T& value) {
    Reserve(v_.size() + 1);
    v_.push_back(value);
    return GetSize() - 1;
  }
  XIndex Add(T&& value) {
    Reserve(v_.size() + 1);
    v_.push_back(std::move(value));
    return GetSize() - 1;
  }
  XIndex Append(const CXArray& other) {
    const XIndex first = GetSize();
    v_.insert(v_.end(), other.v_.begin(), other.v_.end());
    return first;
  }
  // Inserts `count` copies of value before index (index == GetSize() appends).
  void InsertAt(XIndex index, const T& value, XIndex count = 1) {
    if (index < 0 || index > GetSize() || count < 0) Throw(index);
    v_.insert(v_.begin() + index, static_cast<std::size_t>(count), value);
  }
  void RemoveAt(XIndex index, XIndex count = 1) {
    if (index < 0 || count < 0 || index + count > GetSize()) Throw(index);
    v_.erase(v_.begin() + index, v_.begin() + index + count);
  }
  // Empties the array and releases its storage; the growth setting stays.
  void RemoveAll() { std::vector<T>().swap(v_); }
  // Resizes to n elements (new ones value-initialised); a growBy of -1 keeps the setting.
  void SetSize(XIndex n, XIndex growBy = -1) {
    if (n < 0) Throw(n);
    if (growBy >= 0) grow_by_ = growBy;
    v_.resize(static_cast<std::size_t>(n));
  }
  // Sets element i, growing the array to i + 1 elements first when needed.
  void SetAtGrow(XIndex i, const T& value) {
    if (i < 0) Throw(i);
    if (i >= GetSize()) SetSize(i + 1);
    v_[static_cast<std::size_t>(i)] = value;
  }
  // Reserves room for n elements without changing the size.
  void PreAllocate(XIndex n) {
    if (n > 0) v_.reserve(static_cast<std::size_t>(n));
  }
  void Copy(const CXArray& other) {
    if (this != &other) v_ = other.v_;
  }
  void FreeExtra() { v_.shrink_to_fit(); }

  // Stores or loads the element count and the elements' raw bytes; only for plain data.
  void Serialize(CXArchive& ar) requires std::is_trivially_copyable_v<T>;

  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  std::vector<T>& vector() { return v_; }
  const std::vector<T>& vector() const { return v_; }

  friend bool operator==(const CXArray& a, const CXArray& b) { return a.v_ == b.v_; }

 private:
  std::size_t Check(XIndex i) const {
    if (i < 0 || i >= GetSize()) Throw(i);
    return static_cast<std::size_t>(i);
  }
  [[noreturn]] void Throw(XIndex i) const {
    throw CXInvalidArgException("CXArray: index " + std::to_string(i) + " outside [0, " +
                                std::to_string(GetSize()) + ")");
  }
  void Reserve(std::size_t needed) {
    if (grow_by_ > 0 && needed > v_.capacity())
      v_.reserve(std::max(needed, v_.capacity() + static_cast<std::size_t>(grow_by_)));
  }

  std::vector<T> v_;
  XIndex grow_by_ = 0;
};

}  // namespace mesharo
