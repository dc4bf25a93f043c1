// CLUSceneReceiver: the server socket of a ReceiverCallbacks. It dispatches every control message
// to its handler, merges received scenes and node batches into the application's scene through
// the owner's hooks, and keeps the per-exchange sets and the work scene. The owner is not owned;
// the receiver owns its work scene, its sets and the reception records (in the merge's node map
// while a merge runs, kept as spares for the next merge in between).
// Everything runs on the socket layer's delivery thread; no lock is taken.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "linktag/linktag_api.h"
#include "linktag/receiver/receiver_callbacks.h"
#include "linktag/record/link_tag.h"
#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/net/dyn_server_socket.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo {

class LINKTAG_API CLUSceneReceiver : public CDynServerSocket {
 public:
  // Reception record of one node to apply: what to do (update-mode bits UPDATE_NEW,
  // UPDATE_NODE, UPDATE_GEOMETRY), what was done (Done* bits) and a copy of the node's record.
  struct SyncEvent {
    SyncEvent() = default;
    SyncEvent(std::uint32_t nodeAction, const CLinkTag& nodeTag)
        : action(nodeAction), tag(nodeTag) {}

    std::uint32_t action = 0;
    std::uint32_t done = 0;
    CLinkTag tag;
  };
  enum DoneFlag : std::uint32_t {
    kDoneCreated = 1,
    kDoneUpdated = 4,
    kDoneGeometry = 8,
    // The node arrived without object and the merge gave it an empty group: that group is no
    // geometry to hand over for the node's instance.
    kDoneStandIn = 16,
  };
  // Node of the scene being merged -> its reception record (owned by the map). The optimisation
  // and collapse steps may re-key records to other nodes and add records of their own.
  using NodeMap = CHashMap<C3DSceneNode*, std::unique_ptr<SyncEvent>>;

  // `owner` (not owned, may be null for a receiver used only by DoOptimization) becomes the
  // socket's callback data; its UserCancel answers the socket layer's cancel polls.
  explicit CLUSceneReceiver(ReceiverCallbacks* owner);
  CLUSceneReceiver(const CLUSceneReceiver&) = delete;
  CLUSceneReceiver& operator=(const CLUSceneReceiver&) = delete;
  // Stops listening before the members the deliveries use go away.
  ~CLUSceneReceiver() override;

  // Scene transfer: true when the scene was handled and released through DeleteScene; on false
  // the caller keeps it.
  bool ReceiveScene(C3DScene* scene, CCustomData* customData) const override;
  // Node transfers: the nodes are wrapped in a scene of their own. True when the nodes were
  // taken (and released with that scene); false (the caller keeps them) outside the acting state
  // or for an empty batch.
  bool ReceiveNode(C3DSceneNode* node, CCustomData* customData) const override;
  bool ReceiveNodes(CXArray<C3DSceneNode*>& nodes, CCustomData* customData) const override;
  // Control messages: true for every code of the exchange vocabulary, also when the message is
  // refused or ignored; false for any other code (nothing is sent).
  bool ReceiveMessageData(CXSocket* socket, std::uint32_t code, const void* data,
                          std::uint32_t size, CCustomData* customData) const override;

  ReceiverCallbacks* GetOwner() const { return owner_; }

  // Collapse step of the merge, run after the optimisation step and before nodes reach the
  // application: restructures `scene` in place by the collapse mode in force and leaves in
  // `nodes` one record per node the application is to receive. False (scene and map untouched)
  // when no collapse runs.
  bool DoCollapse(C3DScene* scene, NodeMap& nodes);

  // Optimisation step of the merge, run after the first node pass: reduces the geometry whose
  // records ask for it. Returns the scene to continue with: `scene` itself, or a replacement
  // that (with an owner) has become the owner's current scene, `scene` having been released;
  // records are then keyed to the replacement's nodes.
  C3DScene* OptimizeScene(C3DScene* scene, NodeMap& nodes);

  // Per-exchange state, emptied at each begin request.
  C3DScene& GetWorkScene() { return work_scene_; }
  const CHashTable<std::uint64_t>& GetInstanceSet() const { return instances_; }
  const CHashTable<std::uint64_t>& GetReceivedSet() const { return received_; }
  const CHashTable<std::uint64_t>& GetChangedSet() const { return changed_; }
  CHashTable<std::uint64_t>& GetCollapseFilterSet() { return collapse_filter_; }

 private:
  static bool UserCancelThunk(void* owner);

  // The acting state: an exchange is open and not cancelled.
  bool IsActing() const;
  // The acting state for a message from `socket`: the exchange must also be that socket's, so
  // that a sender whose exchange was taken over cannot query or delete in the new one.
  bool IsActing(const CXSocket* socket) const;
  // A content transfer being delivered comes from the connection that holds the exchange (or is
  // not delivered by the socket layer at all, as in a direct call); one from a displaced sender
  // is refused and left to the layer to release.
  bool FromExchangeOwner() const;
  // A synchronisation mode is in force (a refusal value does not count).
  bool HasSyncMode() const;

  bool MergeScene(C3DScene* scene);
  bool MergeNodes(std::unique_ptr<C3DScene> scene);
  // After a hook threw during the merge of `scene`: releases what the merge still holds; true
  // when `scene` itself is no longer the caller's.
  bool RecoverFromHookException(C3DScene* scene);
  bool MergeMaterials(C3DScene* scene);
  void FirstNodePass(C3DScene* scene, NodeMap& nodes);
  void SecondNodePass(C3DScene* scene, NodeMap& nodes);
  void GeometryPass(C3DScene* scene, NodeMap& nodes);
  bool PollCancel();
  // Reception records outlive their merge as spares for the next one: a reused record reads the
  // next node's record into the storage it already has.
  std::unique_ptr<SyncEvent> TakeSpareRecord();
  void KeepSpareRecord(std::unique_ptr<SyncEvent> record);
  void KeepSpareRecords(NodeMap& nodes);

  bool Dispatch(CXSocket* socket, std::uint32_t code, const CCustomData* customData);
  void OnCheckExchange(CXSocket* socket, CLinkTag& request);
  void OnExchangeBegin(CXSocket* socket, CLinkTag& request);
  void OnExchangeEnd();
  void OnQueryActions(CXSocket* socket, CLinkTag& request);
  void OnQueryGuids(CXSocket* socket, CLinkTag& request);
  void OnQueryGroups(CXSocket* socket, CLinkTag& request);
  void OnLayers(CXSocket* socket, const CLinkTag& request);
  void OnDeleteMaterial(CXSocket* socket, const CLinkTag& request);
  void OnDeleteMaterials(CXSocket* socket, const CLinkTag& request);
  void OnDeleteNode(CXSocket* socket, const CLinkTag& request);
  void OnDeleteNodes(CXSocket* socket, const CLinkTag& request);
  bool DeleteReceivedNode(std::uint64_t guid);

  ReceiverCallbacks* owner_;
  C3DScene work_scene_;  // materials received earlier in the exchange, for later node batches
  CHashTable<std::uint64_t> instances_;        // instances whose geometry was handed over
  CHashTable<std::uint64_t> received_;         // every material and node GUID received
  CHashTable<std::uint64_t> changed_;          // objects created, updated or given geometry
  CHashTable<std::uint64_t> collapse_filter_;  // filled by group queries, read by collapse
  std::vector<std::unique_ptr<SyncEvent>> spare_records_;  // bounded; emptied at each end
  // Scratch of one merge, kept for the next: the nodes of the pass under way and the reception
  // records of the batch.
  CXArray<C3DSceneNode*> node_list_;
  NodeMap batch_records_;
  std::vector<std::uint64_t> batch_received_;  // GUIDs on their way into received_
  std::vector<std::uint64_t> batch_changed_;   // and into changed_
};

}  // namespace mesharo
