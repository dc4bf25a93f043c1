// ReceiverCallbacks: the base class a receiving application derives from. The library owns the
// network side (one listening server per process, message dispatch, the merge of received scenes,
// collapse, optimisation, substitution); the application owns its live scene and supplies it
// through the pure virtual hooks below. Not thread-safe and takes no lock: every hook, event and
// progress call runs on the socket layer's delivery thread; the application synchronises its own
// scene with its other threads. Call InitReceiver and CloseReceiver from one controlling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "linktag/linktag_api.h"
#include "linktag/record/exchanger_callbacks.h"
#include "linktag/record/link_tag.h"
#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/core/xstring.h"

namespace mesharo {

class C3DBaseObject;
class C3DMaterial;
class C3DScene;
class C3DSceneNode;
class CLUSceneReceiver;
class C3DCollapseFilter;
class C3DCollapseByKeyFilter;
class C3DCollapseByMaterialFilter;
class C3DDataSyncGrinderCreator;

class LINKTAG_API ReceiverCallbacks : public ExchangerCallbacks {
 public:
  // Result of GetError.
  enum ExchangeError : std::uint32_t {
    NoError = 0,
    UserCancelled = 1,  // the receiver is cancelled, or the socket layer reports its cancel code
    SocketError = 2,    // the server socket reports another error code
  };

  // What the progress callback is told about.
  enum ProgressEvent : std::uint32_t {
    ProgressIdle = 0,              // cancel polls
    ProgressAnswerQuery = 1,       // answering an identity query (66) or a group query (33)
    ProgressReceiveMaterials = 2,  // before received materials are applied
    ProgressReceiveNodes = 3,      // before received nodes are applied
    ProgressOptimize = 4,          // before the optimisation step
    ProgressCollapse = 5,          // before the collapse step
  };

  // Events passed to OnSyncEvent, with the pointer argument each one carries.
  enum SyncEvent : std::uint32_t {
    SyncReset = 0,           // every begin request, after the per-exchange state is reset; null
    SyncRefused = 1,         // begin refused; const std::uint32_t* refusal value (the mode)
    SyncForcedFull = 2,      // begin after an exchange was cut short; full mode forced; null
    SyncBegun = 3,           // exchange opened; null
    SceneReceived = 4,       // a scene or node batch arrived, GetCurrentScene is set; null
    MaterialsBegin = 5,      // before received materials are applied; null
    MaterialsEnd = 6,        // after they are applied; null
    NodesBegin = 7,          // before received nodes are applied; null
    NodesApplied = 8,        // after nodes were created or updated; null
    GeometryBegin = 9,       // before geometry is handed over; null
    OptimizationBegin = 10,  // optimisation step starts; null
    SceneReplace = 11,       // never raised by the library: SendSyncEvent request, C3DScene* new
    PointsWelded = 12,       // welding finished; const std::int32_t* points removed
    CollapseBegin = 13,      // collapse step starts; null
    CollapseEnd = 14,        // collapse step ends; null
    NodesEnd = 15,           // end of node handling for the transfer; null
    OptimizerRun = 16,       // the scene optimiser is about to run; null
    OptimizationEnd = 17,    // optimisation finished; const OptimizationStatistics*
    SceneRelease = 18,       // the current scene is about to be passed to DeleteScene; null
    SyncEnded = 19,          // end of an exchange that had a mode; const SyncEndedSets*
  };

  // Pointer argument of SyncEnded: every GUID received in the exchange, and every GUID of an
  // object created, updated or given geometry. Both tables belong to the library and are valid
  // during the call.
  struct SyncEndedSets {
    const CHashTable<std::uint64_t>* received;
    const CHashTable<std::uint64_t>* changed;
  };

  // Pointer argument of OptimizationEnd: totals over the optimised objects of the multiresolution
  // objects' pair of counts at full resolution minus the same counts once reduced.
  struct OptimizationStatistics {
    std::int32_t first = 0;
    std::int32_t second = 0;
  };

  // Host progress callback: true asks to cancel; every answer is stored. `userData` is the
  // pointer given to SetProgressCallback, handed back unchanged.
  using ReceiverProgressCallback = bool (*)(ProgressEvent event, std::uint32_t value,
                                            void* userData);

  // Substitution table entry key: source name (trimmed, lower case), sender software and type.
  struct SubstitutionKey {
    CXString name;
    CLinkTag::SoftwareID software = static_cast<CLinkTag::SoftwareID>(0);
    CLinkTag::SubstitutionType type = CLinkTag::SUBSTITUTE_NONE;

    friend bool operator==(const SubstitutionKey& a, const SubstitutionKey& b) {
      return a.software == b.software && a.type == b.type && a.name == b.name;
    }
  };
  struct SubstitutionKeyHash {
    std::size_t operator()(const SubstitutionKey& key) const noexcept {
      return static_cast<std::size_t>(key.software) * 256u + static_cast<std::size_t>(key.type);
    }
  };
  // Replacement name (trimmed, lower case) and the words written after "||" (null for none).
  // The target owns its words; the map owns the targets.
  struct SubstitutionTarget {
    CXString name;
    std::unique_ptr<CXArray<CXString>> words;
  };
  using SubstitutionMap = CHashMap<SubstitutionKey, SubstitutionTarget, SubstitutionKeyHash>;

  ReceiverCallbacks();
  // Copies settings and state; the maps are duplicated, the server stays with its owner.
  ReceiverCallbacks(const ReceiverCallbacks& other);
  ReceiverCallbacks& operator=(const ReceiverCallbacks& other);
  // Closes the server when this object owns it, so that no delivery reaches a destroyed
  // receiver. A subclass should call CloseReceiver in its own destructor: deliveries call the
  // subclass's hooks, which are gone by the time this destructor runs.
  ~ReceiverCallbacks() override;

  // ---- Hooks, in slot order (slot 1 is ExchangerCallbacks::GetUpdateMode) -----------------
  // Pointers handed to hooks are non-owning and valid during the call. Nodes, objects and
  // materials belong to the current scene: a hook may read and copy them and keep instances of
  // their objects (C3DScene::CreateObjectInstance shares the geometry), but must not remove or
  // delete them.

  // Slot 2: whether the object exists; when `tag` is not null the stored record is copied into it.
  virtual bool GetStoredLinkTag(CLinkTag::DataType type, std::uint64_t guid, CLinkTag* tag) = 0;
  // Slot 3: whether an instance with that GUID exists.
  virtual bool HasInstance(std::uint64_t instanceGuid) = 0;
  // Slot 4: never called.
  virtual void ReservedHook() = 0;
  // Slot 5: appends the GUIDs of the nodes that use the instance; returns how many there are.
  virtual int GetInstanceNodes(std::uint64_t instanceGuid, CXArray<std::uint64_t>& nodes) = 0;
  // Slot 6: height of the subtree below the node (0 without children). `reserved` is always 0.
  virtual int GetChildDepth(std::uint64_t nodeGuid, std::uint32_t reserved) = 0;
  // Slot 7: whether the sender node is merged into a collapsed node.
  virtual bool IsNodeCollapsed(std::uint64_t nodeGuid) = 0;
  // Slot 8: adds to `guids` (kind 2) the member sender-node GUIDs of the collapse groups related
  // to `guid`, or (kind 1) the GUIDs of the collapsed nodes related to it; true when at least one
  // group relates to it. `reserved` is always false.
  virtual bool CollectCollapseGroup(std::uint64_t guid, CHashTable<std::uint64_t>& guids,
                                    std::uint32_t kind, bool reserved) = 0;
  // Slot 9: keep `tag` as the record of the object (DATA_EXCHANGE: the document record of each
  // accepted begin request).
  virtual bool StoreLinkTag(CLinkTag::DataType type, std::uint64_t guid, const CLinkTag& tag) = 0;
  // Slot 10: a begin request. Low 16 bits of the result: the mode accepted (0 refuses); upper 16
  // bits: a refusal reason. `answer` is a fresh record: its collapse mode and sub-type become the
  // preferred ones, its document-specific data is sent back in full mode.
  virtual std::uint32_t AcceptExchange(CLinkTag& request, CLinkTag& answer) = 0;
  // Slot 11: adds every held object of `type` (DATA_NODE, DATA_MATERIAL, DATA_COLLAPSED_NODE)
  // with its data type; with a non-zero `parentGuid` only the children of that node.
  virtual void CollectGuids(CHashMap<std::uint64_t, std::uint32_t>& guids, CLinkTag::DataType type,
                            std::uint64_t parentGuid) = 0;
  // Slot 12: see SyncEvent for the pointer argument.
  virtual void OnSyncEvent(SyncEvent event, void* data) = 0;
  // Slot 13: a new node. Set `discard` to receive no geometry call for it.
  virtual bool CreateNode(CLinkTag& tag, C3DSceneNode* node, bool& discard) = 0;
  // Slot 14: a new node whose instance exists already.
  virtual bool CreateInstanceNode(std::uint64_t instanceGuid, CLinkTag& tag,
                                  C3DSceneNode* node) = 0;
  // Slot 15: an existing node. Set `discard` to receive no geometry call for it.
  virtual bool UpdateNode(CLinkTag& tag, C3DSceneNode* node, bool& discard) = 0;
  // Slot 16: an existing node whose instance exists.
  virtual bool UpdateInstanceNode(std::uint64_t instanceGuid, CLinkTag& tag,
                                  C3DSceneNode* node) = 0;
  // Slot 17: a merged node (data type DATA_COLLAPSED_NODE); `object` is the node's, may be null.
  virtual void ReceiveCollapsedNode(CLinkTag& tag, C3DSceneNode* node, C3DBaseObject* object) = 0;
  // Slot 18: geometry of a node without instance.
  virtual bool SetNodeGeometry(std::uint64_t nodeGuid, C3DBaseObject* object) = 0;
  // Slot 19: geometry of an instance, once per exchange; `nodes` are the nodes that use it.
  virtual bool SetInstanceGeometry(std::uint64_t instanceGuid, const CXArray<std::uint64_t>& nodes,
                                   C3DBaseObject* object) = 0;
  // Slot 20: before RemoveNode when the stored record's GUID flags have bit 0 set.
  virtual void PrepareNodeDeletion(std::uint64_t nodeGuid) = 0;
  // Slot 21: delete a node (while no collapse is in force).
  virtual bool RemoveNode(std::uint64_t nodeGuid) = 0;
  // Slot 22: withdraw a sender node from collapse (deleted or changed while collapse is in force).
  virtual void RemoveFromCollapse(std::uint64_t nodeGuid) = 0;
  // Slot 23: a received node that is not applied (`tag` is the stored record when the node is
  // unchanged). Does nothing by default.
  virtual void SkipNode(const CLinkTag& tag, C3DSceneNode* node);
  // Slots 24 to 27: materials.
  virtual bool CreateMaterial(CLinkTag& tag, C3DMaterial* material) = 0;
  virtual bool UpdateMaterial(CLinkTag& tag, C3DMaterial* material) = 0;
  virtual void RemoveMaterial(std::uint64_t materialGuid) = 0;
  virtual void SkipMaterial(CLinkTag& tag, C3DMaterial* material) = 0;
  // Slot 28: path of the substitution file for a sender software and type; empty for none.
  virtual CXString GetSubstitutionFile(CLinkTag::SoftwareID software,
                                       CLinkTag::SubstitutionType type) = 0;
  // Slot 29: a layer message with at least one layer.
  virtual void UpdateLayers(const CXArray<CLinkTag::Layers>& layers) = 0;
  // Slot 30: end of scene handling. The default releases a non-null scene with
  // CInstanciatedObject::Delete; an override that keeps the scene takes over that reference.
  virtual void DeleteScene(C3DScene* scene);
  // Slot 31: answer to a status check.
  virtual CLinkTag::ExchangeStatus GetReceiverStatus() = 0;
  // Slot 32: the application's software and two version numbers (preset to 0).
  virtual CLinkTag::SoftwareID GetOwnSoftware(std::uint32_t& version1, std::uint32_t& version2) = 0;

  // ---- Operations ------------------------------------------------------------------------
  // Starts the process-wide server on `port` (0 picks a free port; GetSocketPort then reports
  // the port listened on). When a server exists already, returns true at once and reports its
  // port: whichever receiver created it keeps it. False, with everything released, when the
  // server cannot listen.
  bool InitReceiver(std::uint16_t port);
  // Stops and destroys the server and the maps when this object owns the server; otherwise does
  // nothing. Always true.
  bool CloseReceiver();

  // The scene being received: valid from SceneReceived to SceneRelease, else null.
  C3DScene* GetCurrentScene() const { return current_scene_; }
  // UserCancelled when cancelled (socketError untouched); otherwise the server's error code into
  // `socketError` (0 without a server) and NoError, UserCancelled (code 11) or SocketError.
  ExchangeError GetError(std::uint32_t& socketError) const;
  CLinkTag::SoftwareID GetSenderSoftware(std::uint32_t& version1, std::uint32_t& version2) const;
  CLinkTag::SyncMode GetSynchroMode() const { return sync_mode_; }
  CLinkTag::CollapseMode GetCollapseMode() const { return collapse_mode_; }
  // The collapse mode in force differs from the application's own.
  bool CollapseModeChanged() const { return collapse_mode_ != preferred_collapse_mode_; }
  bool GetPreventMaterialPropagation() const { return prevent_material_propagation_; }
  // The sender software is 3 (SOFTWARE_SKETCHUP) or 4.
  bool IsFrontBackMaterialEnabled() const;
  // GUID bound to a material ID received in this exchange; 1 (the undefined material) for ID 0,
  // 0 for an unknown ID.
  std::uint64_t GetMaterialBinding(std::uint32_t materialId) const;
  // Substitution of the object `tag` describes, for the sender software of the exchange: its
  // type (SUBSTITUTE_NONE when none), the replacement name and its words (null for none; owned by
  // the receiver, valid until CloseReceiver).
  CLinkTag::SubstitutionType IsSubstituted(const CLinkTag& tag, CXString& name,
                                           const CXArray<CXString>*& words) const;
  // `callback` may be null; `userData` is not owned.
  void SetProgressCallback(ReceiverProgressCallback callback, void* userData);

 protected:
  // Updates the receiver for `event` (see the event table of the documentation) and forwards it
  // to OnSyncEvent. SceneReplace makes `data` (a C3DScene*) the current scene, releasing the
  // previous one through DeleteScene.
  void SendSyncEvent(SyncEvent event, void* data);
  // Calls the progress callback with `event` and a value computed from event and stage (event *
  // 100 + stage), unless there is none or the receiver is cancelled; stores and returns the
  // answer (true cancels).
  bool UpdateProgress(ProgressEvent event, std::uint32_t stage);

 private:
  friend class CLUSceneReceiver;
  friend class C3DCollapseFilter;
  friend class C3DCollapseByKeyFilter;
  friend class C3DCollapseByMaterialFilter;
  friend class C3DDataSyncGrinderCreator;

  using MaterialBindingMap = CHashMap<std::uint32_t, std::uint64_t>;
  using MaterialNameMap = CHashMap<std::uint64_t, CXString>;

  bool UserCancel();
  CXString GetMaterialName(std::uint64_t materialGuid) const;
  void SetMaterialBinding(std::uint32_t materialId, std::uint64_t materialGuid);
  void SetMaterialName(std::uint64_t materialGuid, const CXString& name);
  bool UpdateLinkTag(CLinkTag::DataType type, std::uint64_t guid, const CLinkTag& tag);
  // Orders entries by the height of their subtree, ascending; objects that do not exist first
  // (-1), materials at 1. Equal heights keep their order.
  void SortByChildDepth(CXArray<CLinkTag::GuidSortInfo>& entries);
  // Reads the substitution files the application names (GetSubstitutionFile) into the map.
  void InitSubstitutionFiles();
  void ParseSubstitutionFile(const CXString& path, CLinkTag::SoftwareID software,
                             CLinkTag::SubstitutionType type);
  void CopyStateFrom(const ReceiverCallbacks& other);
  // True while this object owns the process-wide server.
  bool OwnsServer() const;

  static constexpr std::uint64_t kNoOwner = ~std::uint64_t{0};

  CLinkTag::SyncMode sync_mode_ = CLinkTag::SYNC_NONE;
  CLinkTag::CollapseMode collapse_mode_ = CLinkTag::COLLAPSE_NONE;
  CLinkTag::CollapseMode preferred_collapse_mode_ = CLinkTag::COLLAPSE_NONE;
  bool prevent_material_propagation_ = false;
  std::uint32_t collapse_sub_type_ = 0;
  CLinkTag::SoftwareID sender_software_ = static_cast<CLinkTag::SoftwareID>(0);
  std::uint32_t sender_version1_ = 0;
  std::uint32_t sender_version2_ = 0;
  std::uint32_t sender_version3_ = 0;
  C3DScene* current_scene_ = nullptr;  // owned from SceneReceived until SceneRelease
  CHashTable<std::uint64_t> pending_parents_;
  std::unique_ptr<SubstitutionMap> substitutions_;
  std::unique_ptr<MaterialBindingMap> material_bindings_;
  std::unique_ptr<MaterialNameMap> material_names_;
  bool cancelled_ = false;
  bool in_exchange_ = false;
  std::uint64_t exchange_owner_ = kNoOwner;
  ReceiverProgressCallback progress_callback_ = nullptr;
  void* callback_data_ = nullptr;
};

using ReceiverProgressCallback = ReceiverCallbacks::ReceiverProgressCallback;

// Runs the receiver's optimisation step on `scene` without a receiver: every geometry node is
// reduced with its own record's method when it carries one, else with `method` at ratio 1.0 and
// preprocessing `flags`. Returns the optimised scene, or `scene` itself when nothing was
// optimised. `scene` stays the caller's in every case; a different result is the caller's too.
LINKTAG_API C3DScene* DoOptimization(C3DScene* scene, std::uint32_t flags,
                                     CLinkTag::OptimizationMethod method);

}  // namespace mesharo
