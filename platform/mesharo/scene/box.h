// C3DTBox<T>: an axis-aligned box given by its smallest and largest corner, a plain value. An
// empty box (nothing added yet) has min above max. Not thread-safe to share while written.
#pragma once

#include <algorithm>
#include <limits>

#include "platform/mesharo/scene/point.h"

namespace mesharo {

template <class T>
struct C3DTBox {
  C3DTPoint<T> min{std::numeric_limits<T>::max(), std::numeric_limits<T>::max(),
                   std::numeric_limits<T>::max()};
  C3DTPoint<T> max{std::numeric_limits<T>::lowest(), std::numeric_limits<T>::lowest(),
                   std::numeric_limits<T>::lowest()};

  bool IsEmpty() const { return min.x > max.x || min.y > max.y || min.z > max.z; }
  void Add(const C3DTPoint<T>& p) {
    min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
    max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
  }
  void Add(const C3DTBox& b) {
    if (b.IsEmpty()) return;
    Add(b.min);
    Add(b.max);
  }
  // Extent along each axis; zero for an empty box.
  C3DTPoint<T> GetSize() const { return IsEmpty() ? C3DTPoint<T>{} : max - min; }
};

}  // namespace mesharo
