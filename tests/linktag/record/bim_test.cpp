// BIM properties (staged map and BIMT container) and substitution keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "linktag/linktag.h"
#include "tests/linktag/record/record_fixture.h"

namespace mesharo {
namespace {

using testing_record::ReadStores;
using testing_record::RuntimeOf;
namespace key = link_tag_key;

// Topic -> key -> value, as staged in the record.
using BimContent = std::map<std::wstring, std::map<std::wstring, std::wstring>>;

// Reads the staged map back through the public getters, so tests can compare whole contents in one
// check. It sees only the staged form: after a flush or a release it returns an empty map until
// PrepareBim rebuilds it. Sorted maps make the comparison independent of the order in which topics
// and keys are returned.
BimContent StagedContent(const CLinkTag& tag) {
  BimContent content;
  CXArray<CXString> topics;
  tag.GetRuntimeBimTopics(topics);
  for (const CXString& topic : topics) {
    CXArray<CLinkTag::BimInfo> entries;
    tag.GetRuntimeBimKeyByTopic(topic, entries);
    // Creates the topic even if it has no entries, so an empty topic would show up in a
    // comparison.
    auto& out = content[topic.str()];
    for (const CLinkTag::BimInfo& e : entries) out[e.key.str()] = e.value.str();
  }
  return content;
}

TEST(BimTest, FirstValueOfAKeyStaysAndEmptyNamesStoreNothing) {
  CLinkTag tag;
  // An empty or null topic or key is dropped in both overloads, and not even an empty map is left
  // behind.
  tag.SetRuntimeBim(L"", L"k", L"v");
  tag.SetRuntimeBim(L"t", L"", L"v");
  tag.SetRuntimeBim(nullptr, L"k", L"v");
  tag.SetRuntimeBim(L"t", nullptr, L"v");
  tag.SetRuntimeBim(CXString(L"t"), CLinkTag::BimInfo(L"", L"v"));
  CXArray<CXString> topics;
  // Without a map the getter returns before touching its output, so this element must survive.
  topics.Add(L"left alone");
  EXPECT_EQ(tag.GetRuntimeBimTopics(topics), 0);  // no map was created
  EXPECT_EQ(topics.GetSize(), 1);

  tag.SetRuntimeBim(L"Door", L"Width", L"1");
  tag.SetRuntimeBim(L"Door", L"Width", L"2");
  // Unlike a null key, a null value is accepted and stored as an empty string.
  tag.SetRuntimeBim(L"Door", L"Fire rating", nullptr);
  EXPECT_EQ(StagedContent(tag), (BimContent{{L"Door", {{L"Width", L"1"}, {L"Fire rating", L""}}}}));
  CXArray<CLinkTag::BimInfo> entries;
  // An unknown topic must clear the output, so the stale entry has to disappear.
  entries.Add(CLinkTag::BimInfo(L"stale", L""));
  EXPECT_EQ(tag.GetRuntimeBimKeyByTopic(L"Window", entries), 0);
  EXPECT_TRUE(entries.IsEmpty());
}

TEST(BimTest, FlushedEntriesTravelAndReadBackAfterPrepare) {
  CLinkTag tag;
  tag.SetRuntimeBim(L"Door", L"Width", L"0.9");
  tag.SetRuntimeBim(L"Door", L"Height", L"2.1");
  tag.SetRuntimeBim(L"Wall", L"Material", L"Brick");
  // Taken before the flush, which discards the map.
  const BimContent staged = StagedContent(tag);
  CCustomData unflushed;
  tag.SetLinkTag(unflushed);
  EXPECT_FALSE(RuntimeOf(tag).HasData(key::kBim));  // SetLinkTag does not flush

  // Has to come before SetLinkTag, or the entries would not be in the message.
  tag.FlushBim();
  CXArray<CXString> topics;
  EXPECT_EQ(tag.GetRuntimeBimTopics(topics), 0);  // the map is gone after a flush
  CCustomData message;
  tag.SetLinkTag(message);

  CLinkTag received;
  received.GetLinkTag(message);
  received.PrepareBim();
  EXPECT_EQ(StagedContent(received), staged);
  // Drops the staged map only, which is why the next PrepareBim can build it again.
  received.ReleaseBim();
  EXPECT_EQ(received.GetRuntimeBimTopics(topics), 0);
  received.PrepareBim();  // the flushed form is still there
  EXPECT_EQ(StagedContent(received), staged);
}

// Builds one numbered topic by hand, with a single entry at index 0; a null topic leaves the name
// out.
CCustomData TopicContainer(const wchar_t* topic, const wchar_t* k, const wchar_t* v) {
  CCustomData c;
  if (topic) c.SetString(key::kBimTopic, topic);
  c.SetString(key::BimEntryKey(0), k);
  c.SetString(key::BimEntryValue(0), v);
  return c;
}

TEST(BimTest, PrepareStopsAtTheFirstMissingTopicNumber) {
  CCustomData bim;
  // Containers are read by number from 0: number 1 is present but nameless, so reading goes on,
  // and the absent number 2 ends it. Only topic A is staged.
  bim.SetCustom(0, TopicContainer(L"A", L"a", L"1"));
  bim.SetCustom(1, TopicContainer(nullptr, L"b", L"2"));  // no topic: contributes nothing
  bim.SetCustom(3, TopicContainer(L"D", L"d", L"4"));     // after the gap at 2: never read
  CCustomData runtime;
  runtime.SetCustom(key::kBim, bim);
  CLinkTag tag;
  ReadStores(tag, CCustomData(), runtime);
  tag.PrepareBim();
  EXPECT_EQ(StagedContent(tag), (BimContent{{L"A", {{L"a", L"1"}}}}));
}

TEST(BimTest, FlushOfAMapWithoutTopicsRemovesBimt) {
  CCustomData bim;
  bim.SetCustom(0, TopicContainer(nullptr, L"b", L"2"));
  CCustomData runtime;
  runtime.SetCustom(key::kBim, bim);
  CLinkTag tag;
  ReadStores(tag, CCustomData(), runtime);
  tag.PrepareBim();  // a map with no topic
  CXArray<CXString> topics;
  // Here a map exists, though it has no topics, so the output is cleared; with no map at all it
  // would be left alone.
  topics.Add(L"x");
  EXPECT_EQ(tag.GetRuntimeBimTopics(topics), 0);
  EXPECT_TRUE(topics.IsEmpty());
  // Flushing an empty map must remove the old container, not leave it in place.
  tag.FlushBim();
  EXPECT_FALSE(RuntimeOf(tag).HasData(key::kBim));
}

TEST(BimTest, CopyBimKeepsAnExistingBimtOnlyWhenAsked) {
  CLinkTag source;
  source.SetRuntimeBim(L"S", L"k", L"v");
  // Both records are flushed because CopyBim works on the flushed container, not on the staged
  // map.
  source.FlushBim();
  CLinkTag target;
  target.SetRuntimeBim(L"T", L"k", L"v");
  target.FlushBim();

  target.CopyBim(source, true);
  // Staged again after each copy so that the check reads the container as the copy left it.
  target.PrepareBim();
  EXPECT_EQ(StagedContent(target).count(L"T"), 1u);
  target.CopyBim(source, false);
  target.PrepareBim();
  EXPECT_EQ(StagedContent(target).count(L"S"), 1u);
  target.CopyBim(CLinkTag(), false);  // a source without BIMT removes it
  EXPECT_FALSE(RuntimeOf(target).HasData(key::kBim));
}

TEST(SubstitutionKeyTest, KeysAreNormalisedAndNeedAType) {
  struct Case {
    const wchar_t* key;
    CLinkTag::SubstitutionType type;
    bool stored;
    const wchar_t* readKey;
  };
  // Spaces and tabs are trimmed and case is folded beyond ASCII, as the accented letter shows. A
  // key that is empty after trimming, or has no type, is refused.
  const Case cases[] = {
      {L"  Oak Tree \t", CLinkTag::SUBSTITUTE_VEGETATION, true, L"oak tree"},
      {L"Car", CLinkTag::SUBSTITUTE_NONE, false, L""},
      {L"", CLinkTag::SUBSTITUTE_MATERIAL, false, L""},
      {L"   ", CLinkTag::SUBSTITUTE_MATERIAL, false, L""},
      {L"\u00C9RABLE", CLinkTag::SUBSTITUTE_ANY_OBJECT, true, L"\u00E9rable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << ToUtf8(c.key));
    CLinkTag tag;
    EXPECT_EQ(tag.SetRuntimeSubstitutionKey(c.key, c.type), c.stored);
    CXString out;
    EXPECT_EQ(tag.GetRuntimeSubstitutionKey(out), c.stored ? c.type : CLinkTag::SUBSTITUTE_NONE);
    EXPECT_EQ(out, c.readKey);
    // A stored key takes two entries, the key and its type; a refused one must leave neither.
    EXPECT_EQ(RuntimeOf(tag).GetIDCount(), c.stored ? 2 : 0);
  }

  // A type without a key cannot come from the setter, so the store is built by hand. It must read
  // as no substitution and clear the output.
  CCustomData runtime;
  runtime.SetUInt(key::kSubstitutionType, CLinkTag::SUBSTITUTE_CHARACTER);
  CLinkTag typeOnly;
  ReadStores(typeOnly, CCustomData(), runtime);
  CXString out = L"x";
  EXPECT_EQ(typeOnly.GetRuntimeSubstitutionKey(out), CLinkTag::SUBSTITUTE_NONE);
  EXPECT_TRUE(out.IsEmpty());
}

}  // namespace
}  // namespace mesharo
