/*
 * Plays the receiving side for sender tests: it listens on a port, answers each control message
 * and keeps copies of what arrives for the test to inspect. Messages come in through
 * ReceiveMessageData, which picks replies from the test's responder or the defaults, records the
 * message and then sends them. Nodes and scenes are reduced to plain values before they are
 * stored, as the originals are not kept. One mutex guards the log and the configured answers
 * between the delivery thread and the test, and a condition variable wakes a test waiting for
 * messages.
 */
#include "tests/linktag/sender/scripted_receiver.h"

#include <memory>
#include <thread>

namespace mesharo::testing {

using namespace std::chrono_literals;

CLinkTag BeginAnswer(CLinkTag::SyncMode mode, CLinkTag::CollapseMode collapse) {
  CLinkTag answer;
  answer.SetDataType(CLinkTag::DATA_EXCHANGE);
  answer.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 2020, 1);
  answer.SetSynchroMode(mode);
  answer.SetCollapseMode(collapse, 0);
  return answer;
}

ScriptedReceiver::ScriptedReceiver() : begin_answer_(BeginAnswer(CLinkTag::SYNC_FULL)) {}

// Must happen here and not be left to the base class, whose destructor runs after the mutex,
// responder and logs that a delivery uses are gone.
ScriptedReceiver::~ScriptedReceiver() { StopListening(true); }

bool ScriptedReceiver::Start() {
  // Port 0 asks for a free port; the number obtained is kept so that Restart can listen on it
  // again.
  if (!CreateServer(0, 4, true)) return false;
  port_ = GetPort();
  return port_ != 0;
}

bool ScriptedReceiver::Restart() {
  StopListening(true);
  // The old port may not be available again immediately, so up to 50 attempts are made 20 ms
  // apart, about one second.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (CreateServer(port_, 4, true)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void ScriptedReceiver::SetResponder(Responder responder) {
  // Waits for a delivery that is using the old responder to finish with it.
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void ScriptedReceiver::SetBeginAnswer(const CLinkTag& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  begin_answer_ = answer;
}

void ScriptedReceiver::SetExistingGuids(const CXArray<std::uint64_t>& guids) {
  std::lock_guard<std::mutex> lock(mutex_);
  existing_guids_ = guids;
}

std::vector<Reply> ScriptedReceiver::DefaultReplies(std::uint32_t code,
                                                    const CLinkTag& /*request*/) const {
  // Takes no lock, although it reads the configured answers: ReceiveMessageData already holds the
  // mutex when it calls this, directly or through a responder, and locking it a second time would
  // deadlock.
  Reply reply;
  switch (code) {
    case protocol::kCheckExchange:
      reply.code = protocol::kCheckExchangeAnswer;
      reply.record.SetExchangeStatus(CLinkTag::EXCHANGE_READY);
      break;
    case protocol::kExchangeBegin:
      reply.code = protocol::kExchangeBeginAnswer;
      reply.record = begin_answer_;
      break;
    case protocol::kQueryActions:
      reply.code = protocol::kQueryActionsAnswer;
      reply.record.SetQueryResult(CLinkTag::QUERY_NO_LIST);
      break;
    case protocol::kQueryGuids:
      reply.code = protocol::kQueryGuidsAnswer;
      reply.record.SetQueryResult(CLinkTag::QUERY_LIST);
      reply.record.SetGuids(existing_guids_);
      break;
    case protocol::kQueryGroups:
      reply.code = protocol::kQueryGroupsAnswer;
      reply.record.SetQueryResult(CLinkTag::QUERY_NO_LIST);
      break;
    default:
      // Other codes get no answer, but the caller still records them.
      return {};
  }
  std::vector<Reply> replies;
  replies.push_back(std::move(reply));
  return replies;
}

bool ScriptedReceiver::ReceiveMessageData(CXSocket* socket, std::uint32_t code,
                                          const void* /*data*/, std::uint32_t /*size*/,
                                          CCustomData* customData) const {
  ReceivedMessage message;
  message.code = code;
  protocol::ReadPayload(customData, message.record);
  std::vector<Reply> replies;
  {
    // The responder runs under this lock, so it must not call a method that takes it, such as
    // Codes or SetResponder.
    std::lock_guard<std::mutex> lock(mutex_);
    replies = responder_ ? responder_(code, message.record) : DefaultReplies(code, message.record);
    messages_.push_back(message);
  }
  changed_.notify_all();
  // Replies go out after the message is recorded, so a sender that has its answer can rely on the
  // log containing the request. The lock is released by then, and a slow send does not hold up
  // readers.
  for (const Reply& reply : replies) {
    CCustomData payload;
    protocol::WritePayload(reply.record, payload);
    socket->SendCustomData(reply.code, payload);
  }
  return true;
}

void ScriptedReceiver::RecordBatch(const std::vector<const C3DSceneNode*>& nodes) const {
  // Built completely before the lock is taken, so the lock covers just the final move into the
  // log.
  std::vector<ReceivedNode> batch;
  CLinkTag record;
  for (const C3DSceneNode* node : nodes) {
    ReceivedNode received;
    received.name = ToUtf8(node->GetName().view());
    ExchangerCallbacks::GetLinkTag(node, record);
    received.guid = record.GetObjectGuid();
    received.has_object = node->GetBaseObject(0) != nullptr;
    batch.push_back(std::move(received));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(std::move(batch));
  }
  changed_.notify_all();
}

bool ScriptedReceiver::ReceiveNode(C3DSceneNode* node, CCustomData* /*customData*/) const {
  RecordBatch({node});
  return false;  // the layer deletes the node
}

bool ScriptedReceiver::ReceiveNodes(CXArray<C3DSceneNode*>& nodes,
                                    CCustomData* /*customData*/) const {
  std::vector<const C3DSceneNode*> list;
  // Copies the pointers for the duration of the call; RecordBatch takes the names and GUIDs out of
  // them before this returns.
  for (XIndex i = 0; i < nodes.GetSize(); ++i) list.push_back(nodes[i]);
  RecordBatch(list);
  return false;
}

bool ScriptedReceiver::ReceiveScene(C3DScene* scene, CCustomData* /*customData*/) const {
  // Only the material IDs are kept, so the log does not depend on the lifetime of the scene.
  std::vector<std::uint32_t> ids;
  for (const C3DMaterial* m = scene->GetFirstMaterial(); m != nullptr;
       m = scene->GetNextMaterial(m))
    ids.push_back(m->GetMaterialID());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    scenes_.push_back(std::move(ids));
  }
  changed_.notify_all();
  return false;
}

std::vector<ReceivedMessage> ScriptedReceiver::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::vector<std::uint32_t> ScriptedReceiver::Codes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::uint32_t> codes;
  for (const auto& m : messages_) codes.push_back(m.code);
  return codes;
}

std::vector<std::vector<ReceivedNode>> ScriptedReceiver::NodeBatches() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return batches_;
}

std::vector<std::vector<std::uint32_t>> ScriptedReceiver::MaterialScenes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scenes_;
}

std::size_t ScriptedReceiver::Connections() const { return GetConnectionCount(); }

void ScriptedReceiver::ClearLog() {
  // Empties the recorded traffic but leaves the responder and configured answers in place, so a
  // test can count afresh in mid-exchange.
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
  batches_.clear();
  scenes_.clear();
}

bool ScriptedReceiver::WaitForMessages(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The condition is tested before waiting, so messages that came earlier count, and again after
  // each wake-up, since scenes and batches signal too. A timeout returns false unless the count
  // has been reached by then.
  return changed_.wait_for(lock, 5s, [&] { return messages_.size() >= count; });
}

}  // namespace mesharo::testing
