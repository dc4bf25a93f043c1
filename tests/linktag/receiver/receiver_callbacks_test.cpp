// The receiver's lifecycle (one server per process), its events' effects on the receiver, and
// progress and cancellation.
#include <gtest/gtest.h>

#include "platform/mesharo/net/dyn_server_socket.h"
#include "platform/mesharo/scene/scene.h"
#include "tests/linktag/receiver/raw_sender.h"
#include "tests/linktag/receiver/test_receiver.h"

namespace mesharo::test {
namespace {

// Follows one server through its life: none yet, created by `first`, joined by `second`, closed by
// its creator, then replaced by one that `second` creates. The order matters, because each step
// relies on the state the step before it left.
TEST(ReceiverLifecycleTest, OneServerPerProcessKeptByItsCreator) {
  TestReceiver first;
  // 99 is a marker: finding 0 afterwards proves that GetError wrote the output even though no
  // server exists.
  std::uint32_t socketError = 99;
  EXPECT_EQ(first.GetError(socketError), ReceiverCallbacks::NoError) << "no server yet";
  EXPECT_EQ(socketError, 0u);
  EXPECT_TRUE(first.CloseReceiver()) << "nothing to close";

  const std::uint16_t port = first.Start();
  ASSERT_NE(port, 0);
  TestReceiver second;
  // True here means a server is running, not that port + 1 was opened: the receiver joins the
  // existing server and reports its port.
  EXPECT_TRUE(second.InitReceiver(static_cast<std::uint16_t>(port + 1)));
  EXPECT_EQ(second.GetSocketPort(), port) << "the first port stays";
  EXPECT_TRUE(second.CloseReceiver());  // not the owner: the server goes on

  RawSender tx;
  ASSERT_TRUE(tx.Connect(port));
  ASSERT_TRUE(tx.Sync());

  EXPECT_TRUE(first.CloseReceiver());
  EXPECT_FALSE(tx.Sync()) << "the server is gone";
  EXPECT_NE(second.Start(), 0) << "a new server may start";
}

TEST(ReceiverLifecycleTest, OwnerDestroyedWithoutCloseStopsTheServer) {
  // Declared outside the block because the port is needed after the owner's destructor has run.
  std::uint16_t port = 0;
  {
    TestReceiver owner;
    port = owner.Start();
    ASSERT_NE(port, 0);
  }
  RawSender tx;
  EXPECT_FALSE(tx.Connect(port)) << "the server went with its owner";
  TestReceiver next;
  EXPECT_NE(next.Start(), 0);
}

TEST(ReceiverLifecycleTest, InitReceiverFailsCleanlyOnAPortInUse) {
  TestReceiver owner;
  const std::uint16_t port = owner.Start();
  ASSERT_NE(port, 0);
  // Starting and closing a receiver is a way to learn a port number that was just free, which the
  // squatter can then occupy.
  owner.CloseReceiver();
  CDynServerSocket squatter;
  ASSERT_TRUE(squatter.CreateServer(port, 4, true));
  TestReceiver blocked;
  EXPECT_FALSE(blocked.InitReceiver(port));
  // The same object retries the same port, so the test also shows that a failed start does not bar
  // a later one.
  squatter.StopListening(true);
  EXPECT_TRUE(blocked.InitReceiver(port)) << "nothing was left behind";
}

TEST(ReceiverEventsTest, SceneEventsMoveOwnershipOfTheCurrentScene) {
  TestReceiver rx;
  // Plain pointers without a delete: the events hand both scenes to the receiver, which releases
  // them.
  auto* first = new C3DScene();
  auto* second = new C3DScene();
  rx.SendSyncEvent(ReceiverCallbacks::SceneReceived, first);
  EXPECT_EQ(rx.GetCurrentScene(), first);
  rx.SendSyncEvent(ReceiverCallbacks::SceneReplace, second);  // releases `first`
  EXPECT_EQ(rx.GetCurrentScene(), second);
  rx.SendSyncEvent(ReceiverCallbacks::SceneRelease, nullptr);  // releases `second`
  EXPECT_EQ(rx.GetCurrentScene(), nullptr);
  // SceneReplace does not show up in the log under its own name. The application sees SceneRelease
  // for the scene being replaced, hence two releases.
  EXPECT_EQ(rx.EventNames(), "SceneReceived SceneRelease SceneRelease");
}

TEST(ReceiverEventsTest, BegunResetRefusedAndEndedUpdateTheReceiver) {
  TestReceiver rx;
  // The first three words come back from GetSenderSoftware as the software and its versions 21 and
  // 3.
  std::uint32_t begun[6] = {CLinkTag::SOFTWARE_SKETCHUP, 21, 3, 71, 3, 2};
  rx.SendSyncEvent(ReceiverCallbacks::SyncBegun, begun);
  std::uint32_t v1 = 0, v2 = 0;
  EXPECT_EQ(rx.GetSenderSoftware(v1, v2), CLinkTag::SOFTWARE_SKETCHUP);
  EXPECT_EQ(v1, 21u);
  EXPECT_EQ(v2, 3u);
  EXPECT_EQ(rx.GetSynchroMode(), CLinkTag::SYNC_UPDATE);
  EXPECT_EQ(rx.GetCollapseMode(), CLinkTag::COLLAPSE_BY_MATERIAL);
  EXPECT_TRUE(rx.CollapseModeChanged()) << "the application prefers none";
  EXPECT_TRUE(rx.IsFrontBackMaterialEnabled());

  CHashTable<std::uint64_t> received, changed;
  ReceiverCallbacks::SyncEndedSets sets{&received, &changed};
  rx.SendSyncEvent(ReceiverCallbacks::SyncEnded, &sets);
  EXPECT_EQ(rx.GetSynchroMode(), CLinkTag::SYNC_NONE);
  EXPECT_FALSE(rx.IsFrontBackMaterialEnabled());
  EXPECT_EQ(rx.GetCollapseMode(), CLinkTag::COLLAPSE_BY_MATERIAL) << "kept until the reset";

  // A refusal code becomes the synchro mode as it stands, so the getter returns a value outside
  // the named modes until SyncReset clears it.
  std::uint32_t refusal = 0x20000;
  rx.SendSyncEvent(ReceiverCallbacks::SyncRefused, &refusal);
  EXPECT_EQ(static_cast<std::uint32_t>(rx.GetSynchroMode()), 0x20000u);
  rx.SendSyncEvent(ReceiverCallbacks::SyncReset, nullptr);
  EXPECT_EQ(rx.GetSynchroMode(), CLinkTag::SYNC_NONE);
  EXPECT_EQ(rx.GetCollapseMode(), CLinkTag::COLLAPSE_NONE);
  EXPECT_EQ(rx.GetMaterialBinding(0), 1u);
}

TEST(ReceiverProgressTest, ACancelIsStoredAndStopsFurtherCalls) {
  // Answers true, meaning cancel, on its second call only, and records the value it was given.
  struct Probe {
    int calls = 0;
    std::uint32_t last_value = 0;
    static bool Answer(ReceiverCallbacks::ProgressEvent, std::uint32_t value, void* data) {
      auto* p = static_cast<Probe*>(data);
      ++p->calls;
      p->last_value = value;
      return p->calls == 2;
    }
  } probe;
  TestReceiver rx;
  EXPECT_FALSE(rx.UpdateProgress(ReceiverCallbacks::ProgressReceiveNodes, 0)) << "no callback";
  rx.SetProgressCallback(&Probe::Answer, &probe);
  // The callback sees this event's value raised by 100: 66 arrives as 166.
  EXPECT_FALSE(rx.UpdateProgress(ReceiverCallbacks::ProgressAnswerQuery, 66));
  EXPECT_EQ(probe.last_value, 166u);
  EXPECT_TRUE(rx.UpdateProgress(ReceiverCallbacks::ProgressAnswerQuery, 33));
  // False does not mean "not cancelled": once a cancel is stored the callback is skipped, so the
  // call count stays at 2.
  EXPECT_FALSE(rx.UpdateProgress(ReceiverCallbacks::ProgressCollapse, 0)) << "already cancelled";
  EXPECT_EQ(probe.calls, 2);
  std::uint32_t socketError = 99;
  EXPECT_EQ(rx.GetError(socketError), ReceiverCallbacks::UserCancelled);
  EXPECT_EQ(socketError, 99u) << "left untouched";
}

}  // namespace
}  // namespace mesharo::test
