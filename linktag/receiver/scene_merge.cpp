// The merge of a received scene or node batch into the application's scene: the material pass,
// the first node pass (decide per node), the optimisation and collapse steps, the second node pass
// (create or update) and the geometry pass, with geometry shared by an instance handed over once
// per exchange.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "linktag/receiver/scene_receiver.h"
#include "platform/mesharo/core/critical_section.h"
#include "platform/mesharo/core/prefetch.h"
#include "platform/mesharo/scene/group.h"

namespace mesharo {
namespace {

using RC = ReceiverCallbacks;

constexpr std::uint32_t kCopyMaterialsAll = kCopyMaterialsAdd | kCopyMaterialsReplace;
// A new node comes with its geometry.
constexpr std::uint32_t kActionNewWithGeometry =
    ExchangerCallbacks::UPDATE_NEW | ExchangerCallbacks::UPDATE_GEOMETRY;

// Spare reception records kept between merges: enough for a node batch of any sender we know.
constexpr std::size_t kMaxSpareRecords = 4096;
// The node list and record map keep their storage from one merge to the next up to this many
// nodes, so that a node batch allocates neither; a larger scene's storage goes with its merge.
constexpr XIndex kKeptScratchNodes = 16384;

// Every node of the scene into `nodes` (emptied first, its storage kept), collected first so that
// hooks may walk the scene themselves. `expected` (about how many there are) sizes the list once
// instead of growing it; at least the top-level nodes are there, which for a node batch are all
// of them.
const CXArray<C3DSceneNode*>& AllNodes(const C3DScene& scene, std::uint32_t flags,
                                       CXArray<C3DSceneNode*>& nodes, XIndex expected = 0) {
  nodes.SetSize(0);
  nodes.PreAllocate(std::max(expected, scene.GetRootNode()->GetChildCount()));
  scene.GetNodesByType(nullptr, kAllKinds, true, nodes, flags);
  return nodes;
}

// A received node's record lies a few pointers away from the node (the node's custom data, then
// the entries of the nested stores), each hop a cache miss when followed in turn over nodes
// scattered on the heap. While node i is read, the next nodes are requested one hop per step,
// each step reading only what an earlier step brought in: node i + 6 itself, the custom-data
// entries of i + 4 and the nested stores' entries of i + 2.
// A node's own custom data holds the record's two stores (two entries); a record store holds a
// few tens of numbers.
constexpr std::size_t kNodeDataLines = 2;
constexpr std::size_t kRecordLines = 8;

void PrefetchRecords(const CXArray<C3DSceneNode*>& nodes, XIndex i) {
  const XIndex size = nodes.GetSize();
  if (i + 6 < size) PrefetchBytes(nodes[i + 6], sizeof(C3DSceneNode));
  if (i + 4 < size) nodes[i + 4]->GetCustomData().Prefetch(0, kNodeDataLines);
  if (i + 2 < size) nodes[i + 2]->GetCustomData().Prefetch(1, kRecordLines);
}

// The second pass reads each node's reception record and, in the application's hooks, the node
// itself; by then both have left the cache for the nodes read after them. They are requested a
// few nodes ahead as in the first pass: the node and its reception record at i + 4, the record's
// entries at i + 2.
void PrefetchReception(const CXArray<C3DSceneNode*>& list, const CLUSceneReceiver::NodeMap& nodes,
                       XIndex i) {
  const XIndex size = list.GetSize();
  if (i + 4 < size) {
    PrefetchBytes(list[i + 4], sizeof(C3DSceneNode));
    if (const auto* slot = nodes.Find(list[i + 4]); slot != nullptr && *slot)
      PrefetchBytes(slot->get(), sizeof(CLUSceneReceiver::SyncEvent));
  }
  if (i + 2 < size) {
    if (const auto* slot = nodes.Find(list[i + 2]); slot != nullptr && *slot)
      (*slot)->tag.Prefetch(0, kRecordLines);
  }
}

}  // namespace

std::unique_ptr<CLUSceneReceiver::SyncEvent> CLUSceneReceiver::TakeSpareRecord() {
  if (spare_records_.empty()) return std::make_unique<SyncEvent>();
  std::unique_ptr<SyncEvent> record = std::move(spare_records_.back());
  spare_records_.pop_back();
  return record;
}

void CLUSceneReceiver::KeepSpareRecord(std::unique_ptr<SyncEvent> record) {
  if (record && spare_records_.size() < kMaxSpareRecords)
    spare_records_.push_back(std::move(record));
}

void CLUSceneReceiver::KeepSpareRecords(NodeMap& nodes) {
  for (auto& entry : nodes) KeepSpareRecord(std::move(entry.second));
  nodes.RemoveAll();
}

bool CLUSceneReceiver::PollCancel() {
  // A cancel answered earlier in this merge (the optimisation step polls too) still counts.
  owner_->UserCancel();
  return owner_->cancelled_;
}

bool CLUSceneReceiver::MergeScene(C3DScene* scene) {
  if (owner_ == nullptr || scene == nullptr || !HasSyncMode() || !IsActing()) return false;
  RC& o = *owner_;
  o.SendSyncEvent(RC::SceneReceived, scene);

  const bool copyMaterials =
      o.IsFrontBackMaterialEnabled() && o.collapse_mode_ != CLinkTag::COLLAPSE_NONE;
  if (scene->GetMaterialCount() > 0) {
    if (o.material_names_) o.material_names_->RemoveAll();
    if (copyMaterials) work_scene_.CopyMaterials(*scene, kCopyMaterialsAll);
    o.SendSyncEvent(RC::MaterialsBegin, nullptr);
    if (o.UpdateProgress(RC::ProgressReceiveMaterials, 0)) {
      o.current_scene_ = nullptr;
      return false;
    }
    if (!MergeMaterials(scene)) return false;
    o.SendSyncEvent(RC::MaterialsEnd, nullptr);
  } else if (copyMaterials) {
    // A node batch sees the materials received earlier in the exchange.
    scene->CopyMaterials(work_scene_, kCopyMaterialsAll);
  }

  if (o.UpdateProgress(RC::ProgressReceiveNodes, 0)) {
    o.current_scene_ = nullptr;
    return false;
  }

  if (scene->GetRootNode()->HasChildren()) {
    o.SendSyncEvent(RC::NodesBegin, nullptr);
    NodeMap& nodes = batch_records_;
    FirstNodePass(scene, nodes);
    C3DScene* work = OptimizeScene(scene, nodes);
    bool go = !PollCancel();
    if (go) {
      DoCollapse(work, nodes);
      go = !PollCancel();
    }
    if (go) {
      SecondNodePass(work, nodes);
      o.SendSyncEvent(RC::NodesApplied, nullptr);
      o.SendSyncEvent(RC::GeometryBegin, nullptr);
      GeometryPass(work, nodes);
    }
    KeepSpareRecords(nodes);
    if (node_list_.GetSize() > kKeptScratchNodes) {
      node_list_.RemoveAll();
      batch_records_ = NodeMap();
    }
    o.SendSyncEvent(RC::NodesEnd, nullptr);
  }

  o.SendSyncEvent(RC::SceneRelease, nullptr);
  return true;
}

bool CLUSceneReceiver::MergeMaterials(C3DScene* scene) {
  RC& o = *owner_;
  CLinkTag incoming;
  CLinkTag stored;
  for (C3DMaterial* m = scene->GetFirstMaterial(); m != nullptr; m = scene->GetNextMaterial(m)) {
    ExchangerCallbacks::GetLinkTag(m, incoming);
    const std::uint64_t g = incoming.GetObjectGuid();
    if (g == 0) {
      o.SkipMaterial(incoming, m);
      continue;
    }
    o.SetMaterialName(g, m->GetName());
    o.SetMaterialBinding(m->GetMaterialID(), g);
    received_.Add(g);
    bool ok = false;
    if (o.GetStoredLinkTag(CLinkTag::DATA_MATERIAL, g, &stored)) {
      const std::uint32_t mode =
          o.GetUpdateMode(CLinkTag::DATA_MATERIAL, g, incoming, stored, false);
      if (mode == ExchangerCallbacks::UPDATE_NEW) {
        ok = o.CreateMaterial(incoming, m);
      } else if (mode != ExchangerCallbacks::UPDATE_SKIP &&
                 (mode & ExchangerCallbacks::UPDATE_MATERIAL) != 0) {
        ok = o.UpdateMaterial(incoming, m);
      } else {
        o.SkipMaterial(incoming, m);
        continue;
      }
    } else {
      ok = o.CreateMaterial(incoming, m);
    }
    changed_.Add(g);
    if (ok) o.UpdateLinkTag(CLinkTag::DATA_MATERIAL, g, incoming);
  }
  return true;
}

void CLUSceneReceiver::FirstNodePass(C3DScene* scene, NodeMap& nodes) {
  RC& o = *owner_;
  const CXArray<C3DSceneNode*>& list = AllNodes(*scene, kWalkAnyKind, node_list_);
  nodes.InitHashTable(static_cast<std::size_t>(list.GetSize()));
  // Without substitution entries no node can be substituted: the lookup is skipped.
  const bool substitutions = o.substitutions_ && !o.substitutions_->IsEmpty();
  CLinkTag stored;
  CXString substituteName;
  const CXArray<CXString>* substituteWords = nullptr;
  // The GUIDs join the exchange's sets after the walk, all at once: those sets span the whole
  // exchange and outgrow the processor's caches, and adding a batch together overlaps the waits.
  std::vector<std::uint64_t>& received = batch_received_;
  std::vector<std::uint64_t>& changed = batch_changed_;
  received.clear();
  changed.clear();
  auto flush = [&] {
    received_.AddAll(received.begin(), received.end());
    changed_.AddAll(changed.begin(), changed.end());
    received.clear();
    changed.clear();
  };
  // Each node's record is read once, straight into the reception record it may become; a record
  // left unused by a skipped node takes the next node's.
  std::unique_ptr<SyncEvent> record;
  try {
    for (XIndex i = 0; i < list.GetSize(); ++i) {
      C3DSceneNode* node = list[i];
      PrefetchRecords(list, i);
      if (!record) record = TakeSpareRecord();
      CLinkTag& incoming = record->tag;
      ExchangerCallbacks::GetLinkTag(node, incoming);
      const std::uint64_t g = incoming.GetObjectGuid();
      if (g == 0) {
        o.SkipNode(incoming, node);
        continue;
      }
      received.push_back(g);
      std::uint32_t mode = ExchangerCallbacks::UPDATE_NEW;
      if (o.GetStoredLinkTag(CLinkTag::DATA_NODE, g, &stored)) {
        mode = o.GetUpdateMode(CLinkTag::DATA_NODE, g, incoming, stored, true);
        if (mode == ExchangerCallbacks::UPDATE_SKIP) {
          o.SkipNode(stored, node);
          continue;
        }
      }
      std::uint32_t action = mode == ExchangerCallbacks::UPDATE_NEW ? kActionNewWithGeometry : mode;
      // A substituted node is replaced by a library asset: its own geometry is not wanted.
      if (substitutions &&
          o.IsSubstituted(incoming, substituteName, substituteWords) != CLinkTag::SUBSTITUTE_NONE) {
        action &= ~static_cast<std::uint32_t>(ExchangerCallbacks::UPDATE_GEOMETRY);
      }
      record->action = action;
      record->done = 0;
      nodes.SetAt(node, std::move(record));
      changed.push_back(g);
    }
  } catch (...) {
    flush();  // what a throwing hook left behind still counts as received
    throw;
  }
  flush();
  KeepSpareRecord(std::move(record));
}

void CLUSceneReceiver::SecondNodePass(C3DScene* scene, NodeMap& nodes) {
  RC& o = *owner_;
  const CXArray<C3DSceneNode*>& list = AllNodes(*scene, kWalkAnyKind, node_list_, nodes.GetCount());
  for (XIndex i = 0; i < list.GetSize(); ++i) {
    C3DSceneNode* node = list[i];
    PrefetchReception(list, nodes, i);
    std::unique_ptr<SyncEvent>* slot = nodes.Find(node);
    if (slot == nullptr || !*slot) continue;
    SyncEvent& r = **slot;
    // Releases the record of this node (r is not used afterwards).
    auto drop = [&] {
      KeepSpareRecord(std::move(*slot));
      nodes.RemoveKey(node);
    };
    CXSingleLock hold(&r.tag.GetCriticalSection());  // one hold for the three reads
    const std::uint64_t inst = r.tag.GetInstanceGuid();
    const std::uint64_t g = r.tag.GetObjectGuid();
    const bool collapsed = r.tag.GetDataType() == CLinkTag::DATA_COLLAPSED_NODE;
    hold.Unlock();

    if (collapsed) {
      o.ReceiveCollapsedNode(r.tag, node, node->GetBaseObject());
      drop();
      continue;
    }
    if ((r.action & ExchangerCallbacks::UPDATE_NEW) != 0) {
      bool discard = false;
      bool ok = false;
      if (inst != 0 && o.HasInstance(inst)) {
        ok = o.CreateInstanceNode(inst, r.tag, node);
      } else {
        // The application always receives a node with an object.
        if (node->GetBaseObject() == nullptr) {
          node->SetObject(std::make_unique<C3DGroup>());
          r.done |= kDoneStandIn;
        }
        ok = o.CreateNode(r.tag, node, discard);
      }
      if (ok) {
        o.UpdateLinkTag(CLinkTag::DATA_NODE, g, r.tag);
        if (discard) {
          drop();
        } else {
          r.done |= kDoneCreated;
        }
      }
    } else if ((r.action & ExchangerCallbacks::UPDATE_NODE) != 0) {
      bool discard = false;
      bool ok = false;
      if (inst != 0 && o.HasInstance(inst)) {
        ok = o.UpdateInstanceNode(inst, r.tag, node);
      } else {
        ok = o.UpdateNode(r.tag, node, discard);
      }
      if (ok) {
        o.UpdateLinkTag(CLinkTag::DATA_NODE, g, r.tag);
        r.done |= kDoneUpdated;
      }
      if ((r.action & ExchangerCallbacks::UPDATE_GEOMETRY) == 0 || discard) drop();
    }
  }
}

void CLUSceneReceiver::GeometryPass(C3DScene* scene, NodeMap& nodes) {
  RC& o = *owner_;
  // Hands the instance's geometry over once per exchange: the nodes that use it gain it, and
  // all of them count as changed, whatever the hook answers.
  auto handOver = [&](std::uint64_t inst, C3DBaseObject* object) {
    CXArray<std::uint64_t> users;
    o.GetInstanceNodes(inst, users);
    const bool ok = o.SetInstanceGeometry(inst, users, object);
    for (XIndex u = 0; u < users.GetSize(); ++u) changed_.Add(users[u]);
    instances_.Add(inst);
    return ok;
  };
  // An instance's geometry travels with one of its nodes only; the others arrive without object
  // (and were given a stand-in group) or carry a group of their own. The first node whose object
  // is geometry is the instance's source. An instance with none in this transfer is offered the
  // first object that came from the sender, after the walk; one with stand-ins only waits for a
  // later transfer of the exchange to bring its geometry.
  struct Fallback {
    std::uint64_t inst;
    SyncEvent* record;
    C3DBaseObject* object;
  };
  std::vector<Fallback> fallbacks;  // in the order the instances were met
  CHashTable<std::uint64_t> withFallback;

  const CXArray<C3DSceneNode*>& list = AllNodes(*scene, 0, node_list_, nodes.GetCount());
  for (XIndex i = 0; i < list.GetSize(); ++i) {
    C3DSceneNode* node = list[i];
    C3DBaseObject* object = node->GetBaseObject();
    if (object == nullptr) continue;
    std::unique_ptr<SyncEvent>* slot = nodes.Find(node);
    if (slot == nullptr || !*slot) continue;
    SyncEvent& r = **slot;
    const std::uint64_t inst = r.tag.GetInstanceGuid();
    bool ok = false;
    if (inst == 0) {
      ok = o.SetNodeGeometry(r.tag.GetObjectGuid(), object);
    } else if (instances_.Contains(inst)) {
      ok = true;
    } else if (object->IsGeomObject()) {
      ok = handOver(inst, object);
    } else {
      if ((r.done & kDoneStandIn) == 0 && withFallback.Add(inst))
        fallbacks.push_back(Fallback{inst, &r, object});
      continue;
    }
    if (ok) r.done |= kDoneGeometry;
  }
  for (const Fallback& f : fallbacks) {
    if (instances_.Contains(f.inst)) continue;
    if (handOver(f.inst, f.object)) f.record->done |= kDoneGeometry;
  }
}

}  // namespace mesharo
