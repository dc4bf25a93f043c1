/*
 * Maintains a node's ownership of its subtree, an object's pointer back to the node holding it,
 * and the matrices derived from the parent chain. Objects are attached through SetObject, also by
 * Copy, and the old back pointer is cleared before an object is replaced or handed out. World
 * matrices are computed from the keys on each call, so nothing cached needs refreshing when a node
 * moves.
 */
#include "platform/mesharo/scene/scene_node.h"

#include <utility>

#include "platform/mesharo/scene/geom_object.h"

namespace mesharo {

C3DSceneNode::~C3DSceneNode() {
  // The subtree is torn down without recursion, so that a deep tree cannot exhaust the call
  // stack: before a node is deleted its children are put in front of the nodes still pending,
  // and every node reaches its destructor with no children left.
  C3DSceneNode* pending = std::exchange(first_child_, nullptr);
  last_child_ = nullptr;
  child_count_ = 0;
  while (pending != nullptr) {
    C3DSceneNode* n = pending;
    pending = n->next_sibling_;
    if (n->first_child_ != nullptr) {
      // Splices the children in front of the pending list through the last child: with A(B, C) and
      // D pending, taking A leaves B, C, D. Only next links are followed here, so previous links
      // may be stale.
      n->last_child_->next_sibling_ = pending;
      pending = n->first_child_;
      n->first_child_ = nullptr;
      n->last_child_ = nullptr;
      n->child_count_ = 0;
    }
    n->parent_ = nullptr;
    n->next_sibling_ = nullptr;
    n->previous_sibling_ = nullptr;
    delete n;
  }
  // object_ is destroyed after this body, so its back pointer is cleared while the node still
  // exists.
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
  // Parents multiply on the left, nearest first, giving top * ... * parent * local. The root's own
  // keys do not count.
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
  // Each bit of `corner` picks max or min on one axis: 5 (binary 101) is max x, min y, max z.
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
