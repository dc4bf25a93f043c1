// Whole conversations between the real SenderCallbacks and the receiver in one process, over
// loopback: status, begin negotiation, identity queries, materials, node batches, layers,
// deletions, end, and a takeover by another connection.
#include <gtest/gtest.h>

#include "linktag/sender/sender_callbacks.h"
#include "tests/linktag/receiver/receiver_fixture.h"

namespace mesharo::test {
namespace {

// A sender whose message socket can carry a status check, used as a barrier: the receiver
// answers it only after everything sent earlier on that connection.
class BarrierSender : public SenderCallbacks {
 public:
  // Passing the message socket puts the check behind the data already sent on it. When this
  // returns true, a test can read the receiver's log without racing the delivery thread.
  bool Barrier() { return CheckExchangeStatus(false, true, GetMessageSocket()) == NoError; }
};

// The receiver must start first, since the sender needs the port it was given. If that assertion
// fails, the test body is skipped but TearDown still runs.
class SenderExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = rx_.Start();
    ASSERT_NE(port_, 0);
    sender_.SetServerConfig(port_, L"127.0.0.1");
    sender_.InitSender();
  }
  void TearDown() override { sender_.CloseSender(); }

  // The mode is a plain integer so that tests can loop over numbers. The result is false when the
  // receiver refuses.
  bool Begin(std::uint32_t mode, CLinkTag::CollapseMode collapse = CLinkTag::COLLAPSE_NONE) {
    CLinkTag document;
    document.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 21, 3);
    document.SetSynchroMode(static_cast<CLinkTag::SyncMode>(mode));
    document.SetCollapseMode(collapse, 0);
    document.SetDocumentGuid(0xD0C);
    return sender_.BeginExchange(document, false);
  }

  bool Called(const std::string& call) const {
    return std::find(rx_.calls.begin(), rx_.calls.end(), call) != rx_.calls.end();
  }

  // Members are destroyed in reverse order, so the sender goes before the receiver it talks to.
  TestReceiver rx_;
  BarrierSender sender_;
  std::uint16_t port_ = 0;
};

// A scene of two tagged materials and a group holding two nodes of one instance.
std::unique_ptr<C3DScene> SampleScene() {
  auto scene = MaterialScene({7, 8});
  // Node 1 is the root group. Nodes 2 and 3 name it as parent and share instance 100, so their
  // geometry should reach the application once.
  C3DSceneNode* group = scene->AddNode(nullptr, MakeNode(NodeTag(1, 0), false));
  group->SetObject(std::make_unique<C3DGroup>());
  auto first = MakeNode(NodeTag(2, 1, 100));
  auto second = std::make_unique<C3DSceneNode>(L"copy");
  // The shared object must be taken from `first` before `first` is moved into the scene below,
  // which leaves the pointer null.
  second->SetObject(scene->CreateObjectInstance(first->GetBaseObject()));
  ExchangerCallbacks::SetLinkTag(second.get(), NodeTag(3, 1, 100));
  scene->AddNode(group, std::move(first));
  scene->AddNode(group, std::move(second));
  return scene;
}

TEST_F(SenderExchangeTest, NegotiationRulesReachTheSender) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    CLinkTag::CollapseMode collapse;
    CLinkTag::CollapseMode preferred;
    std::uint32_t accept;
    bool opens;
    std::uint32_t sender_mode;
    CLinkTag::CollapseMode collapse_in_force;
  };
  // In the first two rows the sender asks for mode 3 and the hook accepts 3, yet the exchange
  // opens as 2 because the collapse mode differs from the one in force. In the last row the hook's
  // refusal code itself becomes the sender's mode.
  const Case cases[] = {
      {"update with differing collapse opens full", 3, CLinkTag::COLLAPSE_BY_KEY,
       CLinkTag::COLLAPSE_NONE, 3, true, 2, CLinkTag::COLLAPSE_BY_KEY},
      {"collapse 3 without preferred mode stays 3", 3, CLinkTag::COLLAPSE_RECEIVER,
       CLinkTag::COLLAPSE_NONE, 3, true, 2, CLinkTag::COLLAPSE_RECEIVER},
      {"hook refusal", 3, CLinkTag::COLLAPSE_NONE, CLinkTag::COLLAPSE_NONE, 0x00020000u, false,
       0x00020000u, CLinkTag::COLLAPSE_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rx_.ClearLog();
    rx_.accept = c.accept;
    rx_.preferred_collapse = c.preferred;
    EXPECT_EQ(sender_.CheckExchangeStatus(false, true, nullptr), SenderCallbacks::NoError);
    EXPECT_EQ(Begin(c.mode, c.collapse), c.opens);
    EXPECT_EQ(static_cast<std::uint32_t>(sender_.GetSynchroMode()), c.sender_mode);
    // Ending succeeds in the refused case too, so every row can share this path.
    ASSERT_TRUE(sender_.EndExchange());
    // SyncEnded is delivered on the receiver's thread; without the barrier the checks below could
    // read the log too early.
    ASSERT_TRUE(sender_.Barrier());
    EXPECT_EQ(rx_.GetCollapseMode(), c.collapse_in_force);
    if (c.opens) {
      EXPECT_EQ(rx_.events.front(), ReceiverCallbacks::SyncReset);
      EXPECT_EQ(rx_.events.back(), ReceiverCallbacks::SyncEnded);
    } else {
      EXPECT_EQ(rx_.refusals, std::vector<std::uint32_t>{c.accept});
    }
  }
}

TEST_F(SenderExchangeTest, IdentityQueryInEachMode) {
  // Planted directly in the application's table, so the receiver finds node 5 with time 1000
  // without any transfer.
  rx_.nodes[5] = NodeTag(5, 0, 0, 1000);
  for (std::uint32_t mode : {1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Begin(mode));
    // With no collapse requested, mode 3 stays 3 here, unlike in the negotiation cases above.
    EXPECT_EQ(sender_.GetSynchroMode(), static_cast<CLinkTag::SyncMode>(mode));
    CGuidActionArrayBase actions;
    actions.Add(CGuidActionBase(NodeTag(5, 0, 0, 1000)));
    actions.Add(CGuidActionBase(NodeTag(6, 0, 0, 1000)));
    ASSERT_TRUE(sender_.QueryGuids(actions));
    if (mode == 1) {
      EXPECT_EQ(actions[0].GetAction(), 0u) << "a first transfer asks nothing";
    } else {
      // Node 5 is held with the same time, 1000, so it can be skipped. Node 6 is unknown and must
      // be sent, and the single lookup below agrees with the array.
      EXPECT_EQ(actions[0].GetAction(), ExchangerCallbacks::UPDATE_SKIP);
      EXPECT_EQ(actions[1].GetAction(), ExchangerCallbacks::UPDATE_NEW);
      EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 6, false, nullptr),
                ExchangerCallbacks::UPDATE_NEW);
    }
    ASSERT_TRUE(sender_.EndExchange());
  }
}

TEST_F(SenderExchangeTest, WholeConversation) {
  EXPECT_EQ(sender_.CheckExchangeStatus(false, true, nullptr), SenderCallbacks::NoError);
  ASSERT_TRUE(Begin(CLinkTag::SYNC_NEW));
  auto scene = SampleScene();
  ASSERT_TRUE(sender_.SendScene(scene.get()));
  CXArray<CLinkTag::Layers> layers;
  layers.Add(CLinkTag::Layers(L"Walls", true));
  ASSERT_TRUE(sender_.SendLayers(layers));
  CXArray<std::uint64_t> gone;
  // Node 3 and material 8 are sent and then deleted within the same exchange, which leaves nodes 1
  // and 2 and material 7.
  gone.Add(3);
  ASSERT_TRUE(sender_.DeleteNodes(gone));
  ASSERT_TRUE(sender_.DeleteMaterial(8));
  ASSERT_TRUE(sender_.EndExchange());
  ASSERT_TRUE(sender_.Barrier());
  ASSERT_EQ(rx_.ended.size(), 1u);

  EXPECT_TRUE(Called("CreateMaterial 7"));
  EXPECT_TRUE(Called("CreateMaterial 8"));
  EXPECT_TRUE(Called("CreateNode 1 kind=8"));
  // Nodes 2 and 3 share one instance, so one call carries the mesh for both.
  EXPECT_EQ(rx_.CallsStartingWith("SetInstanceGeometry").size(), 1u);
  EXPECT_EQ(rx_.CallsStartingWith("SetInstanceGeometry")[0], "SetInstanceGeometry 100 2,3 kind=1");
  EXPECT_EQ(rx_.layer_names, std::vector<std::wstring>{L"Walls"});
  EXPECT_TRUE(Called("RemoveNode 3"));
  EXPECT_TRUE(Called("RemoveMaterial 8"));
  EXPECT_FALSE(Called("RemoveNode 1")) << "1 still holds 2";
  // Node and material GUIDs share one set, and the deleted 3 and 8 stay in it: the sets tell what
  // was transferred, not what is still held.
  EXPECT_EQ(rx_.ended[0].received, (std::set<std::uint64_t>{1, 2, 3, 7, 8}));
  EXPECT_EQ(rx_.ended[0].changed, (std::set<std::uint64_t>{1, 2, 3, 7, 8}));
  EXPECT_EQ(rx_.nodes.size(), 2u);
  EXPECT_EQ(rx_.materials.size(), 1u);
}

TEST_F(SenderExchangeTest, AnotherConnectionTakesTheExchangeOver) {
  ASSERT_TRUE(Begin(CLinkTag::SYNC_NEW));
  auto scene = SampleScene();
  ASSERT_TRUE(sender_.SendScene(scene.get()));
  RawSender other;
  ASSERT_TRUE(other.Connect(port_));
  ASSERT_TRUE(other.Sync());
  rx_.ClearLog();
  // The new connection asks for an update, but the exchange it interrupts was never ended, so it
  // gets a full one. The events show the order: reset, forced full, begun.
  EXPECT_EQ(other.Begin(CLinkTag::SYNC_UPDATE).GetSynchroMode(), CLinkTag::SYNC_FULL);
  EXPECT_EQ(rx_.EventNames(), "SyncReset SyncForcedFull SyncBegun");
  // The first sender's deletion and end do not touch the new exchange.
  ASSERT_TRUE(sender_.DeleteMaterial(7));
  // The first sender is not told that it lost the exchange: its calls still succeed and the
  // receiver ignores them.
  ASSERT_TRUE(sender_.EndExchange());
  // Needed before a negative check, since a removal still on its way would otherwise go unnoticed.
  ASSERT_TRUE(sender_.Barrier());
  EXPECT_FALSE(Called("RemoveMaterial 7"));
  EXPECT_EQ(rx_.EventNames(), "SyncReset SyncForcedFull SyncBegun");
  ASSERT_TRUE(other.End());
  EXPECT_EQ(rx_.events.back(), ReceiverCallbacks::SyncEnded);
}

}  // namespace
}  // namespace mesharo::test
