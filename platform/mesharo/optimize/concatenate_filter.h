// C3DConcatenateFilter: steers C3DScene::Concatenate and ConcatenateByMaterials — which nodes,
// faces and points go into a merged node, and what happens around each merge. The scene calls the
// hooks; the filter owns nothing of the scene and must outlive the call. Not thread-safe: one
// concatenation at a time per filter.
#pragma once

#include <cstdint>

#include "platform/mesharo/scene/face_list.h"
#include "platform/mesharo/scene/matrix.h"
#include "platform/mesharo/scene/point.h"

namespace mesharo {

class C3DGeomObject;
class C3DSceneNode;

// A material ID that stands for "no second material": the faces of the set have no back material
// of their own (see GetCurrentSecondMaterialID).
inline constexpr std::uint32_t kNoSecondMaterial = 0xFFFFFFFFu;

// Filter options (SetOption).
// kConcatenateNameFromFirstNode: a merged node takes the name of the first node it took geometry
// from (otherwise it is named "Concatenated"). Value 0 or 1.
inline constexpr std::uint32_t kConcatenateNameFromFirstNode = 0;
inline constexpr std::uint32_t kConcatenateOptionCount = 1;

// Hook order for one merged node (Concatenate makes one; ConcatenateByMaterials one per material
// pair, with the pair set as current first and second material before OnConcatenateBegin):
//   OnConcatenateBegin()
//   for each node of the container's subtree, in pre-order, below nodes whose ProcessChildren
//   answered true (the container's own children are always visited), that holds a geometry
//   object with points and faces (Concatenate also offers the other nodes to ProcessNode, so that
//   a filter sees every node of the walk):
//     ProcessNode(node)                      — false: the node gives nothing to this merged node
//     OnConcatenate(merged, node, transform) — false: the node is passed over after all
//     ProcessPoint for each point the node's accepted faces use, ProcessFace for each face
//     OnConcatenate(merged, node, first face, face count)
//     OnNodeConcatenated(merged, node)
//   OnConcatenateEnd(merged, done)           — done: the merged node holds at least one face
// ProcessFace is asked first: ConcatenateByMaterials asks it for every face of every node that
// holds geometry before any ProcessNode, to learn the material pairs; Concatenate asks it only
// for the nodes ProcessNode accepted. ProcessChildren is asked for every visited node.
class C3DConcatenateFilter {
 public:
  C3DConcatenateFilter() = default;
  C3DConcatenateFilter(const C3DConcatenateFilter&) = delete;
  C3DConcatenateFilter& operator=(const C3DConcatenateFilter&) = delete;
  virtual ~C3DConcatenateFilter() = default;

  // Slot 0. Whether `node` gives geometry to the merged node being built. The library's answer:
  // the node holds a geometry object with a point list and at least one face.
  virtual bool ProcessNode(const C3DSceneNode* node) const;
  // Slot 1. Whether `face` of `node` is taken; the filter may rewrite the face's material ID and
  // `backMaterial` (the face's back material, equal to the front one when the mesh has none of
  // its own) to remap materials. The library's answer: every face without kFaceInvalid.
  virtual bool ProcessFace(const C3DSceneNode* node, C3DFace& face,
                           std::uint32_t& backMaterial) const;
  // Slot 2. May adjust a point (already in the container's space) before it is stored.
  virtual void ProcessPoint(const C3DSceneNode* node, C3DTPoint<float>& point) const;
  // Slot 3. Before a merged node is built. The library's body resets the per-merge counters.
  virtual void OnConcatenateBegin();
  // Slot 4. After a merged node is built; when `done` is false it is destroyed after the call.
  virtual void OnConcatenateEnd(C3DSceneNode* merged, bool done);
  // Slot 5. Before `node`'s geometry is appended; `toContainer` takes its points into the
  // container's space. False passes the node over. The library's body accepts.
  virtual bool OnConcatenate(C3DSceneNode* merged, const C3DSceneNode* node,
                             const C4x4TMatrix<float>& toContainer);
  // Slot 6. After `faceCount` faces of `node` were appended from `firstFace` on.
  virtual void OnConcatenate(C3DSceneNode* merged, const C3DSceneNode* node, XIndex firstFace,
                             XIndex faceCount);
  // Slot 7. After `node` was merged (its faces appended) into `merged`.
  virtual void OnNodeConcatenated(C3DSceneNode* merged, const C3DSceneNode* node);
  // Whether the walk descends into `node`'s children. The library's answer: always.
  virtual bool ProcessChildren(const C3DSceneNode* node) const;

  // The material pair of the face set being merged. ConcatenateByMaterials merges the faces whose
  // front material is the first ID and whose back material is the second ID, where the second ID
  // is kNoSecondMaterial for faces whose back material is their front material (or that have no
  // back-face table). Concatenate merges every material at once and leaves both at
  // kNoSecondMaterial.
  std::uint32_t GetCurrentFirstMaterialID() const { return first_material_; }
  std::uint32_t GetCurrentSecondMaterialID() const { return second_material_; }
  void SetCurrentMaterialIDs(std::uint32_t first, std::uint32_t second) {
    first_material_ = first;
    second_material_ = second;
  }

  void SetOption(std::uint32_t option, std::uint32_t value) {
    if (option < kConcatenateOptionCount) options_[option] = value;
  }
  std::uint32_t GetOption(std::uint32_t option) const {
    return option < kConcatenateOptionCount ? options_[option] : 0;
  }

  // Counters of the merge in progress, reset by the library's OnConcatenateBegin.
  XIndex GetConcatenatedNodeCount() const { return node_count_; }
  XIndex GetConcatenatedFaceCount() const { return face_count_; }

 private:
  friend class C3DScene;  // keeps the counters
  std::uint32_t first_material_ = kNoSecondMaterial;
  std::uint32_t second_material_ = kNoSecondMaterial;
  std::uint32_t options_[kConcatenateOptionCount] = {0};
  XIndex node_count_ = 0;
  XIndex face_count_ = 0;
};

}  // namespace mesharo
