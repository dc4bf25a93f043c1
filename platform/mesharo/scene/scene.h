// C3DScene: a scene — a root node and the tree of C3DSceneNode below it, materials keyed by a
// 32-bit ID, the length unit and scale, and optional parser data. The scene owns its nodes (and
// through them their objects), its materials and its parser data; pointers it hands out are
// non-owning and stay valid until the item is removed. Reference counted (CInstanciatedObject) so
// that modules can share a scene; its creator holds the first reference. Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/scene/base_object.h"
#include "platform/mesharo/scene/instanciated_object.h"
#include "platform/mesharo/scene/material.h"
#include "platform/mesharo/scene/scene_node.h"
#include "platform/mesharo/scene/scene_unit.h"

namespace mesharo {

class C3DConcatenateFilter;
class C3DMeshGrinderObjectCreator;

// Walk flags (GetFirstNode, GetNodesByType). A node matches the kind mask when its object's kind
// shares a bit with it; a node without an object matches only kAllKinds.
inline constexpr std::uint32_t kWalkObjectsOnly = 1;   // only nodes that hold an object
inline constexpr std::uint32_t kWalkLeavesOnly = 2;    // only nodes without children
inline constexpr std::uint32_t kWalkChildrenOnly = 4;  // only the start node's direct children
inline constexpr std::uint32_t kWalkAnyKind = 8;       // ignore the kind mask
inline constexpr std::uint32_t kWalkSubtreeOnly = 16;  // stay inside the start node's subtree
// The traversals named by number elsewhere in the system map onto these as follows:
//   (7, 1)  GetFirstNode(kKindGeometry, kWalkObjectsOnly)  every geometry node
//   (7, 0)  GetFirstNode(kKindGeometry, 0)                 every geometry node
//   8       GetFirstNode(kAllKinds, kWalkAnyKind)          every node (also 0 with kAllKinds)
//   12      GetFirstNode(kAllKinds, kWalkAnyKind | kWalkChildrenOnly, c)   the children of c

// CreateNewMaterial with this ID lets the scene choose a free one.
inline constexpr std::uint32_t kFreeMaterialID = 0xFFFFFFFFu;

// CopyMaterials options.
inline constexpr std::uint32_t kCopyMaterialsAdd = 1;      // add materials whose ID is not here
inline constexpr std::uint32_t kCopyMaterialsReplace = 2;  // overwrite those whose ID is here

class C3DScene : public CInstanciatedObject {
 public:
  C3DScene();
  ~C3DScene() override;

  // ---- Tree -------------------------------------------------------------------------------
  // The root: never visited by walks, never removed; its children are the top-level nodes.
  C3DSceneNode* GetRootNode() const { return root_.get(); }

  // Adds `node` (and its subtree) as the last child of `parent` (the root when null), or as the
  // first child with `asFirst`. Returns the node; null (the node destroyed) when `parent` is not
  // in this scene. A node must not already be in a tree.
  C3DSceneNode* AddNode(C3DSceneNode* parent, std::unique_ptr<C3DSceneNode> node,
                        bool asFirst = false);
  // The same for a node given as a raw pointer: the scene takes ownership of `node`, which must
  // be a node created with new or detached with RemoveNode(node, false).
  C3DSceneNode* AddNode(C3DSceneNode* parent, C3DSceneNode* node, bool asFirst);
  // Detaches `node` with its subtree. With `deleteNode` the subtree is destroyed; otherwise the
  // caller owns the detached node (add it again or delete it). False when the node is null, the
  // root, or not in this scene.
  bool RemoveNode(C3DSceneNode* node, bool deleteNode);
  // Detaches and hands back the subtree; null when the node is not in this scene or the root.
  std::unique_ptr<C3DSceneNode> DetachNode(C3DSceneNode* node);
  // Destroys every node under the root.
  void RemoveAllNodes();
  // Destroys nodes, materials and parser data and restores the default unit and scale.
  void RemoveAll();
  // Moves `node` under `newParent` (the root when null) as its last child, keeping the node's
  // world placement: every matrix key is rewritten so that the world matrix at its time does not
  // change (the identity is used where the new parent's world matrix cannot be inverted). False
  // when the node is the root, not in this scene, or `newParent` lies in the node's subtree.
  bool ChangeNodeParent(C3DSceneNode* newParent, C3DSceneNode* node);

  // The node's parent (the root for top-level nodes); null for the root or a null node.
  C3DSceneNode* GetParent(const C3DSceneNode* node) const {
    return node ? node->GetParent() : nullptr;
  }
  // The first child of `node` (of the root when null).
  C3DSceneNode* GetChildNode(const C3DSceneNode* node) const;
  // Nodes below `node` (the root when null) matching `kindMask`: all descendants when
  // `recursive`, direct children otherwise.
  XIndex GetChildCount(const C3DSceneNode* node, std::uint32_t kindMask = kAllKinds,
                       bool recursive = true) const;
  // Height of the subtree under `node` (the root when null): 0 for a leaf, else 1 + the deepest
  // child's.
  int GetChildDepth(const C3DSceneNode* node) const;

  // ---- Walks ------------------------------------------------------------------------------
  // Depth-first pre-order walk: a node, then its children in order. Without `start` the walk
  // covers the whole scene; with it, the walk begins at `start` (visited when it matches) and
  // goes on through the rest of the scene in the same order — only through `start`'s subtree with
  // kWalkSubtreeOnly, or over `start`'s direct children (not `start`) with kWalkChildrenOnly. The
  // walk stops before it would visit `end` (null: no end). Returns the first matching node, or
  // null; GetNextNode returns the following ones. One walk per scene at a time (a new
  // GetFirstNode replaces it). Changes during a walk are safe: a node removed (or moved) is never
  // returned afterwards and neither are nodes of its subtree, the walk resuming where the subtree
  // was; nodes added during a walk may or may not be visited. To move every node (flattening a
  // tree, say) collect them first with GetNodesByType. A start node outside this scene gives an
  // empty walk. A const scene can be walked: the walk position is the only state it changes.
  C3DSceneNode* GetFirstNode(std::uint32_t kindMask = kAllKinds, std::uint32_t flags = 0,
                             const C3DSceneNode* start = nullptr,
                             const C3DSceneNode* end = nullptr) const;
  C3DSceneNode* GetNextNode() const;
  // Appends to `nodes` the nodes below `start` (the root when null) matching `kindMask` and
  // `flags` (as the walk), in walk order: every descendant when `recursive`, else the direct
  // children. Does not disturb a walk in progress. Returns the number appended.
  XIndex GetNodesByType(const C3DSceneNode* start, std::uint32_t kindMask, bool recursive,
                        CXArray<C3DSceneNode*>& nodes, std::uint32_t flags = 0) const;

  // ---- Materials --------------------------------------------------------------------------
  // Creates a material with `id`, or with a free ID (never 0) for kFreeMaterialID. Null when
  // `id` is already used.
  C3DMaterial* CreateNewMaterial(std::uint32_t id = kFreeMaterialID);
  C3DMaterial* GetMaterialByID(std::uint32_t id) const;
  // Materials in creation order; GetNextMaterial(null) or of a material not in this scene is null.
  C3DMaterial* GetFirstMaterial() const;
  C3DMaterial* GetNextMaterial(const C3DMaterial* current) const;
  XIndex GetMaterialCount() const { return static_cast<XIndex>(materials_.size()); }
  bool RemoveMaterial(std::uint32_t id);
  void RemoveAllMaterials();
  // Copies `source`'s materials, keeping their IDs, as selected by `options` (kCopyMaterials*;
  // 3 adds the missing ones and overwrites the others). Returns the number copied.
  XIndex CopyMaterials(const C3DScene& source, std::uint32_t options);

  // ---- Units ------------------------------------------------------------------------------
  // The scene's unit (UnitMode) and the scale factor: centimetres per coordinate unit. Defaults
  // kUnitCentimetre and 1.0. Coordinates are never rescaled by these.
  void SetUnit(std::uint32_t unit) { unit_ = unit; }
  std::uint32_t GetUnit() const { return unit_; }
  void SetScaleFactor(double scale) { scale_ = scale; }
  double GetScaleFactor() const { return scale_; }
  // A length in coordinate units expressed in the scene's unit (or in `unit`):
  // value * scale factor / centimetres per unit.
  double ConvertToUnit(double value) const { return ConvertToUnit(value, unit_); }
  double ConvertToUnit(double value, std::uint32_t unit) const {
    return value * scale_ / CentimetresPerUnit(unit);
  }

  // ---- Instances --------------------------------------------------------------------------
  // An instance of `object`: an object of the same kind sharing its data and object ID, with a
  // copy of its custom data (C3DBaseObject::Copy(0)). Null for a null object.
  std::unique_ptr<C3DBaseObject> CreateObjectInstance(const C3DBaseObject* object) const;
  // Appends to `nodes`, in walk order, every node whose object has object ID `objectId`.
  // Returns the number appended.
  XIndex GetInstancesByID(std::uint32_t objectId, CXArray<C3DSceneNode*>& nodes) const;

  // ---- Concatenation and conversion (platform/mesharo/optimize) ----------------------------
  // Merges the geometry of the nodes below `container` (the root when null) that `filter`
  // accepts into one new mesh node, each node's points taken into the container's space (the
  // product of the local matrices at time 0 from the node up to the container), the faces keeping
  // their material IDs unless the filter remaps them, UVW channels merged by channel ID. The
  // sources stay where they are. Returns the merged node, which belongs to no scene and has the
  // identity as local matrix; null when no face was merged or `container` is not in this scene.
  // `flags` is reserved (0). The hook order is documented with C3DConcatenateFilter.
  std::unique_ptr<C3DSceneNode> Concatenate(C3DSceneNode* container, std::uint32_t flags,
                                            C3DConcatenateFilter& filter);
  // The same, one merged node per material pair (front material, back material; see
  // C3DConcatenateFilter::GetCurrentFirstMaterialID) in the order the pairs are first met in the
  // walk. Merged nodes are appended to `results`; returns how many were appended.
  XIndex ConcatenateByMaterials(C3DSceneNode* container, std::uint32_t flags,
                                C3DConcatenateFilter& filter,
                                std::vector<std::unique_ptr<C3DSceneNode>>& results);
  // Replaces the object of every node below `start` (the whole scene when null) that `creator`
  // selects by the object `creator` makes from it. Returns the number of nodes converted.
  XIndex ConvertToType(C3DSceneNode* start, C3DMeshGrinderObjectCreator& creator);

  // ---- Parser data ------------------------------------------------------------------------
  // Text an importer attaches to the scene under a 32-bit key (a temporary folder to remove
  // later, say). The scene owns it; setting replaces (and destroys) earlier data. Not part of
  // scene transfers.
  void SetParserData(std::uint32_t key, std::unique_ptr<CXString> data);
  const CXString* GetParserData() const { return parser_data_.get(); }
  std::uint32_t GetParserDataKey() const { return parser_key_; }
  // Hands the data (and its ownership) back; the scene then holds none.
  std::unique_ptr<CXString> DetachParserData();

 private:
  struct Walk {
    std::uint32_t mask = kAllKinds;
    std::uint32_t flags = 0;
    const C3DSceneNode* bound = nullptr;  // subtree the walk stays in (root: whole scene)
    const C3DSceneNode* end = nullptr;
    C3DSceneNode* next = nullptr;  // next candidate, null when the walk is over
    bool children_only = false;
  };
  static bool Matches(const C3DSceneNode* node, std::uint32_t mask, std::uint32_t flags);
  static C3DSceneNode* Advance(const C3DSceneNode* node, const Walk& walk, bool skipSubtree);
  C3DSceneNode* Resolve(const C3DSceneNode* node) const;  // null -> root
  bool Holds(const C3DSceneNode* node) const;
  // Keeps the walk valid before `node`'s subtree leaves its place in the tree.
  void BeforeDetach(const C3DSceneNode* node) const;
  std::unique_ptr<C3DSceneNode> Unlink(C3DSceneNode* node);
  static void SetSceneOfSubtree(C3DSceneNode* top, C3DScene* scene);
  void Link(C3DSceneNode* parent, std::unique_ptr<C3DSceneNode> node, bool asFirst);

  std::unique_ptr<C3DSceneNode> root_;
  mutable Walk walk_;

  std::vector<std::unique_ptr<C3DMaterial>> materials_;            // creation order
  std::unordered_map<std::uint32_t, std::size_t> material_index_;  // ID -> position
  std::uint32_t next_free_material_id_ = 1;

  std::uint32_t unit_ = kUnitCentimetre;
  double scale_ = 1.0;

  std::unique_ptr<CXString> parser_data_;
  std::uint32_t parser_key_ = 0;
};

}  // namespace mesharo
