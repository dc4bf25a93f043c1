/*
 * Creates scene objects and their shared data, and answers questions about sharing. An object ID
 * belongs to the C3DObjectData, not to the object, so objects holding the same data are instances
 * of each other and the reference count tells whether others exist. DataForCopy decides whether a
 * copy joins that data or gets a duplicate. NewDataOfKind and CreateOfKind work as a pair: the
 * first makes data that the second accepts for the same kind.
 */
#include "platform/mesharo/scene/base_object.h"

#include <atomic>

#include "platform/mesharo/scene/camera.h"
#include "platform/mesharo/scene/checksum_builder.h"
#include "platform/mesharo/scene/curve.h"
#include "platform/mesharo/scene/geom_object.h"
#include "platform/mesharo/scene/group.h"
#include "platform/mesharo/scene/multiresolution_object.h"
#include "platform/mesharo/scene/object.h"
#include "platform/mesharo/scene/scene.h"
#include "platform/mesharo/scene/scene_node.h"

namespace mesharo {
namespace {

std::uint32_t NextObjectID() {
  static std::atomic<std::uint32_t> next{1};
  // Relaxed order is enough: the increment itself is atomic, and no other data is published
  // through the counter.
  std::uint32_t id = next.fetch_add(1, std::memory_order_relaxed);
  // After 0xFFFFFFFF the counter wraps to 0, and the second increment then yields 1.
  if (id == 0) id = next.fetch_add(1, std::memory_order_relaxed);  // 0 is never handed out
  return id;
}

}  // namespace

C3DObjectData::C3DObjectData() : object_id_(NextObjectID()) {}

CXRef<C3DObjectData> C3DObjectData::Duplicate() const {
  return CXRef<C3DObjectData>::Adopt(new C3DObjectData());
}

C3DBaseObject::C3DBaseObject(CXRef<C3DObjectData> data) : data_(std::move(data)) {}

C3DBaseObject::~C3DBaseObject() = default;

C3DGeomObject* C3DBaseObject::AsGeomObject() {
  return IsGeomObject() ? static_cast<C3DGeomObject*>(this) : nullptr;
}

const C3DGeomObject* C3DBaseObject::AsGeomObject() const {
  return IsGeomObject() ? static_cast<const C3DGeomObject*>(this) : nullptr;
}

bool C3DBaseObject::IsObjectIntanciated(bool sceneOnly) const {
  if (!IsInstanciated()) return false;
  if (!sceneOnly) return true;
  const C3DScene* scene = GetScene();
  if (!scene) return false;
  CXArray<C3DSceneNode*> nodes;
  scene->GetInstancesByID(GetObjectID(), nodes);
  // A node holding this very object is no evidence of another instance, so the pointer comparison
  // skips it.
  for (C3DSceneNode* n : nodes)
    if (n->GetBaseObject() != this) return true;
  return false;
}

std::uint32_t C3DBaseObject::GetChecksum(std::uint32_t flags) const {
  ChecksumBuilder sum;
  // Only the kind and custom data exist at this level; the flags for points, faces, materials and
  // UVW have no effect here and are handled by the C3DGeomObject override.
  sum.AddU32(GetKindOf());
  if (flags & kChecksumCustomData) sum.AddU32(custom_data_.GetChecksum(nullptr));
  return sum.Finish();
}

std::uint32_t C3DBaseObject::GetCustomDataChecksum(const std::uint32_t* excludedKeys) const {
  return custom_data_.GetChecksum(excludedKeys);
}

C3DScene* C3DBaseObject::GetScene() const { return node_ ? node_->GetScene() : nullptr; }

CXRef<C3DObjectData> C3DBaseObject::DataForCopy(std::uint32_t flags) const {
  // Duplicate is virtual, so geometry data copies its points, faces and channels too.
  if (flags & kCopyIndependent) return data_->Duplicate();
  return data_;
}

CXRef<C3DObjectData> C3DBaseObject::NewDataOfKind(std::uint32_t kind) {
  switch (kind) {
    case kKindObject:
    case kKindCurve:
    case kKindMultiresolution:
      return CXRef<C3DObjectData>::Adopt(new C3DGeometryData());
    case kKindGroup:
    case kKindCamera:
      return CXRef<C3DObjectData>::Adopt(new C3DObjectData());
    default:
      return {};
  }
}

std::unique_ptr<C3DBaseObject> C3DBaseObject::CreateOfKind(std::uint32_t kind,
                                                           CXRef<C3DObjectData> data) {
  if (!data) return nullptr;
  // The type must be tested before any branch moves the data away. Only geometry kinds depend on
  // the result; a group or camera accepts any non-null data.
  const bool geometry = dynamic_cast<C3DGeometryData*>(data.get()) != nullptr;
  switch (kind) {
    case kKindObject:
      if (!geometry) return nullptr;
      return std::unique_ptr<C3DBaseObject>(new C3DObject(std::move(data)));
    case kKindCurve:
      if (!geometry) return nullptr;
      return std::unique_ptr<C3DBaseObject>(new C3DCurve(std::move(data)));
    case kKindMultiresolution:
      if (!geometry) return nullptr;
      return std::unique_ptr<C3DBaseObject>(new CMultiresolutionObject(std::move(data)));
    case kKindGroup:
      return std::unique_ptr<C3DBaseObject>(new C3DGroup(std::move(data)));
    case kKindCamera:
      return std::unique_ptr<C3DBaseObject>(new C3DCamera(std::move(data)));
    default:
      return nullptr;
  }
}

}  // namespace mesharo
