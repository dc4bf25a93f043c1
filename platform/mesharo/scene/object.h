// C3DObject: a polygon object (kind kKindObject) — points, triangles and UVW channels in shared
// geometry (see C3DGeomObject). Owned by the node that holds it. Not thread-safe.
#pragma once

#include <memory>

#include "platform/mesharo/scene/geom_object.h"

namespace mesharo {

class C3DObject : public C3DGeomObject {
 public:
  // An object with empty geometry (no lists attached yet).
  C3DObject() : C3DGeomObject(NewGeometry()) {}

  std::uint32_t GetKindOf() const override { return kKindObject; }
  std::unique_ptr<C3DBaseObject> Copy(std::uint32_t flags) const override {
    std::unique_ptr<C3DObject> copy(new C3DObject(DataForCopy(flags)));
    copy->GetCustomData() = GetCustomData();
    return copy;
  }

 private:
  friend class C3DBaseObject;  // CreateOfKind
  explicit C3DObject(CXRef<C3DObjectData> data) : C3DGeomObject(std::move(data)) {}
};

}  // namespace mesharo
