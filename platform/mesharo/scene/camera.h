// C3DCamera: the object of a camera node (kind kKindCamera). The pose is the node's matrix; the
// camera carries no lens data. Owned by the node that holds it. Not thread-safe.
#pragma once

#include <memory>

#include "platform/mesharo/scene/base_object.h"

namespace mesharo {

class C3DCamera : public C3DBaseObject {
 public:
  C3DCamera() : C3DBaseObject(CXRef<C3DObjectData>::Adopt(new C3DObjectData())) {}

  std::uint32_t GetKindOf() const override { return kKindCamera; }
  std::unique_ptr<C3DBaseObject> Copy(std::uint32_t flags) const override {
    std::unique_ptr<C3DCamera> copy(new C3DCamera(DataForCopy(flags)));
    copy->GetCustomData() = GetCustomData();
    return copy;
  }

 private:
  friend class C3DBaseObject;  // CreateOfKind
  explicit C3DCamera(CXRef<C3DObjectData> data) : C3DBaseObject(std::move(data)) {}
};

}  // namespace mesharo
