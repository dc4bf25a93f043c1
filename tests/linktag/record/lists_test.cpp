// Identity lists: the node GUID set of collapsed nodes, GUID lists, GUID-action lists and layers.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "linktag/linktag.h"
#include "platform/mesharo/core/archive.h"
#include "platform/mesharo/core/memory.h"
#include "tests/linktag/record/record_fixture.h"

namespace mesharo {
namespace {

using testing_record::CoreOf;
using testing_record::ExposedTag;
using testing_record::Guids;
using testing_record::ReadStores;
using testing_record::RuntimeOf;
using testing_record::Sorted;
namespace key = link_tag_key;
using GuidVector = std::vector<std::uint64_t>;

// Exercises the GUID lists a record can hold: the set of merged nodes, plain GUID lists, lists of
// GUID actions and layers. The tests fill a record, pass it through a container or a saved buffer,
// read it into another record and compare, sorting where the order of a set is not fixed. Plain
// lists and action lists share one key, so the later write replaces the earlier. The merged set
// lives beside the stores and reaches them only when a collapsed record is written out. Damaged
// input is fed in through hand-made stores and has to give an empty or bounded list.
CLinkTag CollapsedRecord(std::uint64_t own, std::initializer_list<std::uint64_t> merged) {
  CLinkTag tag;
  // The own GUID goes in before the merged ones, because AddNodeGuid compares against it in order
  // to leave it out.
  tag.SetObjectGuid(own);
  tag.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  for (std::uint64_t g : merged) tag.AddNodeGuid(g);
  return tag;
}

TEST(NodeGuidSetTest, AddNodeGuidIgnoresZeroAndTheOwnGuid) {
  CLinkTag tag;
  tag.SetObjectGuid(7);
  tag.AddNodeGuid(0);
  tag.AddNodeGuid(7);
  CHashTable<std::uint64_t> table;
  // The second argument asks for the own GUID and the third empties the table first. The table
  // form returns 0 here although the own GUID was asked for, because ignoring 0 and 7 left the
  // record without a set.
  EXPECT_EQ(tag.GetNodeGuids(table, true, true), 0);  // still no set
  tag.AddNodeGuid(8);
  tag.AddNodeGuid(8);
  // GUID 8 was added twice and counts once.
  EXPECT_EQ(tag.GetNodeGuids(table, false, true), 1);
  // HasGuid answers for the own GUID as well as for the set, though 7 was never put into the set.
  EXPECT_TRUE(tag.HasGuid(7));
  EXPECT_TRUE(tag.HasGuid(8));
  EXPECT_FALSE(tag.HasGuid(9));
}

TEST(NodeGuidSetTest, GetNodeGuidsReportsOwnGuidAsTheSetRulesSay) {
  CLinkTag tag;
  tag.SetObjectGuid(7);
  CXArray<std::uint64_t> list;
  // Without a set, the list form falls back to the own GUID even when told to leave it out.
  // Callers of this form always get at least one entry here, unlike callers of the table form.
  EXPECT_EQ(tag.GetNodeGuids(list, false), 1);  // no set: always exactly the own GUID
  EXPECT_EQ(Sorted(list), GuidVector{7});
  CHashTable<std::uint64_t> table;
  table.Add(100);
  EXPECT_EQ(tag.GetNodeGuids(table, true, false), 0);
  EXPECT_TRUE(table.Contains(100));

  tag.AddNodeGuid(8);
  tag.AddNodeGuid(9);
  EXPECT_EQ(tag.GetNodeGuids(list, false), 2);
  EXPECT_EQ(Sorted(list), (GuidVector{8, 9}));
  EXPECT_EQ(tag.GetNodeGuids(list, true), 3);
  // The own GUID comes first in the list; the order of the merged ones after it is open, hence the
  // sorting.
  EXPECT_EQ(list[0], 7u);
  EXPECT_EQ(Sorted(list), (GuidVector{7, 8, 9}));
  // The return value is the size of the table and not the number added: the earlier 100 plus 7, 8
  // and 9.
  EXPECT_EQ(tag.GetNodeGuids(table, true, false), 4);  // 100 stays
  // Now the table is emptied first and the own GUID left out, so both 100 and 7 are gone.
  EXPECT_EQ(tag.GetNodeGuids(table, false, true), 2);
}

TEST(NodeGuidSetTest, CollapsedRecordKeepsItsSetThroughEveryForm) {
  CLinkTag tag = CollapsedRecord(1, {10, 11, 12});

  CCustomData container;
  tag.SetLinkTag(container);
  CLinkTag viaContainer;
  viaContainer.GetLinkTag(container);

  std::uint8_t* buffer = nullptr;
  std::uint32_t size = 0;
  // Save allocates the buffer, and the caller has to release it with XFree.
  ASSERT_TRUE(tag.Save(buffer, size));
  CLinkTag viaBuffer;
  EXPECT_TRUE(viaBuffer.Load(buffer, size));
  // Released before anything is read, so the loaded record must hold its own copy of the GUIDs.
  XFree(buffer);

  for (const CLinkTag* read : {&viaContainer, &viaBuffer}) {
    CXArray<std::uint64_t> guids;
    EXPECT_EQ(read->GetNodeGuids(guids, false), 3);
    EXPECT_EQ(Sorted(guids), (GuidVector{10, 11, 12}));
    EXPECT_TRUE(read->HasGuid(11));
  }
}

TEST(NodeGuidSetTest, OnlyCollapsedRecordsStageTheirSet) {
  CLinkTag node = CollapsedRecord(1, {10, 11});
  // The set was collected while the record was collapsed. Changing the type afterwards must keep
  // it out of the written stores, or a plain node would be read as a merged one.
  node.SetDataType(CLinkTag::DATA_NODE);
  EXPECT_FALSE(CoreOf(node).HasData(key::kCollapsedGuids));
  CCustomData container;
  node.SetLinkTag(container);
  CLinkTag read;
  read.GetLinkTag(container);
  CHashTable<std::uint64_t> table;
  EXPECT_EQ(read.GetNodeGuids(table, false, true), 0);
}

TEST(NodeGuidSetTest, ReusedRecordDropsTheSetOfAnEarlierCollapsedRecord) {
  CCustomData collapsed;
  CollapsedRecord(1, {10, 11}).SetLinkTag(collapsed);
  CCustomData plain;
  CLinkTag node;
  node.SetObjectGuid(2);
  node.SetDataType(CLinkTag::DATA_NODE);
  node.SetLinkTag(plain);

  CLinkTag reused;
  reused.GetLinkTag(collapsed);
  ASSERT_TRUE(reused.HasGuid(10));
  // The plain container has no set to overwrite the old one with, so reading must drop the old set
  // explicitly. Otherwise node 2 would also answer for nodes 10 and 11.
  reused.GetLinkTag(plain);
  EXPECT_FALSE(reused.HasGuid(10));
  CXArray<std::uint64_t> guids;
  EXPECT_EQ(reused.GetNodeGuids(guids, false), 1);
  EXPECT_EQ(guids[0], 2u);
}

TEST(NodeGuidSetTest, ResetGuidsClearsIdentity) {
  CLinkTag tag = CollapsedRecord(1, {10});
  CCustomData ignored;
  tag.SetLinkTag(ignored);  // stages CPID
  ASSERT_TRUE(tag.HasData(key::kCollapsedGuids));
  tag.ResetGuids();
  EXPECT_EQ(tag.GetObjectGuid(), 0u);
  // The key stays with the value 0 and is not removed, which is why HasGuid(0) is true below.
  EXPECT_TRUE(tag.HasData(key::kObjectGuid));
  EXPECT_FALSE(tag.HasData(key::kCollapsedGuids));
  EXPECT_TRUE(tag.HasGuid(0));
  EXPECT_FALSE(tag.HasGuid(10));
}

TEST(GuidListTest, ListsRoundTripAndEmptyListsRemoveTheirKey) {
  CLinkTag tag;
  tag.SetGuids(Guids({1, 2, 3}));
  tag.SetDeletedGuids(Guids({4}));
  CXArray<std::uint64_t> out;
  EXPECT_EQ(tag.GetGuids(out), 3);
  EXPECT_EQ(Sorted(out), (GuidVector{1, 2, 3}));
  // SetGuids and GetQueryGroupsGuids work on the same key, so the list written by one is read by
  // the other. The deleted GUIDs have a key of their own.
  EXPECT_EQ(tag.GetQueryGroupsGuids(out), 3);
  EXPECT_EQ(tag.GetDeletedGuids(out), 1);
  EXPECT_EQ(out[0], 4u);

  // An empty list removes the shared key, so GetGuids finds nothing either.
  tag.SetQueryGroupsGuids(Guids({}));
  EXPECT_EQ(tag.GetGuids(out), 0);
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_FALSE(RuntimeOf(tag).HasData(key::kGuids));

  CHashTable<std::uint64_t> keys;
  tag.SetQueryGroupsCollapsedGuidsKeys(keys);
  // Unlike the GUID list, this list keeps its key when empty, so an empty set of keys can be told
  // from none at all.
  EXPECT_TRUE(RuntimeOf(tag).HasData(key::kCollapsedKeys));  // stored even when empty
  EXPECT_EQ(tag.GetQueryGroupsCollapsedKeys(out), 0);
  keys.Add(5);
  keys.Add(6);
  tag.SetQueryGroupsCollapsedGuidsKeys(keys);
  EXPECT_EQ(tag.GetQueryGroupsCollapsedKeys(out), 2);
  EXPECT_EQ(Sorted(out), (GuidVector{5, 6}));
}

TEST(GuidListTest, ConvertCollapsedKeysHashesNonEmptyNames) {
  CHashTable<CXString> names;
  names.Add(L"Mat");
  names.Add(L"");
  CHashTable<std::uint64_t> keys;
  keys.Add(1);
  // Two names go in and the table already held an entry, yet the result is 1: the empty name gives
  // no key, and the earlier entry is not counted.
  EXPECT_EQ(CLinkTag::ConvertQueryGroupsCollapsedKeys(names, keys), 1);
  EXPECT_TRUE(keys.Contains(CLinkTag::CreateGuid(L"Mat")));
}

CGuidActionArrayBase TwoActions() {
  CGuidActionArrayBase actions;
  CLinkTag node;
  node.SetObjectGuid(100);
  node.SetDataType(CLinkTag::DATA_NODE);
  // The texture path lives in the runtime store. It is here to show that an archived action
  // carries both stores of its record and not just the core.
  node.SetTexturePath(L"runtime field");
  CGuidActionBase first(node);
  first.SetAction(ExchangerCallbacks::UPDATE_NODE);
  actions.Add(first);
  // The second action carries a merged set, so the pair covers a record with a set and one
  // without.
  CGuidActionBase second(CollapsedRecord(200, {201, 202}));
  second.SetAction(ExchangerCallbacks::UPDATE_SKIP);
  actions.Add(second);
  return actions;
}

TEST(GuidActionListTest, ArchivedActionsRoundTrip) {
  CGuidActionArrayBase actions = TwoActions();
  CLinkTag query;
  query.SetQueryGuids(actions);
  CCustomData message;
  query.SetLinkTag(message);
  CLinkTag received;
  received.GetLinkTag(message);

  CGuidActionArrayBase out;
  ASSERT_EQ(received.GetQueryGuids(out), 2);
  for (XIndex i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].GetAction(), actions[i].GetAction());
    // The merged GUIDs are a set: compare them as one, and the rest of the core store as is.
    CXArray<std::uint64_t> read, written;
    out[i].GetRecord().GetNodeGuids(read, true);
    actions[i].GetRecord().GetNodeGuids(written, true);
    EXPECT_EQ(Sorted(read), Sorted(written));
    // Copies, because the set's key is removed from them before comparing. The stored order of a
    // set may differ after a round trip, and comparing it byte for byte could fail for equal sets.
    CCustomData readCore = CoreOf(out[i].GetRecord());
    CCustomData writtenCore = CoreOf(actions[i].GetRecord());
    readCore.RemoveCustom(key::kCollapsedGuids);
    writtenCore.RemoveCustom(key::kCollapsedGuids);
    EXPECT_EQ(readCore, writtenCore);
    EXPECT_EQ(RuntimeOf(out[i].GetRecord()), RuntimeOf(actions[i].GetRecord()));
  }
  EXPECT_EQ(out[0].GetRecord().GetTexturePath(), L"runtime field");
  EXPECT_TRUE(out[1].GetRecord().HasGuid(202));

  // A plain GUID list now sits under the same key. Its bytes do not decode as actions, so the
  // query reads as empty.
  query.SetGuids(Guids({1}));  // the last write of the key wins
  EXPECT_EQ(query.GetQueryGuids(out), 0);
  EXPECT_TRUE(out.IsEmpty());
  // Filled beforehand so that the check shows the output being emptied, even when the record has
  // no such key at all.
  CGuidActionArrayBase untouched = TwoActions();
  EXPECT_EQ(CLinkTag().GetQueryGuids(untouched), 0);
  EXPECT_TRUE(untouched.IsEmpty());
}

// The archived bytes SetQueryGuids writes for `actions`.
std::vector<std::uint8_t> ArchivedBytes(const CGuidActionArrayBase& actions) {
  CLinkTag query;
  query.SetQueryGuids(actions);
  std::vector<std::uint8_t> bytes;
  // Only the value under the key is taken, without the store around it, so the tests below can
  // damage the archive itself while the store stays well formed.
  RuntimeOf(query).GetData(key::kGuids, bytes);
  return bytes;
}

XIndex ReadActions(const std::vector<std::uint8_t>& bytes, CGuidActionArrayBase& out) {
  CCustomData runtime;
  runtime.SetData(key::kGuids, bytes.data(), bytes.size());
  CLinkTag tag;
  // Goes through a container with an empty core store, the same reading path that a received
  // message takes.
  ReadStores(tag, CCustomData(), runtime);
  return tag.GetQueryGuids(out);
}

TEST(GuidActionListTest, BadArchivesReadAsAnEmptyList) {
  const std::vector<std::uint8_t> good = ArchivedBytes(TwoActions());
  CGuidActionArrayBase out;
  ASSERT_EQ(ReadActions(good, out), 2);

  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "truncated to " << cut);
    // Refilled in each round; a reader that returned 0 without clearing its output would otherwise
    // pass. The cuts run from no bytes up to one byte short, and a cut behind the first action
    // must not deliver that action alone.
    out = TwoActions();
    EXPECT_EQ(ReadActions(std::vector<std::uint8_t>(good.begin(), good.begin() + cut), out), 0);
    EXPECT_TRUE(out.IsEmpty());
  }

  struct Case {
    const char* name;
    std::int32_t count;
  };
  // The archive holds two actions. A count of 3 passes any check of sign or plain size and fails
  // only once the data runs out.
  const Case counts[] = {{"negative", -1}, {"huge", 0x7FFFFFFF}, {"one too many", 3}};
  for (const Case& c : counts) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> hostile = good;
    std::memcpy(hostile.data(), &c.count, sizeof c.count);  // the leading count, little-endian
    out = TwoActions();
    EXPECT_EQ(ReadActions(hostile, out), 0);
    EXPECT_TRUE(out.IsEmpty());
  }

  // A huge count in front of a large run of zeros is refused from the sizes alone.
  std::vector<std::uint8_t> zeros(1 << 20, 0);
  const std::int32_t huge = 0x7FFFFFFF;
  std::memcpy(zeros.data(), &huge, sizeof huge);
  // The run of zeros is one mebibyte, so there is plenty to read. Refusing early keeps the reader
  // from reserving room for 2147483647 entries.
  EXPECT_EQ(ReadActions(zeros, out), 0);

  // Starts behind the four count bytes, which were covered above. The step of 7 spreads the flips
  // over the archive while keeping the number of rounds low.
  for (std::size_t i = 4; i < good.size(); i += 7) {
    SCOPED_TRACE(testing::Message() << "byte " << i << " flipped");
    std::vector<std::uint8_t> flipped = good;
    flipped[i] ^= 0xFF;
    const XIndex n = ReadActions(flipped, out);  // may still decode: then completely
    // A flipped byte may hit a plain value, and the archive then still decodes to both actions. A
    // result of 1 would be a partly read list, which is not allowed.
    EXPECT_TRUE(n == 0 || n == 2);
    EXPECT_EQ(out.GetSize(), n);
  }
}

TEST(LayerRecordTest, LayersRoundTripWithAndWithoutMemberLists) {
  CLinkTag empty;
  // An empty list is reported as false and leaves no key behind, not even a count of 0.
  EXPECT_FALSE(empty.SetLayers(CXArray<CLinkTag::Layers>()));
  EXPECT_EQ(empty.GetIDCount(), 0);

  CXArray<CLinkTag::Layers> layers;
  CLinkTag::Layers first(L"Walls", true);
  first.guids = std::make_unique<CXArray<std::uint64_t>>(Guids({10, 11}));
  layers.Add(first);
  // This layer has no member list. It comes back with an empty list and not a null pointer, so a
  // reader cannot tell the two apart.
  layers.Add(CLinkTag::Layers(L"Hidden", false));
  CLinkTag tag;
  EXPECT_TRUE(tag.SetLayers(layers));
  CCustomData message;
  tag.SetLinkTag(message);
  CLinkTag received;
  received.GetLinkTag(message);

  CXArray<CLinkTag::Layers> out;
  ASSERT_EQ(received.GetLayers(out), 2);
  ASSERT_TRUE(out[0].guids && out[1].guids);
  EXPECT_EQ(Sorted(*out[0].guids), (GuidVector{10, 11}));
  EXPECT_TRUE(out[1].guids->IsEmpty());
  EXPECT_EQ(out[0].name, L"Walls");
  // The visible state passed to the constructor shows as flag value 1, and false as 0.
  EXPECT_EQ(out[0].flags, 1u);
  EXPECT_EQ(out[1].name, L"Hidden");
  EXPECT_EQ(out[1].flags, 0u);
}

TEST(LayerRecordTest, CopiesOfALayerOwnTheirList) {
  CLinkTag::Layers layer(L"L", true);
  layer.guids = std::make_unique<CXArray<std::uint64_t>>(Guids({1}));
  CLinkTag::Layers copy(layer);
  CLinkTag::Layers assigned;
  assigned = layer;
  // Added after both copies were made. They must stay at one entry, since each holds its own list
  // and not a shared pointer to this one.
  layer.guids->Add(2);
  ASSERT_TRUE(copy.guids && assigned.guids);
  EXPECT_NE(copy.guids.get(), layer.guids.get());
  EXPECT_EQ(copy.guids->GetSize(), 1);
  EXPECT_EQ(assigned.guids->GetSize(), 1);
}

TEST(LayerRecordTest, HostileLayerCountIsBoundedByTheStore) {
  CCustomData core;
  // The count claims 4294967295 layers while the store has entries for index 0 only. Reading must
  // end with what is there, or it would loop and allocate by a number taken from the data.
  core.SetUInt(key::kLayerCount, 0xFFFFFFFFu);
  core.SetUInt(key::LayerFlagsKey(0), 1);
  core.SetString(key::LayerNameKey(0), L"only");
  CLinkTag tag;
  ReadStores(tag, core, CCustomData());
  CXArray<CLinkTag::Layers> out;
  EXPECT_EQ(tag.GetLayers(out), 1);
  EXPECT_EQ(out[0].name, L"only");
}

}  // namespace
}  // namespace mesharo
