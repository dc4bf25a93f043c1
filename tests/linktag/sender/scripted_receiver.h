// ScriptedReceiver: a peer for the sender's tests, built on the socket layer's server. It answers
// the control messages as a receiving application would (per-code answers replaceable by a
// test), and records every message, scene and node batch it is sent. Receive operations run on
// the server's delivery thread; every recorded value is read under the peer's lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "linktag/linktag.h"
#include "platform/mesharo/mesharo.h"
#include "platform/mesharo/net/dyn_server_socket.h"

namespace mesharo::testing {

// One message as it arrived.
struct ReceivedMessage {
  std::uint32_t code = 0;
  CLinkTag record;
};

// One node of a node batch.
struct ReceivedNode {
  std::string name;
  std::uint64_t guid = 0;  // object GUID of the node's record
  bool has_object = false;
};

// One answer the peer writes back.
struct Reply {
  std::uint32_t code = 0;
  CLinkTag record;
};

class ScriptedReceiver : public CDynServerSocket {
 public:
  // Answers for a request; the default answers are described at DefaultReplies.
  using Responder = std::function<std::vector<Reply>(std::uint32_t code, const CLinkTag& request)>;

  ScriptedReceiver();
  ~ScriptedReceiver() override;

  // Listens on a free loopback port; false when that fails.
  bool Start();
  std::uint16_t Port() const { return port_; }
  // Closes every connection and listens again on the same port, as a restarted receiver would.
  bool Restart();

  // Replaces the answers for every code; null restores the defaults.
  void SetResponder(Responder responder);
  // The default answers: CKHX -> CKHA ready; EXCB -> EXBA with `begin_answer`; EXCQ -> EXQA
  // result 2; QGID -> QGIA result 1 with `existing_guids`; QYGP -> QYGA result 2; nothing else.
  std::vector<Reply> DefaultReplies(std::uint32_t code, const CLinkTag& request) const;
  // The EXBA record of the default answers (full synchronisation, software 3 version 2020.1).
  void SetBeginAnswer(const CLinkTag& answer);
  void SetExistingGuids(const CXArray<std::uint64_t>& guids);

  // Recorded traffic (copies, taken under the lock).
  std::vector<ReceivedMessage> Messages() const;
  std::vector<std::uint32_t> Codes() const;  // codes of Messages(), in order
  std::vector<std::vector<ReceivedNode>> NodeBatches() const;
  std::vector<std::vector<std::uint32_t>> MaterialScenes() const;  // material IDs per scene
  std::size_t Connections() const;
  void ClearLog();

  // Waits until `count` messages have arrived (or five seconds passed).
  bool WaitForMessages(std::size_t count) const;

  // Overrides of the socket layer's delivery (delivery thread).
  bool ReceiveScene(C3DScene* scene, CCustomData* customData) const override;
  bool ReceiveNode(C3DSceneNode* node, CCustomData* customData) const override;
  bool ReceiveNodes(CXArray<C3DSceneNode*>& nodes, CCustomData* customData) const override;
  bool ReceiveMessageData(CXSocket* socket, std::uint32_t code, const void* data,
                          std::uint32_t size, CCustomData* customData) const override;

 private:
  void RecordBatch(const std::vector<const C3DSceneNode*>& nodes) const;

  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Responder responder_;
  CLinkTag begin_answer_;
  CXArray<std::uint64_t> existing_guids_;
  mutable std::vector<ReceivedMessage> messages_;
  mutable std::vector<std::vector<ReceivedNode>> batches_;
  mutable std::vector<std::vector<std::uint32_t>> scenes_;
};

// The answer of a receiver that decided `mode` (software 3, version 2020.1).
CLinkTag BeginAnswer(CLinkTag::SyncMode mode,
                     CLinkTag::CollapseMode collapse = CLinkTag::COLLAPSE_NONE);

}  // namespace mesharo::testing
