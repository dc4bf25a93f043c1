// C3DGroup: the object of a container node (kind kKindGroup); it carries no data of its own beyond
// custom data. Owned by the node that holds it. Not thread-safe.
#pragma once

#include <memory>

#include "platform/mesharo/scene/base_object.h"

namespace mesharo {

class C3DGroup : public C3DBaseObject {
 public:
  C3DGroup() : C3DBaseObject(CXRef<C3DObjectData>::Adopt(new C3DObjectData())) {}

  std::uint32_t GetKindOf() const override { return kKindGroup; }
  std::unique_ptr<C3DBaseObject> Copy(std::uint32_t flags) const override {
    std::unique_ptr<C3DGroup> copy(new C3DGroup(DataForCopy(flags)));
    copy->GetCustomData() = GetCustomData();
    return copy;
  }

 private:
  friend class C3DBaseObject;  // CreateOfKind
  explicit C3DGroup(CXRef<C3DObjectData> data) : C3DBaseObject(std::move(data)) {}
};

}  // namespace mesharo
