/*
 * Exercises the basic containers one by one: array, hash set and map, bit array, and the two list
 * collections. Each test follows one object through a chain of edits, so a later expectation
 * depends on the steps before it. Positions out of range must throw CXInvalidArgException, while a
 * missing key is reported by a false or null result.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "platform/mesharo/core/bit_array.h"
#include "platform/mesharo/core/collections.h"
#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/core/xstring.h"

namespace mesharo {
namespace {

TEST(CXArrayTest, EditsKeepOrderAndBadIndexesThrow) {
  CXArray<int> a(16);
  EXPECT_EQ(a.GetData(), nullptr);
  EXPECT_EQ(a.Add(1), 0);
  EXPECT_EQ(a.Add(3), 1);
  a.InsertAt(1, 2);
  // Index 3 equals the size here, so inserting there appends; the last argument repeats the value
  // twice.
  a.InsertAt(3, 9, 2);
  EXPECT_EQ(a.vector(), (std::vector<int>{1, 2, 3, 9, 9}));
  a.RemoveAt(3, 2);
  // The array has three elements again, so setting index 5 grows it to six and fills indexes 3 and
  // 4 with zeros.
  a.SetAtGrow(5, 6);
  EXPECT_EQ(a.vector(), (std::vector<int>{1, 2, 3, 0, 0, 6}));

  // Cut to 32 bits, 1 << 40 would become 0, a valid index, so this value catches a check made
  // after narrowing.
  for (XIndex bad : {XIndex{-1}, XIndex{6}, XIndex{1} << 40}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(a[bad], CXInvalidArgException);
    EXPECT_THROW(a.GetAt(bad), CXInvalidArgException);
    EXPECT_THROW(a.SetAt(bad, 0), CXInvalidArgException);
  }
  // Index 5 is valid, but two elements from there would end at 7, past the size of 6.
  EXPECT_THROW(a.RemoveAt(5, 2), CXInvalidArgException);
  EXPECT_THROW(a.InsertAt(7, 0), CXInvalidArgException);
  EXPECT_THROW(a.SetSize(-1), CXInvalidArgException);

  CXArray<int> copy(a);
  copy[0] = 42;
  EXPECT_EQ(a[0], 1);  // copies are deep

  a.RemoveAll();
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.GetGrowBy(), 16);  // the growth setting survives emptying
  EXPECT_EQ(CXArray<std::uint64_t>::GetSizeOfElement(), 8u);
}

// Goes with LowerCaseEqual: strings that compare equal must hash equally, or the table would look
// for them in the wrong place. Hashing the lower-case form gives "Brick" and "BRICK" one hash.
struct LowerCaseHash {
  std::size_t operator()(const CXString& s) const { return LowerCaseString(s).Hash(); }
};
struct LowerCaseEqual {
  bool operator()(const CXString& a, const CXString& b) const { return a.CompareNoCase(b) == 0; }
};

TEST(CHashTableTest, SetSemanticsAndCustomHash) {
  CHashTable<std::uint64_t> set;
  EXPECT_TRUE(set.Add(7));
  EXPECT_FALSE(set.Add(7));
  // Zero is an ordinary element, not a mark for an empty slot.
  EXPECT_TRUE(set.Add(0));
  EXPECT_TRUE(set.Contains(0));
  EXPECT_EQ(set.GetCount(), 2);
  EXPECT_TRUE(set.Remove(7));
  EXPECT_FALSE(set.Remove(7));
  // Setting up the table again drops its content; 0 was still stored before this call.
  set.InitHashTable(1000);
  EXPECT_TRUE(set.IsEmpty());

  CHashTable<CXString, LowerCaseHash, LowerCaseEqual> names;
  EXPECT_TRUE(names.Add(CXString(L"Brick")));
  EXPECT_FALSE(names.Add(CXString(L"BRICK")));
  ASSERT_NE(names.Find(CXString(L"brick")), nullptr);
  EXPECT_EQ(*names.Find(CXString(L"brick")), L"Brick");  // the first stored element stays
}

TEST(CHashMapTest, SetAtReplacesAndLookupLeavesOutputWhenAbsent) {
  CHashMap<std::uint32_t, CXString> map;
  map.SetAt(1, CXString(L"one"));
  map.SetAt(1, CXString(L"uno"));
  map[2] = CXString(L"two");
  EXPECT_EQ(map.GetCount(), 2);
  CXString out(L"unchanged");
  // The output is filled beforehand to show that a failed lookup doesn't touch it.
  EXPECT_FALSE(map.Lookup(3, out));
  EXPECT_EQ(out, L"unchanged");
  EXPECT_TRUE(map.Lookup(1, out));
  EXPECT_EQ(out, L"uno");
  ASSERT_NE(map.Find(2), nullptr);
  EXPECT_TRUE(map.RemoveKey(2));
  EXPECT_EQ(map.Find(2), nullptr);

  std::set<std::uint32_t> keys;
  for (const auto& [k, v] : map) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::uint32_t>{1}));
}

TEST(CBitArrayTest, BitsAcrossWordBoundaries) {
  // Bits 63 and 64 lie on either side of a multiple of 64, and 70 is not such a multiple, so the
  // last word is only partly used.
  CBitArray bits(70);
  bits.SetAt(0, true);
  bits.SetAt(63, true);
  bits.SetAt(64, true);
  bits.SetAt(69, true);
  EXPECT_EQ(bits.CountSet(), 4);
  bits.SetAt(63, false);
  EXPECT_FALSE(bits.GetAt(63));
  EXPECT_TRUE(bits[64]);
  EXPECT_THROW(bits.GetAt(70), CXInvalidArgException);
  EXPECT_THROW(bits.SetAt(-1, true), CXInvalidArgException);
  bits.SetAll(true);
  // Unused bits after the 70th must not be counted.
  EXPECT_EQ(bits.CountSet(), 70);
  bits.SetSize(3);
  bits.SetSize(66);  // bits beyond an earlier shrink do not come back
  EXPECT_EQ(bits.CountSet(), 3);
  // Add returns the index of the new bit, which is the old size.
  EXPECT_EQ(bits.Add(true), 66);
  EXPECT_EQ(bits.CountSet(), 4);
}

TEST(CollectionsTest, ListsOfValuesAndPairs) {
  CSimpleCollection<std::uint64_t, unsigned int> lists;
  const unsigned a = lists.AddList();
  const unsigned b = lists.AddList();
  lists.Add(a, 10);
  lists.Add(b, 20);
  // Adding to the first list after the second was started must not mix their values.
  lists.Add(a, 11);
  EXPECT_EQ(lists.GetListCount(), 2u);
  EXPECT_EQ(lists.GetList(a), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_EQ(lists.GetAt(b, 0), 20u);
  EXPECT_THROW(lists.GetAt(b, 1), CXInvalidArgException);
  EXPECT_THROW(lists.Add(5, 1), CXInvalidArgException);

  CAssociationCollector<unsigned int, std::uint64_t, unsigned int> pairs;
  EXPECT_EQ(pairs.Add(3, 300), 0u);
  EXPECT_EQ(pairs.Add(4, 400), 1u);
  EXPECT_EQ(pairs.GetAt(1).second, 400u);
  EXPECT_THROW(pairs.GetAt(2), CXInvalidArgException);
  pairs.RemoveAll();
  EXPECT_EQ(pairs.GetCount(), 0u);
}

}  // namespace
}  // namespace mesharo
