// Control messages over a real loopback connection: status, begin negotiation, identity and GUID
// queries, group queries, layers, deletions, end, takeover and the acting-state guard.
#include <gtest/gtest.h>

#include "linktag/receiver/scene_receiver.h"
#include "tests/linktag/receiver/receiver_fixture.h"

namespace mesharo::test {
namespace {

using protocol::kCheckExchange;
using protocol::kCheckExchangeAnswer;
using protocol::kQueryActions;
using protocol::kQueryActionsAnswer;
using protocol::kQueryGroups;
using protocol::kQueryGroupsAnswer;
using protocol::kQueryGuids;
using protocol::kQueryGuidsAnswer;

// The status query is the one request answered the same way with or without a begin: the reply
// carries whatever rx_.status holds when the request arrives. The first check relies on that being
// EXCHANGE_READY before the test sets it, the second on a change made while the exchange is
// already open.
TEST_F(ReceiverTest, StatusCheckAnswersTheApplicationsStatusInAndOutOfAnExchange) {
  CLinkTag answer;
  ASSERT_TRUE(tx_.Request(kCheckExchange, CLinkTag(), kCheckExchangeAnswer, answer));
  EXPECT_EQ(answer.GetExchangeStatus(), CLinkTag::EXCHANGE_READY);
  Open(CLinkTag::SYNC_NEW);
  rx_.status = CLinkTag::EXCHANGE_BUSY;
  ASSERT_TRUE(tx_.Request(kCheckExchange, CLinkTag(), kCheckExchangeAnswer, answer));
  EXPECT_EQ(answer.GetExchangeStatus(), CLinkTag::EXCHANGE_BUSY);
}

// One negotiation: what the sender asks for, what the application prefers and accepts, and the
// outcome. accept has two uses: a mode in its low 16 bits, or a refusal reason in the bits above
// them, in which case no exchange opens.
struct BeginCase {
  const char* name;
  std::uint32_t request_mode;
  CLinkTag::CollapseMode request_collapse;
  CLinkTag::CollapseMode preferred;
  std::uint32_t accept;
  bool compatible;
  std::uint32_t answer_mode;  // SYMD of EXBA, the refusal value when refused
  CLinkTag::CollapseMode collapse_in_force;
  const char* events;
};

// Runs every row over the same connection and receiver, so each row has to set all of its inputs
// and close what it opened. Besides the negotiated values it checks what the answer carries and
// whether queries work afterwards.
TEST_F(ReceiverTest, BeginNegotiatesModeAndCollapse) {
  using C = CLinkTag;
  // A request of 1 against an accepted 3 gives 1, and a request of 0 takes the accepted 2. An
  // update (3) survives only if the collapse mode in force equals the preferred one:
  // COLLAPSE_BY_KEY against COLLAPSE_NONE drops it to 2. COLLAPSE_RECEIVER is replaced by the
  // preferred mode first, which is why it stays 3 with COLLAPSE_BY_MATERIAL but falls to 2 when
  // the preference is COLLAPSE_NONE.
  const BeginCase cases[] = {
      {"update with differing collapse opens full", 3, C::COLLAPSE_BY_KEY, C::COLLAPSE_NONE, 3,
       true, 2, C::COLLAPSE_BY_KEY, "SyncReset SyncBegun"},
      {"collapse 3 without preferred mode stays 3", 3, C::COLLAPSE_RECEIVER, C::COLLAPSE_NONE, 3,
       true, 2, C::COLLAPSE_RECEIVER, "SyncReset SyncBegun"},
      {"collapse 3 takes the preferred mode", 3, C::COLLAPSE_RECEIVER, C::COLLAPSE_BY_MATERIAL, 3,
       true, 3, C::COLLAPSE_BY_MATERIAL, "SyncReset SyncBegun"},
      {"update with equal collapse stays update", 3, C::COLLAPSE_NONE, C::COLLAPSE_NONE, 3, true, 3,
       C::COLLAPSE_NONE, "SyncReset SyncBegun"},
      {"request below the accepted mode", 1, C::COLLAPSE_NONE, C::COLLAPSE_NONE, 3, true, 1,
       C::COLLAPSE_NONE, "SyncReset SyncBegun"},
      {"no request mode takes the accepted one", 0, C::COLLAPSE_NONE, C::COLLAPSE_NONE, 2, true, 2,
       C::COLLAPSE_NONE, "SyncReset SyncBegun"},
      {"refusal reason in the upper bits", 3, C::COLLAPSE_NONE, C::COLLAPSE_NONE, 0x00020000u, true,
       0x00020000u, C::COLLAPSE_NONE, "SyncReset SyncRefused"},
      {"incompatible request", 1, C::COLLAPSE_NONE, C::COLLAPSE_NONE, 3, false, 0x10000u,
       C::COLLAPSE_NONE, "SyncReset SyncRefused"},
  };
  for (const BeginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Without clearing, EventNames() would also list the events of earlier rows and the exact
    // comparison below would fail.
    rx_.ClearLog();
    rx_.accept = c.accept;
    rx_.preferred_collapse = c.preferred;
    const CLinkTag answer = tx_.Begin(c.request_mode, c.request_collapse, c.compatible);
    ASSERT_TRUE(tx_.Sync());
    EXPECT_EQ(static_cast<std::uint32_t>(answer.GetSynchroMode()), c.answer_mode);
    EXPECT_EQ(static_cast<std::uint32_t>(rx_.GetSynchroMode()), c.answer_mode);
    EXPECT_EQ(rx_.GetCollapseMode(), c.collapse_in_force);
    EXPECT_EQ(rx_.EventNames(), c.events);
    // The answer reports the application's preference, not the mode in force. In the first row it
    // says COLLAPSE_NONE while the receiver itself works with COLLAPSE_BY_KEY.
    EXPECT_EQ(answer.GetCollapseMode(), c.preferred);
    unsigned v1 = 0, v2 = 0, build = 0;
    // The software, its version and the texture path are expected in every row, so a refused
    // sender receives them as well.
    EXPECT_EQ(answer.GetSoftware(v1, v2, build), static_cast<CLinkTag::SoftwareID>(10));
    EXPECT_EQ(v1, 2020u);
    EXPECT_EQ(answer.GetTexturePath(), CXString(L"/tmp/textures"));
    CCustomData documentData;
    // Document data travels only with a full exchange (2). New (1), update (3) and both refusals
    // must come without it.
    EXPECT_EQ(answer.GetDocumentSpecificData(documentData), c.answer_mode == 2);
    // Modes 1 to 3 sit in the low 16 bits, while the refusals 0x10000 and 0x20000 leave those bits
    // zero, so the mask separates an opened exchange from a refused one.
    const bool open = (c.answer_mode & 0xFFFFu) != 0;
    if (open) {
      EXPECT_EQ(rx_.document.GetDocumentGuid(), 0xD0Cu);
      std::uint32_t sv1 = 0, sv2 = 0;
      EXPECT_EQ(rx_.GetSenderSoftware(sv1, sv2), CLinkTag::SOFTWARE_SKETCHUP);
      EXPECT_EQ(sv1, 21u);
      EXPECT_TRUE(rx_.IsFrontBackMaterialEnabled());
    } else {
      ASSERT_EQ(rx_.refusals.size(), 1u);
      EXPECT_EQ(rx_.refusals[0], c.answer_mode);
    }
    // The GUID query serves as a probe: an open exchange answers QUERY_LIST even though this test
    // puts no objects in the receiver, and a refused begin leaves it answering QUERY_NONE.
    CLinkTag guidQuery;
    guidQuery.SetDataType(CLinkTag::DATA_NODE);
    EXPECT_EQ(QueryResult(kQueryGuids, kQueryGuidsAnswer, guidQuery),
              open ? CLinkTag::QUERY_LIST : CLinkTag::QUERY_NONE);
    // End is sent after refused begins too and must still succeed, so that the next row starts
    // from a finished exchange.
    ASSERT_TRUE(tx_.End());
  }
}

// The receiver compares each listed record with the one it holds by GUID and modified time, and
// returns one action per entry. Nodes 5 and 8 and material 7 are held with time 1000; node 6 is
// not held.
TEST_F(ReceiverTest, IdentityQueryAnswersPerModeWithStoredRecords) {
  rx_.nodes[5] = NodeTag(5, 0, 0, 1000);
  rx_.nodes[8] = NodeTag(8, 0, 0, 1000);
  CLinkTag material;
  material.SetDataType(CLinkTag::DATA_MATERIAL);
  material.SetObjectGuid(7);
  material.SetModifiedTime(1000);
  rx_.materials[7] = material;

  CLinkTag newerMaterial = material;
  newerMaterial.SetModifiedTime(2000);
  CLinkTag noGuid;
  noGuid.SetDataType(CLinkTag::DATA_NODE);
  // The order matters, because actions[0] to actions[4] answer these entries by position. The
  // record without a GUID keeps its slot and is answered with a skip, so the entries after it stay
  // aligned.
  const CLinkTag query = ActionsQuery({NodeTag(5, 0, 0, 1000), NodeTag(6, 0, 0, 1000), noGuid,
                                       NodeTag(8, 0, 0, 2000), newerMaterial});
  struct ModeCase {
    std::uint32_t mode;
    CLinkTag::QueryResult result;
  };
  // Mode 1 returns no list even though three of the five entries are held; modes 2 and 3 must give
  // identical lists.
  for (const ModeCase& c : {ModeCase{1, CLinkTag::QUERY_NO_LIST}, ModeCase{2, CLinkTag::QUERY_LIST},
                            ModeCase{3, CLinkTag::QUERY_LIST}}) {
    SCOPED_TRACE(c.mode);
    Open(c.mode);
    CLinkTag answer;
    ASSERT_TRUE(tx_.Request(kQueryActions, query, kQueryActionsAnswer, answer));
    EXPECT_EQ(answer.GetQueryResult(), c.result);
    CGuidActionArrayBase actions;
    answer.GetQueryGuids(actions);
    if (c.mode == 1) {
      EXPECT_EQ(actions.GetSize(), 0);
    } else {
      ASSERT_EQ(actions.GetSize(), 5);
      EXPECT_EQ(actions[0].GetAction(), ExchangerCallbacks::UPDATE_SKIP);  // unchanged
      EXPECT_EQ(actions[1].GetAction(), ExchangerCallbacks::UPDATE_NEW);   // not held
      EXPECT_EQ(actions[2].GetAction(), ExchangerCallbacks::UPDATE_SKIP);  // no GUID
      // Node 8 is listed with time 2000 against the held 1000. A newer node asks for its geometry
      // along with its properties, so both bits are set.
      EXPECT_EQ(actions[3].GetAction(),
                ExchangerCallbacks::UPDATE_NODE | ExchangerCallbacks::UPDATE_GEOMETRY);
      // The sender listed 2000 and gets 1000 back, which shows that the answer holds the stored
      // record and not an echo of the request.
      EXPECT_EQ(actions[3].GetRecord().GetModifiedTime(), 1000u);  // the receiver's record
      EXPECT_EQ(actions[4].GetAction(), ExchangerCallbacks::UPDATE_MATERIAL);
    }
    ASSERT_TRUE(tx_.Sync());
    // Mode 2 removes held objects that the query leaves out. Nodes 5 and 8 and material 7 are all
    // in it, the last two with a newer time, so a changed object must not be mistaken for a
    // missing one.
    EXPECT_TRUE(rx_.CallsStartingWith("Remove").empty()) << "everything held was listed";
    ASSERT_TRUE(tx_.End());
  }
}

// In full mode the identity query doubles as the sender's complete inventory, so held objects it
// omits are removed. Going by increasing height means that a parent is removed only after its
// children.
TEST_F(ReceiverTest, FullModeRemovesWhatTheQueryDidNotListLeavesFirst) {
  // 23 -> 20 -> 21 is a chain; 22 and material 31 are listed; material 30 is not.
  rx_.nodes[23] = NodeTag(23, 0);
  rx_.nodes[20] = NodeTag(20, 23);
  rx_.nodes[21] = NodeTag(21, 20);
  rx_.nodes[22] = NodeTag(22, 0);
  // The stored material records are empty, so the map key alone tells the receiver which material
  // it holds.
  rx_.materials[30] = CLinkTag();
  rx_.materials[31] = CLinkTag();
  CLinkTag listedMaterial;
  listedMaterial.SetDataType(CLinkTag::DATA_MATERIAL);
  listedMaterial.SetObjectGuid(31);
  Open(CLinkTag::SYNC_FULL);
  CLinkTag answer;
  ASSERT_TRUE(tx_.Request(kQueryActions, ActionsQuery({NodeTag(22, 0), listedMaterial}),
                          kQueryActionsAnswer, answer));
  ASSERT_TRUE(tx_.Sync());
  // Heights: 21 is a leaf, 20 and every material count 1, 23 counts 2.
  EXPECT_EQ(rx_.CallsStartingWith("Remove").size(), 4u);
  // Checking only the leaf against 0 is enough, since the comparisons force the other three
  // positions to be larger. Node 20 and material 30 have the same height, so their order relative
  // to each other is left open.
  const long leaf = IndexOf("RemoveNode 21"), middle = IndexOf("RemoveNode 20"),
             material = IndexOf("RemoveMaterial 30"), top = IndexOf("RemoveNode 23");
  EXPECT_GE(leaf, 0);
  EXPECT_LT(leaf, middle);
  EXPECT_LT(leaf, material);
  EXPECT_LT(middle, top);
  EXPECT_LT(material, top);
  EXPECT_EQ(rx_.materials.count(31), 1u);
  EXPECT_EQ(rx_.nodes.count(22), 1u);
}

// A listed node whose parent differs from the held one is deleted during the query, and its old
// parent is remembered for a check at the end. Node 40 loses its only child and goes, 45 still has
// 47, and 41 gains both moved nodes.
TEST_F(ReceiverTest, MovedNodeIsDeletedAndItsEmptiedParentRemovedAtTheEnd) {
  // 42 moves from 40 to 41; 46 moves from 45 to 41 but 45 keeps 47.
  for (std::uint64_t p : {40, 41, 45}) rx_.nodes[p] = NodeTag(p, 0);
  rx_.nodes[42] = NodeTag(42, 40);
  rx_.nodes[46] = NodeTag(46, 45);
  rx_.nodes[47] = NodeTag(47, 45);
  Open(CLinkTag::SYNC_UPDATE);
  CLinkTag answer;
  ASSERT_TRUE(tx_.Request(kQueryActions, ActionsQuery({NodeTag(42, 41), NodeTag(46, 41)}),
                          kQueryActionsAnswer, answer));
  CGuidActionArrayBase actions;
  answer.GetQueryGuids(actions);
  ASSERT_EQ(actions.GetSize(), 2);
  EXPECT_EQ(actions[0].GetAction(), ExchangerCallbacks::UPDATE_NEW) << "deleted, so sent anew";
  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  batch.push_back(MakeNode(NodeTag(42, 41)));
  batch.push_back(MakeNode(NodeTag(46, 41)));
  ASSERT_TRUE(tx_.SendNodes(batch));
  // Node 40 is already empty at this point but has to stay until the end, because a later batch of
  // the same exchange could still place a node under it.
  EXPECT_FALSE(Called("RemoveNode 40"));
  ASSERT_TRUE(tx_.End());
  EXPECT_TRUE(Called("RemoveNode 40"));
  EXPECT_FALSE(Called("RemoveNode 45"));
  EXPECT_FALSE(Called("RemoveNode 41"));
  EXPECT_EQ(rx_.ParentOf(42), 41u);
  // Calling back() on an empty vector is undefined, so the test must stop here if no event was
  // logged.
  ASSERT_FALSE(rx_.events.empty());
  EXPECT_EQ(rx_.events.back(), ReceiverCallbacks::SyncEnded);
}

// Takes one connection through the states in which no exchange is acting, in an order where each
// builds on the last. All three query kinds must answer QUERY_NONE, which differs from the empty
// QUERY_LIST of an open exchange.
TEST_F(ReceiverTest, QueriesOutsideTheActingStateAnswerNothingKnown) {
  struct Query {
    std::uint32_t code, answer;
  };
  const Query queries[] = {{kQueryActions, kQueryActionsAnswer},
                           {kQueryGuids, kQueryGuidsAnswer},
                           {kQueryGroups, kQueryGroupsAnswer}};
  CLinkTag nodeType;
  nodeType.SetDataType(CLinkTag::DATA_NODE);
  auto expectRefused = [&](const char* state) {
    SCOPED_TRACE(state);
    for (const Query& q : queries) {
      EXPECT_EQ(QueryResult(q.code, q.answer, nodeType), CLinkTag::QUERY_NONE) << q.code;
    }
  };
  expectRefused("before any begin");
  // Only bits above the low 16 are set, so the begin is refused. The value has to be restored
  // below, or the later Open calls would be refused as well.
  rx_.accept = 0x00020000u;
  tx_.Begin(CLinkTag::SYNC_NEW);
  expectRefused("after a refused begin");
  rx_.accept = CLinkTag::SYNC_UPDATE;
  Open(CLinkTag::SYNC_UPDATE);
  ASSERT_TRUE(tx_.End());
  expectRefused("after the end");
  Open(CLinkTag::SYNC_UPDATE);
  // The application cancels while a query is being handled, so already the first of the three
  // queries is answered with QUERY_NONE.
  rx_.cancel_on_query = true;
  expectRefused("cancelled by the application");
  rx_.cancel_on_query = false;
  // The flag is off again, yet the queries stay refused: a cancellation lasts for the rest of the
  // exchange and is not evaluated anew for each query.
  expectRefused("still cancelled");
}

// Sends the same five messages twice, first without a begin and then inside an exchange. The
// second round also proves that the first left the objects in place, because each of them can
// still be removed.
TEST_F(ReceiverTest, DeletionsAndLayersOutsideTheActingStateAreIgnored) {
  rx_.nodes[5] = NodeTag(5, 0);
  rx_.nodes[6] = NodeTag(6, 0);
  rx_.materials[7] = CLinkTag();
  rx_.materials[8] = CLinkTag();
  CXArray<CLinkTag::Layers> layers;
  layers.Add(CLinkTag::Layers(L"Layer0", true));
  CLinkTag layerRecord;
  layerRecord.SetLayers(layers);
  // The ASSERT_TRUE inside returns only from this lambda, so the test goes on after a failed Sync.
  // The Sync is needed because the sends before it yield no result to check.
  auto sendAll = [&] {
    tx_.Send(protocol::kDeleteNode, ObjectGuid(5));
    tx_.Send(protocol::kDeleteNodes, GuidList({6}));
    tx_.Send(protocol::kDeleteMaterial, ObjectGuid(7));
    tx_.Send(protocol::kDeleteMaterials, GuidList({8}));
    tx_.Send(protocol::kLayers, layerRecord);
    ASSERT_TRUE(tx_.Sync());
  };
  sendAll();
  EXPECT_TRUE(rx_.calls.empty());
  Open(CLinkTag::SYNC_UPDATE);
  sendAll();
  EXPECT_EQ(rx_.calls, (std::vector<std::string>{"RemoveNode 5", "RemoveNode 6", "RemoveMaterial 7",
                                                 "RemoveMaterial 8", "UpdateLayers 1"}));
  EXPECT_EQ(rx_.layer_names, std::vector<std::wstring>{L"Layer0"});
}

// The flag is set on the held record, and it makes PrepareNodeDeletion run before RemoveNode. GUID
// 0 leads to no call at all. Parent 3 has no flag, so it goes without the preparing call.
TEST_F(ReceiverTest, NodeDeletionHonoursGuidFlagsAndSkipsGuidZero) {
  CLinkTag flagged = NodeTag(5, 3);
  flagged.SetGuidFlags(1);
  rx_.nodes[5] = flagged;
  rx_.nodes[3] = NodeTag(3, 0);
  Open(CLinkTag::SYNC_UPDATE);
  tx_.Send(protocol::kDeleteNode, ObjectGuid(0));
  tx_.Send(protocol::kDeleteNode, ObjectGuid(5));
  ASSERT_TRUE(tx_.End());
  EXPECT_EQ(rx_.calls,
            (std::vector<std::string>{"PrepareNodeDeletion 5", "RemoveNode 5", "RemoveNode 3"}))
      << "the parent left empty goes at the end";
}

// The same deletion reaches the application as a different call depending on the negotiated
// collapse mode. Each row sets request and preference to opposite choices, so using the preference
// by mistake would fail both rows.
TEST_F(ReceiverTest, NodeDeletionsFollowTheCollapseModeInForce) {
  struct Case {
    const char* name;
    CLinkTag::CollapseMode request;
    CLinkTag::CollapseMode preferred;
    const char* expected;
  };
  // The application prefers collapse, but the sender asked for none: nodes exist one by one.
  const Case cases[] = {
      {"collapse off, preferred on", CLinkTag::COLLAPSE_NONE, CLinkTag::COLLAPSE_BY_MATERIAL,
       "RemoveNode 6"},
      {"collapse in force", CLinkTag::COLLAPSE_BY_KEY, CLinkTag::COLLAPSE_NONE,
       "RemoveFromCollapse 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row removes node 6, so it is put back for every row.
    rx_.nodes[6] = NodeTag(6, 0);
    rx_.preferred_collapse = c.preferred;
    // Full mode is requested directly because an update with differing collapse modes would be
    // turned into a full exchange anyway.
    Open(CLinkTag::SYNC_FULL, c.request);
    tx_.Send(protocol::kDeleteNodes, GuidList({6}));
    ASSERT_TRUE(tx_.Sync());
    EXPECT_EQ(rx_.calls, std::vector<std::string>{c.expected});
    ASSERT_TRUE(tx_.End());
  }
}

// Nodes merged into a collapsed group count as held: the node list contains members 11 and 12 but
// not the group's own key 900. A type with nothing to list still answers QUERY_LIST, with no
// GUIDs.
TEST_F(ReceiverTest, GuidQueryListsHeldObjectsByType) {
  rx_.nodes[5] = NodeTag(5, 0);
  rx_.collapsed[900] = {11, 12};
  rx_.materials[7] = CLinkTag();
  Open(CLinkTag::SYNC_UPDATE);
  struct Case {
    CLinkTag::DataType type;
    std::vector<std::uint64_t> guids;
  };
  for (const Case& c : {Case{CLinkTag::DATA_NODE, {5, 11, 12}}, Case{CLinkTag::DATA_MATERIAL, {7}},
                        Case{CLinkTag::DATA_EXCHANGE, {}}}) {
    SCOPED_TRACE(c.type);
    CLinkTag request, answer;
    request.SetDataType(c.type);
    ASSERT_TRUE(tx_.Request(kQueryGuids, request, kQueryGuidsAnswer, answer));
    EXPECT_EQ(answer.GetQueryResult(), CLinkTag::QUERY_LIST);
    CXArray<std::uint64_t> guids;
    answer.GetGuids(guids);
    EXPECT_EQ(Sorted(guids), c.guids);
  }
}

// When a node changes, the sender must resend everything merged with it, and this query tells it
// which nodes those are.
TEST_F(ReceiverTest, GroupQueryClosesCollapsedGroupsByMaterial) {
  // Groups chained by shared members: 900 {1,2}, 901 {2,3}, 902 {3,4}; 903 {9} unrelated.
  rx_.collapsed = {{900, {1, 2}}, {901, {2, 3}}, {902, {3, 4}}, {903, {9}}};
  struct Case {
    const char* name;
    std::uint32_t mode;
    CLinkTag::CollapseMode collapse;
    CLinkTag::QueryResult result;
    std::vector<std::uint64_t> changed;
    std::vector<std::uint64_t> expected;
  };
  // By material, changed node 1 brings in 2 through group 900, 2 brings in 3 through 901, and 3
  // brings in 4 through 902; node 9 shares no member and stays out. By key the search stops after
  // group 900, giving 1 and 2.
  const Case cases[] = {
      {"by material: transitive",
       3,
       CLinkTag::COLLAPSE_BY_MATERIAL,
       CLinkTag::QUERY_LIST,
       {1},
       {1, 2, 3, 4}},
      {"by key: direct group only",
       3,
       CLinkTag::COLLAPSE_BY_KEY,
       CLinkTag::QUERY_LIST,
       {1},
       {1, 2}},
      {"node in no group answers itself",
       3,
       CLinkTag::COLLAPSE_BY_KEY,
       CLinkTag::QUERY_LIST,
       {77},
       {77}},
      {"outside update mode", 2, CLinkTag::COLLAPSE_BY_KEY, CLinkTag::QUERY_NO_LIST, {1}, {}},
      {"collapse off", 3, CLinkTag::COLLAPSE_NONE, CLinkTag::QUERY_NO_LIST, {1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Preference and request are kept equal, since a difference would turn the update rows into
    // full exchanges and they would answer QUERY_NO_LIST.
    rx_.preferred_collapse = c.collapse;
    Open(c.mode, c.collapse);
    CLinkTag request = GuidList(c.changed);
    request.SetDataType(CLinkTag::DATA_QUERY_GROUPS);
    CLinkTag answer;
    ASSERT_TRUE(tx_.Request(kQueryGroups, request, kQueryGroupsAnswer, answer));
    EXPECT_EQ(answer.GetQueryResult(), c.result);
    CXArray<std::uint64_t> guids;
    answer.GetGuids(guids);
    EXPECT_EQ(Sorted(guids), c.expected);
    ASSERT_TRUE(tx_.End());
  }
}

// Deleted node 2 still selects its group, so the remaining members 1 and 3 are reported for
// resending, but 2 itself is left out. No changed GUIDs are sent, so the deletion alone has to
// trigger this.
TEST_F(ReceiverTest, GroupQueryDropsDeletedNodesFromTheAnswer) {
  rx_.collapsed = {{900, {1, 2, 3}}};
  rx_.preferred_collapse = CLinkTag::COLLAPSE_BY_KEY;
  Open(CLinkTag::SYNC_UPDATE, CLinkTag::COLLAPSE_BY_KEY);
  CLinkTag request;
  CXArray<std::uint64_t> deleted;
  deleted.Add(2);
  request.SetDeletedGuids(deleted);
  CLinkTag answer;
  ASSERT_TRUE(tx_.Request(kQueryGroups, request, kQueryGroupsAnswer, answer));
  CXArray<std::uint64_t> guids;
  answer.GetGuids(guids);
  EXPECT_EQ(Sorted(guids), (std::vector<std::uint64_t>{1, 3}));
}

// An exchange belongs to the connection that began it last. The test checks that the newcomer gets
// a full exchange, that the displaced sender can no longer affect the scene, and that the
// newcomer's exchange survives everything the first one still sends.
TEST_F(ReceiverTest, SecondSenderTakesTheExchangeOver) {
  Open(CLinkTag::SYNC_NEW);
  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  batch.push_back(MakeNode(NodeTag(5, 0)));
  ASSERT_TRUE(tx_.SendNodes(batch));
  rx_.ClearLog();

  RawSender second;
  ASSERT_TRUE(second.Connect(port_));
  const CLinkTag answer = second.Begin(CLinkTag::SYNC_UPDATE);
  ASSERT_TRUE(second.Sync());
  EXPECT_EQ(answer.GetSynchroMode(), CLinkTag::SYNC_FULL) << "forced full";
  EXPECT_EQ(rx_.EventNames(), "SyncReset SyncForcedFull SyncBegun") << "no end for the first";

  // The first sender can no longer query, delete or end in the exchange taken from it.
  CLinkTag nodeType;
  nodeType.SetDataType(CLinkTag::DATA_NODE);
  EXPECT_EQ(QueryResult(kQueryGuids, kQueryGuidsAnswer, nodeType), CLinkTag::QUERY_NONE);
  tx_.Send(protocol::kDeleteNode, ObjectGuid(5));
  std::vector<std::unique_ptr<C3DSceneNode>> late;  // nor send content into it
  late.push_back(MakeNode(NodeTag(6, 0)));
  late.push_back(MakeNode(NodeTag(7, 0)));
  ASSERT_TRUE(tx_.SendNodes(late));
  // Shrinks the batch to node 6 alone, so that a single late node is tried as well as a batch of
  // two.
  late.resize(1);
  ASSERT_TRUE(tx_.SendNodes(late));
  // This End succeeds for the displaced sender but must not close the other exchange; the query
  // from the second sender below still gets a list.
  ASSERT_TRUE(tx_.End());
  EXPECT_EQ(rx_.nodes.count(5), 1u);
  EXPECT_EQ(rx_.nodes.count(6), 0u);
  EXPECT_EQ(rx_.nodes.count(7), 0u);
  CLinkTag guids;
  ASSERT_TRUE(second.Request(kQueryGuids, nodeType, kQueryGuidsAnswer, guids));
  EXPECT_EQ(guids.GetQueryResult(), CLinkTag::QUERY_LIST);
  ASSERT_TRUE(second.End());
  EXPECT_EQ(rx_.EventNames(), "SyncReset SyncForcedFull SyncBegun SyncEnded");

  // The same sender beginning again restarts without a forced full mode.
  rx_.ClearLog();
  // The first of these begins follows an end, the second interrupts an exchange of the same
  // connection. Neither is a takeover, so update mode is kept both times.
  EXPECT_EQ(second.Begin(CLinkTag::SYNC_UPDATE).GetSynchroMode(), CLinkTag::SYNC_UPDATE);
  EXPECT_EQ(second.Begin(CLinkTag::SYNC_UPDATE).GetSynchroMode(), CLinkTag::SYNC_UPDATE);
  EXPECT_EQ(rx_.EventNames(), "SyncReset SyncBegun SyncReset SyncBegun");
}

// After a cancellation the scene may lack part of the update, so the next begin is raised from
// update to full even for the same sender. That begin also clears the UserCancelled error.
TEST_F(ReceiverTest, CancelledExchangeForcesFullModeOnTheNextBegin) {
  Open(CLinkTag::SYNC_UPDATE);
  rx_.cancel_on_query = true;
  EXPECT_EQ(QueryResult(kQueryActions, kQueryActionsAnswer, ActionsQuery({NodeTag(5, 0)})),
            CLinkTag::QUERY_NONE);
  std::uint32_t socketError = 0;
  EXPECT_EQ(rx_.GetError(socketError), ReceiverCallbacks::UserCancelled);
  rx_.cancel_on_query = false;
  rx_.ClearLog();
  EXPECT_EQ(tx_.Begin(CLinkTag::SYNC_UPDATE).GetSynchroMode(), CLinkTag::SYNC_FULL);
  EXPECT_EQ(rx_.EventNames(), "SyncReset SyncForcedFull SyncBegun");
  EXPECT_EQ(rx_.GetError(socketError), ReceiverCallbacks::NoError);
}

// A parent that could not be removed at one end stays remembered for the next. Node 3 loses 5 but
// still holds 6 at the first End, so only the second one, after 6 is gone, removes it.
TEST_F(ReceiverTest, EndWithoutModeRaisesNoEventButRemovesEmptiedParents) {
  rx_.nodes[3] = NodeTag(3, 0);
  rx_.nodes[5] = NodeTag(5, 3);
  rx_.nodes[6] = NodeTag(6, 3);
  Open(CLinkTag::SYNC_UPDATE);
  tx_.Send(protocol::kDeleteNode, ObjectGuid(5));
  ASSERT_TRUE(tx_.End());
  EXPECT_FALSE(Called("RemoveNode 3")) << "3 still holds 6";
  rx_.nodes.erase(6);  // the application drops 6 on its own
  rx_.ClearLog();
  ASSERT_TRUE(tx_.End());  // a second end: no mode in force any more
  EXPECT_TRUE(rx_.events.empty());
  EXPECT_EQ(rx_.calls, std::vector<std::string>{"RemoveNode 3"});
}

// Calls the receiver directly, with no connection or payload. The return value tells whether the
// code is recognised, not whether anything was done: an answer code, which a receiver sends and
// does not act on, returns true without reaching the application.
TEST(SceneReceiverTest, UnknownCodesAreNotHandled) {
  TestReceiver rx;
  CLUSceneReceiver server(&rx);
  EXPECT_FALSE(server.ReceiveMessageData(nullptr, FourCC("ABCD"), nullptr, 0, nullptr));
  EXPECT_TRUE(
      server.ReceiveMessageData(nullptr, protocol::kCheckExchangeAnswer, nullptr, 0, nullptr));
  EXPECT_TRUE(rx.calls.empty());
  EXPECT_TRUE(rx.events.empty());
}

}  // namespace
}  // namespace mesharo::test
