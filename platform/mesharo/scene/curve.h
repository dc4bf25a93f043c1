// C3DCurve: a polyline (kind kKindCurve) through the points of its point list, in order. The
// points live in shared geometry (see C3DGeomObject). Owned by the node that holds it. Not
// thread-safe.
#pragma once

#include <memory>

#include "platform/mesharo/scene/geom_object.h"

namespace mesharo {

class C3DCurve : public C3DGeomObject {
 public:
  C3DCurve() : C3DGeomObject(NewGeometry()) {}
  // A curve through `points` (taken over; may be null).
  explicit C3DCurve(std::unique_ptr<C3DPointList> points) : C3DCurve() {
    SetPointList(std::move(points));
  }

  std::uint32_t GetKindOf() const override { return kKindCurve; }
  std::unique_ptr<C3DBaseObject> Copy(std::uint32_t flags) const override {
    std::unique_ptr<C3DCurve> copy(new C3DCurve(DataForCopy(flags)));
    copy->GetCustomData() = GetCustomData();
    return copy;
  }

 private:
  friend class C3DBaseObject;  // CreateOfKind
  explicit C3DCurve(CXRef<C3DObjectData> data) : C3DGeomObject(std::move(data)) {}
};

}  // namespace mesharo
