// Name hashes, time and optimisation comparisons, and the reduction result's stored form.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "linktag/linktag.h"
#include "tests/linktag/record/record_fixture.h"

namespace mesharo {
namespace {

namespace key = link_tag_key;

// Checks CLinkTag's name hash, its pairwise comparisons and the byte form of a reduction result
// against fixed expected values. The comparison tests build two records, set fields through
// setters or straight by key, and ask one record to compare itself with the other; leaving a key
// out is how they reach the defaults. The optimisation tests then write a result with
// UpdateOptimisationInfo, read it back through GetOptimisationMethod, and hand it from one record
// to another. The method has to be chosen before the result is written, since the record refuses a
// result under a ratio method.
TEST(CreateGuidTest, HashesUtf16CodeUnits) {
  EXPECT_EQ(CLinkTag::CreateGuid(nullptr), 0u);
  EXPECT_EQ(CLinkTag::CreateGuid(L""), 5381u);
  // Starting from 5381, each code unit gives h * 33 + unit: 'a' makes 177670, 'b' makes 5863208
  // and 'c' makes 193485963. The empty text therefore keeps the bare seed, while null has its own
  // value 0.
  EXPECT_EQ(CLinkTag::CreateGuid(L"abc"), 193485963u);
  // A character outside the Basic Multilingual Plane counts as its two surrogates.
  const std::uint64_t surrogates = (5381ull * 33 + 0xD83D) * 33 + 0xDE00;
  EXPECT_EQ(CLinkTag::CreateGuid(L"\U0001F600"), surrogates);
  // Long texts wrap in 64 bits.
  const CXString longText(200, L'z');
  std::uint64_t h = 5381;
  // Unsigned arithmetic wraps by definition, so this loop is a full reference for the hash. The
  // product passes 64 bits at the eleventh character, far before the 200 used here.
  for (int i = 0; i < 200; ++i) h = h * 33 + L'z';
  EXPECT_EQ(CLinkTag::CreateGuid(longText.c_str()), h);
}

TEST(CompareTest, ModifiedTimesCompareBySign) {
  struct Case {
    bool mineSet;
    std::uint64_t mine;
    bool theirsSet;
    std::uint64_t theirs;
    CLinkTag::TimeCompare result;
  };
  // An unset time ranks below the set time 5 and equals another unset one. For the large pair,
  // neighbouring doubles near 2^60 lie 256 apart, so a comparison made through double would call
  // the two times equal.
  const Case cases[] = {
      {true, 1000, true, 999, CLinkTag::TIME_NEWER},
      {true, 999, true, 1000, CLinkTag::TIME_OLDER},
      {false, 0, false, 0, CLinkTag::TIME_EQUAL},
      {true, 5, false, 0, CLinkTag::TIME_NEWER},
      // Distinct large times stay distinct.
      {true, (1ull << 60) + 1, true, 1ull << 60, CLinkTag::TIME_NEWER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.mine << " vs " << c.theirs);
    CLinkTag mine, theirs;
    if (c.mineSet) mine.SetModifiedTime(c.mine);
    if (c.theirsSet) theirs.SetModifiedTime(c.theirs);
    EXPECT_EQ(mine.CompareModifiedTime(theirs), c.result);
  }
}

TEST(CompareTest, OptimisationComparesMethodAndRatioOnly) {
  struct Case {
    const char* name;
    std::uint32_t mineMethod;  // 99: no OPTM
    double mineRatio;
    std::uint32_t theirMethod;
    double theirRatio;
    bool equal;
  };
  // The first row equates an unknown method with an absent one, since both count as none. The last
  // row keeps both ratios at 1.0, so the difference can come from the methods alone.
  const Case cases[] = {
      {"7 counts as none", 7, 1.0, 99, 1.0, true},
      {"ratios differ", 3, 0.5, 3, 0.25, false},
      {"ratios equal", 3, 0.5, 3, 0.5, true},
      {"ratio ignored for auto", 2, 0.5, 2, 0.25, true},
      {"methods differ", 1, 1.0, 2, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLinkTag mine, theirs;
    if (c.mineMethod != 99) {
      // Written by key because SetOptimisationMethod drops the ratio for an automatic method. The
      // row with method 2 needs both ratios in the store to prove that they are ignored.
      mine.SetUInt(key::kOptimisation, c.mineMethod);
      mine.SetDouble(key::kOptimisationRatio, c.mineRatio);
    }
    if (c.theirMethod != 99) {
      theirs.SetUInt(key::kOptimisation, c.theirMethod);
      theirs.SetDouble(key::kOptimisationRatio, c.theirRatio);
    }
    EXPECT_EQ(mine.CompareOptimizationMethod(theirs), c.equal);
  }
}

TEST(CompareTest, ChecksumsCompareEqualOnlyWhenBothArePresent) {
  testing_record::ExposedTag a, b;
  EXPECT_FALSE(a.CompareChecksum(b));
  // A checksum of 0 is a real value, so presence is decided by the key and not by the number. With
  // it on one side only, the comparison still answers false.
  a.SetUInt(key::kChecksum, 0);
  EXPECT_FALSE(a.CompareChecksum(b));
  b.SetUInt(key::kChecksum, 0);
  EXPECT_TRUE(a.CompareChecksum(b));
  b.SetUInt(key::kChecksum, 1);
  EXPECT_FALSE(a.CompareChecksum(b));
  EXPECT_TRUE(a.HasChecksum());
  EXPECT_EQ(b.GetChecksum(), 1u);
  // A null object takes away the checksum stored before instead of leaving an outdated one behind.
  a.SetChecksum(nullptr);
  EXPECT_FALSE(a.HasChecksum());
}

TEST(CompareTest, PreprocessFlagsCompareWithDefaultZero) {
  CLinkTag a, b;
  EXPECT_TRUE(a.ComparePreprocess(b));
  a.SetPreprocessFlags(2);
  // The side without flags reads as 0, so 2 against absent differs while absent against absent is
  // equal.
  EXPECT_FALSE(a.ComparePreprocess(b));
  b.SetPreprocessFlags(2);
  EXPECT_TRUE(a.ComparePreprocess(b));
}

TEST(OptimisationInfoTest, StoredAsTwentyFourLittleEndianBytes) {
  CLinkTag tag;
  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_RATIO, 0.5);
  CLinkTag::OptimisationInfo info;
  // No byte value occurs twice in the three fields, so a swapped field or a reversed byte order
  // would show in the expected bytes.
  info.point_count = 0x0102030405060708;
  info.face_count = 0x1112131415161718;
  info.reached_count = 0x21222324;
  // Under the ratio method the result is refused and no key is written; the caller learns this
  // from the return value alone.
  EXPECT_FALSE(tag.UpdateOptimisationInfo(info));
  EXPECT_FALSE(tag.HasData(key::kOptimisationInfo));

  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_AUTO_1, 1.0);
  ASSERT_TRUE(tag.UpdateOptimisationInfo(info));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(tag.GetData(key::kOptimisationInfo, bytes));
  // The layout is eight bytes of point count, eight of face count, four of reached count and four
  // reserved bytes that are 0.
  const std::vector<std::uint8_t> expected = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                              0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                                              0x24, 0x23, 0x22, 0x21, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(bytes, expected);

  CLinkTag::OptimisationInfo out;
  // Preset to 9 so that the 0 expected below proves the read fills this field too.
  out.reserved = 9;
  double ratio = 0;
  EXPECT_EQ(tag.GetOptimisationMethod(ratio, &out), CLinkTag::OPTIMIZE_AUTO_1);
  EXPECT_EQ(out.point_count, info.point_count);
  EXPECT_EQ(out.face_count, info.face_count);
  EXPECT_EQ(out.reached_count, info.reached_count);
  EXPECT_EQ(out.reserved, 0u);

  // A short value reads as no result at all.
  tag.SetData(key::kOptimisationInfo, bytes.data(), 10);
  EXPECT_EQ(tag.GetOptimisationMethod(ratio, &out), CLinkTag::OPTIMIZE_AUTO_1);
  // The ten bytes left would cover the whole point count, yet none of it is used. As `out` still
  // held the earlier count, the 0 also shows that the read resets the structure.
  EXPECT_EQ(out.point_count, 0u);
}

TEST(OptimisationInfoTest, InheritTakesTheReceiversResultForAutomaticMethods) {
  CLinkTag::OptimisationInfo held;
  held.reached_count = 500;
  struct Case {
    std::uint32_t theirs;
    std::uint32_t mine;
    bool result;
    std::uint32_t reachedAfter;
  };
  // In the last column 500 is the receiver's result, 7 the incoming record's own and 0 no result.
  // The return value follows the receiver's method alone: true for 1 and 2, false for 0, 3 and 9.
  // In {2, 0} the call succeeds but stores nothing, because the incoming method is not automatic.
  const Case cases[] = {
      {2, 0, true, 0}, {2, 2, true, 500}, {1, 2, true, 500}, {2, 1, true, 500},
      {2, 3, true, 0}, {0, 2, false, 7},  {3, 2, false, 7},  {9, 2, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "theirs " << c.theirs << " mine " << c.mine);
    CLinkTag existing;
    existing.SetOptimisationMethod(CLinkTag::OPTIMIZE_AUTO_2, 1.0);
    existing.UpdateOptimisationInfo(held);
    // The result is stored while the method is automatic, and the method is then overwritten by
    // key. The result thus stays in the store even for methods 0, 3 and 9, and the refusal must
    // come from the method.
    existing.SetUInt(key::kOptimisation, c.theirs);
    CLinkTag incoming;
    incoming.SetOptimisationMethod(CLinkTag::OPTIMIZE_AUTO_2, 1.0);
    CLinkTag::OptimisationInfo own;
    own.reached_count = 7;
    incoming.UpdateOptimisationInfo(own);
    incoming.SetUInt(key::kOptimisation, c.mine);
    // A record with method 0 or 3 would hold no result, so it is removed here. Otherwise the 7
    // would still be read at the end and hide whether anything was copied.
    if (c.mine == 0 || c.mine == 3) incoming.RemoveCustom(key::kOptimisationInfo);

    EXPECT_EQ(incoming.InheritFromReceiverData(existing), c.result);
    CLinkTag::OptimisationInfo out;
    incoming.SetUInt(key::kOptimisation, 2);  // to read TRGT back whatever the method was
    double ratio = 0;
    incoming.GetOptimisationMethod(ratio, &out);
    EXPECT_EQ(out.reached_count, c.reachedAfter);
  }
}

}  // namespace
}  // namespace mesharo
