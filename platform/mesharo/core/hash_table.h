// CHashTable: the library's hash set, CHashMap: its hash map. Both are open-addressing tables
// (flat arrays, power-of-two capacity, linear probing, tombstones) that own their elements and
// allocate nothing until the first insertion. Not thread-safe.
//
// Rules for users:
// - Iteration order is the table's hash order: not insertion order, and not to be relied on.
// - Adding (Add, SetAt, operator[]) may move every element: pointers and references into the
//   table (Find, operator[], iteration) are valid until the next addition, InitHashTable,
//   Reserve or RemoveAll. Keep heap-owned values (std::unique_ptr) where a pointer must outlive
//   that.
// - Removing (Remove, RemoveKey) never moves another element: it may be done during iteration,
//   also of the current element (not used afterwards); adding during iteration may not.
// - Keys must not be changed through iteration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/mesharo/core/prefetch.h"
#include "platform/mesharo/core/xarray.h"

namespace mesharo {

// The size hint tables are created with: room for 23 elements before the first growth.
inline constexpr std::size_t kDefaultHashBuckets = 23;

namespace hash_table_detail {

// Finaliser of a 64-bit hash: identity hashes of integers and pointers become evenly spread, so
// that the low bits that pick a slot depend on every bit of the key.
inline std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDull;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ull;
  x ^= x >> 33;
  return x;
}

struct IdentityKey {
  template <class T>
  const T& operator()(const T& v) const {
    return v;
  }
};
struct FirstKey {
  template <class P>
  const auto& operator()(const P& p) const {
    return p.first;
  }
};

// The storage both tables share. `Slot` is the stored element, `KeyOf` yields its key.
template <class Slot, class Key, class KeyOf, class Hash, class Equal>
class FlatTable {
 public:
  // Control byte per slot: empty, deleted (a tombstone), or full with 7 bits of the key's hash,
  // compared before the key itself.
  static constexpr std::uint8_t kEmpty = 0x80;
  static constexpr std::uint8_t kDeleted = 0xFE;

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Slot*, Slot*>;
    using reference = std::conditional_t<Const, const Slot&, Slot&>;

    Iterator() = default;
    Iterator(const FlatTable* table, std::size_t at) : table_(table), at_(at) { Skip(); }
    // A mutable iterator converts to a constant one.
    operator Iterator<true>() const  // NOLINT(google-explicit-constructor)
        requires(!Const) {
      return Iterator<true>(table_, at_);
    }

    reference operator*() const { return table_->slots_[at_]; }
    pointer operator->() const { return &table_->slots_[at_]; }
    Iterator& operator++() {
      ++at_;
      Skip();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }
    friend bool operator!=(const Iterator& a, const Iterator& b) { return a.at_ != b.at_; }

   private:
    void Skip() {
      while (at_ < table_->capacity_ && table_->ctrl_[at_] >= kEmpty) ++at_;
    }
    const FlatTable* table_ = nullptr;
    std::size_t at_ = 0;
  };

  explicit FlatTable(std::size_t hint) : hint_(hint) {}
  FlatTable(const FlatTable& other) : hash_(other.hash_), equal_(other.equal_), hint_(other.hint_) {
    CopyFrom(other);
  }
  FlatTable(FlatTable&& other) noexcept
      : hash_(std::move(other.hash_)), equal_(std::move(other.equal_)), hint_(other.hint_) {
    Steal(other);
  }
  FlatTable& operator=(const FlatTable& other) {
    if (this != &other) {
      FlatTable copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  FlatTable& operator=(FlatTable&& other) noexcept {
    if (this != &other) {
      Release();
      hash_ = std::move(other.hash_);
      equal_ = std::move(other.equal_);
      hint_ = other.hint_;
      Steal(other);
    }
    return *this;
  }
  ~FlatTable() { Release(); }

  std::size_t size() const { return size_; }

  Slot* Find(const Key& key) const {
    if (size_ == 0) return nullptr;
    const std::uint64_t h = HashOf(key);
    const std::uint8_t tag = TagOf(h);
    for (std::size_t at = h & (capacity_ - 1);; at = (at + 1) & (capacity_ - 1)) {
      const std::uint8_t c = ctrl_[at];
      if (c == kEmpty) return nullptr;
      if (c == tag && equal_(KeyOf()(slots_[at]), key)) return &slots_[at];
    }
  }

  // The element under `key`, built by `build(void* storage)` when absent; true when built.
  template <class Build>
  std::pair<Slot*, bool> FindOrInsert(const Key& key, Build&& build) {
    if (capacity_ == 0) Rehash(CapacityFor(hint_ > 0 ? hint_ : 1));
    const std::uint64_t h = HashOf(key);
    const std::uint8_t tag = TagOf(h);
    std::size_t tomb = kNone;
    std::size_t at = h & (capacity_ - 1);
    for (;; at = (at + 1) & (capacity_ - 1)) {
      const std::uint8_t c = ctrl_[at];
      if (c == kEmpty) break;
      if (c == kDeleted) {
        if (tomb == kNone) tomb = at;
      } else if (c == tag && equal_(KeyOf()(slots_[at]), key)) {
        return {&slots_[at], false};
      }
    }
    if (tomb != kNone) {
      at = tomb;
    } else if ((size_ + deleted_ + 1) * 4 > capacity_ * 3) {
      // Full enough: grow when more than half the slots hold elements, else only sweep the
      // tombstones away; either way a quarter of the slots is free again afterwards.
      std::size_t capacity = CapacityFor(size_ + 1);
      if ((size_ + 1) * 2 > capacity_ && capacity <= capacity_) capacity = capacity_ * 2;
      if (capacity < capacity_) capacity = capacity_;
      Rehash(capacity);
      at = EmptySlotFor(h);
    }
    build(static_cast<void*>(&slots_[at]));
    if (ctrl_[at] == kDeleted) --deleted_;
    ctrl_[at] = tag;
    ++size_;
    return {&slots_[at], true};
  }

  // Asks the processor to start loading the slot where `key` would be looked for first, so that
  // it has arrived when the key is looked up or added a little later. Changes nothing.
  void Prefetch(const Key& key) const {
    if (capacity_ == 0) return;
    const std::size_t at = HashOf(key) & (capacity_ - 1);
    PrefetchBytes(ctrl_ + at, 1);
    PrefetchBytes(slots_ + at, sizeof(Slot));
  }

  bool Erase(const Key& key) {
    Slot* slot = Find(key);
    if (slot == nullptr) return false;
    const std::size_t at = static_cast<std::size_t>(slot - slots_);
    slot->~Slot();
    --size_;
    const std::size_t mask = capacity_ - 1;
    if (ctrl_[(at + 1) & mask] != kEmpty) {
      ctrl_[at] = kDeleted;
      ++deleted_;
      return true;
    }
    // No probe sequence runs past an empty slot: this one and the tombstones just before it
    // end no sequence any more and become empty.
    ctrl_[at] = kEmpty;
    for (std::size_t p = (at + mask) & mask; ctrl_[p] == kDeleted; p = (p + mask) & mask) {
      ctrl_[p] = kEmpty;
      --deleted_;
    }
    return true;
  }

  // Destroys every element; the slots stay allocated for reuse.
  void Clear() {
    DestroyAll();
    if (capacity_ > 0) std::memset(ctrl_, kEmpty, capacity_);
    size_ = 0;
    deleted_ = 0;
  }

  void Reserve(std::size_t count) {
    const std::size_t capacity = CapacityFor(count);
    if (capacity > capacity_) Rehash(capacity);
  }

  Iterator<false> begin() { return Iterator<false>(this, 0); }
  Iterator<false> end() { return Iterator<false>(this, capacity_); }
  Iterator<true> begin() const { return Iterator<true>(this, 0); }
  Iterator<true> end() const { return Iterator<true>(this, capacity_); }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  static constexpr std::size_t kMinCapacity = 8;

  // Smallest capacity keeping `count` elements at a load of at most three quarters.
  static std::size_t CapacityFor(std::size_t count) {
    std::size_t capacity = kMinCapacity;
    while (capacity * 3 < count * 4) capacity *= 2;
    return capacity;
  }
  std::uint64_t HashOf(const Key& key) const { return Mix(static_cast<std::uint64_t>(hash_(key))); }
  static std::uint8_t TagOf(std::uint64_t h) { return static_cast<std::uint8_t>(h >> 57); }

  std::size_t EmptySlotFor(std::uint64_t h) const {
    std::size_t at = h & (capacity_ - 1);
    while (ctrl_[at] != kEmpty) at = (at + 1) & (capacity_ - 1);
    return at;
  }

  void Allocate(std::size_t capacity) {
    ctrl_ = static_cast<std::uint8_t*>(::operator new(capacity));
    try {
      slots_ = static_cast<Slot*>(
          ::operator new (capacity * sizeof(Slot), std::align_val_t{alignof(Slot)}));
    } catch (...) {
      ::operator delete(ctrl_);
      ctrl_ = nullptr;
      throw;
    }
    std::memset(ctrl_, kEmpty, capacity);
    capacity_ = capacity;
  }
  void Deallocate() {
    if (capacity_ == 0) return;
    ::operator delete(ctrl_);
    ::operator delete (static_cast<void*>(slots_), std::align_val_t{alignof(Slot)});
    ctrl_ = nullptr;
    slots_ = nullptr;
    capacity_ = 0;
  }
  void DestroyAll() {
    if constexpr (!std::is_trivially_destructible_v<Slot>) {
      for (std::size_t i = 0; i < capacity_; ++i)
        if (ctrl_[i] < kEmpty) slots_[i].~Slot();
    }
  }
  void Release() {
    DestroyAll();
    Deallocate();
    size_ = 0;
    deleted_ = 0;
  }

  // Moves every element into fresh slots of `capacity`, dropping the tombstones.
  void Rehash(std::size_t capacity) {
    std::uint8_t* oldCtrl = ctrl_;
    Slot* oldSlots = slots_;
    const std::size_t oldCapacity = capacity_;
    capacity_ = 0;
    Allocate(capacity);
    for (std::size_t i = 0; i < oldCapacity; ++i) {
      if (oldCtrl[i] >= kEmpty) continue;
      Slot& from = oldSlots[i];
      const std::size_t at = EmptySlotFor(HashOf(KeyOf()(from)));
      ::new (static_cast<void*>(&slots_[at])) Slot(std::move(from));
      ctrl_[at] = oldCtrl[i];
      from.~Slot();
    }
    deleted_ = 0;
    if (oldCapacity > 0) {
      ::operator delete(oldCtrl);
      ::operator delete (static_cast<void*>(oldSlots), std::align_val_t{alignof(Slot)});
    }
  }

  void CopyFrom(const FlatTable& other) {
    if (other.size_ == 0) return;
    Allocate(other.capacity_);
    try {
      for (std::size_t i = 0; i < other.capacity_; ++i) {
        if (other.ctrl_[i] >= kEmpty) continue;
        ::new (static_cast<void*>(&slots_[i])) Slot(other.slots_[i]);
        ctrl_[i] = other.ctrl_[i];
        ++size_;
      }
    } catch (...) {
      Release();
      throw;
    }
    // Tombstones are kept in place of the slots they occupy, so probe sequences stay whole.
    for (std::size_t i = 0; i < other.capacity_; ++i)
      if (other.ctrl_[i] == kDeleted) ctrl_[i] = kDeleted;
    deleted_ = other.deleted_;
  }
  void Steal(FlatTable& other) {
    ctrl_ = std::exchange(other.ctrl_, nullptr);
    slots_ = std::exchange(other.slots_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    deleted_ = std::exchange(other.deleted_, 0);
  }

  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] Equal equal_;
  std::uint8_t* ctrl_ = nullptr;
  Slot* slots_ = nullptr;
  std::size_t capacity_ = 0;  // 0 until the first insertion, else a power of two
  std::size_t size_ = 0;
  std::size_t deleted_ = 0;  // tombstones
  std::size_t hint_;         // elements to make room for at the first insertion
};

}  // namespace hash_table_detail

template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
class CHashTable {
  using Table = hash_table_detail::FlatTable<T, T, hash_table_detail::IdentityKey, Hash, Equal>;

 public:
  // The table itself: iteration is what remains of the standard set this type once wrapped.
  using Set = CHashTable;
  using const_iterator = typename Table::template Iterator<true>;
  using iterator = const_iterator;

  // `buckets`: how many elements to make room for at the first insertion.
  explicit CHashTable(std::size_t buckets = kDefaultHashBuckets) : t_(buckets) {}

  // Adds value unless an equal one is present; true when added.
  bool Add(const T& value) {
    return t_.FindOrInsert(value, [&](void* at) { ::new (at) T(value); }).second;
  }
  bool Add(T&& value) {
    return t_.FindOrInsert(value, [&](void* at) { ::new (at) T(std::move(value)); }).second;
  }
  // Adds every value of [first, last) (random-access iterators) that is not present yet, as Add
  // one at a time does. In a table larger than the processor's caches each addition waits for its
  // slot to come from memory; here the slots of the values a few places ahead are requested while
  // one is added, so the waits overlap.
  template <class It>
  void AddAll(It first, It last) {
    constexpr std::ptrdiff_t kAhead = 8;
    const std::ptrdiff_t n = last - first;
    if (n <= 0) return;
    t_.Reserve(t_.size() + static_cast<std::size_t>(n));
    for (std::ptrdiff_t i = 0; i < n && i < kAhead; ++i) t_.Prefetch(first[i]);
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      if (i + kAhead < n) t_.Prefetch(first[i + kAhead]);
      Add(first[i]);
    }
  }
  bool Contains(const T& value) const { return t_.Find(value) != nullptr; }
  // The stored element equal to `probe`, or null. Valid until the next addition (see above).
  const T* Find(const T& probe) const { return t_.Find(probe); }
  bool Remove(const T& value) { return t_.Erase(value); }
  void RemoveAll() { t_.Clear(); }
  // Empties the table and prepares it for about `count` elements.
  void InitHashTable(std::size_t count) {
    t_.Clear();
    t_.Reserve(count);
  }
  // Makes room for `count` elements in all, keeping the elements present: adding up to that
  // many then never grows the table. Never shrinks it. Moves every element when it grows.
  void Reserve(std::size_t count) { t_.Reserve(count); }
  XIndex GetCount() const { return static_cast<XIndex>(t_.size()); }
  bool IsEmpty() const { return t_.size() == 0; }

  const_iterator begin() const { return t_.begin(); }
  const_iterator end() const { return t_.end(); }
  const Set& set() const { return *this; }

 private:
  Table t_;
};

template <class K, class V, class Hash = std::hash<K>, class Equal = std::equal_to<K>>
class CHashMap {
  using Entry = std::pair<K, V>;
  using Table = hash_table_detail::FlatTable<Entry, K, hash_table_detail::FirstKey, Hash, Equal>;

 public:
  // The map itself: iteration is what remains of the standard map this type once wrapped.
  using Map = CHashMap;
  using iterator = typename Table::template Iterator<false>;
  using const_iterator = typename Table::template Iterator<true>;

  // `buckets`: how many elements to make room for at the first insertion.
  explicit CHashMap(std::size_t buckets = kDefaultHashBuckets) : t_(buckets) {}

  // Stores value under key, replacing an earlier value.
  void SetAt(const K& key, V value) {
    auto [entry, added] =
        t_.FindOrInsert(key, [&](void* at) { ::new (at) Entry(key, std::move(value)); });
    if (!added) entry->second = std::move(value);
  }
  // Copies the value under key into out; false (out untouched) when absent.
  bool Lookup(const K& key, V& out) const {
    const Entry* entry = t_.Find(key);
    if (entry == nullptr) return false;
    out = entry->second;
    return true;
  }
  // The value under key, or null. Valid until the next addition (see above).
  V* Find(const K& key) {
    Entry* entry = t_.Find(key);
    return entry == nullptr ? nullptr : &entry->second;
  }
  const V* Find(const K& key) const {
    const Entry* entry = t_.Find(key);
    return entry == nullptr ? nullptr : &entry->second;
  }
  bool Contains(const K& key) const { return t_.Find(key) != nullptr; }
  // The value under key, value-initialised first when absent. Valid until the next addition.
  V& operator[](const K& key) {
    return t_
        .FindOrInsert(key,
                      [&](void* at) {
                        ::new (at) Entry(std::piecewise_construct, std::forward_as_tuple(key),
                                         std::forward_as_tuple());
                      })
        .first->second;
  }
  bool RemoveKey(const K& key) { return t_.Erase(key); }
  void RemoveAll() { t_.Clear(); }
  // Empties the map and prepares it for about `count` elements.
  void InitHashTable(std::size_t count) {
    t_.Clear();
    t_.Reserve(count);
  }
  // Makes room for `count` entries in all, keeping the entries present (see CHashTable).
  void Reserve(std::size_t count) { t_.Reserve(count); }
  XIndex GetCount() const { return static_cast<XIndex>(t_.size()); }
  bool IsEmpty() const { return t_.size() == 0; }

  // Iteration yields pairs (key, value); the key must not be changed through it.
  iterator begin() { return t_.begin(); }
  iterator end() { return t_.end(); }
  const_iterator begin() const { return t_.begin(); }
  const_iterator end() const { return t_.end(); }
  const Map& map() const { return *this; }

 private:
  Table t_;
};

}  // namespace mesharo
