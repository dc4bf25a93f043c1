/*
 * Resizes, counts and compares the UV face and point lists of a channel. The two lists are sized
 * independently, so shrinking the points can leave faces with indices past the end; the comparison
 * allows for that.
 */
#include "platform/mesharo/scene/uvw_channel.h"

#include <algorithm>

namespace mesharo {

void CUVWChannel::SetFaceCount(XIndex n) {
  if (n < 0) throw CXInvalidArgException("CUVWChannel: negative face count");
  faces_.resize(static_cast<std::size_t>(n), CUVWFace{});
}

void CUVWChannel::SetPointCount(XIndex n) {
  if (n < 0) throw CXInvalidArgException("CUVWChannel: negative point count");
  points_.resize(static_cast<std::size_t>(n), CUVWPoint{});
}

XIndex CUVWChannel::GetNumberOfFaces(std::uint32_t property) const {
  if (property == 0) return GetFaceCount();
  return static_cast<XIndex>(std::count_if(faces_.begin(), faces_.end(), [&](const CUVWFace& f) {
    // All requested bits must be set: for property 3, a face carrying only 1 is not counted.
    return (f.property & property) == property;
  }));
}

void CUVWChannel::PreAllocate(XIndex faces, XIndex points) {
  // Zero or negative sizes are ignored here, whereas the count setters throw on negatives.
  if (faces > 0) faces_.reserve(static_cast<std::size_t>(faces));
  if (points > 0) points_.reserve(static_cast<std::size_t>(points));
}

void CUVWChannel::FreeExtra() {
  faces_.shrink_to_fit();
  points_.shrink_to_fit();
}

void CUVWChannel::RemoveAll() {
  // Swapping with an empty temporary also gives up the capacity, which clear() would keep.
  FaceStorage().swap(faces_);
  PointStorage().swap(points_);
}

bool CUVWChannel::IsEqual(const CUVWChannel& other) const {
  if (faces_.size() != other.faces_.size()) return false;
  // A corner index outside the points compares as a distinct value, never as a read.
  auto corner = [](const CUVWChannel& c, std::uint32_t index, bool& valid) {
    valid = index < c.points_.size();
    return valid ? c.points_[index] : CUVWPoint{};
  };
  for (std::size_t k = 0; k < faces_.size(); ++k) {
    const CUVWFace& a = faces_[k];
    const CUVWFace& b = other.faces_[k];
    if (a.property != b.property) return false;
    if (a.property & kUVFaceNoCoordinates) continue;
    for (int i = 0; i < 3; ++i) {
      bool va = false, vb = false;
      const CUVWPoint pa = corner(*this, a.points[i], va);
      const CUVWPoint pb = corner(other, b.points[i], vb);
      // Two valid corners compare by value, two invalid ones by raw index. With three points per
      // channel, 5 matches 5, but neither 6 nor 2.
      if (va != vb || (va ? !(pa == pb) : a.points[i] != b.points[i])) return false;
    }
  }
  return true;
}

}  // namespace mesharo
