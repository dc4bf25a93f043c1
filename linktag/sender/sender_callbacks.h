// SenderCallbacks: the sending face of the link — connection settings, the process-wide message
// socket, the status check, the begin and end of an exchange, scene content (materials, node
// batches, layers), deletions, identity queries and the start of the receiving application.
// Records, arrays and scenes passed in stay the caller's, except the temporary material scene
// that SendSceneMaterials hands to the socket layer. Not thread-safe: use from one thread (the
// host's); the progress callback runs on that thread, inside the socket waits.
#pragma once

#include <cstdint>
#include <memory>

#include "linktag/linktag_api.h"
#include "linktag/record/exchanger_callbacks.h"
#include "linktag/record/guid_action.h"
#include "linktag/record/link_tag.h"
#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/core/xstring.h"

namespace mesharo {

class C3DScene;
class C3DSceneNode;
class CLUMessageSender;

class LINKTAG_API SenderCallbacks : public ExchangerCallbacks {
 public:
  // Why the last operation failed; read back with GetError.
  enum SenderError : std::uint32_t {
    NoError = 0,
    UserCancelled = 1,         // the callback or the socket layer cancelled, or a refused mode
    ReceiverBusy = 2,          // status answer EXCHANGE_BUSY
    ReceiverNotReady = 3,      // status answer neither ready nor busy
    ConnectionFailed = 4,      // no connection, or the socket failed while sending or reading
    ReceiverNotInstalled = 5,  // the receiving application is not installed
    ReceiverLaunchFailed = 6,  // it could not be started
    ReceiverStarting = 7,      // started but not ready in time, or the wait was cancelled
    StatusCheckRunning = 8,    // another status check is running and this one was not forced
    ReceiverTooOld = 9,        // the receiver's version is older than this protocol
    SenderRejected = 10,       // the receiver refused this sender
  };

  // Stage of the work reported to the progress callback.
  enum ProgressEvent : std::uint32_t {
    ProgressIdle = 0,           // waiting without a stage of its own; user-cancel polls
    ProgressBeginExchange = 1,  // opening the exchange
    ProgressQuery = 2,          // group and identity queries
    ProgressMaterials = 3,      // sending materials
    ProgressNodes = 4,          // sending nodes
    ProgressLaunch = 6,         // waiting for a just-started receiving application
  };

  // Bits of the state flags.
  enum StateFlag : std::uint32_t {
    InExchange = 0x1,      // an exchange opened by BeginExchange is in force
    ActionMapValid = 0x2,  // the action map holds the answer of QueryGuids
    Cancelled = 0x1000,    // cancelled: content operations refuse until the exchange ends
  };

  // The host's progress callback: `percent` is an overall 0-100 figure, or kNoProgressFigure
  // (only with ProgressIdle). `userData` is what SetProgressCallback was given. True cancels.
  using ProgressCallback = bool (*)(ProgressEvent event, std::uint32_t percent, void* userData);
  static constexpr std::uint32_t kNoProgressFigure = 0xFFFFFFFFu;

  SenderCallbacks();
  // Copies every member, the action map entry by entry; the process-wide socket is shared.
  SenderCallbacks(const SenderCallbacks& other);
  SenderCallbacks& operator=(const SenderCallbacks& other);
  // Does what CloseSender does: the process-wide socket goes with any sender object.
  ~SenderCallbacks() override;

  // ---- Connection and exchange ------------------------------------------------------------
  // Port and host of the receiving application; a null or empty host means the loopback host.
  // A different setting closes the message socket and connects it again at once.
  void SetServerConfig(std::uint16_t port, const wchar_t* host);
  // Creates the process-wide message socket (unconnected) unless one exists, owned by this
  // sender. Always true.
  bool InitSender();
  // Connects the message socket unless it is connected; with `launch`, a failed attempt starts
  // the receiving application (LaunchReceiver). False without a message socket.
  bool InitConnection(bool launch);
  // Asks the receiver whether it is free for an exchange. With a null `socket` the check runs on
  // a temporary connection (starting the receiving application first when `launch` allows);
  // otherwise on `socket` (not owned). A check already running in the process makes this one
  // return StatusCheckRunning unless `force`.
  SenderError CheckExchangeStatus(bool launch, bool force, CLUMessageSender* socket) const;
  // Opens an exchange with the document record `record`, which is stamped (data type, version)
  // and receives the receiver's document data and texture folder.
  bool BeginExchange(CLinkTag& record, bool launch);
  // Closes the exchange (telling the receiver about a cancel or a too-old receiver). True
  // without an exchange; else the result of the send.
  bool EndExchange();
  // Closes and frees the process-wide message socket. Always true.
  bool CloseSender();
  // The reason of the last failure, and the socket layer's own code in `socketError`.
  SenderError GetError(std::uint32_t& socketError) const;

  // ---- What the receiver answered ----------------------------------------------------------
  CLinkTag::SoftwareID GetReceiverSoftware(std::uint32_t& major, std::uint32_t& minor,
                                           std::uint32_t& build) const;
  // The sender's collapse mode (the receiver's when COLLAPSE_RECEIVER was requested).
  CLinkTag::CollapseMode GetCollapseMode() const { return collapse_mode_; }
  bool CollapseModeChanged() const { return collapse_mode_ != receiver_collapse_mode_; }
  CLinkTag::SyncMode GetSynchroMode() const { return synchro_mode_; }

  // `callback` may be null; `userData` is not owned and is handed back unchanged.
  void SetProgressCallback(ProgressCallback callback, void* userData);

  // ---- Scene content (an exchange must be in force and not cancelled) ----------------------
  // SendSceneMaterials, then SendSceneNodeByNode.
  bool SendScene(const C3DScene* scene);
  // One scene transfer with a copy of every material of `scene` that carries a record.
  bool SendSceneMaterials(const C3DScene* scene);
  // The branch leading to the view camera first, then every other node of `scene`, in batches.
  bool SendSceneNodeByNode(const C3DScene* scene);
  // The listed nodes (stay the caller's) in batches; false for an empty list.
  bool SendNodes(const CXArray<C3DSceneNode*>& nodes);
  // The layer table; false for an empty table.
  bool SendLayers(const CXArray<CLinkTag::Layers>& layers);
  // Folds flagged single-child wrapper groups into their child (only for sender software 1, as
  // stored by BeginExchange). Returns the number of wrappers removed.
  int PrepareScene(C3DScene* scene);

  // ---- Deletions and identity queries (an exchange must be in force and not cancelled) -----
  bool DeleteNode(std::uint64_t guid);
  bool DeleteNodes(const CXArray<std::uint64_t>& guids);  // true without sending when empty
  bool DeleteMaterial(std::uint64_t guid);
  bool DeleteMaterials(const CXArray<std::uint64_t>& guids);  // true without sending when empty
  // The GUIDs of the nodes (DATA_NODE) or materials (DATA_MATERIAL) the receiver holds.
  bool QueryExistingGuids(CXArray<std::uint64_t>& guids, CLinkTag::DataType type);
  // Which nodes must be resent so that collapsed groups can be rebuilt; `groups` goes out with
  // the new or changed nodes and comes back with the nodes to send.
  bool QueryGroups(CXArray<std::uint64_t>& groups, const CXArray<std::uint64_t>& deleted,
                   const CHashTable<std::uint64_t>& collapsedKeys);
  // What the receiver wants done with each listed object; the answer replaces `actions` and
  // fills the action map that GetGuidCheckMode reads.
  bool QueryGuids(CGuidActionArrayBase& actions);
  // The update mode for the object `guid`: 0 outside an exchange or after a cancel, 1 when the
  // receiver gave no action for it, else its action — recomputed once from `local` (the sender's
  // current record, not kept) when `update` is true, and cached for the rest of the exchange.
  std::uint32_t GetGuidCheckMode(CLinkTag::DataType type, std::uint64_t guid, bool update,
                                 CLinkTag* local) const;

 protected:
  // State shared by the SendNodeArray calls of one send operation.
  struct NodeSendContext {
    std::uint32_t processed = 0;  // distinct nodes handled so far
    std::uint32_t total = 0;      // expected node count, the denominator of the progress figure
    CHashTable<C3DSceneNode*> handled_nodes;    // nodes already handled in this send
    CHashTable<std::uint32_t> sent_object_ids;  // instanced objects already sent with data
  };

  // True when the receiver is ready on the process-wide socket (connected, no exchange open).
  bool CheckExchangeStatusMainSocket();
  // Reports `value` (0-100 within the event's band, or kNoProgressFigure) to the callback; the
  // overall figure is event / 5 x 100 + value / 5. True (and Cancelled) when it cancels.
  bool UpdateProgress(ProgressEvent event, std::uint32_t value) const;
  // Asks the callback (ProgressIdle, last percent) whether to cancel; true sets Cancelled.
  bool UserCancel();

  // Sends `nodes` in batches; `context` is a NodeSendContext shared by the calls of one send.
  bool SendNodeArray(const CXArray<C3DSceneNode*>& nodes, void* context);
  // Fills `branch` with the path from the topmost ancestor down to the view camera node (the
  // first camera whose record has node type NODE_USER_VIEW). Returns its length.
  int GetUserViewBranch(const C3DScene* scene, CXArray<C3DSceneNode*>& branch) const;
  // Encodes `record` as a message payload and sends it under `code` on `socket` (not owned).
  static bool SendLinkTagMessage(CLUMessageSender* socket, std::uint32_t code,
                                 const CLinkTag& record);

  // Starting the receiving application (implemented in receiver_launch.cpp).
  // Finds the receiver's executable; true with its full path, false with an empty path.
  static bool IsReceiverSetup(CXTString<wchar_t>& executable);
  // Whether a process started from exactly `executable` runs.
  static bool IsReceiverRunning(const CXTString<wchar_t>& executable);
  // Finds, starts (unless running) and waits for the receiving application, then connects the
  // message socket: NoError, ReceiverNotInstalled, ReceiverLaunchFailed, ReceiverStarting or
  // ConnectionFailed.
  SenderError LaunchReceiver();

  // The process-wide message socket, null before InitSender and after CloseSender.
  static CLUMessageSender* GetMessageSocket() { return message_socket_; }
  std::uint32_t GetStateFlags() const { return state_; }
  std::uint32_t GetLastPercent() const { return last_percent_; }
  ProgressCallback GetProgressCallback() const { return progress_callback_; }
  void* GetProgressUserData() const { return callback_data_; }
  const CXString& GetHost() const { return host_; }

 private:
  friend class CLUMessageSender;  // its waits report to the owner's callback

  using ActionMap = CHashMap<std::uint64_t, std::unique_ptr<CGuidActionBase>>;

  // The socket layer's user-cancel callback; `sender` is the SenderCallbacks of the socket.
  static bool UserCancelHook(void* sender);
  // The cancel poll of a wait (see CLUMessageSender::WaitAnswer).
  bool PollWaitCancel(ProgressEvent event, std::uint32_t value);
  // Content operations need an exchange in force and not cancelled.
  bool CanSend() const;
  bool SendOnMainSocket(std::uint32_t code, const CLinkTag& record) const;
  void DeleteActionMap();
  void CopyActionMap(const ActionMap& from);

  mutable std::uint32_t last_percent_ = 0;
  ProgressCallback progress_callback_ = nullptr;
  void* callback_data_ = nullptr;
  mutable std::uint32_t state_ = 0;
  SenderError last_error_ = NoError;
  CXString host_;
  CLinkTag::SoftwareID sender_software_ = static_cast<CLinkTag::SoftwareID>(0);
  CLinkTag::CollapseMode collapse_mode_ = CLinkTag::COLLAPSE_NONE;
  CLinkTag::SoftwareID receiver_software_ = static_cast<CLinkTag::SoftwareID>(0);
  std::uint32_t receiver_major_ = 0;
  std::uint32_t receiver_minor_ = 0;
  std::uint32_t receiver_build_ = 0;
  CLinkTag::SyncMode synchro_mode_ = CLinkTag::SYNC_NONE;
  CLinkTag::CollapseMode receiver_collapse_mode_ = CLinkTag::COLLAPSE_NONE;
  // GetGuidCheckMode caches recomputed modes in the entries, hence mutable.
  mutable ActionMap action_map_;

  // One message socket serves every sender object of the process (created by InitSender,
  // released by CloseSender or any sender's destructor through CInstanciatedObject::Delete).
  static CLUMessageSender* message_socket_;
  // Set while a status check runs, so that a check re-entered from the progress callback stops.
  static bool status_check_running_;
};

}  // namespace mesharo
