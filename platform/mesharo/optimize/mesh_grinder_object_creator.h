// C3DMeshGrinderObjectCreator: tells C3DScene::ConvertToType which nodes to convert and makes the
// new objects — by default multiresolution objects from polygon meshes. The creator owns nothing
// of the scene; the scene takes over the objects it makes. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mesharo/scene/base_object.h"

namespace mesharo {

class C3DSceneNode;

// Creator flags.
// kCreatorKeepInstances: nodes sharing one geometry are converted once; the other selected
// nodes of that geometry get instances of the new object, so they keep sharing it.
inline constexpr std::uint32_t kCreatorKeepInstances = 1;

class C3DMeshGrinderObjectCreator {
 public:
  explicit C3DMeshGrinderObjectCreator(std::uint32_t flags = kCreatorKeepInstances)
      : flags_(flags) {}
  C3DMeshGrinderObjectCreator(const C3DMeshGrinderObjectCreator&) = delete;
  C3DMeshGrinderObjectCreator& operator=(const C3DMeshGrinderObjectCreator&) = delete;
  virtual ~C3DMeshGrinderObjectCreator() = default;

  // The kind of the objects made (kKindMultiresolution).
  virtual std::uint32_t GetTargetKind() const;
  // A new object made from `object` (held by `node`); null leaves the node as it is. The
  // library's body makes a CMultiresolutionObject from a geometry object with faces.
  virtual std::unique_ptr<C3DBaseObject> CreateObject(const C3DSceneNode* node,
                                                      const C3DBaseObject& object);
  // The conversion test: whether `node`, holding `object`, is to be converted. The library's
  // answer: a polygon mesh (kKindObject).
  virtual bool ShouldConvert(const C3DSceneNode* node, const C3DBaseObject* object) const;

  std::uint32_t GetFlags() const { return flags_; }

 private:
  std::uint32_t flags_;
};

}  // namespace mesharo
