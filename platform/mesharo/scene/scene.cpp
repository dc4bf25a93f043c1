/*
 * Keeps a scene's node tree and its list of materials, and lets callers walk the tree while they
 * change it. Nodes enter through Link and leave through Unlink, except in RemoveAllNodes, which
 * empties the tree directly. Each node's scene pointer, which Holds tests, is updated for a whole
 * subtree when it is added or detached. One resumable walk is stored in the scene: GetFirstNode
 * sets it up, GetNextNode continues it, and Unlink calls BeforeDetach first so that the walk never
 * points into a removed subtree. Materials sit in a vector in creation order, with an index from
 * id to position that must change together with it.
 */
#include "platform/mesharo/scene/scene.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace mesharo {
namespace {

// The node after `node` in pre-order within the subtree of `top` (null at its end).
const C3DSceneNode* NextBelow(const C3DSceneNode* node, const C3DSceneNode* top) {
  if (const C3DSceneNode* child = node->GetFirstChild()) return child;
  // No child, so climb until an ancestor has a next sibling. Stopping at `top` keeps its own
  // siblings out: below A with children B and C, where B holds D, the order is B, D, C, and then
  // null.
  for (const C3DSceneNode* n = node; n && n != top; n = n->GetParent())
    if (const C3DSceneNode* sibling = n->GetNextSibling()) return sibling;
  return nullptr;
}

// World matrix of a parent-to-be: the identity for a scene root.
C4x4TMatrix<float> ParentWorld(const C3DSceneNode* parent, double time) {
  return parent->IsRoot() ? C4x4TMatrix<float>() : parent->GetWorldTM(time);
}

}  // namespace

// The scene pointer lets Holds accept the root as a parent. The root flag makes Matches hide it
// from counts and walks, and ParentWorld treat it as the identity.
C3DScene::C3DScene() : root_(std::make_unique<C3DSceneNode>(L"Root")) {
  root_->scene_ = this;
  root_->is_root_ = true;
}

C3DScene::~C3DScene() = default;

// ---- Tree ---------------------------------------------------------------------------------

C3DSceneNode* C3DScene::Resolve(const C3DSceneNode* node) const {
  // Null stands for the root. Membership is not tested here, so callers that change links must
  // also ask Holds.
  return node ? const_cast<C3DSceneNode*>(node) : root_.get();
}

bool C3DScene::Holds(const C3DSceneNode* node) const { return node && node->scene_ == this; }

// Holds looks only at a node's own pointer, so the whole subtree has to be updated, not just its
// top.
void C3DScene::SetSceneOfSubtree(C3DSceneNode* top, C3DScene* scene) {
  top->scene_ = scene;
  for (const C3DSceneNode* n = NextBelow(top, top); n; n = NextBelow(n, top))
    const_cast<C3DSceneNode*>(n)->scene_ = scene;
}

// Expects a node whose parent and sibling links are null: only the link towards the existing
// children is set, and the outer one is left as it is.
void C3DScene::Link(C3DSceneNode* parent, std::unique_ptr<C3DSceneNode> node, bool asFirst) {
  C3DSceneNode* raw = node.release();  // the parent owns it from here
  raw->parent_ = parent;
  if (asFirst) {
    raw->next_sibling_ = parent->first_child_;
    if (parent->first_child_ != nullptr) {
      // With no earlier child the new node is both first and last, so the other end of the list
      // must be set too.
      parent->first_child_->previous_sibling_ = raw;
    } else {
      parent->last_child_ = raw;
    }
    parent->first_child_ = raw;
  } else {
    raw->previous_sibling_ = parent->last_child_;
    if (parent->last_child_ != nullptr) {
      parent->last_child_->next_sibling_ = raw;
    } else {
      parent->first_child_ = raw;
    }
    parent->last_child_ = raw;
  }
  ++parent->child_count_;
}

std::unique_ptr<C3DSceneNode> C3DScene::Unlink(C3DSceneNode* node) {
  // Must run while the links are intact, because it finds the walk's next position through the
  // node's parent and siblings.
  BeforeDetach(node);
  C3DSceneNode* parent = node->parent_;
  C3DSceneNode* before = node->previous_sibling_;
  C3DSceneNode* after = node->next_sibling_;
  (before != nullptr ? before->next_sibling_ : parent->first_child_) = after;
  (after != nullptr ? after->previous_sibling_ : parent->last_child_) = before;
  --parent->child_count_;
  node->parent_ = nullptr;
  node->previous_sibling_ = nullptr;
  node->next_sibling_ = nullptr;
  // Ownership passes back from the tree to the caller. The scene pointers are untouched, which
  // suits ChangeNodeParent; DetachNode clears them itself.
  return std::unique_ptr<C3DSceneNode>(node);
}

// Takes the node over: a refused node is destroyed together with the parameter.
C3DSceneNode* C3DScene::AddNode(C3DSceneNode* parent, std::unique_ptr<C3DSceneNode> node,
                                bool asFirst) {
  C3DSceneNode* target = Resolve(parent);
  if (!node || node->parent_ || node->IsRoot() || !Holds(target)) {
    assert(false && "AddNode: null node, node already in a tree, or parent outside the scene");
    return nullptr;
  }
  C3DSceneNode* raw = node.get();
  Link(target, std::move(node), asFirst);
  SetSceneOfSubtree(raw, this);
  return raw;
}

C3DSceneNode* C3DScene::AddNode(C3DSceneNode* parent, C3DSceneNode* node, bool asFirst) {
  // A node still linked into a tree is not ours to take: refuse without touching it.
  if (!node || node->parent_ || node->IsRoot()) {
    assert(false && "AddNode: null node or node already in a tree");
    return nullptr;
  }
  // Wrapped only after the checks above, since a unique_ptr would delete a node that its parent
  // still owns.
  return AddNode(parent, std::unique_ptr<C3DSceneNode>(node), asFirst);
}

// False for null, for the root and for a node of another scene. With `deleteNode` the subtree is
// destroyed when `owned` goes out of scope.
bool C3DScene::RemoveNode(C3DSceneNode* node, bool deleteNode) {
  std::unique_ptr<C3DSceneNode> owned = DetachNode(node);
  if (!owned) return false;
  if (!deleteNode) owned.release();  // the caller owns the detached node, as documented
  return true;
}

std::unique_ptr<C3DSceneNode> C3DScene::DetachNode(C3DSceneNode* node) {
  if (!node || node == root_.get() || !Holds(node)) return nullptr;
  std::unique_ptr<C3DSceneNode> owned = Unlink(node);
  // With the scene pointers cleared, Holds rejects these nodes until AddNode links them again.
  SetSceneOfSubtree(owned.get(), nullptr);
  return owned;
}

void C3DScene::RemoveAllNodes() {
  // The stored walk would otherwise keep pointers to deleted nodes. A null `next` also makes later
  // GetNextNode and BeforeDetach calls return at once.
  walk_.next = nullptr;
  walk_.end = nullptr;
  C3DSceneNode* root = root_.get();
  while (C3DSceneNode* n = root->first_child_) {
    // The list head moves on before the delete, so the root never refers to a destroyed child.
    root->first_child_ = n->next_sibling_;
    n->parent_ = nullptr;
    n->next_sibling_ = nullptr;
    n->previous_sibling_ = nullptr;
    n->scene_ = nullptr;  // the subtree is destroyed at once
    delete n;
  }
  root->last_child_ = nullptr;
  root->child_count_ = 0;
}

// The root node itself stays, along with whatever it carries; only what hangs below it goes.
void C3DScene::RemoveAll() {
  RemoveAllNodes();
  RemoveAllMaterials();
  parser_data_.reset();
  parser_key_ = 0;
  unit_ = kUnitCentimetre;
  scale_ = 1.0;
}

// A target inside the node's own subtree is refused because it would cut a cycle off from the
// tree. With the same parent no key changes, but the node still moves to the end of the child
// list.
bool C3DScene::ChangeNodeParent(C3DSceneNode* newParent, C3DSceneNode* node) {
  C3DSceneNode* target = Resolve(newParent);
  if (!node || node == root_.get() || !Holds(node) || !Holds(target) || target->IsInSubtreeOf(node))
    return false;
  C3DSceneNode* oldParent = node->parent_;
  if (oldParent != target) {
    // Rewrite each matrix key so that the world matrix at its time stays what it was.
    auto rebase = [&](double time, const C4x4TMatrix<float>& local) {
      C4x4TMatrix<float> inverse;
      // A singular parent matrix has no inverse; with the identity instead, the new local matrix
      // is the old world matrix.
      if (!ParentWorld(target, time).GetAffineInverse(inverse)) inverse = C4x4TMatrix<float>();
      // New local = inverse(new parent world) * old parent world * local. With translations along
      // x of 4 for the new parent, 10 for the old and 1 local, this gives -4 + 10 + 1 = 7, and 4 +
      // 7 is the former 11.
      return inverse * ParentWorld(oldParent, time) * local;
    };
    bool hadMatrixKey = false;
    // Runs before the relinking, and neither parent lies below the node, so rewriting its keys
    // does not disturb the parent matrices being read.
    for (XIndex i = 0; i < node->GetKeyCount(); ++i) {
      C3DKey* key = node->GetKey(i);
      if (key->GetKeyType() != kKeyTypeMatrix) continue;
      auto* mk = static_cast<C3DMatrixKey*>(key);
      mk->SetMatrix(rebase(mk->GetTime(), mk->GetMatrix()));
      hadMatrixKey = true;
    }
    if (!hadMatrixKey) {
      // Without a matrix key the change between the two parent spaces is itself stored, as a key
      // at time 0, unless it is exactly the identity.
      const C4x4TMatrix<float> m = rebase(0.0, C4x4TMatrix<float>());
      if (!m.IsIdentity()) node->CreateMatrixKey(0.0, m);
    }
  }
  std::unique_ptr<C3DSceneNode> owned = Unlink(node);
  Link(target, std::move(owned), false);
  return true;
}

C3DSceneNode* C3DScene::GetChildNode(const C3DSceneNode* node) const {
  return Resolve(node)->GetFirstChild();
}

XIndex C3DScene::GetChildCount(const C3DSceneNode* node, std::uint32_t kindMask,
                               bool recursive) const {
  // The start node is not counted, in either mode.
  const C3DSceneNode* top = Resolve(node);
  XIndex count = 0;
  if (!recursive) {
    for (const C3DSceneNode* c = top->GetFirstChild(); c; c = c->GetNextSibling())
      count += Matches(c, kindMask, 0) ? 1 : 0;
    return count;
  }
  for (const C3DSceneNode* n = NextBelow(top, top); n; n = NextBelow(n, top))
    count += Matches(n, kindMask, 0) ? 1 : 0;
  return count;
}

int C3DScene::GetChildDepth(const C3DSceneNode* node) const {
  // An explicit stack avoids recursion, so a very deep tree does not use up the call stack. A node
  // without children gives 0, one with grandchildren at most gives 2.
  std::vector<std::pair<const C3DSceneNode*, int>> stack{{Resolve(node), 0}};
  int deepest = 0;
  while (!stack.empty()) {
    auto [n, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    for (const C3DSceneNode* c = n->GetFirstChild(); c; c = c->GetNextSibling())
      stack.emplace_back(c, depth + 1);
  }
  return deepest;
}

// ---- Walks --------------------------------------------------------------------------------

bool C3DScene::Matches(const C3DSceneNode* node, std::uint32_t mask, std::uint32_t flags) {
  if (node->IsRoot()) return false;
  const C3DBaseObject* object = node->GetBaseObject();
  if ((flags & kWalkObjectsOnly) && !object) return false;
  if ((flags & kWalkLeavesOnly) && node->HasChildren()) return false;
  // Tested after the object and leaf conditions, so it lifts only the kind mask.
  if (flags & kWalkAnyKind) return true;
  // A camera (32) fails the geometry mask 1 | 2 | 4 = 7, as 32 & 7 is 0. A node without an object
  // passes only with kAllKinds.
  return object ? (object->GetKindOf() & mask) != 0 : mask == kAllKinds;
}

// Pre-order step within the walk's bound. `skipSubtree` gives the node that follows the whole
// subtree, which is where a walk goes on when that subtree is removed.
C3DSceneNode* C3DScene::Advance(const C3DSceneNode* node, const Walk& walk, bool skipSubtree) {
  if (walk.children_only) return node == walk.bound ? nullptr : node->GetNextSibling();
  if (!skipSubtree)
    if (C3DSceneNode* child = node->GetFirstChild()) return child;
  for (const C3DSceneNode* n = node; n && n != walk.bound; n = n->GetParent())
    if (C3DSceneNode* sibling = n->GetNextSibling()) return sibling;
  return nullptr;
}

C3DSceneNode* C3DScene::GetFirstNode(std::uint32_t kindMask, std::uint32_t flags,
                                     const C3DSceneNode* start, const C3DSceneNode* end) const {
  // There is one walk per scene, so starting another drops the one in progress, even when the
  // start node is then refused.
  walk_ = Walk{};
  walk_.mask = kindMask;
  walk_.flags = flags;
  walk_.end = end;
  C3DSceneNode* from = Resolve(start);
  if (!Holds(from)) return nullptr;
  if (flags & kWalkChildrenOnly) {
    walk_.children_only = true;
    walk_.bound = from;
    walk_.next = from->GetFirstChild();
  } else {
    // Without kWalkSubtreeOnly the walk begins at the start node but runs on to the end of the
    // scene. The start node is itself a candidate, unlike in the children-only case.
    walk_.bound = (flags & kWalkSubtreeOnly) ? from : root_.get();
    walk_.next = from;
  }
  return GetNextNode();
}

C3DSceneNode* C3DScene::GetNextNode() const {
  while (C3DSceneNode* candidate = walk_.next) {
    // The end node is exclusive: it stops the walk even if it would match.
    if (candidate == walk_.end) {
      walk_.next = nullptr;
      break;
    }
    // The position moves on before the candidate is handed out, so the caller may remove that
    // node; BeforeDetach then corrects `next` if it lies below it.
    walk_.next = Advance(candidate, walk_, false);
    if (Matches(candidate, walk_.mask, walk_.flags)) return candidate;
  }
  return nullptr;
}

void C3DScene::BeforeDetach(const C3DSceneNode* node) const {
  if (!walk_.next) return;
  // Moving a node with ChangeNodeParent passes here too, so it also ends a walk bounded inside the
  // moved subtree.
  if (walk_.bound && walk_.bound != root_.get() && walk_.bound->IsInSubtreeOf(node)) {
    walk_.next = nullptr;  // the part of the tree being walked leaves the scene
    return;
  }
  C3DSceneNode* after = Advance(node, walk_, true);
  if (walk_.next->IsInSubtreeOf(node)) walk_.next = after;
  // An end node that leaves the tree would never be met, so the end shifts to the first node after
  // the removed subtree.
  if (walk_.end && walk_.end->IsInSubtreeOf(node)) walk_.end = after;
}

XIndex C3DScene::GetNodesByType(const C3DSceneNode* start, std::uint32_t kindMask, bool recursive,
                                CXArray<C3DSceneNode*>& nodes, std::uint32_t flags) const {
  const C3DSceneNode* top = Resolve(start);
  if (!Holds(top)) return 0;
  // Matches are appended to `nodes` without clearing it; the result counts only those added here.
  // The start node is not a candidate.
  XIndex added = 0;
  if (!recursive || (flags & kWalkChildrenOnly)) {
    for (C3DSceneNode* c = top->GetFirstChild(); c; c = c->GetNextSibling())
      if (Matches(c, kindMask, flags)) nodes.Add(c), ++added;
    return added;
  }
  for (const C3DSceneNode* n = NextBelow(top, top); n; n = NextBelow(n, top))
    if (Matches(n, kindMask, flags)) nodes.Add(const_cast<C3DSceneNode*>(n)), ++added;
  return added;
}

// ---- Materials ----------------------------------------------------------------------------

C3DMaterial* C3DScene::CreateNewMaterial(std::uint32_t id) {
  // kFreeMaterialID asks for an unused id, searched upwards from the stored hint; any other id is
  // used as given, or refused with null if taken.
  if (id == kFreeMaterialID) {
    id = next_free_material_id_;
    while (id == 0 || id == kFreeMaterialID || material_index_.count(id)) ++id;
  } else if (material_index_.count(id)) {
    return nullptr;
  }
  // The size before the push is the position the new material will get, so the index entry comes
  // first.
  material_index_.emplace(id, materials_.size());
  materials_.push_back(std::make_unique<C3DMaterial>(id));
  // The hint moves past the highest id handed out: after an explicit 5 the next free id is 6, even
  // if 1 to 4 are unused.
  if (id >= next_free_material_id_ && id + 1 != kFreeMaterialID) next_free_material_id_ = id + 1;
  return materials_.back().get();
}

C3DMaterial* C3DScene::GetMaterialByID(std::uint32_t id) const {
  auto it = material_index_.find(id);
  return it == material_index_.end() ? nullptr : materials_[it->second].get();
}

C3DMaterial* C3DScene::GetFirstMaterial() const {
  return materials_.empty() ? nullptr : materials_.front().get();
}

C3DMaterial* C3DScene::GetNextMaterial(const C3DMaterial* current) const {
  if (!current) return nullptr;
  auto it = material_index_.find(current->GetMaterialID());
  // A material of another scene may have the same id, so the pointer is compared as well.
  if (it == material_index_.end() || materials_[it->second].get() != current) return nullptr;
  const std::size_t next = it->second + 1;
  return next < materials_.size() ? materials_[next].get() : nullptr;
}

bool C3DScene::RemoveMaterial(std::uint32_t id) {
  auto it = material_index_.find(id);
  if (it == material_index_.end()) return false;
  const std::size_t at = it->second;
  materials_.erase(materials_.begin() + static_cast<std::ptrdiff_t>(at));
  material_index_.erase(it);
  // Erasing shifts later materials down by one: with A, B, C at 0, 1, 2, removing B puts C at 1,
  // and its index entry must follow.
  for (std::size_t k = at; k < materials_.size(); ++k)
    material_index_[materials_[k]->GetMaterialID()] = k;
  return true;
}

void C3DScene::RemoveAllMaterials() {
  materials_.clear();
  material_index_.clear();
  next_free_material_id_ = 1;
}

XIndex C3DScene::CopyMaterials(const C3DScene& source, std::uint32_t options) {
  if (&source == this) return 0;
  XIndex copied = 0;
  for (const auto& m : source.materials_) {
    // Replacing assigns into the existing object, so pointers to it stay valid. With neither
    // option set nothing is copied.
    if (C3DMaterial* existing = GetMaterialByID(m->GetMaterialID())) {
      if (!(options & kCopyMaterialsReplace)) continue;
      *existing = *m;
    } else {
      if (!(options & kCopyMaterialsAdd)) continue;
      *CreateNewMaterial(m->GetMaterialID()) = *m;
    }
    ++copied;
  }
  return copied;
}

// ---- Instances ----------------------------------------------------------------------------

std::unique_ptr<C3DBaseObject> C3DScene::CreateObjectInstance(const C3DBaseObject* object) const {
  return object ? object->Copy(0) : nullptr;
}

XIndex C3DScene::GetInstancesByID(std::uint32_t objectId, CXArray<C3DSceneNode*>& nodes) const {
  XIndex added = 0;
  const C3DSceneNode* top = root_.get();
  for (const C3DSceneNode* n = NextBelow(top, top); n; n = NextBelow(n, top)) {
    const C3DBaseObject* o = n->GetBaseObject();
    // Compares object ids, so every node whose object carries the id is appended; nodes without an
    // object are skipped.
    if (o && o->GetObjectID() == objectId) nodes.Add(const_cast<C3DSceneNode*>(n)), ++added;
  }
  return added;
}

// ---- Parser data --------------------------------------------------------------------------

void C3DScene::SetParserData(std::uint32_t key, std::unique_ptr<CXString> data) {
  parser_data_ = std::move(data);
  // Tests the member, because `data` is already null after the move. Null data therefore also
  // resets the key to 0.
  parser_key_ = parser_data_ ? key : 0;
}

std::unique_ptr<CXString> C3DScene::DetachParserData() {
  parser_key_ = 0;
  // Moving out leaves the member null, so a second call returns null.
  return std::move(parser_data_);
}

}  // namespace mesharo
