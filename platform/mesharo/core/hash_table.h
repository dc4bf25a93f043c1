// CHashTable: the library's hash set, CHashMap: its hash map. Both are created with 23 buckets,
// iterate in their hash order (stable while the container is not modified, not insertion order),
// and take a custom hash and equality where the system defines one. Not thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/mesharo/core/xarray.h"

namespace mesharo {

inline constexpr std::size_t kDefaultHashBuckets = 23;

template <class T, class Hash = std::hash<T>, class Equal = std::equal_to<T>>
class CHashTable {
 public:
  using Set = std::unordered_set<T, Hash, Equal>;

  explicit CHashTable(std::size_t buckets = kDefaultHashBuckets) : s_(buckets) {}

  // Adds value unless an equal one is present; true when added.
  bool Add(const T& value) { return s_.insert(value).second; }
  bool Add(T&& value) { return s_.insert(std::move(value)).second; }
  bool Contains(const T& value) const { return s_.find(value) != s_.end(); }
  // The stored element equal to `probe`, or null. Valid until the table is modified.
  const T* Find(const T& probe) const {
    auto it = s_.find(probe);
    return it == s_.end() ? nullptr : &*it;
  }
  bool Remove(const T& value) { return s_.erase(value) != 0; }
  void RemoveAll() { s_.clear(); }
  // Empties the table and prepares it for about `count` elements.
  void InitHashTable(std::size_t count) {
    s_.clear();
    s_.reserve(count);
  }
  XIndex GetCount() const { return static_cast<XIndex>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }

  auto begin() const { return s_.begin(); }
  auto end() const { return s_.end(); }
  const Set& set() const { return s_; }

 private:
  Set s_;
};

template <class K, class V, class Hash = std::hash<K>, class Equal = std::equal_to<K>>
class CHashMap {
 public:
  using Map = std::unordered_map<K, V, Hash, Equal>;

  explicit CHashMap(std::size_t buckets = kDefaultHashBuckets) : m_(buckets) {}

  // Stores value under key, replacing an earlier value.
  void SetAt(const K& key, V value) { m_.insert_or_assign(key, std::move(value)); }
  // Copies the value under key into out; false (out untouched) when absent.
  bool Lookup(const K& key, V& out) const {
    auto it = m_.find(key);
    if (it == m_.end()) return false;
    out = it->second;
    return true;
  }
  // The value under key, or null. Valid until the map is modified.
  V* Find(const K& key) {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
  }
  const V* Find(const K& key) const {
    auto it = m_.find(key);
    return it == m_.end() ? nullptr : &it->second;
  }
  bool Contains(const K& key) const { return m_.find(key) != m_.end(); }
  // The value under key, default-constructed first when absent.
  V& operator[](const K& key) { return m_[key]; }
  bool RemoveKey(const K& key) { return m_.erase(key) != 0; }
  void RemoveAll() { m_.clear(); }
  void InitHashTable(std::size_t count) {
    m_.clear();
    m_.reserve(count);
  }
  XIndex GetCount() const { return static_cast<XIndex>(m_.size()); }
  bool IsEmpty() const { return m_.empty(); }

  // Iteration yields pairs (key, value).
  auto begin() { return m_.begin(); }
  auto end() { return m_.end(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }
  const Map& map() const { return m_; }

 private:
  Map m_;
};

}  // namespace mesharo
