// The optimisation step of the merge (CLUSceneReceiver::OptimizeScene) and DoOptimization:
// welding, conversion of the geometry to reduce into multiresolution objects, the reduced copy
// made by the scene optimiser, per-node resolutions, and the automatic reduction whose result is
// remembered in each record's OptimisationInfo so that an unchanged node is not reduced again.
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "linktag/receiver/receiver_callbacks.h"
#include "linktag/receiver/scene_receiver.h"
#include "linktag/record/exchanger_callbacks.h"
#include "platform/mesharo/optimize/mesh_grinder_object_creator.h"
#include "platform/mesharo/optimize/scene_optimizer.h"
#include "platform/mesharo/scene/multiresolution_object.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo {

// Converts the geometry of the nodes whose reception record asks for new geometry and for an
// optimisation method. Points to the node map and the scene without owning them.
class C3DDataSyncGrinderCreator : public C3DMeshGrinderObjectCreator {
 public:
  C3DDataSyncGrinderCreator(CLUSceneReceiver::NodeMap* nodes, C3DScene* scene)
      : C3DMeshGrinderObjectCreator(kCreatorKeepInstances), nodes_(nodes), scene_(scene) {}

  bool ShouldConvert(const C3DSceneNode* node, const C3DBaseObject* object) const override {
    if (!object || !object->IsGeomObject() || node->GetScene() != scene_) return false;
    const auto* record = nodes_->Find(const_cast<C3DSceneNode*>(node));
    if (!record || !*record) return false;
    if (((*record)->action & ExchangerCallbacks::UPDATE_GEOMETRY) == 0) return false;
    double ratio = 1.0;
    return (*record)->tag.GetOptimisationMethod(ratio, nullptr) != CLinkTag::OPTIMIZE_NONE;
  }

 private:
  CLUSceneReceiver::NodeMap* nodes_;
  C3DScene* scene_;
};

namespace {

using RC = ReceiverCallbacks;

// Weld tolerance, UVW welding, channel mask and flags of the preprocessing weld.
constexpr float kWeldTolerance = 0.0f;
constexpr std::uint32_t kAllChannels = 0xFFFF;
constexpr unsigned kPreprocessWeld = 1;
// The automatic reduction: error tolerance relative to the mesh's extent, borders kept.
constexpr std::uint32_t kAutoReduceFlags = kMagicRelativeTolerance | kMagicLockBorders;  // 288
constexpr float kAutoReduceTolerance = 0.002f;
constexpr std::uint32_t kOptimizeModeAll = 0x1C10DA0;

CXArray<C3DSceneNode*> GeometryNodes(const C3DScene& scene) {
  CXArray<C3DSceneNode*> list;
  scene.GetNodesByType(nullptr, kKindGeometry, true, list, kWalkObjectsOnly);
  return list;
}

CXArray<C3DSceneNode*> MultiresolutionNodes(const C3DScene& scene) {
  CXArray<C3DSceneNode*> list;
  scene.GetNodesByType(nullptr, kKindMultiresolution, true, list, kWalkObjectsOnly);
  return list;
}

}  // namespace

C3DScene* CLUSceneReceiver::OptimizeScene(C3DScene* scene, NodeMap& nodes) {
  if (scene == nullptr) return scene;
  RC* o = owner_;
  auto raise = [&](RC::SyncEvent event, void* data) {
    if (o) o->SendSyncEvent(event, data);
  };
  if (o && o->progress_callback_ && !o->cancelled_ && o->UpdateProgress(RC::ProgressOptimize, 2))
    return scene;

  std::int32_t welded = 0;
  raise(RC::OptimizationBegin, nullptr);
  auto recordOf = [&](C3DSceneNode* n) -> SyncEvent* {
    auto* r = nodes.Find(n);
    return r ? r->get() : nullptr;
  };
  for (C3DSceneNode* n : GeometryNodes(*scene)) {
    SyncEvent* r = recordOf(n);
    if (!r || (r->action & ExchangerCallbacks::UPDATE_GEOMETRY) == 0) continue;
    C3DGeomObject* geom = n->GetBaseObject()->AsGeomObject();
    if (!geom->GetPointList() || !geom->GetFaceList()) continue;
    geom->Prepare();
    if ((r->tag.GetPreprocessFlags() & kPreprocessWeld) == 0) continue;
    const XIndex before = geom->GetPointNbr();
    geom->Weld3DPoints(kWeldTolerance, false, kAllChannels, 0);
    welded += static_cast<std::int32_t>(before - geom->GetPointNbr());
  }
  raise(RC::PointsWelded, &welded);

  C3DDataSyncGrinderCreator creator(&nodes, scene);
  if (scene->ConvertToType(nullptr, creator) == 0) return scene;

  raise(RC::OptimizerRun, nullptr);
  RC::OptimizationStatistics stats;
  CSceneOptimizer optimizer;
  optimizer.SetScene(scene, true);
  optimizer.SetFlag(kOptimizerBackReferences, true);
  optimizer.LockInitialization();
  optimizer.SetOptimizeMode(kOptimizeModeAll, true);
  optimizer.SetUVWTolerance(0);
  optimizer.SetVCTolerance(0);
  optimizer.SetNormalThreshold(0);
  optimizer.SetSymetryTolerance(0);
  optimizer.UnlockInitialization();
  bool stop = false;
  optimizer.Optimize(0.0, &stop, kOptimizeCopyTree | kOptimizeCopyMaterials);
  C3DScene* output = optimizer.GetScene(kOptimizerOutputScene);
  if (stop || output == nullptr) {
    raise(RC::OptimizationEnd, &stats);
    return scene;
  }

  // Re-key the records to the output's nodes; every output node must point back to its input.
  CXArray<C3DSceneNode*> outputNodes;
  output->GetNodesByType(nullptr, kAllKinds, true, outputNodes, kWalkAnyKind);
  std::vector<std::pair<C3DSceneNode*, C3DSceneNode*>> moves;  // input node, output node
  for (C3DSceneNode* n : outputNodes) {
    std::vector<std::uint8_t> bytes;
    std::uint64_t address = 0;
    if (!n->GetCustomData().GetData(kBackReferenceKey, bytes) || bytes.size() != sizeof address) {
      raise(RC::OptimizationEnd, &stats);
      return scene;  // the optimiser releases its output
    }
    std::memcpy(&address, bytes.data(), sizeof address);
    moves.emplace_back(reinterpret_cast<C3DSceneNode*>(static_cast<std::uintptr_t>(address)), n);
  }
  for (auto& [in, out] : moves) {
    auto* slot = nodes.Find(in);
    if (!slot || !*slot) continue;
    std::unique_ptr<SyncEvent> record = std::move(*slot);
    nodes.RemoveKey(in);
    nodes.SetAt(out, std::move(record));
  }

  bool autoReduce = false;
  for (C3DSceneNode* n : MultiresolutionNodes(*output)) {
    auto* m = static_cast<CMultiresolutionObject*>(n->GetBaseObject());
    const CResolutionCounts full = m->GetFullResolutionCounts();
    stats.first += full.points;
    stats.second += full.faces;
    SyncEvent* r = recordOf(n);
    if (!r) continue;
    n->SetFlag(kNodeAutoReduce, false);
    double ratio = 1.0;
    CLinkTag::OptimisationInfo info;
    const CLinkTag::OptimizationMethod method = r->tag.GetOptimisationMethod(ratio, &info);
    if (method == CLinkTag::OPTIMIZE_RATIO) {
      m->SetResolution(ratio, kResolutionRatio);
    } else if (method == CLinkTag::OPTIMIZE_AUTO_1 || method == CLinkTag::OPTIMIZE_AUTO_2) {
      autoReduce = true;
      const std::uint64_t points = static_cast<std::uint64_t>(m->GetPointNbr());
      const std::uint64_t faces = static_cast<std::uint64_t>(m->GetFaceNbr());
      // A reached count of 0 was never completed: reduce again rather than drop the mesh.
      if ((points == info.point_count || faces == info.face_count) && info.reached_count > 0) {
        m->SetResolution(static_cast<double>(info.reached_count), kResolutionFaceCount);
      } else {
        CLinkTag::OptimisationInfo fresh;
        fresh.point_count = points;
        fresh.face_count = faces;
        r->tag.UpdateOptimisationInfo(fresh);
        n->SetFlag(kNodeAutoReduce, true);
      }
    }
  }

  CXRef<C3DScene> held = optimizer.DetachScene();
  if (autoReduce)
    optimizer.MagicGrinderOptimization(kAutoReduceFlags, static_cast<double>(kAutoReduceTolerance),
                                       kApplyToMarked, false);

  for (C3DSceneNode* n : MultiresolutionNodes(*output)) {
    SyncEvent* r = recordOf(n);
    if (!r) continue;
    auto* m = static_cast<CMultiresolutionObject*>(n->GetBaseObject());
    double ratio = 1.0;
    CLinkTag::OptimisationInfo info;
    const CLinkTag::OptimizationMethod method = r->tag.GetOptimisationMethod(ratio, &info);
    if (method == CLinkTag::OPTIMIZE_AUTO_1 || method == CLinkTag::OPTIMIZE_AUTO_2) {
      info.reached_count = static_cast<std::uint32_t>(m->GetTargetFaceCount());
      r->tag.UpdateOptimisationInfo(info);
    }
    const CResolutionCounts applied = m->ApplyResolution();
    stats.first -= applied.points;
    stats.second -= applied.faces;
  }

  // Flatten: every node directly under the root, in walk order.
  CXArray<C3DSceneNode*> flat;
  output->GetNodesByType(nullptr, kAllKinds, true, flat, kWalkAnyKind);
  for (C3DSceneNode* n : flat) {
    std::unique_ptr<C3DSceneNode> detached = output->DetachNode(n);
    if (detached) output->AddNode(nullptr, std::move(detached));
  }

  // The output becomes the scene the merge goes on with; the caller (or, with an owner, the
  // owner's current scene) holds the reference taken over from the optimiser.
  output->AddRef();
  held.Reset();
  optimizer.SetScene(nullptr, false);
  if (o) {
    o->SendSyncEvent(RC::SceneRelease, nullptr);
    o->current_scene_ = output;
  }
  raise(RC::OptimizationEnd, &stats);
  return output;
}

C3DScene* DoOptimization(C3DScene* scene, std::uint32_t flags,
                         CLinkTag::OptimizationMethod method) {
  if (scene == nullptr) return nullptr;
  try {
    CLUSceneReceiver receiver(nullptr);
    CLUSceneReceiver::NodeMap nodes;
    CLinkTag defaults;
    defaults.SetOptimisationMethod(method, 1.0);
    defaults.SetPreprocessFlags(flags);
    constexpr std::uint32_t kAction =
        ExchangerCallbacks::UPDATE_NEW | ExchangerCallbacks::UPDATE_GEOMETRY;
    for (C3DSceneNode* n : GeometryNodes(*scene)) {
      CLinkTag own;
      if (ExchangerCallbacks::GetLinkTag(n, own) && own.HasOptimizationMethodSet())
        nodes.SetAt(n, std::make_unique<CLUSceneReceiver::SyncEvent>(kAction, own));
      else
        nodes.SetAt(n, std::make_unique<CLUSceneReceiver::SyncEvent>(kAction, defaults));
    }
    return receiver.OptimizeScene(scene, nodes);
  } catch (...) {
    return scene;  // nothing escapes the exported interface; the caller keeps its scene
  }
}

}  // namespace mesharo
