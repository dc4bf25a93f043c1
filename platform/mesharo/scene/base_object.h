// C3DBaseObject: what a scene node holds — a group, camera, mesh, curve or multiresolution object.
// A node owns its object; the object's data (its object ID and, for geometry, points, faces and
// channels) is a reference-counted C3DObjectData shared by every instance made from it, so that
// instances have one geometry and one object ID. Each object has its own custom data. Not
// thread-safe; object IDs are handed out atomically, so objects may be created on any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/scene/instanciated_object.h"
#include "platform/mesharo/scene/object_kind.h"

namespace mesharo {

class C3DGeomObject;
class C3DScene;
class C3DSceneNode;

// GetChecksum flags: which parts of the object the checksum covers. The object's kind always
// counts. Flag values never change, as checksums are compared across sends.
inline constexpr std::uint32_t kChecksumPoints = 0x01;      // point coordinates
inline constexpr std::uint32_t kChecksumCustomData = 0x02;  // the object's custom data, all keys
inline constexpr std::uint32_t kChecksumFaces = 0x04;       // face corners and face properties
inline constexpr std::uint32_t kChecksumMaterials = 0x08;   // front and back material IDs
inline constexpr std::uint32_t kChecksumUVW = 0x10;         // channel IDs, UV faces, UVW points

// Copy flags. Without kCopyIndependent a copy is an instance: it shares the data and object ID.
// With it the copy gets its own duplicate of the data and a new object ID.
inline constexpr std::uint32_t kCopyIndependent = 16;

// The part of an object that instances share: the object ID (and, in C3DGeometryData, geometry).
class C3DObjectData : public CInstanciatedObject {
 public:
  C3DObjectData();  // takes the next object ID
  ~C3DObjectData() override = default;
  std::uint32_t GetObjectID() const { return object_id_; }
  // A duplicate with a new object ID.
  virtual CXRef<C3DObjectData> Duplicate() const;

 private:
  std::uint32_t object_id_;
};

class C3DBaseObject {
 public:
  C3DBaseObject(const C3DBaseObject&) = delete;
  C3DBaseObject& operator=(const C3DBaseObject&) = delete;
  virtual ~C3DBaseObject();

  // One of the kKind* values.
  virtual std::uint32_t GetKindOf() const = 0;
  // Geometry objects (mesh, curve, multiresolution) derive from C3DGeomObject.
  virtual bool IsGeomObject() const { return false; }
  C3DGeomObject* AsGeomObject();
  const C3DGeomObject* AsGeomObject() const;

  // Shared by the object and its instances; unique among the objects of the process otherwise.
  std::uint32_t GetObjectID() const { return data_->GetObjectID(); }
  // True when another live object shares this object's data (an instance of it, or it of one).
  bool IsInstanciated() const { return data_->GetRefCount() > 1; }
  // With `sceneOnly` false, as IsInstanciated. With it true, only instances held by nodes of
  // this object's scene count (false for an object outside a scene).
  bool IsObjectIntanciated(bool sceneOnly) const;

  // 32-bit checksum of the parts selected by `flags` (kChecksum*). Equal content gives equal
  // checksums on every platform; object IDs and the belonging scene never count.
  virtual std::uint32_t GetChecksum(std::uint32_t flags) const;
  // Checksum of the object's custom data without the keys listed in `excludedKeys` (a list ended
  // by 0; null excludes nothing), at every nesting level.
  std::uint32_t GetCustomDataChecksum(const std::uint32_t* excludedKeys) const;

  // A new object of the same kind with a copy of the custom data; see kCopyIndependent.
  virtual std::unique_ptr<C3DBaseObject> Copy(std::uint32_t flags) const = 0;

  CCustomData& GetCustomData() { return custom_data_; }
  const CCustomData& GetCustomData() const { return custom_data_; }

  // The node holding the object (null while no node holds it) and that node's scene.
  C3DSceneNode* GetNode() const { return node_; }
  C3DScene* GetScene() const;

  // The shared data (for the library's own code: geometry, transfers).
  C3DObjectData* GetData() const { return data_.get(); }

  // A new object of `kind` over existing shared data (an instance of whatever else holds it).
  // Null when the kind is unknown or the data does not suit it (geometry kinds need
  // C3DGeometryData).
  static std::unique_ptr<C3DBaseObject> CreateOfKind(std::uint32_t kind, CXRef<C3DObjectData> data);
  // Fresh data for an object of `kind` (geometry data for the geometry kinds); null when unknown.
  static CXRef<C3DObjectData> NewDataOfKind(std::uint32_t kind);

 protected:
  explicit C3DBaseObject(CXRef<C3DObjectData> data);
  // Data for a copy honouring kCopyIndependent.
  CXRef<C3DObjectData> DataForCopy(std::uint32_t flags) const;
  const CXRef<C3DObjectData>& data_ref() const { return data_; }

 private:
  friend class C3DSceneNode;  // maintains node_

  CXRef<C3DObjectData> data_;
  CCustomData custom_data_;
  C3DSceneNode* node_ = nullptr;
};

}  // namespace mesharo
