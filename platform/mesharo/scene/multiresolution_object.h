// CMultiresolutionObject: a mesh whose resolution can be lowered (kind kKindMultiresolution). It
// keeps its full mesh and holds in its lists the mesh at the applied resolution, reduced by
// ratio or to a face count, or automatically to an error tolerance. The full mesh and the
// requested resolution belong to the geometry: instances share them as they share the lists.
// Owned by the node that holds it. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mesharo/scene/geom_object.h"

namespace mesharo {

// SetResolution modes.
inline constexpr std::uint32_t kResolutionRatio = 17;      // value: share of the full faces, 0..1
inline constexpr std::uint32_t kResolutionFaceCount = 34;  // value: number of faces wanted

// ComputeAutoResolution flags.
inline constexpr std::uint32_t kAutoResolutionLockBorders = 0x100;  // open borders stay in place

// A pair of counts: points and faces of a mesh.
struct CResolutionCounts {
  std::int32_t points = 0;
  std::int32_t faces = 0;
  friend bool operator==(const CResolutionCounts&, const CResolutionCounts&) = default;
};

class CMultiresolutionMesh;  // the full mesh and the reduction state, shared by instances

class CMultiresolutionObject : public C3DGeomObject {
 public:
  // An empty object; the lists attached before the first resolution call become its full mesh.
  CMultiresolutionObject();
  ~CMultiresolutionObject() override;

  // A new object whose full mesh (and lists) are an independent copy of `mesh`'s points, faces,
  // channels and face mode, with a copy of its custom data, at full resolution.
  static std::unique_ptr<CMultiresolutionObject> CreateFrom(const C3DGeomObject& mesh);

  std::uint32_t GetKindOf() const override { return kKindMultiresolution; }
  // An instance shares lists, full mesh and resolution; kCopyIndependent copies all three.
  std::unique_ptr<C3DBaseObject> Copy(std::uint32_t flags) const override;

  // Requests a resolution: a ratio of the full face count (kResolutionRatio, clamped to 0..1) or
  // a face count (kResolutionFaceCount, clamped to the full count). False, nothing changed, for
  // another mode or a value that is not a number. Takes effect with ApplyResolution.
  bool SetResolution(double value, std::uint32_t mode);
  // The face count requested (the full count when none was requested).
  XIndex GetTargetFaceCount() const;

  // Replaces the lists by the mesh reduced to the requested face count (the full mesh itself at
  // full resolution). The reducer keeps material, back-face, property and UV boundaries and may
  // stop above the target when it cannot collapse further. Returns the counts now held.
  CResolutionCounts ApplyResolution();
  // Counts of the full mesh, and of the lists as they are now (the applied resolution).
  CResolutionCounts GetFullResolutionCounts() const;
  CResolutionCounts GetAppliedResolutionCounts() const;

  // The smallest face count the reducer reaches while its error stays within `tolerance`
  // (relative to the extent of the mesh: 0.01 is one hundredth of it), with kAutoResolution*
  // `flags`. Requests that count as resolution (as kResolutionFaceCount) and returns it; a
  // following ApplyResolution reuses the reduction computed here.
  XIndex ComputeAutoResolution(double tolerance, std::uint32_t flags);

 protected:
  explicit CMultiresolutionObject(CXRef<C3DObjectData> data);

 private:
  friend class C3DBaseObject;  // CreateOfKind
  // The shared state, made from the current lists when the object has none yet.
  CMultiresolutionMesh& Mesh() const;

  mutable std::shared_ptr<CMultiresolutionMesh> mesh_;
};

}  // namespace mesharo
