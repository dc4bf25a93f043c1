// C3DScene::ConvertToType and the library's C3DMeshGrinderObjectCreator.
#include <unordered_map>
#include <vector>

#include "platform/mesharo/optimize/mesh_grinder_object_creator.h"
#include "platform/mesharo/scene/multiresolution_object.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo {

// Swaps the objects of scene nodes for converted ones and keeps shared geometry shared.
// ConvertToType collects the nodes of a subtree first, then asks the creator's ShouldConvert and
// CreateObject about them one by one; the defaults turn polygon meshes into multiresolution
// objects. A null from CreateObject leaves the node untouched and uncounted. With
// kCreatorKeepInstances, geometry used by several nodes is converted at its first node and the
// later ones get instances of that result.
std::uint32_t C3DMeshGrinderObjectCreator::GetTargetKind() const { return kKindMultiresolution; }

std::unique_ptr<C3DBaseObject> C3DMeshGrinderObjectCreator::CreateObject(
    const C3DSceneNode*, const C3DBaseObject& object) {
  const C3DGeomObject* geom = object.AsGeomObject();
  if (!geom || !geom->GetFaceList() || !geom->GetPointList()) return nullptr;
  return CMultiresolutionObject::CreateFrom(*geom);
}

bool C3DMeshGrinderObjectCreator::ShouldConvert(const C3DSceneNode*,
                                                const C3DBaseObject* object) const {
  return object && object->GetKindOf() == kKindObject;
}

XIndex C3DScene::ConvertToType(C3DSceneNode* start, C3DMeshGrinderObjectCreator& creator) {
  C3DSceneNode* top = Resolve(start);
  if (!Holds(top)) return 0;
  CXArray<C3DSceneNode*> nodes;
  if (start) nodes.Add(top);
  GetNodesByType(top, kAllKinds, true, nodes, kWalkObjectsOnly | kWalkAnyKind);
  const bool keepInstances = (creator.GetFlags() & kCreatorKeepInstances) != 0;
  // Geometry already converted: shared data -> the object made for its first node.
  std::unordered_map<const C3DObjectData*, const C3DBaseObject*> made;
  // Old objects of shared geometry are kept until the end so that no key of `made` is freed
  // (and its address reused) during the loop.
  std::vector<std::unique_ptr<C3DBaseObject>> retired;
  XIndex converted = 0;
  for (C3DSceneNode* node : nodes) {
    C3DBaseObject* object = node->GetBaseObject();
    if (!object || !creator.ShouldConvert(node, object)) continue;
    std::unique_ptr<C3DBaseObject> replacement;
    const C3DObjectData* data = object->GetData();
    if (keepInstances) {
      // Three nodes sharing one mesh lead to one CreateObject call and two instances, yet count as
      // three conversions.
      auto it = made.find(data);
      if (it != made.end()) replacement = CreateObjectInstance(it->second);
    }
    if (!replacement) {
      replacement = creator.CreateObject(node, *object);
      if (!replacement) continue;
      if (keepInstances && object->IsInstanciated()) made[data] = replacement.get();
    }
    // Asked before DetachObject, while the node still holds the old object, because the answer
    // decides whether that object must outlive the loop.
    const bool shared = object->IsInstanciated();
    std::unique_ptr<C3DBaseObject> old = node->DetachObject();
    node->SetObject(std::move(replacement));
    if (shared) retired.push_back(std::move(old));
    ++converted;
  }
  return converted;
}

}  // namespace mesharo
