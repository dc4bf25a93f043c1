// Deletions, the identity queries and the action map, against a scripted receiver on loopback.
#include <gtest/gtest.h>

#include "tests/linktag/sender/sender_fixture.h"

namespace mesharo::testing {
namespace {

CXArray<std::uint64_t> Guids(std::initializer_list<std::uint64_t> values) {
  CXArray<std::uint64_t> out;
  for (std::uint64_t v : values) out.Add(v);
  return out;
}

// Copies into a standard vector so that lists can be compared with == and printed on failure. An
// empty array gives two equal pointers and so an empty vector.
std::vector<std::uint64_t> ToVector(const CXArray<std::uint64_t>& guids) {
  return std::vector<std::uint64_t>(guids.GetData(), guids.GetData() + guids.GetSize());
}

// Builds the entry from a node record holding the GUID and time. The default time of 1000 equals
// the local record's time in the action map test, so an entry must pass an earlier time to count
// as older.
CGuidActionBase Action(std::uint64_t guid, std::uint32_t action, std::uint64_t time = 1000) {
  CLinkTag record;
  record.SetDataType(CLinkTag::DATA_NODE);
  record.SetObjectGuid(guid);
  record.SetModifiedTime(time);
  CGuidActionBase entry(record);
  entry.SetAction(action);
  return entry;
}

// Answers `code` with `answer` (other codes as the defaults).
void Answer(ScriptedReceiver& peer, std::uint32_t code, std::uint32_t answerCode,
            const CLinkTag& answer) {
  // The responder stays in place after this function returns, so it takes the answer by value,
  // while the peer is held by reference and must outlive it. A later call replaces the responder,
  // which lets loops script a new answer per case.
  peer.SetResponder([&peer, code, answerCode, answer](std::uint32_t c, const CLinkTag& request) {
    if (c != code) return peer.DefaultReplies(c, request);
    return std::vector<Reply>{Reply{answerCode, answer}};
  });
}

TEST_F(SenderTest, DeletionsSendOneMessageEachAndNothingForAnEmptyList) {
  ASSERT_TRUE(Begin(CLinkTag::SYNC_UPDATE));
  peer_.ClearLog();
  EXPECT_TRUE(sender_.DeleteNode(5));
  EXPECT_TRUE(sender_.DeleteNodes(Guids({1, 2})));
  EXPECT_TRUE(sender_.DeleteMaterial(6));
  EXPECT_TRUE(sender_.DeleteMaterials(Guids({3})));
  EXPECT_TRUE(sender_.DeleteNodes(CXArray<std::uint64_t>()));
  EXPECT_TRUE(sender_.DeleteMaterials(CXArray<std::uint64_t>()));
  // The status check follows the deletions on the same connection, so once it is logged, any
  // deletion sent before it is in the log too. Without it the log could be read too early.
  Barrier();
  const auto messages = peer_.Messages();
  ASSERT_EQ(messages.size(), 5u);  // four deletions and the barrier's status check
  // A single deletion carries its GUID in the record and leaves the list empty; a list deletion
  // does the reverse and leaves the object GUID 0.
  struct Expected {
    std::uint32_t code;
    std::uint64_t guid;
    std::vector<std::uint64_t> list;
  } expected[] = {
      {protocol::kDeleteNode, 5, {}},
      {protocol::kDeleteNodes, 0, {1, 2}},
      {protocol::kDeleteMaterial, 6, {}},
      {protocol::kDeleteMaterials, 0, {3}},
  };
  // Stops at 4 because the fifth message is the barrier's and has no row in the table.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].code, expected[i].code);
    EXPECT_EQ(messages[i].record.GetObjectGuid(), expected[i].guid);
    CXArray<std::uint64_t> list;
    messages[i].record.GetGuids(list);
    EXPECT_EQ(ToVector(list), expected[i].list);
    EXPECT_EQ(messages[i].record.GetDataType(), CLinkTag::DATA_NONE);
  }
}

TEST_F(SenderTest, QueryExistingGuidsAsksForNodesOrMaterialsOnly) {
  ASSERT_TRUE(Begin(CLinkTag::SYNC_UPDATE));
  peer_.SetExistingGuids(Guids({11, 12}));
  peer_.ClearLog();
  // 99 is a marker: it must survive the refused call and be gone after the answered one, which
  // shows that the answer replaces the list instead of adding to it.
  CXArray<std::uint64_t> guids = Guids({99});
  EXPECT_FALSE(sender_.QueryExistingGuids(guids, CLinkTag::DATA_EXCHANGE));
  EXPECT_EQ(ToVector(guids), std::vector<std::uint64_t>{99});
  // A refused type must fail before anything is sent, so the log is checked after a barrier rather
  // than trusting the return value alone.
  Barrier();
  EXPECT_TRUE(CodesWithoutChecks().empty());

  peer_.ClearLog();
  EXPECT_TRUE(sender_.QueryExistingGuids(guids, CLinkTag::DATA_MATERIAL));
  EXPECT_EQ(ToVector(guids), (std::vector<std::uint64_t>{11, 12}));
  const auto messages = peer_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].code, protocol::kQueryGuids);
  EXPECT_EQ(messages[0].record.GetDataType(), CLinkTag::DATA_MATERIAL);

  // Any result but a list is a failure.
  for (auto result : {CLinkTag::QUERY_NONE, CLinkTag::QUERY_NO_LIST}) {
    CLinkTag answer;
    answer.SetQueryResult(result);
    // The answer carries a GUID despite its result, so a sender that read the list without looking
    // at the result would leave 5 in the array instead of 11 and 12.
    answer.SetGuids(Guids({5}));
    Answer(peer_, protocol::kQueryGuids, protocol::kQueryGuidsAnswer, answer);
    EXPECT_FALSE(sender_.QueryExistingGuids(guids, CLinkTag::DATA_NODE)) << result;
    EXPECT_EQ(ToVector(guids), (std::vector<std::uint64_t>{11, 12})) << result;
  }
}

// Each case breaks one condition for asking and keeps the other two, so a sender that dropped one
// of the checks would send a query in that case. Having no need to ask counts as success.
TEST_F(SenderTest, QueryGroupsAsksOnlyACollapsingReceiverDuringAnUpdate) {
  struct Case {
    const char* name;
    CLinkTag::SyncMode mode;
    CLinkTag::CollapseMode receiver_collapse;
    bool with_lists;
    bool result;
  } cases[] = {
      {"full synchronisation", CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_BY_KEY, true, true},
      {"receiver does not collapse", CLinkTag::SYNC_UPDATE, CLinkTag::COLLAPSE_NONE, true, true},
      {"nothing to ask", CLinkTag::SYNC_UPDATE, CLinkTag::COLLAPSE_BY_KEY, false, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Begin(c.mode, CLinkTag::COLLAPSE_NONE, c.receiver_collapse)) << c.name;
    peer_.ClearLog();
    CXArray<std::uint64_t> groups = c.with_lists ? Guids({1}) : CXArray<std::uint64_t>();
    const CXArray<std::uint64_t> deleted = c.with_lists ? Guids({2}) : CXArray<std::uint64_t>();
    EXPECT_EQ(sender_.QueryGroups(groups, deleted, CHashTable<std::uint64_t>()), c.result)
        << c.name;
    Barrier();
    EXPECT_TRUE(CodesWithoutChecks().empty()) << c.name;
    // Ends this exchange so that the next case can begin one with its own modes.
    ASSERT_TRUE(sender_.EndExchange());
  }
}

TEST_F(SenderTest, QueryGroupsSendsTheThreeListsAndTakesTheAnswer) {
  ASSERT_TRUE(Begin(CLinkTag::SYNC_UPDATE, CLinkTag::COLLAPSE_NONE, CLinkTag::COLLAPSE_BY_KEY));
  UseProgressLog();
  CHashTable<std::uint64_t> keys;
  keys.Add(0xABC);

  // Only a list replaces the caller's groups. An answer without a list is still a success and
  // leaves {1, 2}, while no result at all is a failure that also leaves them.
  struct Case {
    CLinkTag::QueryResult result;
    bool ok;
    std::vector<std::uint64_t> groups_after;
  } cases[] = {
      {CLinkTag::QUERY_LIST, true, {7, 8, 9}},
      {CLinkTag::QUERY_NO_LIST, true, {1, 2}},
      {CLinkTag::QUERY_NONE, false, {1, 2}},
  };
  for (const Case& c : cases) {
    CLinkTag answer;
    answer.SetQueryResult(c.result);
    answer.SetQueryGroupsGuids(Guids({7, 8, 9}));
    Answer(peer_, protocol::kQueryGroups, protocol::kQueryGroupsAnswer, answer);
    peer_.ClearLog();
    // Cleared for each case so that the first percentage read below belongs to this query and not
    // to the one before.
    progress_.calls.clear();
    CXArray<std::uint64_t> groups = Guids({1, 2});
    EXPECT_EQ(sender_.QueryGroups(groups, Guids({3}), keys), c.ok) << c.result;
    EXPECT_EQ(ToVector(groups), c.groups_after) << c.result;
    EXPECT_EQ(progress_.Percents(SenderCallbacks::ProgressQuery).front(), 40u);

    const auto messages = peer_.Messages();
    ASSERT_EQ(messages.size(), 1u);
    CLinkTag request = messages[0].record;
    EXPECT_EQ(request.GetDataType(), CLinkTag::DATA_QUERY_GROUPS);
    CXArray<std::uint64_t> list;
    // The request must hold the groups as they were before the call, {1, 2}, even where the answer
    // has since replaced the caller's array with {7, 8, 9}.
    request.GetQueryGroupsGuids(list);
    EXPECT_EQ(ToVector(list), (std::vector<std::uint64_t>{1, 2}));
    request.GetDeletedGuids(list);
    EXPECT_EQ(ToVector(list), std::vector<std::uint64_t>{3});
    request.GetQueryGroupsCollapsedKeys(list);
    EXPECT_EQ(ToVector(list), std::vector<std::uint64_t>{0xABC});
  }
}

TEST_F(SenderTest, QueryGuidsWithoutAskingInModeOneOrForAnEmptyList) {
  ASSERT_TRUE(Begin(CLinkTag::SYNC_NEW));
  peer_.ClearLog();
  CGuidActionArrayBase actions;
  actions.Add(Action(1, 0));
  EXPECT_TRUE(sender_.QueryGuids(actions));
  ASSERT_TRUE(sender_.EndExchange());
  ASSERT_TRUE(Begin(CLinkTag::SYNC_FULL));
  CGuidActionArrayBase empty;
  EXPECT_TRUE(sender_.QueryGuids(empty));
  Barrier();
  // The log was cleared after the first begin, so it holds the end of that exchange and the begin
  // of the second. A query from either call would add a third code.
  EXPECT_EQ(CodesWithoutChecks(),
            (std::vector<std::uint32_t>{protocol::kExchangeEnd, protocol::kExchangeBegin}));
}

TEST_F(SenderTest, QueryGuidsFillsTheActionMapThatGuidCheckModeReads) {
  ASSERT_TRUE(Begin(CLinkTag::SYNC_FULL));
  UseProgressLog();
  // Before any answer every object is to be sent.
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 1, false, nullptr), 1u);

  CLinkTag answer;
  answer.SetQueryResult(CLinkTag::QUERY_LIST);
  CGuidActionArrayBase listed;
  listed.Add(Action(1, ExchangerCallbacks::UPDATE_NEW));
  listed.Add(Action(2, ExchangerCallbacks::UPDATE_NODE, 900));
  listed.Add(Action(3, ExchangerCallbacks::UPDATE_SKIP));
  listed.Add(Action(3, ExchangerCallbacks::UPDATE_MATERIAL));  // a GUID met twice: the later
  answer.SetQueryGuids(listed);
  Answer(peer_, protocol::kQueryActions, protocol::kQueryActionsAnswer, answer);

  CGuidActionArrayBase actions;
  actions.Add(Action(1, 0));
  actions.Add(Action(2, 0));
  ASSERT_TRUE(sender_.QueryGuids(actions));
  // The two entries sent are replaced by the four received. The list keeps both entries for object
  // 3, though the map holds one action per GUID.
  EXPECT_EQ(actions.GetSize(), 4);
  EXPECT_EQ(progress_.Percents(SenderCallbacks::ProgressQuery).front(), 50u);
  const auto messages = peer_.Messages();
  // The log was not cleared after the exchange began, so the query is looked up as the last
  // message.
  EXPECT_EQ(messages.back().code, protocol::kQueryActions);
  EXPECT_EQ(messages.back().record.GetDataType(), CLinkTag::DATA_QUERY_GUIDS);
  CGuidActionArrayBase sent;
  EXPECT_EQ(messages.back().record.GetQueryGuids(sent), 2);

  CLinkTag local;
  local.SetDataType(CLinkTag::DATA_NODE);
  local.SetModifiedTime(1000);  // newer than the receiver's record of object 2
  sender_.update_mode_calls = 0;
  // An object missing from the answer and one the receiver calls new both give 1, even when
  // recomputing is asked for. The counter staying at 0 shows that neither was compared with the
  // local record.
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 42, true, &local), 1u) << "absent";
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 1, true, &local), 1u) << "new";
  EXPECT_EQ(sender_.update_mode_calls, 0);
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 3, false, &local), 2u) << "later";
  // Object 2: the receiver's action until recomputed from the local record, which is newer and,
  // with no checksum on either side, changes node and geometry; computed once and kept.
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 2, false, &local), 4u) << "as sent";
  // The local time 1000 is later than the receiver's 900, so the result is 12, the 4 for the node
  // plus 8 for the geometry.
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 2, true, &local), 12u);
  EXPECT_EQ(sender_.update_mode_calls, 1);
  // Without the recompute flag this call gave 4 before; 12 now shows that the computed action was
  // written back to the map.
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 2, false, &local), 12u) << "cached";
  EXPECT_EQ(sender_.update_mode_calls, 1);

  // A copy of the sender holds its own copy of the map.
  {
    TestSender copy(sender_);
    EXPECT_EQ(copy.GetGuidCheckMode(CLinkTag::DATA_NODE, 2, false, &local), 12u);
    EXPECT_EQ(copy.GetGuidCheckMode(CLinkTag::DATA_NODE, 3, false, &local), 2u);
    // Its destruction closes the shared socket, as any sender's does.
  }
  // The copy's destructor closed the socket, so the sender must connect again before the queries
  // below. The map outlives this, as object 2 still gives 12 afterwards.
  sender_.InitSender();
  ASSERT_TRUE(sender_.InitConnection(false));

  // Answers without a list leave list and map alone.
  for (auto result : {CLinkTag::QUERY_NO_LIST, CLinkTag::QUERY_NONE}) {
    CLinkTag other;
    other.SetQueryResult(result);
    CGuidActionArrayBase replaced;
    // A skip for object 2 would change its mode from 12 if the sender applied this list to the
    // map, and GUID 2 would take the place of 5 in the caller's list.
    replaced.Add(Action(2, ExchangerCallbacks::UPDATE_SKIP));
    other.SetQueryGuids(replaced);
    Answer(peer_, protocol::kQueryActions, protocol::kQueryActionsAnswer, other);
    CGuidActionArrayBase mine;
    mine.Add(Action(5, 0));
    EXPECT_EQ(sender_.QueryGuids(mine), result == CLinkTag::QUERY_NO_LIST) << result;
    EXPECT_EQ(mine.GetSize(), 1) << result;
    EXPECT_EQ(mine[0].GetRecord().GetObjectGuid(), 5u) << result;
    EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 2, false, &local), 12u) << result;
  }

  // The end of the exchange forgets everything.
  EXPECT_TRUE(sender_.EndExchange());
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 2, false, &local), 0u);
  // An absent object gave 1 while the map was filled, so 0 here tells a finished exchange from a
  // GUID that is merely unknown.
  EXPECT_EQ(sender_.GetGuidCheckMode(CLinkTag::DATA_NODE, 42, false, &local), 0u);
}

}  // namespace
}  // namespace mesharo::testing
