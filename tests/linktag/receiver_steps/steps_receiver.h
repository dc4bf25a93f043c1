// StepsReceiver: a receiving application for the collapse, optimisation and substitution tests.
// It keeps what reached it (created nodes, merged nodes with their geometry, stored records,
// events with their counts) and serves substitution files from a map. Hooks run on the server's
// delivery thread; tests read only after a status-check round trip (RawSender::Sync).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "linktag/receiver/receiver_callbacks.h"
#include "linktag/record/exchanger_callbacks.h"
#include "platform/mesharo/mesharo.h"

namespace mesharo::test {

// Implements the receiver hooks on plain containers keyed by GUID. Create and update hooks
// overwrite the object's entry in nodes with a snapshot from Describe, and merged nodes go to
// collapsed. Records given to StoreLinkTag come back through GetStoredLinkTag, so a later transfer
// sees what an earlier one left, or what a test changed in between. Nothing here locks the
// containers, so a test must not read them while a delivery is running.
class StepsReceiver : public ReceiverCallbacks {
 public:
  // Holds values only and no pointer to the node, so it can be read after the delivered scene is
  // gone. Without geometry, faces stays 0 and box keeps its default.
  struct Received {
    CLinkTag tag;
    std::wstring name;
    XIndex faces = 0;
    C3DTBox<float> box;
    bool at_root = false;  // the node sat directly under the scene's root
  };

  // Closes here because, once the base destructor runs, the maps are already destroyed and virtual
  // calls no longer reach this class.
  ~StepsReceiver() override { CloseReceiver(); }

  // Configuration.
  CLinkTag::CollapseMode preferred_collapse = CLinkTag::COLLAPSE_NONE;
  // Fill this before InitReceiver, which reads the files; a pair without an entry means no file.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::wstring> files;  // (software, type)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> file_requests;

  // What arrived.
  std::map<std::uint64_t, Received> nodes;      // CreateNode / UpdateNode
  std::map<std::uint64_t, Received> collapsed;  // ReceiveCollapsedNode
  // Survives Clear, so a second transfer can find the records of the first.
  std::map<std::uint64_t, CLinkTag> stored;
  std::vector<SyncEvent> events;
  // One count for each PointsWelded event, including a count of 0.
  std::vector<std::int32_t> welded;
  std::vector<OptimizationStatistics> statistics;

  // Names of the optimisation and collapse events, in order.
  std::string EventNames() const {
    // Indexed by the event's value, so the order must match SyncEvent: OptimizationBegin is entry
    // 10 and PointsWelded entry 12.
    static const char* kNames[] = {
        "SyncReset",         "SyncRefused",  "SyncForcedFull",  "SyncBegun",     "SceneReceived",
        "MaterialsBegin",    "MaterialsEnd", "NodesBegin",      "NodesApplied",  "GeometryBegin",
        "OptimizationBegin", "SceneReplace", "PointsWelded",    "CollapseBegin", "CollapseEnd",
        "NodesEnd",          "OptimizerRun", "OptimizationEnd", "SceneRelease",  "SyncEnded"};
    std::string out;
    for (SyncEvent e : events) {
      // Other events, such as SceneReplace, are left out so that expected strings need not list
      // them.
      const bool inRange = e == OptimizationBegin || e == PointsWelded || e == OptimizerRun ||
                           e == OptimizationEnd || e == CollapseBegin || e == CollapseEnd;
      if (!inRange) continue;
      if (!out.empty()) out += ' ';
      out += kNames[e];
    }
    return out;
  }
  // Leaves stored, files, file_requests and preferred_collapse as they are.
  void Clear() {
    nodes.clear();
    collapsed.clear();
    events.clear();
    welded.clear();
    statistics.clear();
  }

  using ReceiverCallbacks::SendSyncEvent;

  // Must run inside the hook, while the node and its parent are still alive.
  static Received Describe(const CLinkTag& tag, C3DSceneNode* node) {
    Received r;
    r.tag = tag;
    r.name = node->GetName().str();
    r.at_root = node->GetParent() && node->GetParent()->IsRoot();
    if (const C3DBaseObject* o = node->GetBaseObject(); o && o->AsGeomObject()) {
      r.faces = o->AsGeomObject()->GetFaceNbr();
      o->AsGeomObject()->GetBoundingBox(r.box);
    }
    return r;
  }

  // ---- Hooks ----
  bool GetStoredLinkTag(CLinkTag::DataType, std::uint64_t guid, CLinkTag* tag) override {
    // The data type is ignored, so records of all types share one map and need distinct GUIDs.
    auto it = stored.find(guid);
    if (it == stored.end()) return false;
    // A null tag turns the call into a plain existence check.
    if (tag) *tag = it->second;
    return true;
  }
  bool HasInstance(std::uint64_t) override { return false; }
  void ReservedHook() override {}
  int GetInstanceNodes(std::uint64_t, CXArray<std::uint64_t>&) override { return 0; }
  int GetChildDepth(std::uint64_t, std::uint32_t) override { return 0; }
  bool IsNodeCollapsed(std::uint64_t) override { return false; }
  bool CollectCollapseGroup(std::uint64_t, CHashTable<std::uint64_t>&, std::uint32_t,
                            bool) override {
    return false;
  }
  bool StoreLinkTag(CLinkTag::DataType, std::uint64_t guid, const CLinkTag& tag) override {
    stored[guid] = tag;
    return true;
  }
  std::uint32_t AcceptExchange(CLinkTag&, CLinkTag& answer) override {
    // The sender's proposal is not looked at: the returned mode is fixed, and only the collapse
    // preference varies by test.
    answer.SetCollapseMode(preferred_collapse, 0);
    return CLinkTag::SYNC_UPDATE;
  }
  void CollectGuids(CHashMap<std::uint64_t, std::uint32_t>&, CLinkTag::DataType,
                    std::uint64_t) override {}
  void OnSyncEvent(SyncEvent event, void* data) override {
    events.push_back(event);
    // The type behind data depends on the event, so each cast is made only after its event is
    // matched; the value is copied, not the pointer.
    if (event == PointsWelded) welded.push_back(*static_cast<const std::int32_t*>(data));
    if (event == OptimizationEnd)
      statistics.push_back(*static_cast<const OptimizationStatistics*>(data));
  }
  bool CreateNode(CLinkTag& tag, C3DSceneNode* node, bool&) override {
    nodes[tag.GetObjectGuid()] = Describe(tag, node);
    return true;
  }
  bool CreateInstanceNode(std::uint64_t, CLinkTag& tag, C3DSceneNode* node) override {
    // Filed under the object's own GUID; the separate GUID argument is dropped.
    nodes[tag.GetObjectGuid()] = Describe(tag, node);
    return true;
  }
  bool UpdateNode(CLinkTag& tag, C3DSceneNode* node, bool&) override {
    nodes[tag.GetObjectGuid()] = Describe(tag, node);
    return true;
  }
  bool UpdateInstanceNode(std::uint64_t, CLinkTag& tag, C3DSceneNode* node) override {
    nodes[tag.GetObjectGuid()] = Describe(tag, node);
    return true;
  }
  void ReceiveCollapsedNode(CLinkTag& tag, C3DSceneNode* node, C3DBaseObject*) override {
    collapsed[tag.GetObjectGuid()] = Describe(tag, node);
  }
  bool SetNodeGeometry(std::uint64_t, C3DBaseObject*) override { return true; }
  bool SetInstanceGeometry(std::uint64_t, const CXArray<std::uint64_t>&, C3DBaseObject*) override {
    return true;
  }
  void PrepareNodeDeletion(std::uint64_t) override {}
  bool RemoveNode(std::uint64_t) override { return true; }
  void RemoveFromCollapse(std::uint64_t) override {}
  bool CreateMaterial(CLinkTag&, C3DMaterial*) override { return true; }
  bool UpdateMaterial(CLinkTag&, C3DMaterial*) override { return true; }
  void RemoveMaterial(std::uint64_t) override {}
  void SkipMaterial(CLinkTag&, C3DMaterial*) override {}
  CXString GetSubstitutionFile(CLinkTag::SoftwareID software,
                               CLinkTag::SubstitutionType type) override {
    // Logged before the lookup, so requests that find no file are counted too.
    file_requests.emplace_back(software, type);
    auto it = files.find({software, type});
    return it == files.end() ? CXString() : CXString(it->second.c_str());
  }
  void UpdateLayers(const CXArray<CLinkTag::Layers>&) override {}
  CLinkTag::ExchangeStatus GetReceiverStatus() override { return CLinkTag::EXCHANGE_READY; }
  CLinkTag::SoftwareID GetOwnSoftware(std::uint32_t&, std::uint32_t&) override {
    return static_cast<CLinkTag::SoftwareID>(7);
  }
};

}  // namespace mesharo::test
