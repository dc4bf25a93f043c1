// TestReceiver: a receiving application for the receiver tests. It keeps a small live scene in
// memory (node, material and collapsed-node records, instances, layers) and logs every hook call
// and event, so that tests can check what reached the application and in which order. Hooks run
// on the server's delivery thread; tests read the log only after a status-check round trip
// (RawSender::Sync), which orders every earlier delivery before the read.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "linktag/receiver/receiver_callbacks.h"
#include "linktag/record/link_tag.h"

namespace mesharo::test {

class TestReceiver : public ReceiverCallbacks {
 public:
  struct EndedSets {
    std::set<std::uint64_t> received;
    std::set<std::uint64_t> changed;
  };

  TestReceiver() = default;
  ~TestReceiver() override { CloseReceiver(); }

  // Starts the server on a free port; returns the port (0 on failure).
  std::uint16_t Start();

  // ---- What the tests configure ----
  std::uint32_t accept = CLinkTag::SYNC_UPDATE;  // AcceptExchange's answer
  CLinkTag::CollapseMode preferred_collapse = CLinkTag::COLLAPSE_NONE;
  CLinkTag::ExchangeStatus status = CLinkTag::EXCHANGE_READY;
  bool cancel_on_query = false;  // the progress callback cancels ProgressAnswerQuery

  // ---- The live scene ----
  std::map<std::uint64_t, CLinkTag> nodes;
  std::map<std::uint64_t, CLinkTag> materials;
  std::map<std::uint64_t, std::set<std::uint64_t>> collapsed;  // collapsed node -> members
  std::set<std::uint64_t> instances;
  std::vector<std::wstring> layer_names;
  CLinkTag document;

  // ---- What reached the application ----
  std::vector<std::string> calls;  // "CreateNode 5 kind=1", "SetInstanceGeometry 100 5,6 kind=1"
  std::vector<SyncEvent> events;
  std::vector<std::uint32_t> refusals;
  std::vector<EndedSets> ended;

  // Calls whose text starts with `prefix`, in order.
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
  void ClearLog();
  // Event names joined by spaces ("SyncReset SyncBegun ...").
  std::string EventNames() const;
  // The stored record of a node as the library would see it (parent from the record).
  std::uint64_t ParentOf(std::uint64_t node) const;

  // ---- Hooks ----
  bool GetStoredLinkTag(CLinkTag::DataType type, std::uint64_t guid, CLinkTag* tag) override;
  bool HasInstance(std::uint64_t instanceGuid) override;
  void ReservedHook() override {}
  int GetInstanceNodes(std::uint64_t instanceGuid, CXArray<std::uint64_t>& out) override;
  int GetChildDepth(std::uint64_t nodeGuid, std::uint32_t reserved) override;
  bool IsNodeCollapsed(std::uint64_t nodeGuid) override;
  bool CollectCollapseGroup(std::uint64_t guid, CHashTable<std::uint64_t>& guids,
                            std::uint32_t kind, bool reserved) override;
  bool StoreLinkTag(CLinkTag::DataType type, std::uint64_t guid, const CLinkTag& tag) override;
  std::uint32_t AcceptExchange(CLinkTag& request, CLinkTag& answer) override;
  void CollectGuids(CHashMap<std::uint64_t, std::uint32_t>& guids, CLinkTag::DataType type,
                    std::uint64_t parentGuid) override;
  void OnSyncEvent(SyncEvent event, void* data) override;
  bool CreateNode(CLinkTag& tag, C3DSceneNode* node, bool& discard) override;
  bool CreateInstanceNode(std::uint64_t instanceGuid, CLinkTag& tag, C3DSceneNode* node) override;
  bool UpdateNode(CLinkTag& tag, C3DSceneNode* node, bool& discard) override;
  bool UpdateInstanceNode(std::uint64_t instanceGuid, CLinkTag& tag, C3DSceneNode* node) override;
  void ReceiveCollapsedNode(CLinkTag& tag, C3DSceneNode* node, C3DBaseObject* object) override;
  bool SetNodeGeometry(std::uint64_t nodeGuid, C3DBaseObject* object) override;
  bool SetInstanceGeometry(std::uint64_t instanceGuid, const CXArray<std::uint64_t>& users,
                           C3DBaseObject* object) override;
  void PrepareNodeDeletion(std::uint64_t nodeGuid) override;
  bool RemoveNode(std::uint64_t nodeGuid) override;
  void RemoveFromCollapse(std::uint64_t nodeGuid) override;
  void SkipNode(const CLinkTag& tag, C3DSceneNode* node) override;
  bool CreateMaterial(CLinkTag& tag, C3DMaterial* material) override;
  bool UpdateMaterial(CLinkTag& tag, C3DMaterial* material) override;
  void RemoveMaterial(std::uint64_t materialGuid) override;
  void SkipMaterial(CLinkTag& tag, C3DMaterial* material) override;
  CXString GetSubstitutionFile(CLinkTag::SoftwareID software,
                               CLinkTag::SubstitutionType type) override;
  void UpdateLayers(const CXArray<CLinkTag::Layers>& layers) override;
  CLinkTag::ExchangeStatus GetReceiverStatus() override { return status; }
  CLinkTag::SoftwareID GetOwnSoftware(std::uint32_t& version1, std::uint32_t& version2) override;

  // Re-exported for the tests.
  using ReceiverCallbacks::SendSyncEvent;
  using ReceiverCallbacks::UpdateProgress;

 private:
  static bool Progress(ProgressEvent event, std::uint32_t value, void* self);
  void Log(std::string text) { calls.push_back(std::move(text)); }
};

const char* SyncEventName(ReceiverCallbacks::SyncEvent event);

}  // namespace mesharo::test
