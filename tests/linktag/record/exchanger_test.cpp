// Tagging of nodes and materials, the update-mode rule, and the node checksum that feeds it.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "linktag/linktag.h"
#include "platform/mesharo/scene/object.h"
#include "platform/mesharo/scene/scene.h"
#include "tests/linktag/record/record_fixture.h"

namespace mesharo {
namespace {

using testing_record::ExposedTag;
namespace key = link_tag_key;

// Stores link records on scene nodes and materials, decides what an incoming record must update,
// and computes the object checksum which that decision compares. The exchanger tests write a
// record with SetLinkTag, read it back with GetLinkTag and look at the type left in the record.
// The update-mode tests build an incoming and a held record and pass both to GetUpdateMode, which
// may also change the incoming one when inheriting. The checksum tests share a scene whose
// materials are tagged before any checksum is taken. The derived class here only makes protected
// members callable from the tests.
class ExposedExchanger : public ExchangerCallbacks {
 public:
  using ExchangerCallbacks::GetLinkTag;
  using ExchangerCallbacks::SetLinkTag;
  using ExchangerCallbacks::SetSocketPort;
};

TEST(ExchangerCallbacksTest, PortDefaultsTo4768AndIsCopied) {
  ExposedExchanger exchanger;
  EXPECT_EQ(exchanger.GetSocketPort(), 4768);
  exchanger.SetSocketPort(5000);
  const ExposedExchanger copy(exchanger);
  EXPECT_EQ(copy.GetSocketPort(), 5000);
  // Starts with the default port 4768, so the 5000 below can only come from the assignment.
  ExposedExchanger assigned;
  assigned = exchanger;
  EXPECT_EQ(assigned.GetSocketPort(), 5000);
}

TEST(ExchangerCallbacksTest, NodesAndMaterialsCarryTheirRecord) {
  C3DSceneNode node(L"n");
  C3DMaterial material(3);
  CLinkTag record;
  record.SetObjectGuid(55);

  CLinkTag read;
  // A stale GUID in the reused record. Reading an untagged node succeeds and still has to clear
  // it, or the node would appear to carry GUID 9.
  read.SetObjectGuid(9);
  EXPECT_TRUE(ExchangerCallbacks::GetLinkTag(&node, read));  // untagged: an empty record
  EXPECT_EQ(read.GetObjectGuid(), 0u);

  EXPECT_TRUE(ExchangerCallbacks::SetLinkTag(&node, record));
  // The typed form stamps the type of its target into the caller's record. A record used for
  // several targets therefore carries the type of the last call.
  EXPECT_EQ(record.GetDataType(), CLinkTag::DATA_NODE);
  EXPECT_TRUE(ExchangerCallbacks::GetLinkTag(&node, read));
  EXPECT_EQ(read.GetObjectGuid(), 55u);
  EXPECT_EQ(read.GetDataType(), CLinkTag::DATA_NODE);

  EXPECT_TRUE(ExchangerCallbacks::SetLinkTag(&material, record));
  EXPECT_EQ(record.GetDataType(), CLinkTag::DATA_MATERIAL);  // changed although passed as const
  EXPECT_TRUE(ExchangerCallbacks::GetLinkTag(&material, read));
  EXPECT_EQ(read.GetDataType(), CLinkTag::DATA_MATERIAL);

  EXPECT_FALSE(ExchangerCallbacks::GetLinkTag(static_cast<const C3DSceneNode*>(nullptr), read));
  EXPECT_FALSE(ExchangerCallbacks::GetLinkTag(static_cast<const C3DMaterial*>(nullptr), read));
  EXPECT_FALSE(ExchangerCallbacks::SetLinkTag(static_cast<C3DSceneNode*>(nullptr), record));
  // The record held DATA_MATERIAL before the failed call, so the type is stamped even when the
  // node is null. A false result does not mean that the record is unchanged.
  EXPECT_EQ(record.GetDataType(), CLinkTag::DATA_NODE);
  EXPECT_FALSE(ExchangerCallbacks::SetLinkTag(static_cast<C3DMaterial*>(nullptr), record));
}

TEST(ExchangerCallbacksTest, UntypedFormsDispatchByDataTypeAndKeepTheRecordsType) {
  C3DSceneNode node(L"n");
  C3DMaterial material(3);
  CLinkTag record;
  record.SetObjectGuid(8);
  // A type that neither target would stamp, so the check below can tell whether the untyped forms
  // touched it. They must keep it, unlike the typed forms, which would turn it into DATA_NODE or
  // DATA_MATERIAL.
  record.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  EXPECT_TRUE(ExposedExchanger::SetLinkTag(&node, CLinkTag::DATA_NODE, record));
  EXPECT_TRUE(ExposedExchanger::SetLinkTag(&material, CLinkTag::DATA_MATERIAL, record));
  EXPECT_EQ(record.GetDataType(), CLinkTag::DATA_COLLAPSED_NODE);
  // The data type selects the kind of target, and a type that is neither node nor material is
  // refused even with a valid pointer. A null pointer is refused as well.
  EXPECT_FALSE(ExposedExchanger::SetLinkTag(&node, CLinkTag::DATA_EXCHANGE, record));
  EXPECT_FALSE(ExposedExchanger::SetLinkTag(nullptr, CLinkTag::DATA_NODE, record));

  CLinkTag read;
  EXPECT_TRUE(ExposedExchanger::GetLinkTag(&material, CLinkTag::DATA_MATERIAL, read));
  EXPECT_EQ(read.GetObjectGuid(), 8u);
  EXPECT_TRUE(ExposedExchanger::GetLinkTag(&node, CLinkTag::DATA_NODE, read));
  EXPECT_EQ(read.GetObjectGuid(), 8u);
  EXPECT_FALSE(ExposedExchanger::GetLinkTag(&node, CLinkTag::DATA_QUERY_GUIDS, read));
  EXPECT_FALSE(ExposedExchanger::GetLinkTag(nullptr, CLinkTag::DATA_NODE, read));
}

TEST(ExchangerCallbacksTest, UpdateModeFollowsTheRule) {
  // Marks a side without checksum. It must stay different from the checksums in the table, because
  // `make` leaves the key out for this value.
  constexpr std::uint32_t kNone = 0xFFFFFFFF;  // key absent
  struct Side {
    std::uint64_t time;
    std::uint32_t checksum;
    std::uint32_t method;
    double ratio;
    std::uint32_t reached;  // reduction result, for methods 1 and 2
  };
  struct Case {
    const char* name;
    CLinkTag::DataType type;
    bool compareContent;  // runtime GUID flag bit 0 of the incoming record
    Side in;
    Side held;
    bool inherit;
    std::uint32_t mode;
    std::uint32_t reachedAfter;  // the incoming record's reduction result afterwards
  };
  using E = ExchangerCallbacks;
  // These three differ in their time only. With equal checksums and method 0, any difference in
  // the expected mode comes from the time, the type or the flag.
  const Side older{100, 1, 0, 1.0, 0};
  const Side same{200, 1, 0, 1.0, 0};
  const Side newer{300, 1, 0, 1.0, 0};
  // A node is updated when it is newer or when the flag is set, which passes even an older record.
  // Geometry is added when the checksums do not match, a missing pair included, or when the
  // optimisation differs: 0.5 against 0.25 under method 3 gives both bits. A material needs a
  // newer time, while collapsed nodes and exchange records are skipped. Inheriting is independent
  // of the mode: the skipped row still ends with the held 500, and methods 2 and 1 inherit it
  // although they ask for new geometry.
  const Case cases[] = {
      {"equal times", CLinkTag::DATA_NODE, false, same, same, false, E::UPDATE_SKIP, 0},
      {"incoming older", CLinkTag::DATA_NODE, false, older, same, false, E::UPDATE_SKIP, 0},
      {"newer, same content", CLinkTag::DATA_NODE, false, newer, same, false, E::UPDATE_NODE, 0},
      {"flag, equal times", CLinkTag::DATA_NODE, true, same, same, false, E::UPDATE_NODE, 0},
      {"flag, older", CLinkTag::DATA_NODE, true, older, same, false, E::UPDATE_NODE, 0},
      {"no checksums",
       CLinkTag::DATA_NODE,
       false,
       {300, kNone, 0, 1.0, 0},
       {200, kNone, 0, 1.0, 0},
       false,
       E::UPDATE_NODE | E::UPDATE_GEOMETRY,
       0},
      {"checksums differ",
       CLinkTag::DATA_NODE,
       false,
       {300, 2, 0, 1.0, 0},
       same,
       false,
       E::UPDATE_NODE | E::UPDATE_GEOMETRY,
       0},
      {"ratios differ",
       CLinkTag::DATA_NODE,
       false,
       {300, 1, 3, 0.5, 0},
       {200, 1, 3, 0.25, 0},
       false,
       E::UPDATE_NODE | E::UPDATE_GEOMETRY,
       0},
      {"material newer", CLinkTag::DATA_MATERIAL, false, newer, same, false, E::UPDATE_MATERIAL, 0},
      {"material same time", CLinkTag::DATA_MATERIAL, false, same, same, false, E::UPDATE_SKIP, 0},
      {"collapsed node newer", CLinkTag::DATA_COLLAPSED_NODE, false, newer, same, false,
       E::UPDATE_SKIP, 0},
      {"exchange record, flag", CLinkTag::DATA_EXCHANGE, true, newer, same, false, E::UPDATE_SKIP,
       0},
      {"inherit, methods 2 and 2",
       CLinkTag::DATA_NODE,
       true,
       {200, 1, 2, 1.0, 7},
       {200, 1, 2, 1.0, 500},
       true,
       E::UPDATE_NODE,
       500},
      {"inherit, methods 2 and 1",
       CLinkTag::DATA_NODE,
       true,
       {200, 1, 2, 1.0, 7},
       {200, 1, 1, 1.0, 500},
       true,
       E::UPDATE_NODE | E::UPDATE_GEOMETRY,
       500},
      {"inherit even when skipped",
       CLinkTag::DATA_NODE,
       false,
       {200, 1, 1, 1.0, 7},
       {200, 1, 2, 1.0, 500},
       true,
       E::UPDATE_SKIP,
       500},
      {"no inherit",
       CLinkTag::DATA_NODE,
       true,
       {200, 1, 2, 1.0, 7},
       {200, 1, 2, 1.0, 500},
       false,
       E::UPDATE_NODE,
       7},
  };
  const auto make = [](const Side& side) {
    CLinkTag tag;
    tag.SetModifiedTime(side.time);
    // Set by key, since SetChecksum would compute the value from an object, and the rows need
    // chosen numbers or none.
    if (side.checksum != kNone) tag.SetUInt(key::kChecksum, side.checksum);
    // Must come before the reduction result, which is accepted only under an automatic method. For
    // rows with method 0 or 3 the later update stores nothing, and their result reads back as 0.
    tag.SetOptimisationMethod(static_cast<CLinkTag::OptimizationMethod>(side.method), side.ratio);
    CLinkTag::OptimisationInfo info;
    info.reached_count = side.reached;
    tag.UpdateOptimisationInfo(info);
    return tag;
  };
  const ExchangerCallbacks exchanger;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CLinkTag incoming = make(c.in);
    // Set on the incoming record only; the held record never carries the flag in these rows.
    if (c.compareContent) incoming.SetRuntimeGuidFlags(1);
    incoming.SetDataType(c.type);
    const CLinkTag held = make(c.held);
    // The incoming record is not const here: with inheriting on, the call may replace its
    // reduction result. That is why the result is read only afterwards. The GUID 77 is the same
    // for every row, so no expectation depends on it.
    EXPECT_EQ(exchanger.GetUpdateMode(c.type, 77, incoming, held, c.inherit), c.mode);
    double ratio = 0;
    CLinkTag::OptimisationInfo info;
    incoming.GetOptimisationMethod(ratio, &info);
    EXPECT_EQ(info.reached_count, c.reachedAfter);
  }
}

TEST(ExchangerCallbacksTest, CollapsedNodeRecordReadFromANodeIsSkipped) {
  C3DSceneNode held(L"held");
  CLinkTag collapsed;
  collapsed.SetObjectGuid(1);
  collapsed.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  collapsed.AddNodeGuid(2);
  collapsed.SetModifiedTime(100);
  // Written by the record itself and not through ExchangerCallbacks::SetLinkTag, which would stamp
  // DATA_NODE and lose the collapsed type under test.
  collapsed.SetLinkTag(held.GetCustomData());
  CLinkTag stored;
  ASSERT_TRUE(ExchangerCallbacks::GetLinkTag(&held, stored));
  ASSERT_TRUE(stored.IsCollapsedNode());
  CLinkTag incoming = stored;
  // Time 200 against the stored 100 would be enough to update a plain node, so the skip can only
  // follow from the collapsed type.
  incoming.SetModifiedTime(200);
  EXPECT_EQ(ExchangerCallbacks().GetUpdateMode(incoming.GetDataType(), 1, incoming, stored, false),
            ExchangerCallbacks::UPDATE_SKIP);
}

// A scene with a material of GUID 1 (id 1), one of GUID 2 (id 2) and one without record (id 3),
// and a polygon object whose faces use the given material IDs in order.
class ChecksumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scene_ = std::make_unique<C3DScene>();
    for (std::uint32_t id : {1u, 2u}) {
      CLinkTag record;
      record.SetObjectGuid(id);
      // SetLinkTag stores the GUID that the checksum later looks up. Here the GUID equals the
      // material ID, which the renaming test changes on purpose.
      ExchangerCallbacks::SetLinkTag(scene_->CreateNewMaterial(id), record);
    }
    scene_->CreateNewMaterial(3);
  }

  // Builds a one-triangle-shaped object and hands it to the scene. Ownership moves from object to
  // node to scene, so the returned pointer is borrowed and stays valid only while scene_ holds the
  // node. Each call adds a new node, so two calls with the same list give two separate objects.
  C3DBaseObject* AddObject(std::initializer_list<std::uint32_t> materials) {
    auto object = std::make_unique<C3DObject>();
    auto points = std::make_unique<C3DPointList>();
    points->Add(0, 0, 0);
    points->Add(1, 0, 0);
    points->Add(0, 1, 0);
    object->SetPointList(std::move(points));
    auto faces = std::make_unique<C3DFaceList>();
    // All faces use the same three points, so objects with equally many faces differ in nothing
    // but their material order.
    for (std::uint32_t m : materials) faces->AddFace(0, 1, 2, m);
    object->SetFaceList(std::move(faces));
    auto node = std::make_unique<C3DSceneNode>(L"n");
    node->SetObject(std::move(object));
    return scene_->AddNode(nullptr, std::move(node))->GetBaseObject();
  }

  std::uint32_t Checksum(const C3DBaseObject* object) {
    // A new record for each call, so a checksum left from an earlier object cannot pass for this
    // one.
    ExposedTag tag;
    tag.SetChecksum(object);
    EXPECT_TRUE(tag.HasChecksum());
    return tag.GetChecksum();
  }

  // Googletest makes a new fixture for each test, so materials renamed or nodes added in one test
  // do not reach the next.
  std::unique_ptr<C3DScene> scene_;
};

TEST_F(ChecksumTest, FollowsTheOrderInWhichFacesUseMaterials) {
  // Both lists use the same two materials on three faces, so neither the face count nor the set of
  // materials used can separate them. Only the order does.
  EXPECT_NE(Checksum(AddObject({1, 2, 1})), Checksum(AddObject({2, 1, 2})));
  EXPECT_EQ(Checksum(AddObject({1, 2, 1})), Checksum(AddObject({1, 2, 1})));
}

TEST_F(ChecksumTest, MaterialsCountByTheirRecordsGuid) {
  // Wang's 64-to-32-bit hash of GUID 0.
  constexpr std::uint32_t kHashOfGuidZero = 0x2AEAA2ABu;
  // With one face nothing is added after the material's hash, so it shows as the difference.
  const std::uint32_t withoutRecord = Checksum(AddObject({3}));
  // No material has ID 99, so this face adds no material hash. Material 3 exists without a record
  // and counts with GUID 0.
  const std::uint32_t unknownId = Checksum(AddObject({99}));
  // Unsigned subtraction works modulo 2^32, so the difference is exact even if one of the sums has
  // wrapped.
  EXPECT_EQ(withoutRecord - unknownId, kHashOfGuidZero);

  C3DBaseObject* object = AddObject({1});
  const std::uint32_t before = Checksum(object);
  CLinkTag renamed;
  renamed.SetObjectGuid(1000);
  // Only the GUID in the record changes; the faces and the material ID 1 stay as they were. The
  // checksum must therefore be taken from the record and not from the ID.
  ExchangerCallbacks::SetLinkTag(scene_->GetMaterialByID(1), renamed);
  EXPECT_NE(Checksum(object), before);
}

TEST_F(ChecksumTest, IgnoresTheRecordContainersOfTheObjectsCustomData) {
  C3DBaseObject* object = AddObject({1});
  const std::uint32_t plain = Checksum(object);
  CLinkTag record;
  record.SetObjectGuid(5);
  // Puts both record stores into the very custom data that the checksum covers. If they counted,
  // tagging an object would change its checksum and make its geometry look modified.
  record.SetLinkTag(object->GetCustomData());
  EXPECT_EQ(Checksum(object), plain);
  // An ordinary key does count, which shows that the custom data as a whole is not left out.
  object->GetCustomData().SetUInt(7, 1);
  EXPECT_NE(Checksum(object), plain);
}

}  // namespace
}  // namespace mesharo
