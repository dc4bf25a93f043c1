// CMultiresolutionObject: a mesh whose resolution can be lowered (kind kKindMultiresolution). This
// is the class shell: it holds shared geometry like C3DObject; the reduction itself is added by the
// optimisation module. Owned by the node that holds it. Not thread-safe.
#pragma once

#include <memory>

#include "platform/mesharo/scene/geom_object.h"

namespace mesharo {

class CMultiresolutionObject : public C3DGeomObject {
 public:
  CMultiresolutionObject() : C3DGeomObject(NewGeometry()) {}

  std::uint32_t GetKindOf() const override { return kKindMultiresolution; }
  std::unique_ptr<C3DBaseObject> Copy(std::uint32_t flags) const override {
    std::unique_ptr<CMultiresolutionObject> copy(new CMultiresolutionObject(DataForCopy(flags)));
    copy->GetCustomData() = GetCustomData();
    return copy;
  }

 protected:
  explicit CMultiresolutionObject(CXRef<C3DObjectData> data) : C3DGeomObject(std::move(data)) {}

 private:
  friend class C3DBaseObject;  // CreateOfKind
};

}  // namespace mesharo
