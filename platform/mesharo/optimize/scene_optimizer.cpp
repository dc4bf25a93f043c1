// CSceneOptimizer: the output scene copy with back-references, and the automatic reduction.
#include "platform/mesharo/optimize/scene_optimizer.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/mesharo/scene/multiresolution_object.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo {

// Copies an input scene into an output scene and reduces the multiresolution objects there.
// SetScene comes first; Optimize then builds the output, and MagicGrinderOptimization works on it,
// or on the input while there is no output. Objects sharing data are tracked by their data
// pointer, so they stay shared in the copy and are reduced once. The ownership flags decide
// whether releasing a scene also gives up a reference or just forgets the pointer.
CSceneOptimizer::~CSceneOptimizer() {
  ReleaseOutput();
  ReleaseInput();
}

void CSceneOptimizer::ReleaseInput() {
  if (input_ && input_ref_) input_->Delete();
  input_ = nullptr;
  input_ref_ = false;
}

void CSceneOptimizer::ReleaseOutput() {
  if (output_ && output_owned_) output_->Delete();
  output_ = nullptr;
  output_owned_ = false;
}

void CSceneOptimizer::SetScene(C3DScene* scene, bool addRef) {
  ReleaseOutput();
  ReleaseInput();
  input_ = scene;
  if (scene && addRef) {
    scene->AddRef();
    input_ref_ = true;
  }
}

bool CSceneOptimizer::Optimize(double quality, bool* stop, std::uint32_t options) {
  if (stop) *stop = false;
  if (!input_ || !(options & kOptimizeCopyTree)) {
    if (stop) *stop = true;
    return false;
  }
  // Comes after the checks, so a refused call leaves an earlier output in place.
  ReleaseOutput();
  auto* out = new C3DScene();
  output_ = out;
  output_owned_ = true;
  out->SetUnit(input_->GetUnit());
  out->SetScaleFactor(input_->GetScaleFactor());
  if (options & kOptimizeCopyMaterials) out->CopyMaterials(*input_, kCopyMaterialsAdd);

  // Input object data -> the output object made for it, so instances stay shared.
  std::unordered_map<const C3DObjectData*, const C3DBaseObject*> made;
  const bool backRefs = GetFlag(kOptimizerBackReferences);
  // Children are pushed last to first, so they are popped and added in their original order. A
  // parent is added before its children are pushed, which gives them a valid output parent; null
  // stands for the top level.
  std::vector<std::pair<const C3DSceneNode*, C3DSceneNode*>> stack;  // input node, output parent
  for (const C3DSceneNode* c = input_->GetRootNode()->GetLastChild(); c;
       c = c->GetPreviousSibling())
    stack.emplace_back(c, nullptr);
  while (!stack.empty()) {
    auto [in, parent] = stack.back();
    stack.pop_back();
    std::unique_ptr<C3DSceneNode> copy = in->Copy(0);  // objects replaced below when reducible
    if (const C3DBaseObject* object = in->GetBaseObject();
        object && object->GetKindOf() == kKindMultiresolution) {
      auto it = made.find(object->GetData());
      if (it != made.end()) {
        copy->SetObject(it->second->Copy(0));
      } else {
        // The first node of a geometry gets an independent copy, so reducing it can't touch the
        // input; later nodes copy that new object instead and share its data.
        copy->SetObject(object->Copy(kCopyIndependent));
        made.emplace(object->GetData(), copy->GetBaseObject());
      }
    }
    if (backRefs) {
      const std::uint64_t address = reinterpret_cast<std::uintptr_t>(in);
      copy->GetCustomData().SetData(kBackReferenceKey, &address, sizeof address);
    }
    C3DSceneNode* added = out->AddNode(parent, std::move(copy));
    for (const C3DSceneNode* c = in->GetLastChild(); c; c = c->GetPreviousSibling())
      stack.emplace_back(c, added);
  }
  if (quality > 0.0) {
    std::unordered_set<const C3DObjectData*> done;
    CXArray<C3DSceneNode*> nodes;
    out->GetNodesByType(nullptr, kKindMultiresolution, true, nodes);
    for (C3DSceneNode* n : nodes) {
      auto* m = static_cast<CMultiresolutionObject*>(n->GetBaseObject());
      if (!done.insert(m->GetData()).second) continue;
      m->SetResolution(quality, kResolutionRatio);
      m->ApplyResolution();
    }
  }
  return true;
}

C3DScene* CSceneOptimizer::GetScene(std::uint32_t which) const {
  if (which & kOptimizerOutputScene) return output_;
  if (which & kOptimizerInputScene) return input_;
  return nullptr;
}

// output_ stays set while ownership ends, so a later release only drops the pointer. A second call
// returns an empty reference.
CXRef<C3DScene> CSceneOptimizer::DetachScene() {
  if (!output_ || !output_owned_) return {};
  output_owned_ = false;
  return CXRef<C3DScene>::Adopt(output_);
}

XIndex CSceneOptimizer::MagicGrinderOptimization(std::uint32_t flags, double tolerance,
                                                 std::uint32_t applyTo, bool apply) {
  C3DScene* scene = Working();
  if (!scene) return 0;
  std::unordered_set<const C3DObjectData*> done;
  CXArray<C3DSceneNode*> nodes;
  scene->GetNodesByType(nullptr, kKindMultiresolution, true, nodes);
  XIndex reduced = 0;
  const std::uint32_t autoFlags = (flags & kMagicLockBorders) ? kAutoResolutionLockBorders : 0;
  for (C3DSceneNode* n : nodes) {
    // Tested before the data is noted as done; otherwise an unmarked node visited first would keep
    // a marked node with the same object from being reduced.
    if (applyTo == kApplyToMarked && !n->GetFlag(kNodeAutoReduce)) continue;
    auto* m = static_cast<CMultiresolutionObject*>(n->GetBaseObject());
    if (!done.insert(m->GetData()).second) continue;
    double relative = tolerance;
    if (!(flags & kMagicRelativeTolerance)) {
      // An absolute length: as a share of the extent the reducer measures its error against
      // (the largest side of the mesh's box).
      C3DTBox<float> box;
      if (m->GetBoundingBox(box)) {
        const C3DTPoint<float> size = box.GetSize();
        const double extent = std::max({size.x, size.y, size.z});
        // A length of 0.5 on a box of 10 by 20 by 50 becomes 0.01. A box without extent gives 0,
        // avoiding a division by zero.
        relative = extent > 0.0 ? tolerance / extent : 0.0;
      }
    }
    m->ComputeAutoResolution(relative, autoFlags);
    if (apply) m->ApplyResolution();
    ++reduced;
  }
  return reduced;
}

}  // namespace mesharo
