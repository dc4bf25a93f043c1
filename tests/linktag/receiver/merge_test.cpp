// The merge of received scenes and node batches, over a real loopback connection: materials,
// the per-node decisions, instance sharing, events and the sets handed over at the end.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "linktag/receiver/scene_receiver.h"
#include "platform/mesharo/scene/group.h"
#include "tests/linktag/receiver/receiver_fixture.h"

namespace mesharo::test {
namespace {

// The merge's own events, without those of the optimisation and collapse steps it runs.
std::string MergeEventNames(const TestReceiver& rx) {
  std::string out;
  for (ReceiverCallbacks::SyncEvent e : rx.events) {
    switch (e) {
      case ReceiverCallbacks::OptimizationBegin:
      case ReceiverCallbacks::PointsWelded:
      case ReceiverCallbacks::OptimizerRun:
      case ReceiverCallbacks::OptimizationEnd:
      case ReceiverCallbacks::CollapseBegin:
      case ReceiverCallbacks::CollapseEnd:
        continue;
      default:
        if (!out.empty()) out += ' ';
        out += SyncEventName(e);
    }
  }
  return out;
}

CLinkTag MaterialTag(std::uint64_t guid, std::uint64_t time) {
  CLinkTag tag;
  tag.SetDataType(CLinkTag::DATA_MATERIAL);
  tag.SetObjectGuid(guid);
  tag.SetModifiedTime(time);
  return tag;
}

TEST_F(ReceiverTest, MaterialOnlySceneIsDecidedPerMaterial) {
  rx_.materials[8] = MaterialTag(8, 1000);  // unchanged
  rx_.materials[9] = MaterialTag(9, 1000);  // will arrive newer
  Open(CLinkTag::SYNC_UPDATE);
  auto scene = MaterialScene({7, 8, 0});
  C3DMaterial* newer = scene->CreateNewMaterial();
  ExchangerCallbacks::SetLinkTag(newer, MaterialTag(9, 2000));
  const std::uint32_t idOf7 = scene->GetFirstMaterial()->GetMaterialID();
  ASSERT_TRUE(tx_.SendScene(std::move(scene)));

  EXPECT_EQ(rx_.EventNames(), "SceneReceived MaterialsBegin MaterialsEnd SceneRelease");
  EXPECT_EQ(rx_.CallsStartingWith("Create").size() + rx_.CallsStartingWith("Update").size() +
                rx_.CallsStartingWith("Skip").size(),
            4u);
  EXPECT_TRUE(Called("CreateMaterial 7"));  // not held
  EXPECT_TRUE(Called("SkipMaterial 8"));    // unchanged
  EXPECT_TRUE(Called("SkipMaterial 0"));    // no GUID
  EXPECT_TRUE(Called("UpdateMaterial 9"));  // newer
  EXPECT_TRUE(Called("StoreLinkTag 2 7"));
  EXPECT_TRUE(Called("StoreLinkTag 2 9"));
  EXPECT_FALSE(Called("StoreLinkTag 2 8"));
  EXPECT_EQ(rx_.GetMaterialBinding(idOf7), 7u);
  EXPECT_EQ(rx_.GetMaterialBinding(0), 1u);
  EXPECT_EQ(rx_.GetMaterialBinding(0xABCDu), 0u);
  EXPECT_EQ(rx_.GetCurrentScene(), nullptr);

  ASSERT_TRUE(tx_.End());
  ASSERT_EQ(rx_.ended.size(), 1u);
  EXPECT_EQ(rx_.ended[0].received, (std::set<std::uint64_t>{7, 8, 9}));
  EXPECT_EQ(rx_.ended[0].changed, (std::set<std::uint64_t>{7, 9}));
}

TEST_F(ReceiverTest, NodeBatchIsDecidedPerNodeAndGeometrySharedPerInstance) {
  rx_.nodes[10] = NodeTag(10, 0, 0, 1000);      // arrives older: unchanged
  rx_.nodes[12] = NodeTag(12, 0, 0, 1000, 77);  // arrives newer, same checksum: no geometry
  rx_.nodes[13] = NodeTag(13, 0, 0, 1000, 77);  // arrives newer, other checksum: geometry
  Open(CLinkTag::SYNC_UPDATE);

  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  batch.push_back(MakeNode(NodeTag(10, 0, 0, 900)));
  batch.push_back(MakeNode(NodeTag(11, 0), false));  // new, sent without object
  batch.push_back(MakeNode(NodeTag(12, 0, 0, 2000, 77)));
  batch.push_back(MakeNode(NodeTag(13, 0, 0, 2000, 78)));
  batch.push_back(MakeNode(NodeTag(14, 0, 100)));  // two nodes of instance 100
  batch.push_back(MakeNode(NodeTag(15, 0, 100)));
  batch.push_back(MakeNode(NodeTag(0, 0)));  // no GUID
  ASSERT_TRUE(tx_.SendNodes(batch, {false, true}));

  EXPECT_EQ(MergeEventNames(rx_),
            "SceneReceived NodesBegin NodesApplied GeometryBegin NodesEnd SceneRelease");
  // Unchanged: skipped with the stored record, nothing else.
  EXPECT_TRUE(Called("SkipNode 10 tmst=1000"));
  EXPECT_EQ(rx_.CallsStartingWith("UpdateNode 10").size() +
                rx_.CallsStartingWith("CreateNode 10").size() +
                rx_.CallsStartingWith("SetNodeGeometry 10").size(),
            0u);
  EXPECT_TRUE(Called("SkipNode 0 tmst=1000"));
  // New without object: an empty group before creation.
  EXPECT_TRUE(Called("CreateNode 11 kind=8"));
  // Updated without bit 8: no geometry; with it: geometry.
  EXPECT_TRUE(Called("UpdateNode 12"));
  EXPECT_TRUE(rx_.CallsStartingWith("SetNodeGeometry 12").empty());
  EXPECT_TRUE(Called("UpdateNode 13"));
  EXPECT_TRUE(Called("SetNodeGeometry 13 kind=1"));
  // One instance: one node created, the other through the instance, one geometry call.
  EXPECT_EQ(rx_.CallsStartingWith("CreateNode 1").size(), 2u);  // 11 and one of 14, 15
  EXPECT_EQ(rx_.CallsStartingWith("CreateInstanceNode 100").size(), 1u);
  EXPECT_EQ(rx_.CallsStartingWith("SetInstanceGeometry"),
            std::vector<std::string>{"SetInstanceGeometry 100 14,15 kind=1"});
  EXPECT_TRUE(Called("StoreLinkTag 1 14"));
  EXPECT_TRUE(Called("StoreLinkTag 1 15"));
  EXPECT_FALSE(Called("StoreLinkTag 1 10"));

  // A later batch of the same exchange: the instance's geometry is not handed over again.
  std::vector<std::unique_ptr<C3DSceneNode>> later;
  later.push_back(MakeNode(NodeTag(16, 0, 100)));
  ASSERT_TRUE(tx_.SendNodes(later));
  EXPECT_TRUE(Called("CreateInstanceNode 100 16"));
  EXPECT_EQ(rx_.CallsStartingWith("SetInstanceGeometry").size(), 1u);

  ASSERT_TRUE(tx_.End());
  ASSERT_EQ(rx_.ended.size(), 1u);
  EXPECT_EQ(rx_.ended[0].received, (std::set<std::uint64_t>{10, 11, 12, 13, 14, 15, 16}));
  EXPECT_EQ(rx_.ended[0].changed, (std::set<std::uint64_t>{11, 12, 13, 14, 15, 16}));
}

TEST_F(ReceiverTest, WholeConversationEndToEnd) {
  CLinkTag status;
  ASSERT_TRUE(
      tx_.Request(protocol::kCheckExchange, CLinkTag(), protocol::kCheckExchangeAnswer, status));
  EXPECT_EQ(status.GetExchangeStatus(), CLinkTag::EXCHANGE_READY);
  EXPECT_EQ(tx_.Begin(CLinkTag::SYNC_FULL).GetSynchroMode(), CLinkTag::SYNC_FULL);
  CLinkTag actions;
  ASSERT_TRUE(tx_.Request(protocol::kQueryActions,
                          ActionsQuery({NodeTag(1, 0), NodeTag(2, 1), NodeTag(3, 1)}),
                          protocol::kQueryActionsAnswer, actions));
  EXPECT_EQ(actions.GetQueryResult(), CLinkTag::QUERY_LIST);
  ASSERT_TRUE(tx_.SendScene(MaterialScene({7, 8})));
  std::vector<std::unique_ptr<C3DSceneNode>> first, second;
  first.push_back(MakeNode(NodeTag(1, 0), false));
  first.push_back(MakeNode(NodeTag(2, 1)));
  second.push_back(MakeNode(NodeTag(3, 1)));
  ASSERT_TRUE(tx_.SendNodes(first, {true}));
  ASSERT_TRUE(tx_.SendNodes(second));
  CXArray<CLinkTag::Layers> layers;
  layers.Add(CLinkTag::Layers(L"Walls", true));
  layers.Add(CLinkTag::Layers(L"Roof", false));
  CLinkTag layerRecord;
  layerRecord.SetLayers(layers);
  tx_.Send(protocol::kLayers, layerRecord);
  tx_.Send(protocol::kDeleteNodes, GuidList({2, 3}));
  tx_.Send(protocol::kDeleteMaterial, ObjectGuid(8));
  ASSERT_TRUE(tx_.End());

  EXPECT_EQ(rx_.layer_names, (std::vector<std::wstring>{L"Walls", L"Roof"}));
  EXPECT_EQ(rx_.materials.size(), 1u);
  // 2 and 3 deleted; 1, left empty, removed at the end.
  EXPECT_TRUE(rx_.nodes.empty());
  EXPECT_LT(IndexOf("RemoveNode 3"), IndexOf("RemoveNode 1"));
  const std::string events = rx_.EventNames();
  EXPECT_EQ(events.substr(0, 19), "SyncReset SyncBegun");
  EXPECT_EQ(events.substr(events.size() - 9), "SyncEnded");
  ASSERT_EQ(rx_.ended.size(), 1u);
  EXPECT_EQ(rx_.ended[0].received, (std::set<std::uint64_t>{1, 2, 3, 7, 8}));
  EXPECT_EQ(rx_.ended[0].changed, (std::set<std::uint64_t>{1, 2, 3, 7, 8}));
  EXPECT_EQ(rx_.GetSynchroMode(), CLinkTag::SYNC_NONE);
}

// An instance's mesh travels with one of its nodes; the other arrives without object and is
// given an empty group. Whichever of the two the merge meets first, the application receives the
// mesh as the instance's geometry, once.
TEST_F(ReceiverTest, InstanceGeometryComesFromTheNodeCarryingTheMesh) {
  struct Case {
    const char* name;
    bool meshFirst;
  };
  const Case cases[] = {{"mesh on the first node", true}, {"mesh on the second node", false}};
  std::uint64_t instance = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++instance;
    const std::uint64_t first = instance * 10, second = first + 1;
    Open(CLinkTag::SYNC_NEW);
    CLUSceneReceiver server(&rx_);  // not listening: the merge runs on this thread
    CXArray<C3DSceneNode*> batch;
    batch.Add(MakeNode(NodeTag(first, 0, instance), c.meshFirst).release());
    batch.Add(MakeNode(NodeTag(second, 0, instance), !c.meshFirst).release());
    ASSERT_TRUE(server.ReceiveNodes(batch, nullptr));

    EXPECT_EQ(rx_.CallsStartingWith("CreateNode").size(), 1u);
    EXPECT_EQ(rx_.CallsStartingWith("CreateInstanceNode").size(), 1u);
    EXPECT_EQ(
        rx_.CallsStartingWith("SetInstanceGeometry"),
        std::vector<std::string>{"SetInstanceGeometry " + std::to_string(instance) + " " +
                                 std::to_string(first) + "," + std::to_string(second) + " kind=1"});
  }
}

// A batch holding only stand-ins of an instance hands nothing over, so that the mesh arriving in
// a later batch of the exchange still reaches the application; a group the sender sent for an
// instance without geometry is handed over as it is.
TEST_F(ReceiverTest, InstanceGeometryWaitsForTheBatchThatCarriesIt) {
  Open(CLinkTag::SYNC_NEW);
  CLUSceneReceiver server(&rx_);
  CXArray<C3DSceneNode*> batch;
  batch.Add(MakeNode(NodeTag(30, 0, 300), false).release());
  auto grouped = MakeNode(NodeTag(40, 0, 400), false);
  grouped->SetObject(std::make_unique<C3DGroup>());
  batch.Add(grouped.release());
  ASSERT_TRUE(server.ReceiveNodes(batch, nullptr));
  EXPECT_EQ(rx_.CallsStartingWith("SetInstanceGeometry"),
            std::vector<std::string>{"SetInstanceGeometry 400 40 kind=8"});

  CXArray<C3DSceneNode*> later;
  later.Add(MakeNode(NodeTag(31, 0, 300)).release());
  ASSERT_TRUE(server.ReceiveNodes(later, nullptr));
  EXPECT_EQ(rx_.CallsStartingWith("SetInstanceGeometry 300"),
            std::vector<std::string>{"SetInstanceGeometry 300 30,31 kind=1"});
}

// Reception records are reused from one merge to the next: nothing of an earlier node's record
// may reach a later node with fewer fields.
TEST_F(ReceiverTest, LaterBatchSeesNothingOfAnEarlierNodesRecord) {
  Open(CLinkTag::SYNC_NEW);
  CLUSceneReceiver server(&rx_);
  CXArray<C3DSceneNode*> first;
  CLinkTag rich = NodeTag(50, 0, 500, 1000, 77);
  rich.SetCollapseKey(CXString(L"key"), 0);
  rich.SetRuntimeGuidFlags(1);
  first.Add(MakeNode(rich).release());
  ASSERT_TRUE(server.ReceiveNodes(first, nullptr));
  ASSERT_TRUE(Called("SetInstanceGeometry 500 50 kind=1"));

  CXArray<C3DSceneNode*> second;
  second.Add(MakeNode(NodeTag(51, 0)).release());
  ASSERT_TRUE(server.ReceiveNodes(second, nullptr));
  EXPECT_TRUE(Called("CreateNode 51 kind=1"));
  EXPECT_TRUE(Called("SetNodeGeometry 51 kind=1"));
  ASSERT_EQ(rx_.nodes.count(51), 1u);
  const CLinkTag& stored = rx_.nodes[51];
  EXPECT_EQ(stored.GetInstanceGuid(), 0u);
  EXPECT_FALSE(stored.HasData(link_tag_key::kChecksum));
  std::uint64_t key = 0;
  EXPECT_FALSE(stored.GetCollapseKeyGuid(key));
  EXPECT_EQ(stored.GetRuntimeGuidFlags(), 0u);
}

TEST_F(ReceiverTest, NodesWithoutAnExchangeAreRefused) {
  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  batch.push_back(MakeNode(NodeTag(5, 0)));
  batch.push_back(MakeNode(NodeTag(6, 0)));
  ASSERT_TRUE(tx_.SendNodes(batch));
  ASSERT_TRUE(tx_.SendScene(MaterialScene({7})));
  EXPECT_TRUE(rx_.calls.empty());
  EXPECT_TRUE(rx_.events.empty());
}

TEST_F(ReceiverTest, EmptyNodeArrayIsRefusedWithoutEvents) {
  Open(CLinkTag::SYNC_NEW);
  CLUSceneReceiver server(&rx_);  // not listening: its receive operations run on this thread
  CXArray<C3DSceneNode*> none;
  EXPECT_FALSE(server.ReceiveNodes(none, nullptr));
  EXPECT_TRUE(rx_.events.empty());
  EXPECT_FALSE(server.ReceiveScene(nullptr, nullptr));
  EXPECT_TRUE(rx_.events.empty());
}

TEST_F(ReceiverTest, SingleNodeTransferIsMerged) {
  Open(CLinkTag::SYNC_NEW);
  CLUSceneReceiver server(&rx_);
  auto node = MakeNode(NodeTag(5, 0));
  EXPECT_TRUE(server.ReceiveNode(node.release(), nullptr));  // taken over
  EXPECT_TRUE(Called("CreateNode 5 kind=1"));
  EXPECT_TRUE(Called("SetNodeGeometry 5 kind=1"));
  EXPECT_EQ(rx_.events.back(), ReceiverCallbacks::SceneRelease);
}

TEST_F(ReceiverTest, CancelBeforeNodesLeavesTheSceneToTheCaller) {
  Open(CLinkTag::SYNC_NEW);
  CLUSceneReceiver server(&rx_);
  struct Canceller {
    static bool OnNodes(ReceiverCallbacks::ProgressEvent e, std::uint32_t, void*) {
      return e == ReceiverCallbacks::ProgressReceiveNodes;
    }
  };
  rx_.SetProgressCallback(&Canceller::OnNodes, nullptr);
  auto scene = MaterialScene({7});
  scene->AddNode(nullptr, MakeNode(NodeTag(5, 0)));
  EXPECT_FALSE(server.ReceiveScene(scene.get(), nullptr));  // still ours
  EXPECT_TRUE(Called("CreateMaterial 7")) << "materials before the cancel stay applied";
  EXPECT_FALSE(Called("CreateNode 5 kind=1"));
  EXPECT_EQ(rx_.GetCurrentScene(), nullptr);
  EXPECT_EQ(rx_.EventNames(), "SceneReceived MaterialsBegin MaterialsEnd");
}

}  // namespace
}  // namespace mesharo::test

namespace mesharo::test {
namespace {

TEST_F(ReceiverTest, CancelDuringTheMergeStepsSkipsTheRemainingPasses) {
  Open(CLinkTag::SYNC_NEW);
  CLUSceneReceiver server(&rx_);
  struct Canceller {
    static bool OnOptimize(ReceiverCallbacks::ProgressEvent e, std::uint32_t, void*) {
      return e == ReceiverCallbacks::ProgressOptimize;
    }
  };
  rx_.SetProgressCallback(&Canceller::OnOptimize, nullptr);
  CXArray<C3DSceneNode*> nodes;
  nodes.Add(MakeNode(NodeTag(5, 0)).release());
  nodes.Add(MakeNode(NodeTag(6, 0)).release());
  EXPECT_TRUE(server.ReceiveNodes(nodes, nullptr)) << "taken and released";
  EXPECT_TRUE(rx_.CallsStartingWith("CreateNode").empty());
  EXPECT_TRUE(rx_.CallsStartingWith("SetNodeGeometry").empty());
  ASSERT_GE(rx_.events.size(), 2u);
  EXPECT_EQ(rx_.events[rx_.events.size() - 2], ReceiverCallbacks::NodesEnd);
  EXPECT_EQ(rx_.events.back(), ReceiverCallbacks::SceneRelease);
}

TEST_F(ReceiverTest, ContentAfterACancelIsNotApplied) {
  Open(CLinkTag::SYNC_UPDATE);
  rx_.cancel_on_query = true;
  EXPECT_EQ(QueryResult(protocol::kQueryActions, protocol::kQueryActionsAnswer,
                        ActionsQuery({NodeTag(5, 0)})),
            CLinkTag::QUERY_NONE);
  rx_.ClearLog();
  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  batch.push_back(MakeNode(NodeTag(5, 0)));
  ASSERT_TRUE(tx_.SendNodes(batch));
  ASSERT_TRUE(tx_.SendScene(MaterialScene({7})));
  EXPECT_TRUE(rx_.calls.empty());
  EXPECT_TRUE(rx_.events.empty());
}

}  // namespace
}  // namespace mesharo::test
