// C3DGeomObject: base of the geometry objects — a point list, and for meshes a face list and UVW
// channels — held in a C3DGeometryData shared by every instance, so a change made through one
// instance is seen by all (make an independent copy with Copy(kCopyIndependent) first). Lists are
// owned by the geometry data. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mesharo/scene/base_object.h"
#include "platform/mesharo/scene/box.h"
#include "platform/mesharo/scene/face_list.h"
#include "platform/mesharo/scene/point_list.h"
#include "platform/mesharo/scene/uvw_channel.h"

namespace mesharo {

// Face modes: how the face list is to be read. Only triangles exist in this library; 0 means no
// producer declared the mode yet.
inline constexpr std::uint32_t kFaceModeUnset = 0;
inline constexpr std::uint32_t kFaceModeTriangles = 2;

// Weld3DPoints flags.
inline constexpr std::uint32_t kWeldRemoveUnused = 1;  // also drop points no face uses

// The shared geometry: the lists and the face mode.
class C3DGeometryData : public C3DObjectData {
 public:
  C3DGeometryData() = default;
  CXRef<C3DObjectData> Duplicate() const override;

  std::unique_ptr<C3DPointList> points;
  std::unique_ptr<C3DFaceList> faces;
  std::vector<std::unique_ptr<CUVWChannel>> channels;  // at most one per channel ID
  std::uint32_t face_mode = kFaceModeUnset;
};

class C3DGeomObject : public C3DBaseObject {
 public:
  bool IsGeomObject() const override { return true; }

  // Lists; null while none is attached.
  C3DPointList* GetPointList() { return geometry().points.get(); }
  const C3DPointList* GetPointList() const { return geometry().points.get(); }
  C3DFaceList* GetFaceList() { return geometry().faces.get(); }
  const C3DFaceList* GetFaceList() const { return geometry().faces.get(); }
  // Attach (replace) a list; the geometry takes it over. Null removes the list.
  void SetPointList(std::unique_ptr<C3DPointList> points);
  void SetFaceList(std::unique_ptr<C3DFaceList> faces);

  XIndex GetUVWChannelCount() const { return static_cast<XIndex>(geometry().channels.size()); }
  // By position (0 .. count - 1, CXInvalidArgException otherwise) or by channel ID (null if none).
  CUVWChannel* GetUVWChannel(XIndex index);
  const CUVWChannel* GetUVWChannel(XIndex index) const;
  CUVWChannel* GetUVWChannelByID(std::uint32_t channelId);
  const CUVWChannel* GetUVWChannelByID(std::uint32_t channelId) const;
  // Adds a channel, replacing one with the same channel ID; the geometry takes it over.
  CUVWChannel* AddUVWChannel(std::unique_ptr<CUVWChannel> channel);
  bool RemoveUVWChannel(std::uint32_t channelId);

  std::uint32_t GetFaceMode() const { return geometry().face_mode; }
  void SetFaceMode(std::uint32_t mode) { geometry().face_mode = mode; }

  // Number of points (0 without a point list).
  XIndex GetPointNbr() const;
  XIndex GetFaceNbr() const;

  // Makes the geometry consistent before it is processed: faces whose corners name no point get
  // kFaceInvalid, UV channels get exactly one UV face per face (missing ones without
  // coordinates), UV faces whose corners name no UVW point get kUVFaceNoCoordinates, and a
  // back-face table of the wrong length is dropped. Returns true when nothing had to change.
  bool Prepare();

  // Merges points closer than `tolerance` (0: exactly equal ones) and renumbers the faces. With
  // `weldUVW` the UVW points of the channels selected by `channelMask` (bit id - 1 for channel
  // id; 0xFFFF all) are welded the same way. `flags`: kWeldRemoveUnused. Faces with kFaceInvalid
  // keep their indices. Returns the number of points removed.
  XIndex Weld3DPoints(float tolerance, bool weldUVW, std::uint32_t channelMask,
                      std::uint32_t flags);

  // Declares the face list triangular (faces are triangles already). With `removeDegenerate`,
  // faces carrying every bit of `property` (0: all faces) whose corners repeat a point index are
  // removed, with their UV faces — of the channels selected by `channelMask` (as above; the other
  // channels are dropped, since they would no longer match the faces) — and back materials.
  // Returns false when the object has no face list.
  bool Triangulate(std::uint32_t channelMask, std::uint32_t property, bool removeDegenerate);

  // Box of the points in object space; false when there is no point.
  bool GetBoundingBox(C3DTBox<float>& box) const;

  std::uint32_t GetChecksum(std::uint32_t flags) const override;

  C3DGeometryData& geometry() { return static_cast<C3DGeometryData&>(*GetData()); }
  const C3DGeometryData& geometry() const {
    return static_cast<const C3DGeometryData&>(*GetData());
  }

 protected:
  explicit C3DGeomObject(CXRef<C3DObjectData> data) : C3DBaseObject(std::move(data)) {}
  // Fresh, empty geometry.
  static CXRef<C3DObjectData> NewGeometry();
};

}  // namespace mesharo
