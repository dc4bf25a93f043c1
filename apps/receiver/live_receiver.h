// LiveReceiver: the receiving application of lumora-receiver. It derives from ReceiverCallbacks,
// applies every hook to its LiveScene, counts what each exchange did, reports one line per
// exchange and, when asked, rewrites a JSON snapshot of the scene after each exchange. The
// receiver owns its scene. Hooks run on the socket layer's delivery thread and take the scene's
// lock; the other public members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/receiver/live_scene.h"
#include "linktag/receiver/receiver_callbacks.h"

namespace lumora {

// The software identifier and version this receiver reports to senders.
inline constexpr std::uint32_t kLumoraSoftware = 10;
inline constexpr std::uint32_t kLumoraVersionMajor = 2020;
inline constexpr std::uint32_t kLumoraVersionMinor = 71;

// What one exchange did to the live scene.
struct ExchangeStats {
  std::uint64_t index = 0;  // 1 for the first exchange this receiver saw
  std::uint32_t mode = 0;   // the synchronisation mode in force (the refusal value when refused)
  std::uint32_t collapse = 0;
  bool forced_full = false;  // the begin followed an exchange that was cut short
  enum class End { kEnded, kRefused, kInterrupted } end = End::kEnded;
  std::uint64_t nodes_created = 0, nodes_updated = 0, nodes_skipped = 0, nodes_deleted = 0;
  std::uint64_t materials_created = 0, materials_updated = 0, materials_skipped = 0,
                materials_deleted = 0;
  std::uint64_t geometries = 0;  // SetNodeGeometry and SetInstanceGeometry calls applied
  std::uint64_t collapsed = 0;   // collapsed nodes received
  std::uint64_t layers = 0;      // layers in the last layer message
  std::uint64_t received = 0;    // GUIDs received (from the end of the exchange)
  std::uint64_t changed = 0;     // GUIDs changed
};

// The line printed for an exchange: "exchange=1 mode=1 collapse=0 nodes_created=..." with the
// counters of ExchangeStats as key=value pairs; "refused" and "interrupted" replace the counters'
// meaning for exchanges that did not end normally.
std::string FormatExchangeLine(const ExchangeStats& stats);

class LiveReceiver : public mesharo::ReceiverCallbacks {
 public:
  struct Settings {
    mesharo::CLinkTag::CollapseMode collapse = mesharo::CLinkTag::COLLAPSE_NONE;
    std::string substitutions;  // folder of substitution files, empty for none
    std::string snapshot;       // JSON file rewritten after each exchange, empty for none
    // Receives each exchange line (without newline), on the delivery thread; null prints nothing.
    std::function<void(const std::string&)> report;
  };

  explicit LiveReceiver(Settings settings);
  LiveReceiver(const LiveReceiver&) = delete;
  LiveReceiver& operator=(const LiveReceiver&) = delete;
  // Stops the server first, so that no delivery reaches a half-destroyed receiver.
  ~LiveReceiver() override;

  // Waits until `count` exchanges (ended, refused or interrupted) have been reported, their
  // snapshot written and their line passed to Settings::report; false on time-out.
  bool WaitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const;
  std::vector<ExchangeStats> Exchanges() const;
  // Runs `f` with the scene under the scene's lock.
  template <class F>
  auto WithScene(F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return f(static_cast<const LiveScene&>(scene_));
  }
  // Empties the live scene and forgets the exchanges counted so far.
  void ResetScene();
  // The scene's JSON snapshot, as written after each exchange.
  std::string SnapshotText() const;
  // The last snapshot write failure, empty when none.
  std::string SnapshotError() const;

  // ---- Hooks -------------------------------------------------------------------------------
  bool GetStoredLinkTag(mesharo::CLinkTag::DataType type, std::uint64_t guid,
                        mesharo::CLinkTag* tag) override;
  bool HasInstance(std::uint64_t instanceGuid) override;
  void ReservedHook() override {}
  int GetInstanceNodes(std::uint64_t instanceGuid, mesharo::CXArray<std::uint64_t>& nodes) override;
  int GetChildDepth(std::uint64_t nodeGuid, std::uint32_t reserved) override;
  bool IsNodeCollapsed(std::uint64_t nodeGuid) override;
  bool CollectCollapseGroup(std::uint64_t guid, mesharo::CHashTable<std::uint64_t>& guids,
                            std::uint32_t kind, bool reserved) override;
  bool StoreLinkTag(mesharo::CLinkTag::DataType type, std::uint64_t guid,
                    const mesharo::CLinkTag& tag) override;
  std::uint32_t AcceptExchange(mesharo::CLinkTag& request, mesharo::CLinkTag& answer) override;
  void CollectGuids(mesharo::CHashMap<std::uint64_t, std::uint32_t>& guids,
                    mesharo::CLinkTag::DataType type, std::uint64_t parentGuid) override;
  void OnSyncEvent(SyncEvent event, void* data) override;
  bool CreateNode(mesharo::CLinkTag& tag, mesharo::C3DSceneNode* node, bool& discard) override;
  bool CreateInstanceNode(std::uint64_t instanceGuid, mesharo::CLinkTag& tag,
                          mesharo::C3DSceneNode* node) override;
  bool UpdateNode(mesharo::CLinkTag& tag, mesharo::C3DSceneNode* node, bool& discard) override;
  bool UpdateInstanceNode(std::uint64_t instanceGuid, mesharo::CLinkTag& tag,
                          mesharo::C3DSceneNode* node) override;
  void ReceiveCollapsedNode(mesharo::CLinkTag& tag, mesharo::C3DSceneNode* node,
                            mesharo::C3DBaseObject* object) override;
  bool SetNodeGeometry(std::uint64_t nodeGuid, mesharo::C3DBaseObject* object) override;
  bool SetInstanceGeometry(std::uint64_t instanceGuid, const mesharo::CXArray<std::uint64_t>& nodes,
                           mesharo::C3DBaseObject* object) override;
  void PrepareNodeDeletion(std::uint64_t nodeGuid) override;
  bool RemoveNode(std::uint64_t nodeGuid) override;
  void RemoveFromCollapse(std::uint64_t nodeGuid) override;
  void SkipNode(const mesharo::CLinkTag& tag, mesharo::C3DSceneNode* node) override;
  bool CreateMaterial(mesharo::CLinkTag& tag, mesharo::C3DMaterial* material) override;
  bool UpdateMaterial(mesharo::CLinkTag& tag, mesharo::C3DMaterial* material) override;
  void RemoveMaterial(std::uint64_t materialGuid) override;
  void SkipMaterial(mesharo::CLinkTag& tag, mesharo::C3DMaterial* material) override;
  mesharo::CXString GetSubstitutionFile(mesharo::CLinkTag::SoftwareID software,
                                        mesharo::CLinkTag::SubstitutionType type) override;
  void UpdateLayers(const mesharo::CXArray<mesharo::CLinkTag::Layers>& layers) override;
  mesharo::CLinkTag::ExchangeStatus GetReceiverStatus() override;
  mesharo::CLinkTag::SoftwareID GetOwnSoftware(std::uint32_t& version1,
                                               std::uint32_t& version2) override;

 private:
  bool PutNode(const mesharo::CLinkTag& tag, const mesharo::C3DSceneNode* node, bool created);
  void NoteMaterial(const mesharo::CLinkTag& tag, const mesharo::C3DMaterial* material);
  std::uint64_t ResolveMaterial(std::uint32_t materialId) const;
  MaterialResolver Resolver() const {
    return [this](std::uint32_t id) { return ResolveMaterial(id); };
  }
  // Ends the exchange being counted: reports its line and rewrites the snapshot. Called with the
  // lock held; the report itself runs after the lock is released (see OnSyncEvent).
  void FinishExchange(ExchangeStats::End end, std::string& line);

  const Settings settings_;
  mutable std::mutex mutex_;
  mutable std::condition_variable finished_;
  LiveScene scene_;
  // Material IDs of the most recent transfers that carried each material: faces of a node sent
  // in a later exchange, without its materials, still resolve to the right GUIDs.
  std::unordered_map<std::uint32_t, std::uint64_t> known_bindings_;
  ExchangeStats current_;
  bool counting_ = false;  // an exchange is open and counted in current_
  std::vector<ExchangeStats> finished_stats_;
  std::size_t reported_ = 0;  // exchanges whose snapshot and line are out
  std::uint64_t next_index_ = 1;
  std::string snapshot_error_;
};

}  // namespace lumora
