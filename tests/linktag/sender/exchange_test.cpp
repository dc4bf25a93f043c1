// Connection, status check, begin and end of an exchange, errors and progress, against a
// scripted receiver on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "linktag/record/link_tag_keys.h"
#include "platform/windows/locations.h"
#include "tests/linktag/sender/sender_fixture.h"

namespace mesharo::testing {
namespace {

using namespace std::chrono_literals;
using SE = SenderCallbacks::SenderError;

// A port nobody listens on: one the system handed out and that was closed again.
std::uint16_t DeadPort() {
  // The port has to be read while the probe is still listening. A caller should use it at once,
  // since the system is free to hand the number out again.
  ScriptedReceiver probe;
  EXPECT_TRUE(probe.Start());
  const std::uint16_t port = probe.Port();
  probe.StopListening(true);
  return port;
}

// Answers every request with the defaults, except `code`, answered by `replies`.
ScriptedReceiver::Responder Override(ScriptedReceiver& peer, std::uint32_t code,
                                     std::function<std::vector<Reply>()> replies) {
  // The returned function keeps copies of the code and of `replies` but only a reference to the
  // peer, so the peer must outlive it. An empty list from `replies` leaves the request unanswered.
  return [&peer, code, replies](std::uint32_t c, const CLinkTag& request) {
    return c == code ? replies() : peer.DefaultReplies(c, request);
  };
}

// Without the key the answer has the right code but no status at all. The cast lets a test send
// numbers that have no name in the enumeration.
Reply StatusReply(std::uint32_t status, bool withKey = true) {
  Reply r{protocol::kCheckExchangeAnswer, CLinkTag()};
  if (withKey) r.record.SetExchangeStatus(static_cast<CLinkTag::ExchangeStatus>(status));
  return r;
}

TEST_F(SenderTest, StatusAnswerGivesReadyBusyOrNotReady) {
  // Of the numbers sent here only ready passes and only busy gets its own error; 2 and 0 both
  // count as not ready. An answer that lacks the key is different from status 0 and passes.
  struct Case {
    const char* name;
    std::uint32_t status;
    bool with_key;
    SE expected;
  } cases[] = {
      {"ready", CLinkTag::EXCHANGE_READY, true, SE::NoError},
      {"busy", CLinkTag::EXCHANGE_BUSY, true, SE::ReceiverBusy},
      {"other status", 2, true, SE::ReceiverNotReady},
      {"zero status", 0, true, SE::ReceiverNotReady},
      {"no status key counts as ready", 0, false, SE::NoError},
  };
  for (const Case& c : cases) {
    // The responder refers to the current case and is replaced at each turn, before the next check
    // asks for an answer.
    peer_.SetResponder(Override(peer_, protocol::kCheckExchange, [&] {
      return std::vector<Reply>{StatusReply(c.status, c.with_key)};
    }));
    EXPECT_EQ(sender_.CheckExchangeStatus(false, false, nullptr), c.expected) << c.name;
  }
}

TEST_F(SenderTest, StatusCheckDiscardsAnUnexpectedCodeAndPollsForCancel) {
  UseProgressLog();
  // One request gets two replies. The check has to drop the first one, whose code does not belong
  // to it, and take its result from the second.
  peer_.SetResponder(Override(peer_, protocol::kCheckExchange, [] {
    Reply stray{protocol::kQueryGuidsAnswer, CLinkTag()};
    return std::vector<Reply>{stray, StatusReply(CLinkTag::EXCHANGE_BUSY)};
  }));
  EXPECT_EQ(sender_.CheckExchangeStatus(false, false, nullptr), SE::ReceiverBusy);
  // The dropped message led to a cancel poll without a figure.
  const auto idle = progress_.Percents(SenderCallbacks::ProgressIdle);
  // Other idle polls may be logged as well, depending on timing, so the test looks for one entry
  // instead of comparing the list.
  EXPECT_NE(std::find(idle.begin(), idle.end(), SenderCallbacks::kNoProgressFigure), idle.end());
}

TEST_F(SenderTest, StatusCheckWithoutReceiverFailsToConnect) {
  sender_.SetServerConfig(DeadPort(), L"127.0.0.1");
  EXPECT_EQ(sender_.CheckExchangeStatus(false, false, nullptr), SE::ConnectionFailed);
  EXPECT_FALSE(sender_.InitConnection(false));
  // The start value 99 shows that GetError really writes the socket code.
  std::uint32_t socketError = 99;
  EXPECT_EQ(sender_.GetError(socketError), SE::ConnectionFailed);
  EXPECT_EQ(socketError, kSocketConnectFailed);
}

// The outer check gets no answer and polls the callback while it waits. The callback starts three
// further checks from inside that poll. Only the forced one may run; the other two must be turned
// away by the mark of the outer check.
TEST_F(SenderTest, ANestedStatusCheckRunsOnlyWhenForced) {
  UseProgressLog();
  int checksSeen = 0;
  peer_.SetResponder([&](std::uint32_t code, const CLinkTag& request) -> std::vector<Reply> {
    if (code != protocol::kCheckExchange) return peer_.DefaultReplies(code, request);
    // The first request (the outer check) stays unanswered.
    return ++checksSeen == 1 ? std::vector<Reply>{} : peer_.DefaultReplies(code, request);
  });
  // Each result starts with a value other than the expected one, so a nested check that never ran
  // makes the test fail.
  SE nestedUnforced = SE::NoError, nestedForced = SE::UserCancelled, afterForced = SE::NoError;
  bool nested = false, inside = false;
  progress_.cancel_when = [&](SenderCallbacks::ProgressEvent event, std::uint32_t percent) {
    // Only the polls made while waiting count here. Progress reports with a figure pass without a
    // cancel.
    if (event != SenderCallbacks::ProgressIdle || percent != SenderCallbacks::kNoProgressFigure)
      return false;
    if (inside) return false;  // polls of the nested forced check
    if (nested) return true;
    // `nested` limits the inner checks to one round, and `inside` is set only while they run.
    // Without `inside`, a poll of the forced check would be told to cancel and that check could
    // not finish.
    nested = inside = true;
    nestedUnforced = sender_.CheckExchangeStatus(false, false, nullptr);
    nestedForced = sender_.CheckExchangeStatus(false, true, nullptr);
    // The forced check has not cleared the running mark of the outer one.
    afterForced = sender_.CheckExchangeStatus(false, false, nullptr);
    inside = false;
    return true;  // ends the outer wait
  };
  EXPECT_EQ(sender_.CheckExchangeStatus(false, false, nullptr), SE::UserCancelled);
  EXPECT_EQ(nestedUnforced, SE::StatusCheckRunning);
  EXPECT_EQ(nestedForced, SE::NoError);
  EXPECT_EQ(afterForced, SE::StatusCheckRunning);
  EXPECT_EQ(checksSeen, 2);  // the unforced checks did not touch a socket
  // A status-check cancel does not mark the sender as cancelled.
  EXPECT_EQ(sender_.GetStateFlags() & SenderCallbacks::Cancelled, 0u);
  // The mark is gone once the outer check ended.
  progress_.cancel_when = nullptr;
  EXPECT_EQ(sender_.CheckExchangeStatus(false, false, nullptr), SE::NoError);
}

// The check needs the main connection but must not use it during an exchange. The empty log at the
// end shows that the refused check sent nothing.
TEST_F(SenderTest, CheckOnTheMainSocketNeedsAConnectionAndNoExchange) {
  EXPECT_FALSE(sender_.CheckExchangeStatusMainSocket());  // not connected yet
  ASSERT_TRUE(sender_.InitConnection(false));
  EXPECT_TRUE(sender_.CheckExchangeStatusMainSocket());
  ASSERT_TRUE(Begin());
  peer_.ClearLog();
  EXPECT_FALSE(sender_.CheckExchangeStatusMainSocket());
  EXPECT_TRUE(peer_.Codes().empty());
}

TEST_F(SenderTest, GetErrorChecksCancelThenSocketThenLastErrorThenSocketCode) {
  // The value 77 is put in before several calls to tell "set to 0" from "left alone".
  std::uint32_t socketError = 77;
  EXPECT_EQ(sender_.GetError(socketError), SE::NoError);
  EXPECT_EQ(socketError, 0u);

  // Cancelled wins over everything and leaves the out value alone.
  UseProgressLog();
  progress_.cancel_when = [](auto, auto) { return true; };
  // The callback's answer alone is not enough; this call is what makes the sender remember the
  // cancel.
  EXPECT_TRUE(sender_.UserCancel());
  socketError = 77;
  EXPECT_EQ(sender_.GetError(socketError), SE::UserCancelled);
  EXPECT_EQ(socketError, 77u);
  progress_.cancel_when = nullptr;

  // BeginExchange clears the flag; a too-old receiver leaves its error as the last error.
  CLinkTag old = BeginAnswer(CLinkTag::SYNC_FULL);
  // The version is written directly under its key and the build is removed, which gives the record
  // of a receiver older than the sender accepts.
  old.SetUInt(link_tag_key::kSoftwareVersion, 20190400);
  old.RemoveCustom(link_tag_key::kSoftwareBuild);
  peer_.SetBeginAnswer(old);
  CLinkTag document;
  EXPECT_FALSE(sender_.BeginExchange(document, false));
  socketError = 77;
  EXPECT_EQ(sender_.GetError(socketError), SE::ReceiverTooOld);
  EXPECT_EQ(socketError, 0u);

  // Without a socket: ConnectionFailed with socket error 3.
  sender_.CloseSender();
  EXPECT_EQ(sender_.GetError(socketError), SE::ConnectionFailed);
  EXPECT_EQ(socketError, 3u);
}

// An unchanged socket handle is the sign that the connection was kept.
TEST_F(SenderTest, SetServerConfigReconnectsOnlyForAnotherReceiver) {
  ASSERT_TRUE(sender_.InitConnection(false));
  const std::int64_t handle = TestSender::GetMessageSocket()->GetHandle();
  sender_.SetServerConfig(peer_.Port(), L"127.0.0.1");
  EXPECT_EQ(TestSender::GetMessageSocket()->GetHandle(), handle);

  // Host names compare without case.
  sender_.SetServerConfig(peer_.Port(), L"LOCALHOST");
  // The handle is read after the change from the address to the name. From here on only the case
  // of the letters differs.
  const std::int64_t named = TestSender::GetMessageSocket()->GetHandle();
  sender_.SetServerConfig(peer_.Port(), L"localhost");
  // If both handles were -1 the comparison below would hold without any connection, so this rules
  // that out.
  EXPECT_NE(named, -1);
  EXPECT_EQ(TestSender::GetMessageSocket()->GetHandle(), named);

  ScriptedReceiver other;
  ASSERT_TRUE(other.Start());
  sender_.SetServerConfig(other.Port(), L"127.0.0.1");
  // The test only asks for an open socket here. The system may give the new one the same handle
  // number, so a different number cannot be expected.
  EXPECT_NE(TestSender::GetMessageSocket()->GetHandle(), -1);
  ASSERT_TRUE(Begin());  // on the new receiver, whose answers are the defaults
  other.WaitForMessages(1);
  EXPECT_EQ(other.Codes().back(), protocol::kExchangeBegin);
  sender_.EndExchange();
}

// Caller and receiver use different values for the same fields, so each check below shows which
// side a value came from.
TEST_F(SenderTest, BeginSendsTheStampedDocumentRecordAndCopiesTheAnswerBack) {
  CLinkTag answer = BeginAnswer(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_BY_KEY);
  CCustomData documentData;
  documentData.SetUInt(FourCC("ABCD"), 42);
  answer.SetDocumentSpecificData(documentData);
  answer.SetTexturePath(L"C:\\Receiver\\Textures");
  peer_.SetBeginAnswer(answer);

  CLinkTag document;
  document.SetDocumentGuid(0x1234);
  document.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 2020, 3);
  // The caller leaves the collapse mode to the receiver, and the answer above settles on collapse
  // by key.
  document.SetCollapseMode(CLinkTag::COLLAPSE_RECEIVER, 0);
  document.SetSynchroMode(CLinkTag::SYNC_FULL);
  document.SetTexturePath(L"C:\\Mine");
  ASSERT_TRUE(sender_.BeginExchange(document, false));
  // The whole flag word is compared, so any other flag, such as a cancel mark, would fail the test
  // too.
  EXPECT_EQ(sender_.GetStateFlags(), std::uint32_t{SenderCallbacks::InExchange});

  // The request: the caller's record, stamped as a document of this protocol version.
  const auto messages = peer_.Messages();
  ASSERT_FALSE(messages.empty());
  const CLinkTag& request = messages.back().record;
  EXPECT_EQ(messages.back().code, protocol::kExchangeBegin);
  EXPECT_EQ(request.GetDataType(), CLinkTag::DATA_EXCHANGE);
  EXPECT_TRUE(CLinkTag::IsCompatibleVersion(request));
  EXPECT_EQ(request.GetDocumentGuid(), 0x1234u);
  EXPECT_EQ(request.GetCollapseMode(), CLinkTag::COLLAPSE_RECEIVER);

  // The answer: receiver's software, collapse mode in force, synchronisation mode.
  std::uint32_t major = 0, minor = 0, build = 0;
  EXPECT_EQ(sender_.GetReceiverSoftware(major, minor, build), CLinkTag::SOFTWARE_SKETCHUP);
  EXPECT_EQ(major, 2020u);
  // The caller's own record says 3, so the 1 can only come from the answer.
  EXPECT_EQ(minor, 1u);
  EXPECT_EQ(build, CLinkTag::kLibraryBuild);
  EXPECT_EQ(sender_.GetCollapseMode(), CLinkTag::COLLAPSE_BY_KEY);
  // The receiver's choice differs from the value in the request, but as the request left the
  // choice open this does not count as a change.
  EXPECT_FALSE(sender_.CollapseModeChanged());
  EXPECT_EQ(sender_.GetSynchroMode(), CLinkTag::SYNC_FULL);

  // Document data and texture folder come back in the caller's record.
  CCustomData back;
  ASSERT_TRUE(document.GetDocumentSpecificData(back));
  std::uint32_t value = 0;
  EXPECT_TRUE(back.GetUInt(FourCC("ABCD"), value));
  EXPECT_EQ(value, 42u);
  EXPECT_EQ(document.GetTexturePath(), CXString(L"C:\\Receiver\\Textures"));
}

// The default answer has no texture folder and no document data. The caller's folder must survive,
// and no empty data block may appear in the record.
TEST_F(SenderTest, BeginKeepsTheCallersTexturePathWhenTheAnswerHasNone) {
  CLinkTag document;
  document.SetTexturePath(L"C:\\Mine");
  ASSERT_TRUE(sender_.BeginExchange(document, false));
  EXPECT_EQ(document.GetTexturePath(), CXString(L"C:\\Mine"));
  CCustomData none;
  EXPECT_FALSE(document.GetDocumentSpecificData(none));
}

TEST_F(SenderTest, BeginBeforeInitSenderOrDuringAnExchangeRefuses) {
  sender_.CloseSender();
  CLinkTag document;
  EXPECT_FALSE(sender_.BeginExchange(document, false));
  // There is no event to wait for when nothing should happen, so the test gives a wrongly opened
  // connection some time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer_.Connections(), 0u);
  EXPECT_TRUE(peer_.Codes().empty());

  sender_.InitSender();
  ASSERT_TRUE(Begin());
  // The refused second begin must leave the running exchange alone: the flag stays set and the
  // peer has seen a single begin request.
  EXPECT_FALSE(sender_.BeginExchange(document, false));
  EXPECT_EQ(sender_.GetStateFlags() & SenderCallbacks::InExchange, 1u);
  Barrier();
  EXPECT_EQ(CodesWithoutChecks(), std::vector<std::uint32_t>{protocol::kExchangeBegin});
}

// A handle that looks valid does not prove that the peer is still there. The first attempt fails
// on the dead connection, and the second opens a new one within the same call.
TEST_F(SenderTest, BeginRetriesOnceOnAStaleConnection) {
  ASSERT_TRUE(Begin());
  ASSERT_TRUE(sender_.EndExchange());
  // The receiver restarts: the kept connection is dead although it still has a handle.
  ASSERT_TRUE(peer_.Restart());
  peer_.ClearLog();
  ASSERT_NE(TestSender::GetMessageSocket()->GetHandle(), -1);
  ASSERT_TRUE(Begin());
  // The fresh connection carries the begin request without a status check.
  EXPECT_EQ(peer_.Codes(), std::vector<std::uint32_t>{protocol::kExchangeBegin});
  EXPECT_TRUE(sender_.EndExchange());
}

// InitConnection leaves an open connection behind. On such a connection the begin asks for the
// status first, unlike on the fresh one in the test above.
TEST_F(SenderTest, BeginOnAKeptConnectionChecksTheStatusFirst) {
  ASSERT_TRUE(sender_.InitConnection(false));
  ASSERT_TRUE(Begin());
  EXPECT_EQ(peer_.Codes(),
            (std::vector<std::uint32_t>{protocol::kCheckExchange, protocol::kExchangeBegin}));
}

// With no listener a retry cannot help either, and the code of the failed connect must reach the
// caller.
TEST_F(SenderTest, BeginWithoutReceiverFails) {
  sender_.SetServerConfig(DeadPort(), L"127.0.0.1");
  CLinkTag document;
  EXPECT_FALSE(sender_.BeginExchange(document, false));
  std::uint32_t socketError = 0;
  EXPECT_EQ(sender_.GetError(socketError), SE::ConnectionFailed);
  EXPECT_EQ(socketError, kSocketConnectFailed);
}

TEST_F(SenderTest, TooOldReceiverOpensTheExchangeOnlyToEndItWithTheReason) {
  CLinkTag old = BeginAnswer(CLinkTag::SYNC_FULL);
  old.SetUInt(link_tag_key::kSoftwareVersion, 20190000);
  old.RemoveCustom(link_tag_key::kSoftwareBuild);
  peer_.SetBeginAnswer(old);
  CLinkTag document;
  EXPECT_FALSE(sender_.BeginExchange(document, false));
  // The begin returns false and yet the exchange is open. The caller still has to call
  // EndExchange, as this is how the receiver learns the reason.
  EXPECT_EQ(sender_.GetStateFlags(), std::uint32_t{SenderCallbacks::InExchange});
  std::uint32_t socketError = 0;
  EXPECT_EQ(sender_.GetError(socketError), SE::ReceiverTooOld);
  std::uint32_t major = 0, minor = 0, build = 0;
  EXPECT_EQ(sender_.GetReceiverSoftware(major, minor, build), CLinkTag::SOFTWARE_LEGACY);
  EXPECT_EQ(major, 2019u);

  EXPECT_TRUE(sender_.EndExchange());
  // The two messages are the begin and the end request; the end is read only after both have
  // arrived.
  ASSERT_TRUE(peer_.WaitForMessages(2));
  const auto messages = peer_.Messages();
  EXPECT_EQ(messages.back().code, protocol::kExchangeEnd);
  EXPECT_EQ(messages.back().record.GetExchangeError(), CLinkTag::EXCHANGE_ERROR_REFUSED);
}

TEST_F(SenderTest, RefusedBeginAnswers) {
  // In these cases the receiver itself declines, so no exchange is opened, in contrast to the
  // receiver that is too old. Modes 0 and 0x10000 count as a cancel without any error value. With
  // mode 2 the error decides, and the unknown value 7 is treated like a refusal.
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::uint32_t exchange_error;
    SE expected;
  } cases[] = {
      {"mode 0", 0, 0, SE::UserCancelled},
      {"mode 0x10000 (refused with a reason)", 0x10000, 0, SE::UserCancelled},
      {"cancelled by the receiver", 2, CLinkTag::EXCHANGE_ERROR_CANCELLED, SE::UserCancelled},
      {"sender refused", 2, CLinkTag::EXCHANGE_ERROR_REFUSED, SE::SenderRejected},
      {"unknown reason counts as refused", 2, 7, SE::SenderRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLinkTag answer = BeginAnswer(static_cast<CLinkTag::SyncMode>(c.mode));
    // For 0 the field is not set at all, so the first two cases test an answer without an error
    // entry.
    if (c.exchange_error != 0)
      answer.SetExchangeError(static_cast<CLinkTag::ExchangeError>(c.exchange_error));
    peer_.SetBeginAnswer(answer);
    CLinkTag document;
    EXPECT_FALSE(sender_.BeginExchange(document, false));
    EXPECT_EQ(sender_.GetStateFlags() & SenderCallbacks::InExchange, 0u);
    std::uint32_t socketError = 0;
    EXPECT_EQ(sender_.GetError(socketError), c.expected);
    // No exchange is open: ending it sends nothing.
    peer_.ClearLog();
    EXPECT_TRUE(sender_.EndExchange());
    Barrier();
    EXPECT_TRUE(CodesWithoutChecks().empty());
  }
}

TEST_F(SenderTest, BeginReportsTwentyBeforeTheRequestAndCanBeCancelledThere) {
  UseProgressLog();
  ASSERT_TRUE(Begin());
  // The begin stage starts at 20 percent, and value 0 gives 20 + 0 / 5 = 20. This is the first
  // report of the stage, made before the request goes out.
  EXPECT_EQ(progress_.Percents(SenderCallbacks::ProgressBeginExchange).front(), 20u);
  ASSERT_TRUE(sender_.EndExchange());

  // Cancel before the request: nothing is sent.
  progress_.cancel_when = [](SenderCallbacks::ProgressEvent e, std::uint32_t) {
    return e == SenderCallbacks::ProgressBeginExchange;
  };
  Barrier();  // the end request has arrived
  peer_.ClearLog();
  EXPECT_FALSE(Begin());
  std::uint32_t socketError = 0;
  EXPECT_EQ(sender_.GetError(socketError), SE::UserCancelled);
  progress_.cancel_when = nullptr;
  Barrier();
  EXPECT_TRUE(CodesWithoutChecks().empty());
}

// A cancel stops the content but not the exchange. EndExchange must still send its message, with
// the cancel as the reason, or the receiver would not learn why the content stopped.
TEST_F(SenderTest, EndAfterACancelDuringContentTellsTheReceiver) {
  UseProgressLog();
  ASSERT_TRUE(Begin());
  C3DScene scene;
  scene.AddNode(nullptr, TaggedNode(L"n", 5), false);
  progress_.cancel_when = [](SenderCallbacks::ProgressEvent e, std::uint32_t) {
    return e == SenderCallbacks::ProgressNodes;
  };
  EXPECT_FALSE(sender_.SendSceneNodeByNode(&scene));
  std::uint32_t socketError = 0;
  EXPECT_EQ(sender_.GetError(socketError), SE::UserCancelled);
  progress_.cancel_when = nullptr;
  // The begin request is removed from the log, so the end request is the first message.
  peer_.ClearLog();
  EXPECT_TRUE(sender_.EndExchange());
  ASSERT_TRUE(peer_.WaitForMessages(1));
  const auto messages = peer_.Messages();
  EXPECT_EQ(messages.front().code, protocol::kExchangeEnd);
  EXPECT_EQ(messages.front().record.GetExchangeError(), CLinkTag::EXCHANGE_ERROR_CANCELLED);
  // The flag is cleared by the end; the connection stays for the next exchange.
  EXPECT_EQ(sender_.GetError(socketError), SE::NoError);
  // The synchronisation mode belongs to the exchange and falls back to none when it ends.
  EXPECT_EQ(sender_.GetSynchroMode(), CLinkTag::SYNC_NONE);
  EXPECT_TRUE(Begin());
}

// The counterpart to the cancelled exchange above: without a cancel or a refusal the end message
// must name no error.
TEST_F(SenderTest, ANormalEndCarriesNoExchangeError) {
  ASSERT_TRUE(Begin());
  peer_.ClearLog();
  EXPECT_TRUE(sender_.EndExchange());
  ASSERT_TRUE(peer_.WaitForMessages(1));
  EXPECT_EQ(peer_.Messages().front().record.GetExchangeError(), CLinkTag::EXCHANGE_ERROR_NONE);
}

TEST_F(SenderTest, UpdateProgressFormula) {
  // Each of the five stages covers 20 percent, and the value adds a fifth of itself, rounded down.
  // Nodes start at 80, so value 50 gives 80 + 10 = 90. Idle starts at 0, so 33 gives 6. The last
  // row relies on the one before it: without a figure the 6 is reported again, so the order of the
  // rows matters.
  struct Case {
    SenderCallbacks::ProgressEvent event;
    std::uint32_t value;
    std::uint32_t expected;
  } cases[] = {
      {SenderCallbacks::ProgressNodes, 50, 90},
      {SenderCallbacks::ProgressQuery, 0, 40},
      {SenderCallbacks::ProgressBeginExchange, 0, 20},
      {SenderCallbacks::ProgressMaterials, 100, 80},
      {SenderCallbacks::ProgressNodes, 100, 100},
      {SenderCallbacks::ProgressIdle, 33, 6},
      // No figure: the last percent again.
      {SenderCallbacks::ProgressIdle, SenderCallbacks::kNoProgressFigure, 6},
  };
  // Without a callback nobody can cancel, so the result is false.
  EXPECT_FALSE(sender_.UpdateProgress(SenderCallbacks::ProgressNodes, 50));  // no callback
  UseProgressLog();
  for (const Case& c : cases) {
    progress_.calls.clear();
    EXPECT_FALSE(sender_.UpdateProgress(c.event, c.value));
    ASSERT_EQ(progress_.calls.size(), 1u);
    EXPECT_EQ(progress_.calls[0].percent, c.expected) << c.event << " " << c.value;
    EXPECT_EQ(sender_.GetLastPercent(), c.expected);
  }
  progress_.cancel_when = [](auto, auto) { return true; };
  // The callback's answer is returned and also stored, so later operations see the cancel without
  // asking again.
  EXPECT_TRUE(sender_.UpdateProgress(SenderCallbacks::ProgressQuery, 10));
  EXPECT_NE(sender_.GetStateFlags() & SenderCallbacks::Cancelled, 0u);
}

// Every wait for an answer ends when the callback cancels at its poll, each with its own figure.
TEST_F(SenderTest, EveryWaitEndsOnACancelFromTheCallback) {
  // The percentages follow the stage formula: the begin waits at 20 + 50 / 5 = 30 and the two
  // queries at 40 + 75 / 5 = 55. The status check and the query for existing GUIDs poll without a
  // figure, and a cancel there does not set the flag.
  struct Case {
    const char* name;
    std::uint32_t unanswered;  // request code left without answer
    SenderCallbacks::ProgressEvent event;
    std::uint32_t percent;
    bool sets_cancelled;
  } cases[] = {
      {"status", protocol::kCheckExchange, SenderCallbacks::ProgressIdle,
       SenderCallbacks::kNoProgressFigure, false},
      {"begin", protocol::kExchangeBegin, SenderCallbacks::ProgressBeginExchange, 30, true},
      {"existing guids", protocol::kQueryGuids, SenderCallbacks::ProgressIdle,
       SenderCallbacks::kNoProgressFigure, false},
      {"groups", protocol::kQueryGroups, SenderCallbacks::ProgressQuery, 55, true},
      {"actions", protocol::kQueryActions, SenderCallbacks::ProgressQuery, 55, true},
  };
  UseProgressLog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.SetResponder(Override(peer_, c.unanswered, [] { return std::vector<Reply>{}; }));
    // The callback cancels only at the exact figure of the wait. Earlier reports, such as the 20
    // before the begin request, must pass or the operation would stop before it starts waiting.
    progress_.cancel_when = [&](SenderCallbacks::ProgressEvent e, std::uint32_t p) {
      return e == c.event && p == c.percent;
    };
    progress_.calls.clear();
    bool ok = true;
    SE status = SE::NoError;
    CXArray<std::uint64_t> guids;
    guids.Add(1);
    CGuidActionArrayBase actions;
    actions.Add(CGuidActionBase());
    switch (c.unanswered) {
      case protocol::kCheckExchange:
        status = sender_.CheckExchangeStatus(false, false, nullptr);
        ok = status == SE::NoError;
        EXPECT_EQ(status, SE::UserCancelled);
        break;
      case protocol::kExchangeBegin: {
        CLinkTag document;
        ok = sender_.BeginExchange(document, false);
        break;
      }
      default:
        // The three queries need an open exchange. Its begin request is answered normally, because
        // only the query's own code is left without a reply.
        ASSERT_TRUE(
            Begin(CLinkTag::SYNC_UPDATE, CLinkTag::COLLAPSE_BY_KEY, CLinkTag::COLLAPSE_BY_KEY));
        if (c.unanswered == protocol::kQueryGuids)
          ok = sender_.QueryExistingGuids(guids, CLinkTag::DATA_NODE);
        else if (c.unanswered == protocol::kQueryGroups)
          ok = sender_.QueryGroups(guids, CXArray<std::uint64_t>(), CHashTable<std::uint64_t>());
        else
          ok = sender_.QueryGuids(actions);
        break;
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ((sender_.GetStateFlags() & SenderCallbacks::Cancelled) != 0, c.sets_cancelled);
    // An idle poll carries no figure of its own, so the last percent says nothing about those
    // waits.
    if (c.event != SenderCallbacks::ProgressIdle) {
      EXPECT_EQ(sender_.GetLastPercent(), c.percent);
    }
    // The status check reports its cancel by its result only; the others through GetError.
    std::uint32_t socketError = 0;
    if (c.unanswered != protocol::kCheckExchange) {
      EXPECT_EQ(sender_.GetError(socketError), SE::UserCancelled);
    }
    // The callback refers to the current case and would cancel again, so it is removed before the
    // exchange is ended. The default responder comes back for the same clean-up.
    progress_.cancel_when = nullptr;
    peer_.SetResponder(nullptr);
    sender_.EndExchange();
    // Drop the connection so that the next case starts clean (a late answer may be on its way).
    TestSender::GetMessageSocket()->CloseSocket();
  }
}

TEST_F(SenderTest, ABrokenConnectionEndsAWaitWithConnectionFailed) {
  ASSERT_TRUE(Begin());
  peer_.SetResponder(Override(peer_, protocol::kQueryGuids, [] { return std::vector<Reply>{}; }));
  // The query blocks this thread while it waits, so a second thread has to break the connection.
  std::thread stopper([&] {
    // The two messages are the begin request and the query. The short pause after them lets the
    // sender settle into its wait before the connection goes.
    peer_.WaitForMessages(2);
    std::this_thread::sleep_for(100ms);
    peer_.StopListening(true);
  });
  CXArray<std::uint64_t> guids;
  guids.Add(9);
  EXPECT_FALSE(sender_.QueryExistingGuids(guids, CLinkTag::DATA_NODE));
  // The thread uses the fixture's peer and must have ended before the test goes on.
  stopper.join();
  std::uint32_t socketError = 0;
  EXPECT_EQ(sender_.GetError(socketError), SE::ConnectionFailed);
  EXPECT_EQ(guids.GetSize(), 1);  // left as it was
}

TEST_F(SenderTest, ConnectionWithLaunchReportsTheLaunchResult) {
  // A machine without the receiving application: no registration, no launcher manifest.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("sender_launch_" + std::to_string(::getpid()) + "_" + std::to_string(peer_.Port()));
  // The process id and the port keep the folder apart from those of other test runs. It stays
  // empty, so no launcher can be found in it.
  std::filesystem::create_directories(folder);
  winstub::UseFolder(folder.wstring());

  sender_.SetServerConfig(DeadPort(), L"127.0.0.1");
  // Here the argument asks for a launch when the connection fails. The error is then that of the
  // launch, not ConnectionFailed as in the tests without it.
  EXPECT_FALSE(sender_.InitConnection(true));
  std::uint32_t socketError = 0;
  EXPECT_EQ(sender_.GetError(socketError), SE::ReceiverNotInstalled);
  EXPECT_EQ(sender_.CheckExchangeStatus(true, false, nullptr), SE::ReceiverNotInstalled);

  // The stub is reset before the folder is deleted, so no later test looks for locations in a
  // folder that is gone.
  winstub::ResetLocations();
  std::filesystem::remove_all(folder);
}

// The socket is reached through the class and not through an object. Initialising a second sender
// succeeds but must not take the socket over: owner and callback data still point to the first
// one.
TEST_F(SenderTest, ASecondSenderSharesTheSocketOfTheFirst) {
  TestSender second;
  EXPECT_TRUE(second.InitSender());
  CLUMessageSender* socket = TestSender::GetMessageSocket();
  ASSERT_NE(socket, nullptr);
  EXPECT_EQ(socket->GetOwner(), &sender_);
  EXPECT_EQ(socket->GetCallbackData(), &sender_);
}

}  // namespace
}  // namespace mesharo::testing
