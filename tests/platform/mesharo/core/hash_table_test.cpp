// The open-addressing tables: growth, removal during iteration, keys whose low bits collide,
// values that own resources, copies and moves.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/core/xstring.h"

namespace mesharo {
namespace {

// Keys that agree in their low 20 bits, as GUIDs and aligned pointers often do.
std::uint64_t Colliding(std::uint64_t i) { return i << 20; }

TEST(FlatHashTableTest, GrowsThroughManyCollidingKeysAndKeepsEveryOne) {
  CHashTable<std::uint64_t> set;  // the default size hint, grown many times
  constexpr std::uint64_t kCount = 50000;
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_TRUE(set.Add(Colliding(i))) << i;
  EXPECT_EQ(set.GetCount(), static_cast<XIndex>(kCount));
  for (std::uint64_t i = 0; i < kCount; ++i) {
    ASSERT_FALSE(set.Add(Colliding(i))) << i;
    ASSERT_TRUE(set.Contains(Colliding(i))) << i;
  }
  EXPECT_FALSE(set.Contains(Colliding(kCount)));
  EXPECT_FALSE(set.Contains(1));

  // Removing every other key leaves the rest reachable behind the removed ones.
  for (std::uint64_t i = 0; i < kCount; i += 2) ASSERT_TRUE(set.Remove(Colliding(i)));
  for (std::uint64_t i = 0; i < kCount; ++i) ASSERT_EQ(set.Contains(Colliding(i)), i % 2 == 1) << i;
  std::set<std::uint64_t> seen(set.begin(), set.end());
  EXPECT_EQ(seen.size(), kCount / 2);

  // Churn: adding and removing many times over reuses the removed slots without losing keys.
  for (int round = 0; round < 20; ++round) {
    for (std::uint64_t i = 0; i < kCount; i += 2) ASSERT_TRUE(set.Add(Colliding(i) + 1));
    for (std::uint64_t i = 0; i < kCount; i += 2) ASSERT_TRUE(set.Remove(Colliding(i) + 1));
  }
  EXPECT_EQ(set.GetCount(), static_cast<XIndex>(kCount / 2));
  for (std::uint64_t i = 1; i < kCount; i += 2) ASSERT_TRUE(set.Contains(Colliding(i))) << i;

  set.RemoveAll();
  EXPECT_TRUE(set.IsEmpty());
  EXPECT_EQ(set.begin(), set.end());
  EXPECT_TRUE(set.Add(Colliding(3)));  // reused after emptying
}

TEST(FlatHashTableTest, RemovalDuringIterationVisitsEveryElementOnce) {
  struct Case {
    const char* name;
    bool (*remove)(std::uint64_t key);
  };
  const Case cases[] = {
      {"every element", [](std::uint64_t) { return true; }},
      {"every other element", [](std::uint64_t k) { return (k >> 20) % 2 == 0; }},
      {"none", [](std::uint64_t) { return false; }},
  };
  for (const Case& c : cases) {
    CHashMap<std::uint64_t, int> map;
    for (std::uint64_t i = 0; i < 1000; ++i) map.SetAt(Colliding(i), static_cast<int>(i));
    std::multiset<std::uint64_t> visited;
    std::size_t kept = 0;
    for (auto& [key, value] : map) {
      visited.insert(key);
      EXPECT_EQ(key, Colliding(static_cast<std::uint64_t>(value))) << c.name;
      if (c.remove(key)) {
        EXPECT_TRUE(map.RemoveKey(key)) << c.name;  // the current element itself
      } else {
        ++kept;
      }
    }
    EXPECT_EQ(visited.size(), 1000u) << c.name;
    EXPECT_EQ(std::set<std::uint64_t>(visited.begin(), visited.end()).size(), 1000u) << c.name;
    EXPECT_EQ(map.GetCount(), static_cast<XIndex>(kept)) << c.name;
    for (std::uint64_t i = 0; i < 1000; ++i)
      EXPECT_EQ(map.Contains(Colliding(i)), !c.remove(Colliding(i))) << c.name << " " << i;
  }
}

TEST(FlatHashTableTest, OwningValuesSurviveGrowthReplacementAndRemoval) {
  CHashMap<CXString, std::unique_ptr<CXString>> map(1);
  for (int i = 0; i < 500; ++i) {
    const CXString key(std::to_wstring(i).c_str());
    map.SetAt(key, std::make_unique<CXString>((L"value " + std::to_wstring(i)).c_str()));
  }
  // A heap-held value keeps its address across growth; the slot holding it does not need to.
  const CXString* held = map.Find(CXString(L"7"))->get();
  for (int i = 500; i < 5000; ++i) map[CXString(std::to_wstring(i).c_str())];
  ASSERT_NE(map.Find(CXString(L"7")), nullptr);
  EXPECT_EQ(map.Find(CXString(L"7"))->get(), held);
  EXPECT_EQ(*held, L"value 7");
  EXPECT_EQ(map[CXString(L"4999")], nullptr);  // value-initialised by operator[]

  map.SetAt(CXString(L"7"), std::make_unique<CXString>(L"replaced"));
  EXPECT_EQ(**map.Find(CXString(L"7")), L"replaced");
  for (int i = 0; i < 5000; i += 3)
    EXPECT_TRUE(map.RemoveKey(CXString(std::to_wstring(i).c_str())));
  EXPECT_EQ(map.GetCount(), 5000 - 1667);
  EXPECT_EQ(map.Find(CXString(L"0")), nullptr);
  EXPECT_EQ(**map.Find(CXString(L"1")), L"value 1");

  CHashMap<CXString, std::unique_ptr<CXString>> moved(std::move(map));
  EXPECT_EQ(moved.GetCount(), 5000 - 1667);
  EXPECT_TRUE(map.IsEmpty());  // NOLINT(bugprone-use-after-move): a moved-from map is empty
  map.SetAt(CXString(L"again"), nullptr);
  EXPECT_EQ(map.GetCount(), 1);
}

TEST(FlatHashTableTest, CopiesAreDeepAndKeepRemovedKeysOut) {
  CHashMap<std::uint64_t, CXString> map;
  for (std::uint64_t i = 0; i < 300; ++i) map.SetAt(Colliding(i), CXString(L"x"));
  for (std::uint64_t i = 0; i < 300; i += 2) map.RemoveKey(Colliding(i));
  CHashMap<std::uint64_t, CXString> copy(map);
  map.SetAt(Colliding(1), CXString(L"changed"));
  EXPECT_EQ(*copy.Find(Colliding(1)), L"x");
  EXPECT_EQ(copy.GetCount(), 150);
  for (std::uint64_t i = 0; i < 300; ++i) EXPECT_EQ(copy.Contains(Colliding(i)), i % 2 == 1) << i;

  CHashTable<CXString> names;
  names.Add(CXString(L"a"));
  CHashTable<CXString> other;
  other = names;
  names.RemoveAll();
  EXPECT_TRUE(other.Contains(CXString(L"a")));
  EXPECT_EQ(std::vector<CXString>(other.begin(), other.end()).size(), 1u);
}

TEST(FlatHashTableTest, InitHashTableEmptiesAndMakesRoom) {
  CHashTable<std::uint64_t> set(0);  // a zero hint still works
  EXPECT_FALSE(set.Contains(5));
  EXPECT_FALSE(set.Remove(5));
  set.Add(5);
  set.InitHashTable(100000);
  EXPECT_TRUE(set.IsEmpty());
  for (std::uint64_t i = 0; i < 100000; ++i) set.Add(i);
  EXPECT_EQ(set.GetCount(), 100000);
}

// Reserve keeps what is there (also behind removed keys) and makes room for the total asked:
// the additions up to it move nothing, so a pointer taken before them stays valid.
TEST(FlatHashTableTest, ReserveKeepsContentsAndStopsGrowthUpToTheCount) {
  CHashTable<std::uint64_t> set(0);
  set.Reserve(0);  // nothing allocated yet: still empty and usable
  EXPECT_TRUE(set.IsEmpty());
  for (std::uint64_t i = 0; i < 1000; ++i) set.Add(Colliding(i));
  for (std::uint64_t i = 0; i < 1000; i += 2) set.Remove(Colliding(i));
  constexpr std::uint64_t kTotal = 60000;
  set.Reserve(kTotal);
  set.Reserve(10);  // never shrinks
  EXPECT_EQ(set.GetCount(), 500);
  for (std::uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(set.Contains(Colliding(i)), i % 2 == 1) << i;
  const std::uint64_t* first = set.Find(Colliding(1));
  ASSERT_NE(first, nullptr);
  for (std::uint64_t i = 1000; set.GetCount() < static_cast<XIndex>(kTotal); ++i)
    set.Add(Colliding(i));
  EXPECT_EQ(set.Find(Colliding(1)), first);
  EXPECT_EQ(*first, Colliding(1));

  CHashMap<std::uint64_t, std::unique_ptr<int>> map;
  map.SetAt(7, std::make_unique<int>(70));
  map.Reserve(5000);
  std::unique_ptr<int>* seven = map.Find(7);
  ASSERT_TRUE(seven != nullptr && *seven);
  EXPECT_EQ(**seven, 70);
  for (std::uint64_t i = 100; i < 5099; ++i) map.SetAt(i, std::make_unique<int>(1));
  EXPECT_EQ(map.Find(7), seven);
  EXPECT_EQ(map.GetCount(), 5000);
}

TEST(FlatHashTableTest, AddAllMatchesAddingOneByOne) {
  // Values already present, repeated within the range, and enough new ones to grow the table
  // several times while the range is added.
  CHashTable<std::uint64_t> table;
  for (std::uint64_t v = 0; v < 50; ++v) table.Add(v * 7);
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = 0; v < 5000; ++v) values.push_back((v % 4000) * 7);
  table.AddAll(values.begin(), values.end());
  EXPECT_EQ(table.GetCount(), 4000);
  for (std::uint64_t v = 0; v < 4000; ++v) EXPECT_TRUE(table.Contains(v * 7)) << v;
  EXPECT_FALSE(table.Contains(3));
  table.AddAll(values.begin(), values.begin());  // an empty range changes nothing
  EXPECT_EQ(table.GetCount(), 4000);
}

}  // namespace
}  // namespace mesharo
