// CSharedArray<T>: an array whose copies share their storage until one of them changes. The
// storage is one allocation holding a count of holders, the size, the capacity and the elements;
// copying a holder adds one to the count, and a change made through a holder whose storage is
// shared first gives that holder a copy of its own. So copying a large value that is then only
// read costs one atomic increment instead of a copy of every element.
//
// Threads: a holder is a plain value, synchronised by whoever owns it. Holders that share storage
// may be used on different threads without further locking, because shared storage is never
// written: only a holder that is the storage's sole owner changes it in place, and no other holder
// can start sharing it without reading that very holder.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace mesharo {

template <class T>
class CSharedArray {
 public:
  CSharedArray() noexcept = default;
  CSharedArray(const CSharedArray& other) noexcept : rep_(other.rep_) {
    if (rep_ != nullptr) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  CSharedArray(CSharedArray&& other) noexcept : rep_(std::exchange(other.rep_, nullptr)) {}
  CSharedArray& operator=(const CSharedArray& other) noexcept {
    CSharedArray(other).swap(*this);
    return *this;
  }
  CSharedArray& operator=(CSharedArray&& other) noexcept {
    CSharedArray(std::move(other)).swap(*this);
    return *this;
  }
  ~CSharedArray() { Drop(rep_); }

  // ---- Reading (never copies) ----------------------------------------------------------------
  std::size_t size() const noexcept { return rep_ != nullptr ? rep_->size : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::size_t capacity() const noexcept { return rep_ != nullptr ? rep_->capacity : 0; }
  const T* data() const noexcept { return rep_ != nullptr ? rep_->Items() : nullptr; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  const T& back() const noexcept { return data()[size() - 1]; }
  // Whether another holder shares this storage.
  bool IsShared() const noexcept {
    return rep_ != nullptr && rep_->refs.load(std::memory_order_acquire) != 1;
  }
  // The start of the storage (the count, sizes and elements), or null: for prefetching, which must
  // not read the storage itself to learn its size.
  const void* storage() const noexcept { return rep_; }
  // Whether both hold the same storage (so their elements are the same objects).
  bool SharesWith(const CSharedArray& other) const noexcept { return rep_ == other.rep_; }

  // ---- Changing (the storage becomes this holder's own first) --------------------------------
  // The elements for changing in place; null when empty.
  T* MutableData() {
    if (rep_ == nullptr) return nullptr;
    Own(rep_->size);
    return rep_->Items();
  }
  void reserve(std::size_t n) {
    if (n > 0 || rep_ != nullptr) Own(n);
  }
  // Appends an element made from `args`, which must not refer to elements of this array.
  template <class... Args>
  T& emplace_back(Args&&... args) {
    const std::size_t n = size();
    Own(n + 1);
    T* slot = rep_->Items() + n;
    std::construct_at(slot, std::forward<Args>(args)...);
    rep_->size = static_cast<std::uint32_t>(n + 1);
    return *slot;
  }
  // Inserts `value` before position `pos` (0 to size()); returns the inserted element.
  T& insert(std::size_t pos, T value) {
    const std::size_t n = size();
    Own(n + 1);
    T* items = rep_->Items();
    std::construct_at(items + n, std::move(value));
    rep_->size = static_cast<std::uint32_t>(n + 1);
    std::rotate(items + pos, items + n, items + n + 1);
    return items[pos];
  }
  // Removes the element at `pos`.
  void erase(std::size_t pos) {
    const std::size_t n = size();
    Own(n);
    T* items = rep_->Items();
    std::move(items + pos + 1, items + n, items + pos);
    std::destroy_at(items + n - 1);
    rep_->size = static_cast<std::uint32_t>(n - 1);
  }
  // Releases this holder's storage; other holders keep theirs.
  void clear() noexcept { Drop(std::exchange(rep_, nullptr)); }
  void swap(CSharedArray& other) noexcept { std::swap(rep_, other.rep_); }

 private:
  static constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

  struct Rep {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    std::uint32_t capacity;
    static constexpr std::size_t kItemsOffset =
        (sizeof(std::atomic<std::uint32_t>) + 2 * sizeof(std::uint32_t) + alignof(T) - 1) /
        alignof(T) * alignof(T);
    T* Items() noexcept {
      return std::launder(reinterpret_cast<T*>(reinterpret_cast<std::byte*>(this) + kItemsOffset));
    }
  };

  static Rep* Allocate(std::size_t capacity) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (capacity > kMaxSize) throw std::length_error("CSharedArray: too many elements");
    void* block = ::operator new(Rep::kItemsOffset + capacity * sizeof(T));
    Rep* rep = ::new (block) Rep;
    rep->refs.store(1, std::memory_order_relaxed);
    rep->size = 0;
    rep->capacity = static_cast<std::uint32_t>(capacity);
    return rep;
  }

  static void Destroy(Rep* rep) noexcept {
    std::destroy_n(rep->Items(), rep->size);
    rep->~Rep();
    ::operator delete(static_cast<void*>(rep));
  }

  // Gives up one hold on `rep`; the last holder destroys it. A sole holder needs no atomic
  // decrement: nobody else can start sharing storage that only this holder can reach.
  static void Drop(Rep* rep) noexcept {
    if (rep == nullptr) return;
    if (rep->refs.load(std::memory_order_acquire) == 1 ||
        rep->refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
      Destroy(rep);
  }

  // Makes the storage this holder's own with room for at least `minCapacity` elements.
  void Own(std::size_t minCapacity) {
    const bool sole = rep_ != nullptr && rep_->refs.load(std::memory_order_acquire) == 1;
    if (sole && rep_->capacity >= minCapacity) return;
    const std::size_t n = size();
    std::size_t capacity = std::max(minCapacity, n);
    // Growth doubles, so that appending one element at a time stays linear.
    if (rep_ != nullptr && minCapacity > rep_->capacity)
      capacity =
          std::max<std::size_t>(capacity, std::min<std::size_t>(2 * rep_->capacity, kMaxSize));
    Rep* fresh = Allocate(capacity);
    T* from = n > 0 ? rep_->Items() : nullptr;
    T* to = fresh->Items();
    if (sole && std::is_nothrow_move_constructible_v<T>) {
      std::uninitialized_move_n(from, n, to);
    } else {
      try {
        std::uninitialized_copy_n(from, n, to);
      } catch (...) {
        ::operator delete(static_cast<void*>(fresh));
        throw;
      }
    }
    fresh->size = static_cast<std::uint32_t>(n);
    Drop(std::exchange(rep_, fresh));
  }

  Rep* rep_ = nullptr;
};

}  // namespace mesharo
