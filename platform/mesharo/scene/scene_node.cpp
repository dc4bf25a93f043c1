#include "platform/mesharo/scene/scene_node.h"

#include <iterator>
#include <vector>

#include "platform/mesharo/scene/geom_object.h"

namespace mesharo {

C3DSceneNode::~C3DSceneNode() {
  // Children are torn down from an explicit stack so that a deep tree cannot exhaust the call
  // stack: every node reaches its destructor with no children left.
  std::vector<std::unique_ptr<C3DSceneNode>> pending;
  for (auto& c : children_) pending.push_back(std::move(c));
  children_.clear();
  while (!pending.empty()) {
    std::unique_ptr<C3DSceneNode> n = std::move(pending.back());
    pending.pop_back();
    for (auto& c : n->children_) pending.push_back(std::move(c));
    n->children_.clear();
  }
  if (object_) object_->node_ = nullptr;
}

void C3DSceneNode::SetObject(std::unique_ptr<C3DBaseObject> object) {
  if (object_) object_->node_ = nullptr;
  object_ = std::move(object);
  if (object_) object_->node_ = this;
}

C3DBaseObject* C3DSceneNode::GetBaseObject(std::uint32_t kindMask) const {
  if (!object_) return nullptr;
  if (kindMask != 0 && (object_->GetKindOf() & kindMask) == 0) return nullptr;
  return object_.get();
}

std::unique_ptr<C3DBaseObject> C3DSceneNode::DetachObject() {
  if (object_) object_->node_ = nullptr;
  return std::move(object_);
}

C3DSceneNode* C3DSceneNode::GetNextSibling() const {
  if (!parent_) return nullptr;
  auto next = std::next(self_);
  return next == parent_->children_.end() ? nullptr : next->get();
}

C3DSceneNode* C3DSceneNode::GetPreviousSibling() const {
  if (!parent_ || self_ == parent_->children_.begin()) return nullptr;
  return std::prev(self_)->get();
}

bool C3DSceneNode::IsInSubtreeOf(const C3DSceneNode* ancestor) const {
  for (const C3DSceneNode* n = this; n; n = n->parent_)
    if (n == ancestor) return true;
  return false;
}

void C3DSceneNode::SetObjectLocalTM(const C4x4TMatrix<float>& matrix) {
  DeleteAllKeys();
  CreateMatrixKey(0.0, matrix);
}

C4x4TMatrix<float> C3DSceneNode::GetWorldTM(double time) const {
  C4x4TMatrix<float> m = GetObjectLocalTM(time);
  for (const C3DSceneNode* p = parent_; p && !p->IsRoot(); p = p->parent_)
    m = p->GetObjectLocalTM(time) * m;
  return m;
}

bool C3DSceneNode::GetBoundingBox(double time, std::uint32_t mode, C3DTBox<float>& box) const {
  const C3DGeomObject* geom = object_ ? object_->AsGeomObject() : nullptr;
  C3DTBox<float> local;
  if (!geom || !geom->GetBoundingBox(local)) return false;
  if (mode != kBoxWorldSpace) {
    box = local;
    return true;
  }
  const C4x4TMatrix<float> world = GetWorldTM(time);
  C3DTBox<float> out;
  for (int corner = 0; corner < 8; ++corner) {
    const C3DTPoint<float> p{(corner & 1) ? local.max.x : local.min.x,
                             (corner & 2) ? local.max.y : local.min.y,
                             (corner & 4) ? local.max.z : local.min.z};
    out.Add(world.TransformPoint(p));
  }
  box = out;
  return true;
}

std::unique_ptr<C3DSceneNode> C3DSceneNode::Copy(std::uint32_t objectCopyFlags) const {
  auto copy = std::make_unique<C3DSceneNode>(name_);
  copy->flags_ = flags_;
  static_cast<C3DKeyframable&>(*copy) = static_cast<const C3DKeyframable&>(*this);
  copy->custom_data_ = custom_data_;
  if (object_) copy->SetObject(object_->Copy(objectCopyFlags));
  return copy;
}

}  // namespace mesharo
