// The collapse step of the merge (CLUSceneReceiver::DoCollapse) and its concatenation filters:
// the received tree is rebuilt from parent GUIDs, containers are copied, the collapsible nodes of
// each container are replaced by merged nodes, substituted nodes are kept whole.
#include <algorithm>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "linktag/receiver/collapse_filters.h"
#include "linktag/record/exchanger_callbacks.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo {

std::uint64_t CollapseHash(std::uint64_t x) {
  x = (x << 18) + ~x;
  x ^= x >> 31;
  x *= 21;
  x ^= x >> 11;
  x *= 65;
  x ^= x >> 22;
  return x & 0xFFFFFFFFull;
}

// ---- C3DCollapseFilter --------------------------------------------------------------------

C3DCollapseFilter::C3DCollapseFilter(CollapseNodeSet* excluded, CLUSceneReceiver::NodeMap* nodes,
                                     ReceiverCallbacks* receiver)
    : excluded_(excluded), nodes_(nodes), receiver_(receiver) {
  template_.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  template_.SetNodeType(CLinkTag::NODE_OBJECT);
  template_.SetModifiedTime(CLinkTag::GetCurrentTimeStamp());
}

const CLUSceneReceiver::SyncEvent* C3DCollapseFilter::RecordOf(const C3DSceneNode* node) const {
  const auto* record = nodes_->Find(const_cast<C3DSceneNode*>(node));
  return record ? record->get() : nullptr;
}

bool C3DCollapseFilter::BaseCheck(const C3DSceneNode* node) const {
  return C3DConcatenateFilter::ProcessNode(node) &&
         !excluded_->Contains(const_cast<C3DSceneNode*>(node)) && RecordOf(node) != nullptr;
}

bool C3DCollapseFilter::ProcessNode(const C3DSceneNode* node) const { return BaseCheck(node); }

void C3DCollapseFilter::OnConcatenateBegin() {
  template_.ResetGuids();
  C3DConcatenateFilter::OnConcatenateBegin();
}

void C3DCollapseFilter::OnConcatenateEnd(C3DSceneNode* merged, bool done) {
  if (done)
    nodes_->SetAt(merged, std::make_unique<CLUSceneReceiver::SyncEvent>(
                              ExchangerCallbacks::UPDATE_NEW, template_));
  C3DConcatenateFilter::OnConcatenateEnd(merged, done);
}

void C3DCollapseFilter::OnNodeConcatenated(C3DSceneNode* merged, const C3DSceneNode* node) {
  const CLUSceneReceiver::SyncEvent* record = RecordOf(node);
  if (record && node->IsGeomObject()) template_.AddNodeGuid(record->tag.GetObjectGuid());
  C3DConcatenateFilter::OnNodeConcatenated(merged, node);
}

bool C3DCollapseFilter::ProcessChildren(const C3DSceneNode* node) const {
  const CLUSceneReceiver::SyncEvent* record = RecordOf(node);
  std::uint64_t key = 0;
  if (record) return record->tag.GetCollapseKeyGuid(key);
  // A node without reception record: untagged structure is walked through; a tagged node
  // without key is a container the application already holds (resent unchanged), whose part of
  // the tree is merged by its own concatenation.
  CLinkTag own;
  ExchangerCallbacks::GetLinkTag(node, own);
  return own.GetObjectGuid() == 0 || own.GetCollapseKeyGuid(key);
}

// ---- C3DCollapseByKeyFilter ---------------------------------------------------------------

C3DCollapseByKeyFilter::C3DCollapseByKeyFilter(CollapseNodeSet* excluded,
                                               CLUSceneReceiver::NodeMap* nodes,
                                               ReceiverCallbacks* receiver, std::uint64_t keyGuid)
    : C3DCollapseFilter(excluded, nodes, receiver), key_guid_(keyGuid), merged_guid_(keyGuid) {
  SetOption(kConcatenateNameFromFirstNode, 1);
}

bool C3DCollapseByKeyFilter::ProcessNode(const C3DSceneNode* node) const {
  if (!BaseCheck(node) || node->GetBaseObject() == nullptr) return false;
  const CLUSceneReceiver::SyncEvent* record = RecordOf(node);
  std::uint64_t key = 0;
  if (!record->tag.GetCollapseKeyGuid(key) || key != key_guid_) return false;
  excluded_->Add(const_cast<C3DSceneNode*>(node));
  if (name_.IsEmpty()) record->tag.GetCollapseKeyName(name_);
  return true;
}

void C3DCollapseByKeyFilter::OnConcatenateEnd(C3DSceneNode* merged, bool done) {
  if (done) {
    merged->SetName(name_.c_str());
    template_.SetObjectGuid(merged_guid_);
  }
  C3DCollapseFilter::OnConcatenateEnd(merged, done);
}

// ---- C3DCollapseByMaterialFilter ----------------------------------------------------------

C3DCollapseByMaterialFilter::C3DCollapseByMaterialFilter(
    CollapseNodeSet* excluded, CLUSceneReceiver::NodeMap* nodes, ReceiverCallbacks* receiver,
    const CHashTable<std::uint64_t>* collapseFilterSet)
    : C3DCollapseFilter(excluded, nodes, receiver), collapse_filter_set_(collapseFilterSet) {}

std::uint64_t C3DCollapseByMaterialFilter::Binding(std::uint32_t materialId) const {
  const std::uint64_t guid = receiver_->GetMaterialBinding(materialId);
  return guid != 0 ? guid : 1;
}

bool C3DCollapseByMaterialFilter::ProcessNode(const C3DSceneNode* node) const {
  if (!BaseCheck(node)) return false;
  if (collapse_filter_set_ == nullptr) return true;
  if (collapse_filter_set_->Contains(receiver_->GetMaterialBinding(GetCurrentFirstMaterialID())))
    return true;
  return collapse_filter_set_->Contains(
      receiver_->GetMaterialBinding(GetCurrentSecondMaterialID()));
}

void C3DCollapseByMaterialFilter::OnConcatenateEnd(C3DSceneNode* merged, bool done) {
  if (done) {
    const std::uint32_t first = GetCurrentFirstMaterialID();
    const std::uint32_t second = GetCurrentSecondMaterialID();
    const std::uint64_t g1 = Binding(first);
    CXString name = receiver_->GetMaterialName(g1);
    std::uint64_t guid = g1;
    if (second != first && second != kNoSecondMaterial) {
      const std::uint64_t g2 = Binding(second);
      name += L"-";
      name += receiver_->GetMaterialName(g2);
      guid = CollapseHash(g2 + CollapseHash(g1));
    }
    template_.SetObjectGuid(guid);
    merged->SetName(name.c_str());
  }
  C3DCollapseFilter::OnConcatenateEnd(merged, done);
}

// ---- DoCollapse ---------------------------------------------------------------------------

namespace {

using RC = ReceiverCallbacks;

// A node to add back once the scene is emptied, and the node to add it under (null: the root).
struct AddNodeInfo {
  std::unique_ptr<C3DSceneNode> node;
  C3DSceneNode* parent;
  bool container_copy;
};

bool HasKey(const CLinkTag& tag) {
  std::uint64_t key = 0;
  return tag.GetCollapseKeyGuid(key);
}

}  // namespace

bool CLUSceneReceiver::DoCollapse(C3DScene* scene, NodeMap& nodes) {
  if (owner_ == nullptr || scene == nullptr) return false;
  RC& o = *owner_;
  const CLinkTag::CollapseMode mode = o.collapse_mode_;
  // Mode 3 in force means the sender left the choice to a receiver that has none: there is no
  // filter to merge with, so the scene goes on as received, like mode 0.
  if (mode != CLinkTag::COLLAPSE_BY_KEY && mode != CLinkTag::COLLAPSE_BY_MATERIAL) return false;
  if (o.UpdateProgress(RC::ProgressCollapse, 0)) return false;
  o.SendSyncEvent(RC::CollapseBegin, nullptr);

  auto recordOf = [&](C3DSceneNode* n) -> SyncEvent* {
    auto* r = nodes.Find(n);
    return r ? r->get() : nullptr;
  };
  auto all = [&]() {
    CXArray<C3DSceneNode*> list;
    scene->GetNodesByType(nullptr, kAllKinds, true, list, kWalkAnyKind);
    return list;
  };

  // Nodes that the first pass skipped (held by the application and unchanged) have no record
  // but still place their children: their own tags take part in the hierarchy, and the untagged
  // ones without collapse key stay containers, so that the merged nodes of a rebuilt group land
  // under the container they were made for. They never reach the application.
  std::unordered_map<const C3DSceneNode*, CLinkTag> held;
  auto tagOf = [&](C3DSceneNode* n) -> const CLinkTag* {
    if (SyncEvent* r = recordOf(n)) return &r->tag;
    auto it = held.find(n);
    return it == held.end() ? nullptr : &it->second;
  };
  for (C3DSceneNode* n : all()) {
    if (recordOf(n)) continue;
    CLinkTag own;
    ExchangerCallbacks::GetLinkTag(n, own);
    if (own.GetObjectGuid() != 0) held.emplace(n, std::move(own));
  }

  // Instances and hierarchy. Geometry of an instance is lent to every node of it that lacks
  // one, whatever the order in which the nodes arrived.
  std::unordered_map<std::uint64_t, C3DBaseObject*> instanceObjects;
  std::unordered_map<std::uint64_t, C3DSceneNode*> byGuid;
  std::vector<C3DSceneNode*> visited;
  for (C3DSceneNode* n : all()) {
    const CLinkTag* tag = tagOf(n);
    if (!tag) continue;
    const std::uint64_t inst = tag->GetInstanceGuid();
    if (recordOf(n) && inst != 0 && n->IsGeomObject())
      instanceObjects.try_emplace(inst, n->GetBaseObject());
    byGuid[tag->GetObjectGuid()] = n;
    visited.push_back(n);
  }
  for (C3DSceneNode* n : visited) {
    SyncEvent* r = recordOf(n);
    if (!r) continue;
    const std::uint64_t inst = r->tag.GetInstanceGuid();
    if (inst == 0 || n->IsGeomObject()) continue;
    auto it = instanceObjects.find(inst);
    if (it != instanceObjects.end()) n->SetObject(scene->CreateObjectInstance(it->second));
  }
  for (C3DSceneNode* n : visited) {
    const std::uint64_t p = tagOf(n)->GetParentGuid();
    if (p == 0) continue;
    auto it = byGuid.find(p);
    if (it == byGuid.end()) continue;
    C3DSceneNode* parent = it->second;
    // A record naming its own subtree as parent would make a cycle: it stays where it is.
    if (parent == n->GetParent() || parent->IsInSubtreeOf(n)) continue;
    std::unique_ptr<C3DSceneNode> detached = scene->DetachNode(n);
    if (detached) scene->AddNode(parent, std::move(detached));
  }

  // Classify.
  std::vector<C3DSceneNode*> containers{scene->GetRootNode()};
  std::vector<C3DSceneNode*> collapsible;
  std::vector<C3DSceneNode*> substituted;
  std::unordered_map<const C3DSceneNode*, std::uint64_t> containerGuids;
  CXString substituteName;
  const CXArray<CXString>* substituteWords = nullptr;
  for (C3DSceneNode* n : all()) {
    SyncEvent* r = recordOf(n);
    const CLinkTag* tag = tagOf(n);
    if (!tag) continue;
    if (o.IsSubstituted(*tag, substituteName, substituteWords) != CLinkTag::SUBSTITUTE_NONE) {
      if (r) substituted.push_back(n);
    } else if (HasKey(*tag)) {
      if (r) collapsible.push_back(n);
    } else {
      containers.push_back(n);
      containerGuids[n] = tag->GetObjectGuid();
    }
  }

  CollapseNodeSet excluded;
  std::vector<AddNodeInfo> adds;
  std::unordered_map<C3DSceneNode*, C3DSceneNode*> copies;

  // Substituted nodes stay whole, directly under their nearest container.
  for (C3DSceneNode* n : substituted) {
    SyncEvent* r = recordOf(n);
    C3DSceneNode* a = nullptr;
    for (C3DSceneNode* p = n->GetParent(); p && !p->IsRoot(); p = p->GetParent()) {
      const CLinkTag* pt = tagOf(p);
      if (pt && !HasKey(*pt)) {
        a = p;
        break;
      }
    }
    scene->ChangeNodeParent(a, n);
    std::unique_ptr<C3DSceneNode> detached = scene->DetachNode(n);
    r->tag.SetCollapseKey(CXString(), 0);
    const CLinkTag* at = a ? tagOf(a) : nullptr;
    r->tag.SetParentGuid(at ? at->GetObjectGuid() : 0, a == nullptr);
    excluded.Add(n);
    adds.push_back({std::move(detached), a, false});
  }

  // Deepest subtree first.
  std::vector<std::pair<int, C3DSceneNode*>> order;
  order.reserve(containers.size());
  for (C3DSceneNode* c : containers) order.emplace_back(scene->GetChildDepth(c), c);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });

  // A merged node under a container other than the root gets its key or material GUID combined
  // with the container's GUID. The same key or material under two containers must give two
  // merged nodes, and each must keep its GUID whatever else a later transfer holds: rebuilding
  // one container's groups (after a group query) then replaces exactly that container's merged
  // nodes. Under the root the key or material GUID is the merged node's GUID as it is.
  // The merged node's record keeps the key or material GUID it was built from (with the merged
  // node's name) as its collapse key, so that an application can find the groups of a key under
  // any container.
  auto place = [&](std::unique_ptr<C3DSceneNode> m, C3DSceneNode* copy, std::uint64_t guid) {
    if (SyncEvent* r = recordOf(m.get())) {
      const std::uint64_t key = r->tag.GetObjectGuid();
      if (!m->GetName().IsEmpty()) r->tag.SetCollapseKey(m->GetName(), key);
      r->tag.SetParentGuid(guid, copy == nullptr);
      if (copy != nullptr) r->tag.SetObjectGuid(CollapseHash(key + CollapseHash(guid)));
    }
    adds.push_back({std::move(m), copy, false});
  };

  for (auto& [depth, c] : order) {
    (void)depth;
    C3DSceneNode* copy = nullptr;
    std::uint64_t guid = 0;
    if (!c->IsRoot()) {
      C3DSceneNode* ancestor = nullptr;
      std::uint64_t ancestorGuid = 0;
      for (C3DSceneNode* p = c->GetParent(); p && !p->IsRoot(); p = p->GetParent()) {
        auto it = containerGuids.find(p);
        if (it != containerGuids.end()) {
          ancestor = p;
          ancestorGuid = it->second;
          break;
        }
      }
      std::unique_ptr<C3DSceneNode> made = c->Copy(0);
      copy = made.get();
      adds.push_back({std::move(made), ancestor, true});
      copies[c] = copy;
      guid = containerGuids[c];
      if (auto* slot = nodes.Find(c); slot && *slot) {
        (*slot)->tag.SetParentGuid(ancestorGuid, ancestor == nullptr);
        std::unique_ptr<SyncEvent> moved = std::move(*slot);
        nodes.RemoveKey(c);
        nodes.SetAt(copy, std::move(moved));
      }
    }
    if (mode == CLinkTag::COLLAPSE_BY_KEY) {
      // Keys of the container's part of the tree: its children and, below collapsible ones,
      // theirs (a keyed node nested in another key's node is merged too).
      std::vector<std::uint64_t> keys;
      std::unordered_set<std::uint64_t> seen;
      std::vector<C3DSceneNode*> stack;
      for (C3DSceneNode* k = c->GetLastChild(); k; k = k->GetPreviousSibling()) stack.push_back(k);
      while (!stack.empty()) {
        C3DSceneNode* n = stack.back();
        stack.pop_back();
        const CLinkTag* t = tagOf(n);
        std::uint64_t key = 0;
        if (t && !t->GetCollapseKeyGuid(key)) continue;  // another container
        if (recordOf(n) && seen.insert(key).second) keys.push_back(key);
        for (C3DSceneNode* k = n->GetLastChild(); k; k = k->GetPreviousSibling())
          stack.push_back(k);
      }
      for (std::uint64_t key : keys) {
        C3DCollapseByKeyFilter filter(&excluded, &nodes, &o, key);
        if (std::unique_ptr<C3DSceneNode> m = scene->Concatenate(c, 0, filter))
          place(std::move(m), copy, guid);
      }
    } else {
      C3DCollapseByMaterialFilter filter(
          &excluded, &nodes, &o, o.prevent_material_propagation_ ? &collapse_filter_ : nullptr);
      std::vector<std::unique_ptr<C3DSceneNode>> results;
      if (scene->ConcatenateByMaterials(c, 0, filter, results) > 0)
        for (auto& m : results) place(std::move(m), copy, guid);
      for (C3DSceneNode* k = c->GetFirstChild(); k; k = k->GetNextSibling()) excluded.Add(k);
    }
  }

  scene->RemoveAllNodes();

  // Container copies first (parents before children, as sorted), so that every node finds its
  // parent's copy in the scene; then merged and substituted nodes in the order they were made.
  auto replay = [&](AddNodeInfo& info) {
    C3DSceneNode* parent = info.parent;
    if (parent) {
      auto it = copies.find(parent);
      if (it != copies.end()) parent = info.parent = it->second;
    }
    if (parent && parent->GetScene() != scene) parent = nullptr;
    scene->AddNode(parent, std::move(info.node));
  };
  for (AddNodeInfo& info : adds)
    if (info.container_copy) replay(info);
  for (AddNodeInfo& info : adds)
    if (!info.container_copy) replay(info);

  for (C3DSceneNode* n : collapsible) nodes.RemoveKey(n);

  o.SendSyncEvent(RC::CollapseEnd, nullptr);
  return true;
}

}  // namespace mesharo
