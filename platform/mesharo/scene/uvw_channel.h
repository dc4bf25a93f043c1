// CUVWChannel: one set of texture coordinates of a polygon object — a channel ID (1 front side,
// 2 back side), one UV face per face of the object's face list (same order) and the UVW points
// those faces index. Owned by the geometry it belongs to. Indexes outside the lists raise
// CXInvalidArgException. Not thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>
#include <vector>

#include "platform/mesharo/core/exceptions.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/scene/geometry_allocator.h"
#include "platform/mesharo/scene/point.h"

namespace mesharo {

inline constexpr std::uint32_t kChannelFront = 1;
inline constexpr std::uint32_t kChannelBack = 2;

// UV face property bits. kUVFaceInvalid: as kFaceInvalid for the face. kUVFaceNoCoordinates: the
// face has no coordinates in this channel; its indices carry no meaning and may be out of range.
inline constexpr std::uint32_t kUVFaceInvalid = 1;
inline constexpr std::uint32_t kUVFaceNoCoordinates = 2;

// A texture coordinate; equality exact, hash consistent with it.
struct CUVWPoint {
  float u = 0;
  float v = 0;
  float w = 0;

  constexpr CUVWPoint() = default;
  constexpr CUVWPoint(float pu, float pv, float pw) : u(pu), v(pv), w(pw) {}
  friend constexpr bool operator==(const CUVWPoint& a, const CUVWPoint& b) {
    return a.u == b.u && a.v == b.v && a.w == b.w;
  }
};

struct CUVWFace {
  std::uint32_t points[3] = {0, 0, 0};  // indices into the channel's UVW points
  std::uint32_t property = 0;           // kUVFace* bits

  std::uint32_t GetProperty() const { return property; }
  bool HasProperty(std::uint32_t bits) const { return (property & bits) == bits; }
  friend bool operator==(const CUVWFace&, const CUVWFace&) = default;
};

static_assert(std::is_trivially_copyable_v<CUVWPoint> && sizeof(CUVWPoint) == 12);
static_assert(std::is_trivially_copyable_v<CUVWFace> && sizeof(CUVWFace) == 16);

class CUVWChannel {
 public:
  using FaceStorage = std::vector<CUVWFace, CGeometryAllocator<CUVWFace>>;
  using PointStorage = std::vector<CUVWPoint, CGeometryAllocator<CUVWPoint>>;

  explicit CUVWChannel(std::uint32_t channelId = kChannelFront) : id_(channelId) {}
  CUVWChannel(const CUVWChannel&) = default;
  CUVWChannel& operator=(const CUVWChannel&) = default;

  std::uint32_t GetChannelID() const { return id_; }
  void SetChannelID(std::uint32_t id) { id_ = id; }

  // UV faces.
  XIndex GetFaceCount() const { return static_cast<XIndex>(faces_.size()); }
  const CUVWFace& GetFace(XIndex i) const { return faces_[CheckFace(i)]; }
  CUVWFace& GetFace(XIndex i) { return faces_[CheckFace(i)]; }
  XIndex AddFace(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t property = 0) {
    faces_.push_back(CUVWFace{{a, b, c}, property});
    return GetFaceCount() - 1;
  }
  XIndex AddFace(const CUVWFace& face) {
    faces_.push_back(face);
    return GetFaceCount() - 1;
  }
  void SetFaceCount(XIndex n);  // trims or grows (new faces zero)
  // Number of UV faces carrying every bit of `property`; 0 counts all.
  XIndex GetNumberOfFaces(std::uint32_t property) const;

  // UVW points.
  XIndex GetPointCount() const { return static_cast<XIndex>(points_.size()); }
  const CUVWPoint& GetPoint(XIndex i) const { return points_[CheckPoint(i)]; }
  CUVWPoint& GetPoint(XIndex i) { return points_[CheckPoint(i)]; }
  XIndex AddPoint(const CUVWPoint& p) {
    points_.push_back(p);
    return GetPointCount() - 1;
  }
  void SetPointCount(XIndex n);  // trims or grows (new points zero)

  void PreAllocate(XIndex faces, XIndex points);
  void FreeExtra();
  void RemoveAll();

  // Equal coordinates: both channels have as many faces, and each face has the same property bits
  // and, unless it has no coordinates, the same three UVW values at its corners (indices may
  // differ). Channel IDs are not compared, so a back channel can be checked against the front one.
  bool IsEqual(const CUVWChannel& other) const;

  FaceStorage& faces() { return faces_; }
  const FaceStorage& faces() const { return faces_; }
  PointStorage& points() { return points_; }
  const PointStorage& points() const { return points_; }

  // Field by field (ID, faces, points).
  friend bool operator==(const CUVWChannel& a, const CUVWChannel& b) {
    return a.id_ == b.id_ && a.faces_ == b.faces_ && a.points_ == b.points_;
  }

 private:
  std::size_t CheckFace(XIndex i) const {
    if (i < 0 || i >= GetFaceCount())
      throw CXInvalidArgException("CUVWChannel: face index out of range");
    return static_cast<std::size_t>(i);
  }
  std::size_t CheckPoint(XIndex i) const {
    if (i < 0 || i >= GetPointCount())
      throw CXInvalidArgException("CUVWChannel: point index out of range");
    return static_cast<std::size_t>(i);
  }

  std::uint32_t id_;
  FaceStorage faces_;
  PointStorage points_;
};

}  // namespace mesharo

template <>
struct std::hash<mesharo::CUVWPoint> {
  std::size_t operator()(const mesharo::CUVWPoint& p) const noexcept {
    return mesharo::HashCombine3(mesharo::HashFloatBits(p.u), mesharo::HashFloatBits(p.v),
                                 mesharo::HashFloatBits(p.w));
  }
};
