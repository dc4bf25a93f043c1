// Shared by the sender's tests: a sender whose protected operations are reachable, a progress
// log that can cancel on a chosen call, and a fixture connecting a sender to a ScriptedReceiver
// on loopback. The process-wide message socket is closed after each test.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "linktag/linktag.h"
#include "tests/linktag/sender/scripted_receiver.h"

namespace mesharo::testing {

// A sender with its protected operations public, counting the update-mode decisions it makes.
class TestSender : public SenderCallbacks {
 public:
  using SenderCallbacks::CheckExchangeStatusMainSocket;
  using SenderCallbacks::GetLastPercent;
  using SenderCallbacks::GetMessageSocket;
  using SenderCallbacks::GetStateFlags;
  using SenderCallbacks::GetUserViewBranch;
  using SenderCallbacks::NodeSendContext;
  using SenderCallbacks::SendNodeArray;
  using SenderCallbacks::UpdateProgress;
  using SenderCallbacks::UserCancel;

  std::uint32_t GetUpdateMode(CLinkTag::DataType type, std::uint64_t guid, CLinkTag& incoming,
                              const CLinkTag& existing, bool inherit) const override {
    ++update_mode_calls;
    return SenderCallbacks::GetUpdateMode(type, guid, incoming, existing, inherit);
  }
  mutable int update_mode_calls = 0;
};

// Progress calls as the callback saw them; `cancel_when` decides the answer of each call.
struct ProgressLog {
  struct Call {
    SenderCallbacks::ProgressEvent event;
    std::uint32_t percent;
  };
  std::vector<Call> calls;
  std::function<bool(SenderCallbacks::ProgressEvent, std::uint32_t)> cancel_when;

  static bool Callback(SenderCallbacks::ProgressEvent event, std::uint32_t percent, void* data) {
    auto* log = static_cast<ProgressLog*>(data);
    log->calls.push_back({event, percent});
    return log->cancel_when && log->cancel_when(event, percent);
  }
  // Percents reported with `event`, in order (the user-cancel polls of idle waits excluded when
  // another event is asked for).
  std::vector<std::uint32_t> Percents(SenderCallbacks::ProgressEvent event) const {
    std::vector<std::uint32_t> out;
    for (const Call& c : calls)
      if (c.event == event) out.push_back(c.percent);
    return out;
  }
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.Start());
    sender_.SetServerConfig(peer_.Port(), L"127.0.0.1");
    sender_.InitSender();
  }
  void TearDown() override { sender_.CloseSender(); }

  // Opens an exchange in which the receiver decides `mode` (a receiver of software 3).
  bool Begin(CLinkTag::SyncMode mode = CLinkTag::SYNC_FULL,
             CLinkTag::CollapseMode senderCollapse = CLinkTag::COLLAPSE_NONE,
             CLinkTag::CollapseMode receiverCollapse = CLinkTag::COLLAPSE_NONE,
             CLinkTag::SoftwareID software = CLinkTag::SOFTWARE_SKETCHUP) {
    peer_.SetBeginAnswer(BeginAnswer(mode, receiverCollapse));
    CLinkTag document;
    document.SetSoftware(software, 2020, 1);
    document.SetCollapseMode(senderCollapse, 0);
    document.SetSynchroMode(mode);
    return sender_.BeginExchange(document, false);
  }

  // Makes sure the peer has handled everything sent so far on the message socket: a status
  // request on that same connection is answered only after the earlier frames were delivered.
  void Barrier() {
    ASSERT_EQ(sender_.CheckExchangeStatus(false, true, TestSender::GetMessageSocket()),
              SenderCallbacks::NoError);
  }

  // Codes the peer received, without the status checks.
  std::vector<std::uint32_t> CodesWithoutChecks() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t c : peer_.Codes())
      if (c != protocol::kCheckExchange) out.push_back(c);
    return out;
  }

  void UseProgressLog() { sender_.SetProgressCallback(&ProgressLog::Callback, &progress_); }

  ScriptedReceiver peer_;
  TestSender sender_;
  ProgressLog progress_;
};

// A node holding `object` whose record carries `guid` (and `modified` as its time stamp).
inline std::unique_ptr<C3DSceneNode> TaggedNode(const wchar_t* name, std::uint64_t guid,
                                                std::unique_ptr<C3DBaseObject> object = nullptr,
                                                std::uint64_t modified = 1000) {
  auto node = std::make_unique<C3DSceneNode>(name);
  node->SetObject(std::move(object));
  CLinkTag record;
  record.SetObjectGuid(guid);
  record.SetModifiedTime(modified);
  ExchangerCallbacks::SetLinkTag(node.get(), record);
  return node;
}

}  // namespace mesharo::testing
