// Scene content on the wire: materials, node batches with the view branch first, instanced
// objects once, the receiver's actions, batching, layers and the folding of wrapper groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/linktag/sender/sender_fixture.h"
#include "tests/platform/mesharo/scene/scene_test_util.h"

namespace mesharo::testing {
namespace {

// A record whose checksum can be set as the sender computes it.
struct ChecksumRecord : CLinkTag {
  using CLinkTag::SetChecksum;
};

// The names keep the order of the batch, so a comparison with the result checks the sending order
// as well as the content.
std::vector<std::string> Names(const std::vector<ReceivedNode>& batch) {
  std::vector<std::string> names;
  for (const auto& n : batch) names.push_back(n.name);
  return names;
}

// One size per batch in the order of arrival. An extra, missing or empty batch therefore changes
// the list and fails the comparison.
std::vector<std::size_t> Sizes(const std::vector<std::vector<ReceivedNode>>& batches) {
  std::vector<std::size_t> sizes;
  for (const auto& b : batches) sizes.push_back(b.size());
  return sizes;
}

// Ownership of the node moves to the scene; the returned pointer only refers to it. A null parent
// puts the node at the top level.
C3DSceneNode* Add(C3DScene& scene, C3DSceneNode* parent, std::unique_ptr<C3DSceneNode> node) {
  return scene.AddNode(parent, std::move(node), false);
}

// A camera node whose record makes it the view camera (or another camera with `view` false).
std::unique_ptr<C3DSceneNode> CameraNode(const wchar_t* name, std::uint64_t guid, bool view) {
  // Both variants hold a real C3DCamera and differ only in the node type of the record. The tests
  // can so tell whether the sender picks the view camera by its record or by its object.
  auto node = std::make_unique<C3DSceneNode>(name);
  node->SetObject(std::make_unique<C3DCamera>());
  CLinkTag record;
  record.SetDataType(CLinkTag::DATA_NODE);
  record.SetObjectGuid(guid);
  record.SetNodeType(view ? CLinkTag::NODE_USER_VIEW : CLinkTag::NODE_OBJECT);
  ExchangerCallbacks::SetLinkTag(node.get(), record);
  return node;
}

// The same twelve operations run first without an exchange and then in a cancelled one, and must
// refuse both times. The last part uses an open, uncancelled exchange, where only the arguments
// can be the reason for a refusal.
TEST_F(SenderTest, ContentOperationsNeedAnOpenExchangeNotCancelled) {
  C3DScene scene;
  Add(scene, nullptr, TaggedNode(L"n", 1));
  CXArray<C3DSceneNode*> nodes;
  nodes.Add(scene.GetChildNode(nullptr));
  CXArray<CLinkTag::Layers> layers;
  layers.Add(CLinkTag::Layers(L"Layer0", true));
  CXArray<std::uint64_t> guids;
  guids.Add(1);
  CGuidActionArrayBase actions;
  actions.Add(CGuidActionBase());
  CHashTable<std::uint64_t> keys;

  // The results are collected in a list instead of being joined with &&, so a refusal does not
  // keep the later operations from running. The calls run in the order written.
  auto runAll = [&] {
    std::vector<bool> results = {
        sender_.SendScene(&scene),
        sender_.SendSceneMaterials(&scene),
        sender_.SendSceneNodeByNode(&scene),
        sender_.SendNodes(nodes),
        sender_.SendLayers(layers),
        sender_.DeleteNode(1),
        sender_.DeleteNodes(guids),
        sender_.DeleteMaterial(1),
        sender_.DeleteMaterials(guids),
        sender_.QueryExistingGuids(guids, CLinkTag::DATA_NODE),
        sender_.QueryGroups(guids, guids, keys),
        sender_.QueryGuids(actions),
    };
    return results;
  };
  // One entry for each call in runAll. Vector comparison checks the length too, so an operation
  // added there needs a larger count here.
  const std::vector<bool> allFalse(12, false);
  EXPECT_EQ(runAll(), allFalse) << "no exchange";
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 1, false, nullptr), 0u);

  ASSERT_TRUE(Begin(CLinkTag::SYNC_UPDATE, CLinkTag::COLLAPSE_NONE, CLinkTag::COLLAPSE_BY_KEY));
  UseProgressLog();
  progress_.cancel_when = [](auto, auto) { return true; };
  EXPECT_TRUE(sender_.UserCancel());
  // The callback is taken away again before the operations run, so their refusal must come from
  // the cancel mark the sender has kept and not from a new answer of the callback.
  progress_.cancel_when = nullptr;
  peer_.ClearLog();
  EXPECT_EQ(runAll(), allFalse) << "cancelled";
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 1, false, nullptr), 0u);
  // The checks below expect that nothing arrived. They mean something only once a message sent by
  // mistake would have reached the peer, hence the barrier before them.
  Barrier();
  EXPECT_TRUE(CodesWithoutChecks().empty());
  EXPECT_TRUE(peer_.NodeBatches().empty());
  EXPECT_TRUE(peer_.MaterialScenes().empty());

  // Ending the exchange clears the cancel mark and a new one opens, which rules out the sender's
  // state as a reason for the refusals that follow.
  sender_.EndExchange();
  ASSERT_TRUE(Begin());
  EXPECT_FALSE(sender_.SendScene(nullptr));
  EXPECT_FALSE(sender_.SendNodes(CXArray<C3DSceneNode*>()));
  EXPECT_FALSE(sender_.SendLayers(CXArray<CLinkTag::Layers>()));
  // An empty list is refused by SendNodes but counts as success one level lower: SendNodeArray has
  // nothing to do and returns true.
  TestSender::NodeSendContext context;
  EXPECT_TRUE(sender_.SendNodeArray(CXArray<C3DSceneNode*>(), &context));
}

// Materials 4 and 9 get a record and 7 gets none, so 7 must be left out although it lies between
// the two in the scene.
TEST_F(SenderTest, OnlyMaterialsWithARecordAreSent) {
  ASSERT_TRUE(Begin());
  UseProgressLog();
  C3DScene scene;
  for (std::uint32_t id : {4u, 7u, 9u}) {
    C3DMaterial* m = scene.CreateNewMaterial(id);
    m->SetName(id == 7 ? L"untagged" : L"tagged");
    if (id != 7) {
      CLinkTag record;
      // The GUIDs are 104 and 109, different from the material ids. The peer's list below is
      // compared by id, so it holds 4 and 9.
      record.SetObjectGuid(100 + id);
      ExchangerCallbacks::SetLinkTag(m, record);
    }
  }
  EXPECT_TRUE(sender_.SendSceneMaterials(&scene));
  Barrier();
  EXPECT_EQ(peer_.MaterialScenes(), (std::vector<std::vector<std::uint32_t>>{{4, 9}}));
  // The materials stage covers 60 to 80 percent, and value 0 gives its start: 60 + 0 / 5 = 60. One
  // report is expected for the whole call.
  EXPECT_EQ(progress_.Percents(SenderCallbacks::ProgressMaterials), std::vector<std::uint32_t>{60});
  EXPECT_EQ(scene.GetMaterialCount(), 3);  // the caller's scene is untouched

  C3DScene untagged;
  untagged.CreateNewMaterial(1);
  peer_.ClearLog();
  // Success does not mean that a message went out: a scene whose materials all lack a record
  // returns true and sends nothing.
  EXPECT_TRUE(sender_.SendSceneMaterials(&untagged));
  Barrier();
  EXPECT_TRUE(peer_.MaterialScenes().empty());
}

// The camera sits at A > B > Cam. C is also a child of A but is not on the way to the camera, so
// it belongs to the second batch. OtherCamera has a camera object, but its record does not name it
// the user view.
TEST_F(SenderTest, TheViewBranchGoesFirst) {
  ASSERT_TRUE(Begin());
  C3DScene scene;
  Add(scene, nullptr, TaggedNode(L"X", 1));
  Add(scene, nullptr, CameraNode(L"OtherCamera", 2, false));
  C3DSceneNode* a = Add(scene, nullptr, TaggedNode(L"A", 3));
  C3DSceneNode* b = Add(scene, a, TaggedNode(L"B", 4));
  Add(scene, b, CameraNode(L"Cam", 5, true));
  Add(scene, a, TaggedNode(L"C", 6));
  Add(scene, nullptr, TaggedNode(L"Y", 7));

  CXArray<C3DSceneNode*> branch;
  // The count includes the camera itself and its ancestors: A, B and Cam.
  EXPECT_EQ(sender_.GetUserViewBranch(&scene, branch), 3);

  EXPECT_TRUE(sender_.SendSceneNodeByNode(&scene));
  Barrier();
  const auto batches = peer_.NodeBatches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(Names(batches[0]), (std::vector<std::string>{"A", "B", "Cam"}));
  // The rest follows in scene order without the three nodes already sent, so 3 + 4 makes up all
  // seven nodes and none travels twice.
  EXPECT_EQ(Names(batches[1]), (std::vector<std::string>{"X", "OtherCamera", "C", "Y"}));
}

TEST_F(SenderTest, WithoutAViewCameraAllNodesGoInOnePass) {
  ASSERT_TRUE(Begin());
  C3DScene scene;
  Add(scene, nullptr, CameraNode(L"OtherCamera", 2, false));
  Add(scene, nullptr, TaggedNode(L"X", 1));
  Add(scene, nullptr, std::make_unique<C3DSceneNode>(L"NoRecord"));
  CXArray<C3DSceneNode*> branch;
  // The array starts with a stale entry to show that the call empties it even when it finds no
  // view camera.
  branch.Add(nullptr);
  EXPECT_EQ(sender_.GetUserViewBranch(&scene, branch), 0);
  EXPECT_TRUE(branch.IsEmpty());

  EXPECT_TRUE(sender_.SendSceneNodeByNode(&scene));
  Barrier();
  const auto batches = peer_.NodeBatches();
  ASSERT_EQ(batches.size(), 1u);
  // A node without a record is not part of the exchange.
  EXPECT_EQ(Names(batches[0]), (std::vector<std::string>{"OtherCamera", "X"}));
}

// I1, I2 and I3 share one object and Own has a separate one. Only I1 and Own may arrive with an
// object; the other instances arrive as nodes without one.
TEST_F(SenderTest, AnInstancedObjectTravelsWithItsFirstNodeOnly) {
  ASSERT_TRUE(Begin());
  C3DScene scene;
  C3DSceneNode* first = Add(scene, nullptr, TaggedNode(L"I1", 1, MakeSquare()));
  const C3DBaseObject* shared = first->GetBaseObject(0);
  Add(scene, nullptr, TaggedNode(L"I2", 2, scene.CreateObjectInstance(shared)));
  // Own stands between two instances of the shared object. I3 must still be recognised as an
  // instance, so comparing with the object of the previous node alone would not be enough.
  Add(scene, nullptr, TaggedNode(L"Own", 3, MakeSquare(1.0f)));
  Add(scene, nullptr, TaggedNode(L"I3", 4, scene.CreateObjectInstance(shared)));
  Add(scene, nullptr, TaggedNode(L"Empty", 5));

  CXArray<C3DSceneNode*> nodes;
  scene.GetNodesByType(nullptr, kAllKinds, true, nodes);
  nodes.Add(first);  // a node met twice is sent once
  EXPECT_TRUE(sender_.SendNodes(nodes));
  Barrier();
  const auto batches = peer_.NodeBatches();
  ASSERT_EQ(batches.size(), 1u);
  // This stops the test on a mismatch, because the loop below reads five entries by index.
  ASSERT_EQ(Names(batches[0]), (std::vector<std::string>{"I1", "I2", "Own", "I3", "Empty"}));
  const bool expectedObject[] = {true, false, true, false, false};
  for (std::size_t i = 0; i < 5; ++i)
    EXPECT_EQ(batches[0][i].has_object, expectedObject[i]) << batches[0][i].name;

  // The sender wrote each record back with the object's checksum.
  ChecksumRecord expected;
  ExchangerCallbacks::GetLinkTag(first, expected);
  ChecksumRecord fresh;
  // A checksum computed afresh from the shared object must match the one now in the first node's
  // record. TaggedNode's caller did not set one here, and the test reads the record only after
  // sending.
  fresh.SetChecksum(shared);
  EXPECT_TRUE(expected.CompareChecksum(fresh));
}

// The receiver's actions, as a QueryGuids answer, decide what each node becomes.
TEST_F(SenderTest, ReceiverActionsDecideWhatEachNodeCarries) {
  // The local time stamp is 1000. "current" has the same time and checksum at the receiver and is
  // skipped. "moved" has time 900 but the same checksum, so the node goes without its object.
  // "reshaped" differs in both and goes whole. "new" goes whole despite its equal time, because
  // its action is UPDATE_NEW. "unlisted" has no entry in the answer and also goes whole.
  struct Case {
    const wchar_t* name;
    std::uint64_t guid;
    bool listed;              // the answer has an entry for the node
    std::uint32_t action;     // the entry's action
    std::uint64_t held_time;  // time stamp of the receiver's record (local: 1000)
    bool same_checksum;       // the receiver's record has the local checksum
    bool sent;
    bool has_object;
  } cases[] = {
      {L"unlisted", 1, false, 0, 0, false, true, true},
      {L"new", 2, true, ExchangerCallbacks::UPDATE_NEW, 1000, false, true, true},
      {L"current", 3, true, ExchangerCallbacks::UPDATE_NODE, 1000, true, false, false},
      {L"moved", 4, true, ExchangerCallbacks::UPDATE_NODE, 900, true, true, false},
      {L"reshaped", 5, true, ExchangerCallbacks::UPDATE_NODE, 900, false, true, true},
  };
  ASSERT_TRUE(Begin(CLinkTag::SYNC_FULL));
  C3DScene scene;
  CGuidActionArrayBase query;
  for (const Case& c : cases) {
    C3DSceneNode* node = Add(scene, nullptr, TaggedNode(c.name, c.guid, MakeSquare()));
    // The query is built from the records the nodes carry, one entry for each of the five nodes.
    // The answer will hold only four, as "unlisted" is left out.
    CLinkTag record;
    ExchangerCallbacks::GetLinkTag(node, record);
    query.Add(CGuidActionBase(record));
  }
  // The responder refers to the scene and the cases of this test, so it may only run while they
  // exist. Requests with another code still get the default answers, which the exchange needs to
  // go on.
  peer_.SetResponder([&](std::uint32_t code, const CLinkTag& request) -> std::vector<Reply> {
    if (code != protocol::kQueryActions) return peer_.DefaultReplies(code, request);
    Reply reply{protocol::kQueryActionsAnswer, CLinkTag()};
    reply.record.SetQueryResult(CLinkTag::QUERY_LIST);
    CGuidActionArrayBase answer;
    for (const Case& c : cases) {
      if (!c.listed) continue;
      C3DSceneNode* node = nullptr;
      for (C3DSceneNode* n = scene.GetFirstNode(); n; n = scene.GetNextNode())
        if (n->GetName() == CXString(c.name)) node = n;
      ChecksumRecord held;
      held.SetObjectGuid(c.guid);
      held.SetModifiedTime(c.held_time);
      // With the node's own object the held checksum equals the local one. A null object stands
      // for a receiver whose shape differs.
      held.SetChecksum(c.same_checksum ? node->GetBaseObject(0) : nullptr);
      CGuidActionBase entry(held);
      entry.SetAction(c.action);
      answer.Add(entry);
    }
    reply.record.SetQueryGuids(answer);
    return {reply};
  });
  // The sender keeps the answer for later: SendNodes below receives only the nodes, and yet it
  // follows these actions. Without an answer the rest of the test would have no basis, so it stops
  // here on failure.
  ASSERT_TRUE(sender_.QueryGuids(query));
  EXPECT_EQ(query.GetSize(), 4);  // the answer replaced the list

  UseProgressLog();
  CXArray<C3DSceneNode*> nodes;
  scene.GetNodesByType(nullptr, kAllKinds, true, nodes);
  EXPECT_TRUE(sender_.SendNodes(nodes));
  Barrier();
  // The batches are joined because this test is about each node and not about how the nodes are
  // split up.
  std::vector<ReceivedNode> received;
  for (const auto& batch : peer_.NodeBatches())
    received.insert(received.end(), batch.begin(), batch.end());
  for (const Case& c : cases) {
    auto it = std::find_if(received.begin(), received.end(),
                           [&](const ReceivedNode& n) { return n.guid == c.guid; });
    EXPECT_EQ(it != received.end(), c.sent) << c.guid;
    if (it != received.end()) {
      EXPECT_EQ(it->has_object, c.has_object) << c.guid;
    }
  }
  // The skipped node counts for the figure: nodes 1, 2, 3 and 5 of 5 report (20, 40, 60, 100 %).
  EXPECT_EQ(progress_.Percents(SenderCallbacks::ProgressNodes),
            (std::vector<std::uint32_t>{84, 88, 92, 100}));
}

// Without collapsing the list is cut at the batch capacity. With collapse by key it must stay
// whole, however long it is.
TEST_F(SenderTest, LongListsGoInBatchesOfTheCapacityUnlessCollapsing) {
  // The capacity grows with the number of threads, so the expected sizes are computed from it.
  // With 4 threads it is 1200, and the 2407 nodes go as 1200, 1200 and 7.
  const std::size_t capacity = static_cast<std::size_t>(OMPGetMaxThreadCount()) * 300;
  C3DScene scene;
  for (std::size_t i = 0; i < 2 * capacity + 7; ++i) Add(scene, nullptr, TaggedNode(L"n", 10 + i));
  CXArray<C3DSceneNode*> nodes;
  scene.GetNodesByType(nullptr, kAllKinds, true, nodes);

  struct Case {
    const char* name;
    CLinkTag::CollapseMode collapse;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"no collapse", CLinkTag::COLLAPSE_NONE, {capacity, capacity, 7}},
      {"collapse by key", CLinkTag::COLLAPSE_BY_KEY, {2 * capacity + 7}},
  };
  for (const Case& c : cases) {
    // Each case needs its own exchange, since the collapse mode is agreed on when the exchange
    // begins.
    ASSERT_TRUE(Begin(CLinkTag::SYNC_NEW, c.collapse, c.collapse)) << c.name;
    peer_.ClearLog();
    EXPECT_TRUE(sender_.SendNodes(nodes)) << c.name;
    Barrier();
    EXPECT_EQ(Sizes(peer_.NodeBatches()), c.sizes) << c.name;
    ASSERT_TRUE(sender_.EndExchange());
  }
}

// Six nodes are fewer than one batch holds, so nothing has left the sender when the cancel comes,
// and the nodes gathered so far must be dropped.
TEST_F(SenderTest, ACancelWhileSendingNodesDropsTheUnsentBatch) {
  ASSERT_TRUE(Begin());
  UseProgressLog();
  C3DScene scene;
  for (int i = 0; i < 6; ++i) Add(scene, nullptr, TaggedNode(L"n", 10 + i));
  CXArray<C3DSceneNode*> nodes;
  scene.GetNodesByType(nullptr, kAllKinds, true, nodes);
  // The nodes stage runs from 80 to 100 percent. The third of six nodes stands at 50 of 100, which
  // gives 80 + 50 / 5 = 90, so the cancel falls in the middle of the list.
  progress_.cancel_when = [](SenderCallbacks::ProgressEvent e, std::uint32_t p) {
    return e == SenderCallbacks::ProgressNodes && p >= 90;
  };
  EXPECT_FALSE(sender_.SendNodes(nodes));
  progress_.cancel_when = nullptr;
  Barrier();
  EXPECT_TRUE(peer_.NodeBatches().empty());
  std::uint32_t socketError = 0;
  EXPECT_EQ(sender_.GetError(socketError), SenderCallbacks::UserCancelled);
}

TEST_F(SenderTest, SendSceneSendsMaterialsThenNodes) {
  ASSERT_TRUE(Begin());
  UseProgressLog();
  C3DScene scene;
  CLinkTag record;
  record.SetObjectGuid(50);
  ExchangerCallbacks::SetLinkTag(scene.CreateNewMaterial(3), record);
  Add(scene, nullptr, TaggedNode(L"n", 1));
  EXPECT_TRUE(sender_.SendScene(&scene));
  Barrier();
  EXPECT_EQ(peer_.MaterialScenes().size(), 1u);
  EXPECT_EQ(peer_.NodeBatches().size(), 1u);
  // Idle polls are dropped and equal neighbours are merged, which leaves the order of the stages.
  // A return to materials after the nodes would show up as a third entry.
  std::vector<SenderCallbacks::ProgressEvent> stages;
  for (const auto& call : progress_.calls)
    if (call.event != SenderCallbacks::ProgressIdle &&
        (stages.empty() || stages.back() != call.event))
      stages.push_back(call.event);
  EXPECT_EQ(stages, (std::vector<SenderCallbacks::ProgressEvent>{SenderCallbacks::ProgressMaterials,
                                                                 SenderCallbacks::ProgressNodes}));
}

TEST_F(SenderTest, LayersTravelAsOneMessage) {
  ASSERT_TRUE(Begin());
  CXArray<CLinkTag::Layers> layers;
  layers.Add(CLinkTag::Layers(L"Walls", true));
  layers.Add(CLinkTag::Layers(L"Roof", false));
  // The begin request is removed from the log, so the layer message is the first entry when it
  // arrives.
  peer_.ClearLog();
  EXPECT_TRUE(sender_.SendLayers(layers));
  ASSERT_TRUE(peer_.WaitForMessages(1));
  const auto messages = peer_.Messages();
  EXPECT_EQ(messages[0].code, protocol::kLayers);
  CXArray<CLinkTag::Layers> back;
  // Both layers come back from the one record in the order they were added, so index 1 is the
  // roof.
  ASSERT_EQ(messages[0].record.GetLayers(back), 2);
  EXPECT_EQ(back[1].name, CXString(L"Roof"));
}

// ---- PrepareScene ---------------------------------------------------------------------------

struct WrapperScene {
  // The scene owns the nodes and the pointers below only refer to them. Folding removes the
  // wrapper from the scene, so `wrapper` must not be used after a PrepareScene that folded it.
  C3DScene scene;
  C3DSceneNode* parent = nullptr;
  C3DSceneNode* wrapper = nullptr;
  C3DSceneNode* mesh = nullptr;
  // A translation and a scaling do not commute: in one order the offset stays 10, in the other it
  // becomes 20. The fold test can so detect a product taken the wrong way round.
  C4x4TMatrix<float> wrapper_tm = C4x4TMatrix<float>::Translation(10, 0, 0);
  C4x4TMatrix<float> mesh_tm = C4x4TMatrix<float>::Scaling(2, 2, 2);

  // parent (group) > wrapper (flagged group, GUID 77) > mesh (GUID 78), and two flagged leaf
  // groups, one unflagged wrapper.
  WrapperScene() {
    parent = scene.AddNode(nullptr, TaggedNode(L"Parent", 70, std::make_unique<C3DGroup>()));
    wrapper = scene.AddNode(parent, Tagged(L"Wrapper", 77, 1, std::make_unique<C3DGroup>()));
    wrapper->SetObjectLocalTM(wrapper_tm);
    mesh = scene.AddNode(wrapper, TaggedNode(L"Mesh", 78, MakeSquare()));
    mesh->SetObjectLocalTM(mesh_tm);
    scene.AddNode(nullptr, Tagged(L"EmptyGroup", 80, 1, std::make_unique<C3DGroup>()));
    // Keep has the same form as the wrapper, a group with one mesh, but its flags are 0. Only the
    // flag can explain why it survives.
    C3DSceneNode* keep =
        scene.AddNode(nullptr, Tagged(L"Keep", 81, 0, std::make_unique<C3DGroup>()));
    scene.AddNode(keep, TaggedNode(L"KeptMesh", 82, MakeSquare()));
  }

  // Builds a node with an object and a full record. The parent GUID is 70 for each node made here,
  // even for those placed at the top level, so the record and the scene agree only for the
  // wrapper.
  static std::unique_ptr<C3DSceneNode> Tagged(const wchar_t* name, std::uint64_t guid,
                                              unsigned flags, std::unique_ptr<C3DBaseObject> o) {
    auto node = std::make_unique<C3DSceneNode>(name);
    node->SetObject(std::move(o));
    CLinkTag record;
    record.SetObjectGuid(guid);
    record.SetParentGuid(70, false);
    record.SetGuidFlags(flags);
    // The BIM data is set and flushed before the record is attached to the node. The fold test
    // does the reverse and calls PrepareBim before it reads the topics.
    record.SetRuntimeBim(L"Identity", L"Type", L"Wall");
    record.FlushBim();
    ExchangerCallbacks::SetLinkTag(node.get(), record);
    return node;
  }
};

TEST_F(SenderTest, PrepareSceneFoldsFlaggedWrappersIntoTheirChild) {
  ASSERT_TRUE(Begin(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_NONE, CLinkTag::COLLAPSE_NONE,
                    static_cast<CLinkTag::SoftwareID>(1)));
  WrapperScene w;
  // The two changes are the wrapper folded into its mesh and the empty flagged group removed.
  EXPECT_EQ(sender_.PrepareScene(&w.scene), 2);

  // The mesh took the wrapper's place under the parent.
  ASSERT_EQ(w.scene.GetParent(w.mesh), w.parent);
  EXPECT_EQ(w.parent->GetChildCount(), 1);
  EXPECT_EQ(w.mesh->GetName(), CXString(L"Wrapper"));
  CLinkTag record;
  // The mesh answers to the wrapper's identity from now on: GUID 77 instead of its own 78, with
  // the parent GUID 70.
  ExchangerCallbacks::GetLinkTag(w.mesh, record);
  EXPECT_EQ(record.GetObjectGuid(), 77u);
  EXPECT_EQ(record.GetParentGuid(), 70u);
  record.PrepareBim();
  CXArray<CXString> topics;
  EXPECT_EQ(record.GetRuntimeBimTopics(topics), 1);
  ASSERT_EQ(w.mesh->GetKeyCount(), 1);
  EXPECT_EQ(w.mesh->GetKey(0)->GetTime(), 0.0);
  // The wrapper's matrix stands on the left. The mesh keeps its place in the scene only if both
  // transforms end up in its single key at time 0.
  EXPECT_TRUE(w.mesh->GetObjectLocalTM(0) == w.wrapper_tm * w.mesh_tm);

  // The flagged empty group is gone, the unflagged wrapper stays.
  std::vector<std::string> names;
  for (C3DSceneNode* n = w.scene.GetFirstNode(); n; n = w.scene.GetNextNode())
    names.push_back(Narrow(n->GetName()));
  EXPECT_EQ(names, (std::vector<std::string>{"Parent", "Wrapper", "Keep", "KeptMesh"}));
}

// The scene is the same as in the fold test and only the software of the exchange differs, so that
// alone must switch the folding off.
TEST_F(SenderTest, PrepareSceneDoesNothingForOtherSoftware) {
  ASSERT_TRUE(Begin(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_NONE, CLinkTag::COLLAPSE_NONE,
                    CLinkTag::SOFTWARE_SKETCHUP));
  WrapperScene w;
  EXPECT_EQ(sender_.PrepareScene(&w.scene), 0);
  EXPECT_EQ(w.scene.GetParent(w.mesh), w.wrapper);
  // With a null parent this counts the nodes of the whole scene and not just the top level:
  // Parent, Wrapper, Mesh, EmptyGroup, Keep and KeptMesh.
  EXPECT_EQ(w.scene.GetChildCount(nullptr), 6);
  EXPECT_EQ(sender_.PrepareScene(nullptr), 0);
}

}  // namespace
}  // namespace mesharo::testing
