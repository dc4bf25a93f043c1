// C3DPointList: the positions of a geometry object (single precision). Owned by the geometry it
// belongs to (shared by every instance of that geometry). Indexes outside [0, GetSize()) raise
// CXInvalidArgException. Not thread-safe.
#pragma once

#include <vector>

#include "platform/mesharo/core/exceptions.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/scene/geometry_allocator.h"
#include "platform/mesharo/scene/point.h"

namespace mesharo {

class C3DPointList {
 public:
  using Point = C3DTPoint<float>;
  using Storage = std::vector<Point, CGeometryAllocator<Point>>;

  C3DPointList() = default;
  explicit C3DPointList(XIndex reserve) { PreAllocate(reserve); }
  C3DPointList(const C3DPointList&) = default;
  C3DPointList& operator=(const C3DPointList&) = default;

  XIndex GetSize() const { return static_cast<XIndex>(points_.size()); }
  XIndex GetPointCount() const { return GetSize(); }
  bool IsEmpty() const { return points_.empty(); }

  const Point& GetAt(XIndex i) const { return points_[Check(i)]; }
  Point& ElementAt(XIndex i) { return points_[Check(i)]; }
  const Point& operator[](XIndex i) const { return GetAt(i); }
  Point& operator[](XIndex i) { return ElementAt(i); }
  void SetAt(XIndex i, const Point& p) { points_[Check(i)] = p; }

  // Appends; returns the new point's index.
  XIndex Add(const Point& p) {
    points_.push_back(p);
    return GetSize() - 1;
  }
  XIndex Add(float x, float y, float z) { return Add(Point{x, y, z}); }

  void PreAllocate(XIndex n) {
    if (n > 0) points_.reserve(static_cast<std::size_t>(n));
  }
  // Trims to, or grows to, n points (new points are the origin).
  void SetSize(XIndex n) {
    if (n < 0) throw CXInvalidArgException("C3DPointList: negative size");
    points_.resize(static_cast<std::size_t>(n), Point{});
  }
  void FreeExtra() { points_.shrink_to_fit(); }
  void RemoveAll() { Storage().swap(points_); }

  // Contiguous points (null when empty); valid until the list is resized.
  const Point* GetData() const { return points_.empty() ? nullptr : points_.data(); }
  Point* GetData() { return points_.empty() ? nullptr : points_.data(); }
  Storage& points() { return points_; }
  const Storage& points() const { return points_; }

  friend bool operator==(const C3DPointList& a, const C3DPointList& b) {
    return a.points_ == b.points_;
  }

 private:
  std::size_t Check(XIndex i) const {
    if (i < 0 || i >= GetSize()) throw CXInvalidArgException("C3DPointList: index out of range");
    return static_cast<std::size_t>(i);
  }

  Storage points_;
};

}  // namespace mesharo
