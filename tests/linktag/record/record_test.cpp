// The record itself: defaults, the rules of its setters, the container, buffer and copy forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "linktag/linktag.h"
#include "platform/mesharo/core/memory.h"
#include "platform/mesharo/core/xtime.h"
#include "tests/linktag/record/record_fixture.h"

namespace mesharo {
namespace {

using testing_record::CoreOf;
using testing_record::ExposedTag;
using testing_record::ReadStores;
using testing_record::RuntimeOf;
namespace key = link_tag_key;

// Checks the link record itself: what it reads when empty, how its setters influence each other,
// and how it survives being written and read. A record has a core store and a runtime store, with
// the merged node set and the runtime BIM topics held beside them. SetLinkTag and GetLinkTag carry
// both stores through a container, while Save and Load carry the core store alone through a buffer
// the caller frees. Some setters depend on earlier calls, so the order matters: the data type
// comes before the node type. Several tests read into a record already in use to show what is
// cleared and what stays.
TEST(LinkTagTest, FreshRecordReadsDefaults) {
  const ExposedTag tag;
  EXPECT_EQ(tag.GetDataType(), CLinkTag::DATA_NONE);
  EXPECT_EQ(tag.GetNodeType(), 0u);
  EXPECT_EQ(tag.GetExchangeStatus(), CLinkTag::EXCHANGE_READY);
  EXPECT_EQ(tag.GetExchangeError(), CLinkTag::EXCHANGE_ERROR_NONE);
  double scale = 0;
  EXPECT_EQ(tag.GetDocumentUnitAndScale(scale), kUnitCentimetre);
  EXPECT_EQ(scale, 1.0);
  double ratio = 0;
  // The reduction result is optional: null is accepted when only the method and ratio are wanted.
  EXPECT_EQ(tag.GetOptimisationMethod(ratio, nullptr), CLinkTag::OPTIMIZE_NONE);
  EXPECT_EQ(ratio, 1.0);
  // Tells a method never set from one that reads as none, which the getter above cannot do.
  EXPECT_FALSE(tag.HasOptimizationMethodSet());
  EXPECT_EQ(tag.GetObjectGuid(), 0u);
  EXPECT_FALSE(CLinkTag::IsCompatibleVersion(tag));
  EXPECT_FALSE(tag.HasChecksum());
  EXPECT_TRUE(tag.GetTexturePath().IsEmpty());
  // Reading defaults must not create keys, so the record is still empty after all the getters.
  EXPECT_EQ(tag.GetIDCount(), 0);
}

TEST(LinkTagTest, NodeTypeIsKeptOnlyForNodeRecords) {
  CLinkTag tag;
  tag.SetNodeType(CLinkTag::NODE_USER_VIEW);
  // Without a node data type the call is dropped, and nothing is kept for a later SetDataType.
  EXPECT_FALSE(tag.HasData(key::kNodeType));
  tag.SetDataType(CLinkTag::DATA_NODE);
  // Choosing the node type of record fills in NODE_OBJECT by itself, so a node record always has a
  // node type to read.
  EXPECT_EQ(tag.GetNodeType(), CLinkTag::NODE_OBJECT);
  tag.SetNodeType(CLinkTag::NODE_USER_VIEW);
  EXPECT_EQ(tag.GetNodeType(), CLinkTag::NODE_USER_VIEW);
  tag.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  // Plain and collapsed nodes both count as node records, so the value is kept between them. The
  // change to a material below discards it.
  EXPECT_EQ(tag.GetNodeType(), CLinkTag::NODE_USER_VIEW);
  tag.SetDataType(CLinkTag::DATA_MATERIAL);
  EXPECT_EQ(tag.GetNodeType(), 0u);
}

TEST(LinkTagTest, SetCompatibleVersionMarksTheRecord) {
  ExposedTag tag;
  tag.SetCompatibleVersion();
  EXPECT_TRUE(CLinkTag::IsCompatibleVersion(tag));
  // Any version other than the marked one is refused, a higher one too.
  tag.SetUInt(key::kCompatibleVersion, 2);
  EXPECT_FALSE(CLinkTag::IsCompatibleVersion(tag));
}

TEST(LinkTagTest, SoftwareVersionsReadBackInBothStyles) {
  CLinkTag written;
  written.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 2020, 3);
  std::uint32_t stored = 0;
  written.GetUInt(key::kSoftwareVersion, stored);
  // The major version sits above bit 16 and the minor one below: 2020 is 0x7E4, which with 3 gives
  // 0x7E40003.
  EXPECT_EQ(stored, 0x7E40003u);
  unsigned major = 0, minor = 0, build = 0;
  EXPECT_EQ(written.GetSoftware(major, minor, build), CLinkTag::SOFTWARE_SKETCHUP);
  EXPECT_EQ(major, 2020u);
  EXPECT_EQ(minor, 3u);
  // SetSoftware takes no build number and adds 71 itself.
  EXPECT_EQ(build, 71u);

  struct Case {
    std::uint32_t sfvr;
    std::uint32_t sbvr;  // 0: key absent
    std::uint32_t result;
    unsigned major;
    unsigned minor;
  };
  // The old style is a decimal number, 20190312 giving 2019 and 312 by division by 10000. It is
  // recognised from 20190000 to 20200000 inclusive, and only without a build number. Everything
  // else is split at bit 16: 20200001 is 308 * 65536 + 14913.
  const Case cases[] = {
      {20190312, 0, CLinkTag::SOFTWARE_LEGACY, 2019, 312},
      {20190000, 0, CLinkTag::SOFTWARE_LEGACY, 2019, 0},
      {20200000, 0, CLinkTag::SOFTWARE_LEGACY, 2020, 0},
      {20200001, 0, 7, 308, 14913},
      {20189999, 0, 7, 308, 4911},
      {20190312, 71, 7, 308, 5224},  // a build number means the new style
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "SFVR=" << c.sfvr << " SBVR=" << c.sbvr);
    CLinkTag tag;
    // Reads back as 7 in the new style only. In the old style the getter replaces it with
    // SOFTWARE_LEGACY.
    tag.SetUInt(key::kSoftware, 7);
    tag.SetUInt(key::kSoftwareVersion, c.sfvr);
    if (c.sbvr != 0) tag.SetUInt(key::kSoftwareBuild, c.sbvr);
    EXPECT_EQ(tag.GetSoftware(major, minor, build), c.result);
    EXPECT_EQ(major, c.major);
    EXPECT_EQ(minor, c.minor);
    // The variables keep their values between rows, and build still holds 71 at the first. A
    // missing key must therefore be written out as 0.
    EXPECT_EQ(build, c.sbvr);
  }
}

TEST(LinkTagTest, SettersFollowTheirRules) {
  CLinkTag tag;
  tag.SetParentGuid(9, true);
  tag.SetParentGuid(10, false);
  EXPECT_EQ(tag.GetParentGuid(), 10u);
  // The false in the second call changes the parent but does not take back the root mark.
  EXPECT_TRUE(tag.IsParentRoot());

  tag.SetCollapseMode(CLinkTag::COLLAPSE_BY_MATERIAL, 5);
  // The sub-type counts only for collapsing by key. For other modes the 5 is not kept, so no
  // leftover value can be mistaken for a setting.
  EXPECT_EQ(tag.GetCollapseSubType(), 0u);
  tag.SetCollapseMode(CLinkTag::COLLAPSE_BY_KEY, 5);
  EXPECT_EQ(tag.GetCollapseMode(), CLinkTag::COLLAPSE_BY_KEY);
  EXPECT_EQ(tag.GetCollapseSubType(), 5u);

  tag.SetPreprocessFlags(6);
  EXPECT_EQ(tag.GetPreprocessFlags(), 6u);
  tag.SetPreprocessFlags(0);
  // Zero removes the key, so a record without flags has one form only, and comparing stores stays
  // meaningful.
  EXPECT_FALSE(tag.HasData(key::kPreprocess));

  CCustomData documentData;
  documentData.SetUInt(1, 2);
  tag.SetDocumentSpecificData(documentData);
  CCustomData out;
  EXPECT_TRUE(tag.GetDocumentSpecificData(out));
  EXPECT_EQ(out, documentData);
  // An empty container is the way to remove document data; nothing empty is stored.
  tag.SetDocumentSpecificData(CCustomData());
  EXPECT_FALSE(tag.HasData(key::kDocumentData));
  EXPECT_FALSE(tag.GetDocumentSpecificData(out));
  // `out` still held the earlier data, so a failed read has to empty it.
  EXPECT_EQ(out.GetIDCount(), 0);

  tag.SetFullUV(true);
  tag.PreventMaterialPropagation(true);
  EXPECT_TRUE(tag.GetFullUV());
  EXPECT_TRUE(tag.GetPreventMaterialPropagation());
  tag.SetFullUV(false);
  EXPECT_FALSE(tag.GetFullUV());

  tag.SetDocumentUnitAndScale(kUnitInch, 0.0254);
  double scale = 0;
  EXPECT_EQ(tag.GetDocumentUnitAndScale(scale), kUnitInch);
  EXPECT_EQ(scale, 0.0254);

  const std::uint64_t before = CLinkTag::GetCurrentTimeStamp();
  const std::uint64_t written = tag.UpdateModifiedTime();
  // Not strictly greater, since both calls may fall within the same tick of the clock.
  EXPECT_GE(written, before);
  EXPECT_EQ(tag.GetModifiedTime(), written);
  EXPECT_EQ(CLinkTag::GetTimeStamp(CXTime(1234)), 1234u);
}

TEST(LinkTagTest, CollapseKeyIsRemovedByEmptyNameAndHashedWithoutGuid) {
  CLinkTag tag;
  tag.SetCollapseKey(L"Mat", 0);
  CXString name;
  std::uint64_t guid = 0;
  EXPECT_TRUE(tag.GetCollapseKeyName(name));
  EXPECT_EQ(name, L"Mat");
  EXPECT_TRUE(tag.GetCollapseKeyGuid(guid));
  // A GUID of 0 means none was given, and the hash of the name takes its place. Two records with
  // the same name thus get the same key.
  EXPECT_EQ(guid, CLinkTag::CreateGuid(L"Mat"));

  tag.SetCollapseKey(L"Wood", 77);
  EXPECT_TRUE(tag.GetCollapseKeyGuid(guid));
  EXPECT_EQ(guid, 77u);

  // The empty name wins over the valid GUID 77: both parts are removed and the runtime store is
  // left without keys.
  tag.SetCollapseKey(L"", 77);
  EXPECT_FALSE(tag.GetCollapseKeyName(name));
  EXPECT_FALSE(tag.GetCollapseKeyGuid(guid));
  EXPECT_EQ(RuntimeOf(tag).GetIDCount(), 0);
}

TEST(LinkTagTest, OptimisationMethodKeepsRatioOrReductionResult) {
  CLinkTag tag;
  CLinkTag::OptimisationInfo info;
  info.point_count = 10;
  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_AUTO_1, 1.0);
  ASSERT_TRUE(tag.UpdateOptimisationInfo(info));

  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_RATIO, 0.25);
  double ratio = 0;
  EXPECT_EQ(tag.GetOptimisationMethod(ratio, nullptr), CLinkTag::OPTIMIZE_RATIO);
  EXPECT_EQ(ratio, 0.25);
  // Moving to the ratio method discards the earlier result, which would no longer describe the
  // object.
  EXPECT_FALSE(tag.HasData(key::kOptimisationInfo));

  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_AUTO_2, 0.5);
  // The 0.5 was passed in but means nothing for an automatic method, so it is not stored and later
  // reads as 1.0.
  EXPECT_FALSE(tag.HasData(key::kOptimisationRatio));
  ASSERT_TRUE(tag.UpdateOptimisationInfo(info));
  // Switching between the two automatic methods keeps the result, so the point count of 10 is
  // still there at the end.
  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_AUTO_1, 1.0);
  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_AUTO_2, 1.0);
  CLinkTag::OptimisationInfo out;
  EXPECT_EQ(tag.GetOptimisationMethod(ratio, &out), CLinkTag::OPTIMIZE_AUTO_2);
  EXPECT_EQ(ratio, 1.0);
  EXPECT_EQ(out.point_count, 10u);

  tag.SetOptimisationMethod(static_cast<CLinkTag::OptimizationMethod>(7), 0.5);
  EXPECT_EQ(tag.GetOptimisationMethod(ratio, &out), CLinkTag::OPTIMIZE_NONE);
  EXPECT_EQ(out.point_count, 0u);
  // The unknown method 7 reads as none, yet the record still reports that a method was set. The
  // two questions have different answers here.
  EXPECT_TRUE(tag.HasOptimizationMethodSet());
  EXPECT_FALSE(tag.HasData(key::kOptimisationRatio));
  EXPECT_FALSE(tag.HasData(key::kOptimisationInfo));
}

// A record with fields in both stores, as a sender builds one.
CLinkTag FilledRecord() {
  CLinkTag tag;
  tag.SetObjectGuid(0x1122334455667788);
  tag.SetParentGuid(42, true);
  // Must come before SetNodeType, which is ignored for a record that is not yet a node.
  tag.SetDataType(CLinkTag::DATA_NODE);
  tag.SetNodeType(CLinkTag::NODE_USER_VIEW);
  tag.SetModifiedTime(1600000000);
  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_RATIO, 0.5);
  tag.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 2020, 3);
  // From here the fields include ones of the runtime store, such as the path, the synchronisation
  // mode and the collapse key. The tests of Save rely on these being lost.
  tag.SetTexturePath(L"C:\\textures\\");
  tag.SetSynchroMode(CLinkTag::SYNC_UPDATE);
  tag.SetRuntimeGuidFlags(1);
  tag.SetCollapseKey(L"Mat", 0);
  return tag;
}

TEST(LinkTagTest, SetLinkTagThenGetLinkTagReproducesBothStores) {
  CLinkTag tag = FilledRecord();
  CCustomData container;
  container.SetUInt(1, 5);  // other keys of the container stay
  EXPECT_TRUE(tag.SetLinkTag(container));
  // The foreign key 1 plus one entry for each store; the record's fields are not spread over the
  // container.
  EXPECT_EQ(container.GetIDCount(), 3);

  CLinkTag read;
  EXPECT_TRUE(read.GetLinkTag(container));
  EXPECT_EQ(CoreOf(read), CoreOf(tag));
  EXPECT_EQ(RuntimeOf(read), RuntimeOf(tag));
  EXPECT_EQ(read.GetTexturePath(), L"C:\\textures\\");
  // The version key belongs to the buffer written by Save. The container form does not bring one
  // in.
  EXPECT_FALSE(read.HasData(key::kRecordVersion));
}

TEST(LinkTagTest, GetLinkTagWithoutCoreStoreReadsRuntimeAndReportsFalse) {
  CLinkTag reused = FilledRecord();
  CCustomData runtimeOnly;
  CCustomData runtime;
  runtime.SetString(key::kTexturePath, L"t");
  runtimeOnly.SetCustom(key::kRuntimeStore, runtime);
  // False means that no core store was found, and not that nothing was read: the runtime store is
  // taken over all the same.
  EXPECT_FALSE(reused.GetLinkTag(runtimeOnly));
  EXPECT_EQ(reused.GetTexturePath(), L"t");
  // The GUID of the earlier record must be gone although there was no core store to replace it.
  EXPECT_EQ(reused.GetObjectGuid(), 0u);

  // An untagged item read into a reused record reads as empty.
  EXPECT_FALSE(reused.GetLinkTag(CCustomData()));
  EXPECT_EQ(reused.GetIDCount(), 0);
  EXPECT_TRUE(reused.GetTexturePath().IsEmpty());
}

TEST(LinkTagTest, SaveThenLoadReproducesTheCoreStoreOnly) {
  CLinkTag tag = FilledRecord();
  std::uint8_t* buffer = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(tag.Save(buffer, size));
  ASSERT_NE(buffer, nullptr);
  ASSERT_GT(size, 0u);

  CLinkTag loaded;
  loaded.SetTexturePath(L"kept");  // Load does not touch the runtime store
  EXPECT_TRUE(loaded.Load(buffer, size));
  // Released before the checks, so the loaded record cannot depend on the buffer. The second
  // buffer below is freed in the same way.
  XFree(buffer);
  EXPECT_EQ(CoreOf(loaded), CoreOf(tag));
  std::uint32_t version = 0;
  EXPECT_TRUE(loaded.GetUInt(key::kRecordVersion, version));
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(loaded.GetTexturePath(), L"kept");

  // The first target held a runtime field of its own. An empty one is needed to show that Save
  // writes no runtime field at all.
  CLinkTag fresh;
  std::uint8_t* again = nullptr;
  ASSERT_TRUE(tag.Save(again, size));
  ASSERT_TRUE(fresh.Load(again, size));
  XFree(again);
  EXPECT_TRUE(fresh.GetTexturePath().IsEmpty());
  EXPECT_EQ(fresh.GetSynchroMode(), CLinkTag::SYNC_NONE);
  EXPECT_EQ(RuntimeOf(fresh).GetIDCount(), 0);
}

TEST(LinkTagTest, LoadReportsMissingOrOtherVersionButKeepsTheFields) {
  for (const bool withOtherVersion : {false, true}) {
    SCOPED_TRACE(withOtherVersion ? "VERS 2" : "no VERS");
    CCustomData core;
    // Builds the bytes from a bare store, because Save always adds the version that this test
    // needs to be missing or different.
    core.SetUInt64(key::kObjectGuid, 99);
    if (withOtherVersion) core.SetUInt(key::kRecordVersion, 2);
    std::uint64_t size = 0;
    std::uint8_t* bytes = core.SerializeToData(size);
    ASSERT_NE(bytes, nullptr);
    CLinkTag tag;
    // A version mismatch gives false but still fills the record, so after a failed Load the caller
    // cannot assume that the old fields are there.
    EXPECT_FALSE(tag.Load(bytes, static_cast<std::uint32_t>(size)));
    XFree(bytes);
    EXPECT_EQ(tag.GetObjectGuid(), 99u);
  }
}

TEST(LinkTagTest, LoadOfBytesThatDoNotDecodeFailsAndKeepsTheRecord) {
  CLinkTag tag = FilledRecord();
  std::uint8_t* buffer = nullptr;
  std::uint32_t size = 0;
  ASSERT_TRUE(tag.Save(buffer, size));
  const std::vector<std::uint8_t> saved(buffer, buffer + size);
  XFree(buffer);
  // Taken before the failing calls. In contrast to a version mismatch, bytes that do not decode
  // must leave the record exactly as it was.
  const CCustomData before = CoreOf(tag);

  const std::vector<std::uint8_t> garbage = {0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02};
  EXPECT_FALSE(tag.Load(garbage.data(), static_cast<std::uint32_t>(garbage.size())));
  // Tries every shorter length, from no bytes to all but the last, so there is no cut at which
  // part of a store is accepted.
  for (std::uint32_t cut = 0; cut < saved.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "first " << cut << " bytes");
    EXPECT_FALSE(tag.Load(saved.data(), cut));
  }
  EXPECT_FALSE(tag.Load(nullptr, 4));
  EXPECT_EQ(CoreOf(tag), before);
}

TEST(LinkTagTest, AssignmentCopiesFlushedDataAndOwnsItsNodeSet) {
  CLinkTag source = FilledRecord();
  source.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  source.AddNodeGuid(5);
  source.AddNodeGuid(6);
  source.SetRuntimeBim(L"flushed", L"k", L"v");
  // Moves the topic set so far into the stored data. The one set afterwards stays in the staging
  // map only, and so is not part of what assignment copies.
  source.FlushBim();
  source.SetRuntimeBim(L"staged", L"k", L"v");

  CLinkTag copy;
  // A staged topic of the target itself, which the assignment has to discard together with the
  // rest of its old state.
  copy.SetRuntimeBim(L"mine", L"k", L"v");
  copy = source;
  EXPECT_EQ(CoreOf(copy), CoreOf(source));
  EXPECT_EQ(RuntimeOf(copy), RuntimeOf(source));
  CXArray<CXString> topics;
  EXPECT_EQ(copy.GetRuntimeBimTopics(topics), 0);  // neither staged map came along
  // Rebuilds the staging map from the stored data, and only the flushed topic appears. Without
  // this call the copy reports no topics, although it holds one.
  copy.PrepareBim();
  ASSERT_EQ(copy.GetRuntimeBimTopics(topics), 1);
  EXPECT_EQ(topics[0], L"flushed");

  // Changing the source after the copy shows that each record has its own set. A shared one would
  // give three GUIDs in the copy.
  source.AddNodeGuid(7);
  CXArray<std::uint64_t> guids;
  EXPECT_EQ(copy.GetNodeGuids(guids, false), 2);
  EXPECT_EQ(testing_record::Sorted(guids), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_TRUE(source.HasGuid(7));
  EXPECT_FALSE(copy.HasGuid(7));

  const CLinkTag constructed(source);
  EXPECT_TRUE(constructed.HasGuid(7));
  // Clearing the target before copying would lose the set here, as source and target are the same
  // record.
  copy = copy;  // self-assignment keeps the set
  EXPECT_TRUE(copy.HasGuid(6));
}

TEST(LinkTagTest, RemoveAllEmptiesStoresAndStagingStructures) {
  CLinkTag tag = FilledRecord();
  tag.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  tag.AddNodeGuid(5);
  tag.SetRuntimeBim(L"t", L"k", L"v");
  // Has to clear four places: both stores, the node set and the staged topics. The last two lie
  // outside the stores, so emptying the stores alone would let HasGuid(5) still answer true.
  tag.RemoveAll();
  EXPECT_EQ(tag.GetIDCount(), 0);
  EXPECT_EQ(RuntimeOf(tag).GetIDCount(), 0);
  EXPECT_FALSE(tag.HasGuid(5));
  CXArray<CXString> topics;
  EXPECT_EQ(tag.GetRuntimeBimTopics(topics), 0);
}

}  // namespace
}  // namespace mesharo
