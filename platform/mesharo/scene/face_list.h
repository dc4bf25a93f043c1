// C3DFaceList: the triangles of a polygon object — three point indices, a front material ID and
// property flags per face — with an optional back-face material table parallel to the faces.
// Owned by the geometry it belongs to (shared by every instance of that geometry). Indexes outside
// [0, GetFaceCount()) raise CXInvalidArgException. Not thread-safe.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/mesharo/core/exceptions.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/scene/geometry_allocator.h"

namespace mesharo {

// Face property bits. Bits not listed are free for the application and carried unchanged.
// kFaceInvalid: a corner names no point of the object (a producer could not resolve it); the
// face's point indices may then be out of range and geometry operations leave the face alone.
inline constexpr std::uint32_t kFaceInvalid = 1;
// kFaceHidden: the face belongs to hidden geometry; it stays in the mesh.
inline constexpr std::uint32_t kFaceHidden = 4;

struct C3DFace {
  std::uint32_t points[3] = {0, 0, 0};  // indices into the object's point list
  std::uint32_t material_id = 0;        // front material (a C3DScene material ID)
  std::uint32_t property = 0;           // kFace* bits

  std::uint32_t GetPointIndex(int corner) const { return points[corner]; }
  std::uint32_t GetMaterialID() const { return material_id; }
  std::uint32_t GetProperty() const { return property; }
  bool HasProperty(std::uint32_t bits) const { return (property & bits) == bits; }
  friend bool operator==(const C3DFace&, const C3DFace&) = default;
};

static_assert(std::is_trivially_copyable_v<C3DFace> && sizeof(C3DFace) == 20);

class C3DFaceList {
 public:
  using Storage = std::vector<C3DFace, CGeometryAllocator<C3DFace>>;
  using MaterialStorage = std::vector<std::uint32_t, CGeometryAllocator<std::uint32_t>>;

  C3DFaceList() = default;
  C3DFaceList(const C3DFaceList&) = default;
  C3DFaceList& operator=(const C3DFaceList&) = default;

  XIndex GetFaceCount() const { return static_cast<XIndex>(faces_.size()); }
  XIndex GetSize() const { return GetFaceCount(); }
  bool IsEmpty() const { return faces_.empty(); }

  const C3DFace& GetFace(XIndex i) const { return faces_[Check(i)]; }
  C3DFace& GetFace(XIndex i) { return faces_[Check(i)]; }
  const C3DFace& operator[](XIndex i) const { return GetFace(i); }
  C3DFace& operator[](XIndex i) { return GetFace(i); }
  void SetFace(XIndex i, const C3DFace& face) { faces_[Check(i)] = face; }
  void SetMaterialID(XIndex i, std::uint32_t id) { faces_[Check(i)].material_id = id; }
  void SetProperty(XIndex i, std::uint32_t property) { faces_[Check(i)].property = property; }

  // Appends a face; returns its index. With a back-face table the new face's back material is its
  // front material.
  XIndex AddFace(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t materialId = 0,
                 std::uint32_t property = 0);
  XIndex AddFace(const C3DFace& face);

  // Number of faces carrying every bit of `property`; 0 counts all faces.
  XIndex GetNumberOfFaces(std::uint32_t property) const;

  // Back-face materials. Without a table every face's back material is its front material.
  bool HasBackFaceMaterials() const { return has_back_; }
  std::uint32_t GetBackFaceMaterial(XIndex i) const;
  // Sets face i's back material; the first call creates the table from the front materials.
  void SetBackFaceMaterial(XIndex i, std::uint32_t id);
  void RemoveBackFaceMaterials();
  // True when every face's back material equals its front material (always true without a
  // table). `ignoreHidden` leaves faces with kFaceHidden out of the comparison. When equal and
  // `removeWhenEqual` is set, the table is removed. `firstDifference` (may be null) receives the
  // first differing face, or -1.
  bool CompareBackAndFrontMaterials(bool removeWhenEqual, bool ignoreHidden,
                                    XIndex* firstDifference);

  // Reserves room for `faces` faces. `indices` (corner count of the polygons the faces come from)
  // is a hint kept for producers that estimate it; faces are triangles, so it is not needed.
  void PreAllocate(XIndex faces, XIndex indices = 0);
  // Trims to, or grows to, n faces (new faces are zero); the back table follows.
  void SetSize(XIndex n);
  void FreeExtra();
  void RemoveAll();

  // Contiguous faces and back-face table (null when empty); valid until the list is resized.
  const C3DFace* GetData() const { return faces_.empty() ? nullptr : faces_.data(); }
  C3DFace* GetData() { return faces_.empty() ? nullptr : faces_.data(); }
  const std::uint32_t* GetBackFaceData() const { return back_.empty() ? nullptr : back_.data(); }
  Storage& faces() { return faces_; }
  const Storage& faces() const { return faces_; }
  // The back table: one entry per face while HasBackFaceMaterials(), else empty. Direct writers
  // keep that invariant (SetBackFaceTable does).
  const MaterialStorage& back_materials() const { return back_; }
  MaterialStorage& back_materials() { return back_; }
  // Installs a table of one entry per face (size checked by the caller).
  void SetBackFaceTable(MaterialStorage table) {
    back_ = std::move(table);
    has_back_ = true;
  }

  friend bool operator==(const C3DFaceList& a, const C3DFaceList& b) {
    return a.faces_ == b.faces_ && a.has_back_ == b.has_back_ && a.back_ == b.back_;
  }

 private:
  std::size_t Check(XIndex i) const {
    if (i < 0 || i >= GetFaceCount())
      throw CXInvalidArgException("C3DFaceList: face index out of range");
    return static_cast<std::size_t>(i);
  }

  Storage faces_;
  MaterialStorage back_;  // one entry per face while has_back_, else empty
  bool has_back_ = false;
};

// The name some callers use for the face list.
using CFaceList = C3DFaceList;

}  // namespace mesharo
