// Two small list containers of the library, used for multimaps kept as flat lists.
// CSimpleCollection<T, I>: several lists of T, each named by an index of type I handed out by
// AddList. CAssociationCollector<A, B, I>: one list of (A, B) pairs, indexed by I.
// Both own their elements; indexes out of range raise CXInvalidArgException. Not thread-safe.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/mesharo/core/exceptions.h"

namespace mesharo {

template <class T, class I = unsigned int>
class CSimpleCollection {
 public:
  // Starts a new empty list; returns its index.
  I AddList() {
    lists_.emplace_back();
    return static_cast<I>(lists_.size() - 1);
  }
  void Add(I list, const T& value) { List(list).push_back(value); }
  I GetListCount() const { return static_cast<I>(lists_.size()); }
  I GetCount(I list) const { return static_cast<I>(List(list).size()); }
  const T& GetAt(I list, I index) const {
    const auto& l = List(list);
    if (static_cast<std::size_t>(index) >= l.size())
      throw CXInvalidArgException("CSimpleCollection: element index out of range");
    return l[static_cast<std::size_t>(index)];
  }
  const std::vector<T>& GetList(I list) const { return List(list); }
  void RemoveAll() { lists_.clear(); }

 private:
  std::vector<T>& List(I list) {
    if (static_cast<std::size_t>(list) >= lists_.size())
      throw CXInvalidArgException("CSimpleCollection: list index out of range");
    return lists_[static_cast<std::size_t>(list)];
  }
  const std::vector<T>& List(I list) const {
    return const_cast<CSimpleCollection*>(this)->List(list);
  }

  std::vector<std::vector<T>> lists_;
};

template <class A, class B, class I = unsigned int>
class CAssociationCollector {
 public:
  // Appends a pair; returns its index.
  I Add(const A& first, const B& second) {
    pairs_.emplace_back(first, second);
    return static_cast<I>(pairs_.size() - 1);
  }
  I GetCount() const { return static_cast<I>(pairs_.size()); }
  const std::pair<A, B>& GetAt(I index) const {
    if (static_cast<std::size_t>(index) >= pairs_.size())
      throw CXInvalidArgException("CAssociationCollector: index out of range");
    return pairs_[static_cast<std::size_t>(index)];
  }
  void RemoveAll() { pairs_.clear(); }
  auto begin() const { return pairs_.begin(); }
  auto end() const { return pairs_.end(); }

 private:
  std::vector<std::pair<A, B>> pairs_;
};

}  // namespace mesharo
