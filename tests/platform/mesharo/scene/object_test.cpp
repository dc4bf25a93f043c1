// Objects: kinds, checksums and custom-data checksums.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/mesharo/mesharo.h"
#include "tests/platform/mesharo/scene/scene_test_util.h"

namespace mesharo {
namespace {

using testing::MakeSquare;

// Checks which kinds of object offer geometry, what goes into their checksums, and how an object
// finds its scene through its node. The checksum tests compare pairs of squares that are built
// alike and then changed in one respect. A change has to show when its part is selected and stay
// hidden when it is not. Custom data also has a checksum of its own, which can leave out listed
// keys.
constexpr std::uint32_t kAllParts =
    kChecksumPoints | kChecksumCustomData | kChecksumFaces | kChecksumMaterials | kChecksumUVW;
// Given as a number, so it has to be kept in step if the checksum flags are renumbered.
constexpr std::uint32_t kLinkTagParts = 0x15;  // points, faces, UVW: what the sync record uses

TEST(Objects, KindsAndGeometryAccess) {
  struct Case {
    std::unique_ptr<C3DBaseObject> object;
    std::uint32_t kind;
    bool geometry;
  };
  Case cases[] = {{std::make_unique<C3DObject>(), kKindObject, true},
                  {std::make_unique<C3DCurve>(), kKindCurve, true},
                  {std::make_unique<CMultiresolutionObject>(), kKindMultiresolution, true},
                  {std::make_unique<C3DGroup>(), kKindGroup, false},
                  {std::make_unique<C3DCamera>(), kKindCamera, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.object->GetKindOf(), c.kind);
    EXPECT_EQ(c.object->IsGeomObject(), c.geometry) << c.kind;
    EXPECT_EQ(c.object->AsGeomObject() != nullptr, c.geometry) << c.kind;
    // A plain copy keeps the object ID and so still counts as the same object. An independent copy
    // gets a new ID.
    std::unique_ptr<C3DBaseObject> copy = c.object->Copy(0);
    EXPECT_EQ(copy->GetKindOf(), c.kind);
    EXPECT_EQ(copy->GetObjectID(), c.object->GetObjectID());
    EXPECT_NE(c.object->Copy(kCopyIndependent)->GetObjectID(), c.object->GetObjectID());
  }
  C3DSceneNode node;
  node.SetObject(std::make_unique<C3DCurve>());
  // A curve answers to the geometry kind as well as to its own, so the lookup takes a broader
  // class of kinds and not just an exact match.
  EXPECT_NE(node.GetBaseObject(kKindGeometry), nullptr);
  EXPECT_EQ(node.GetBaseObject(kKindGroup), nullptr);
  EXPECT_TRUE(node.IsGeomObject());
  EXPECT_EQ(node.GetBaseObject()->GetNode(), &node);
}

TEST(Objects, EqualGeometryGivesEqualChecksums) {
  auto a = MakeSquare(0, 3, true);
  auto b = MakeSquare(0, 3, true);
  a->GetCustomData().SetUInt(FourCC("KEY1"), 7);
  b->GetCustomData().SetUInt(FourCC("KEY1"), 7);
  // The IDs differ on purpose: the equal checksums below show that object identity is not hashed.
  EXPECT_NE(a->GetObjectID(), b->GetObjectID());
  // Zero selects no part, and the two objects must agree there too.
  for (std::uint32_t flags : {0u, kChecksumPoints, kLinkTagParts, kAllParts})
    EXPECT_EQ(a->GetChecksum(flags), b->GetChecksum(flags)) << flags;
  EXPECT_EQ(a->GetCustomDataChecksum(nullptr), b->GetCustomDataChecksum(nullptr));
  // A point at -0.0 is the same geometry as one at 0.0.
  b->GetPointList()->SetAt(0, {-0.0f, 0, 0});
  // The two zeros compare equal but differ in the sign bit, so a checksum over the raw float bytes
  // would fail here.
  EXPECT_EQ(a->GetChecksum(kAllParts), b->GetChecksum(kAllParts));
  // The kind counts: a curve over the same points differs from the mesh.
  auto curve = std::make_unique<C3DCurve>(std::make_unique<C3DPointList>(*a->GetPointList()));
  // The curve holds a copy of the same points and only points are selected, which leaves the kind
  // as the difference.
  EXPECT_NE(curve->GetChecksum(kChecksumPoints), a->GetChecksum(kChecksumPoints));
}

TEST(Objects, ChecksumFollowsEachSelectedPart) {
  struct Case {
    const char* change;
    std::uint32_t flags;  // parts the change must show in
    std::function<void(C3DObject&)> apply;
  } cases[] = {
      {"one point", kChecksumPoints,
       [](C3DObject& o) {
         // Point 2 was at (1, 1, 0), so only its height moves, and only slightly.
         o.GetPointList()->SetAt(2, {1, 1, 0.001f});
       }},
      {"a face corner", kChecksumFaces,
       [](C3DObject& o) { o.GetFaceList()->GetFace(0).points[2] = 3; }},
      {"a face property", kChecksumFaces,
       [](C3DObject& o) { o.GetFaceList()->SetProperty(0, 16); }},
      {"a material ID", kChecksumMaterials,
       [](C3DObject& o) { o.GetFaceList()->SetMaterialID(1, 9); }},
      {"a back material", kChecksumMaterials,
       [](C3DObject& o) { o.GetFaceList()->SetBackFaceMaterial(0, 9); }},
      {"a UV", kChecksumUVW,
       [](C3DObject& o) {
         o.GetUVWChannelByID(kChannelFront)->GetPoint(1) = {0.5f, 0, 0};
       }},
      {"a UV face", kChecksumUVW,
       [](C3DObject& o) {
         // The corners stay as they were; the property alone has to change the checksum.
         o.GetUVWChannelByID(kChannelFront)->GetFace(0).property = kUVFaceNoCoordinates;
       }},
      {"a custom value", kChecksumCustomData,
       [](C3DObject& o) { o.GetCustomData().SetUInt(FourCC("KEY1"), 8); }},
  };
  for (const Case& c : cases) {
    auto base = MakeSquare(0, 3, true);
    base->GetCustomData().SetUInt(FourCC("KEY1"), 7);
    // Built exactly like base, custom value included, so that apply makes the single difference
    // between the two.
    auto changed = MakeSquare(0, 3, true);
    changed->GetCustomData().SetUInt(FourCC("KEY1"), 7);
    c.apply(*changed);
    EXPECT_NE(base->GetChecksum(c.flags), changed->GetChecksum(c.flags)) << c.change;
    EXPECT_NE(base->GetChecksum(kAllParts), changed->GetChecksum(kAllParts)) << c.change;
    // Takes the changed part out and compares the rest. For the moved point, the faces, materials,
    // UVW and custom data together must still hash the same.
    EXPECT_EQ(base->GetChecksum(kAllParts & ~c.flags), changed->GetChecksum(kAllParts & ~c.flags))
        << c.change << " shows in parts not selected";
  }
}

TEST(Objects, LinkTagChecksumIgnoresMaterialIdsAndCustomData) {
  // Material IDs are renumbered by every read; the sync record hashes material identity itself.
  auto a = MakeSquare(0, 3);
  // Same geometry as a, but with material 40 in place of 3, and a custom value that a lacks.
  auto b = MakeSquare(0, 40);
  b->GetCustomData().SetUInt(FourCC("KEY1"), 1);
  EXPECT_EQ(a->GetChecksum(kLinkTagParts), b->GetChecksum(kLinkTagParts));
}

TEST(Objects, CustomDataChecksumSkipsExcludedKeys) {
  // The list is passed as a bare pointer without a length, so the zero has to close it.
  const std::uint32_t excluded[] = {FourCC("YSNC"), FourCC("YRTS"), 0};
  auto a = MakeSquare();
  auto b = MakeSquare();
  a->GetCustomData().SetString(FourCC("NAME"), L"wall");
  b->GetCustomData().SetString(FourCC("NAME"), L"wall");
  CCustomData record;
  record.SetUInt64(FourCC("GUID"), 42);
  b->GetCustomData().SetCustom(FourCC("YSNC"), record);
  b->GetCustomData().SetUInt(FourCC("YRTS"), 1);
  EXPECT_EQ(a->GetCustomDataChecksum(excluded), b->GetCustomDataChecksum(excluded));
  // A null list excludes nothing, so the two extra keys in b now count.
  EXPECT_NE(a->GetCustomDataChecksum(nullptr), b->GetCustomDataChecksum(nullptr));
  // A key outside the list still counts, even while the excluded ones are being skipped.
  b->GetCustomData().SetString(FourCC("NAME"), L"roof");
  EXPECT_NE(a->GetCustomDataChecksum(excluded), b->GetCustomDataChecksum(excluded));
}

TEST(Objects, BelongingSceneFollowsTheNode) {
  C3DScene scene;
  C3DSceneNode* node = scene.AddNode(nullptr, testing::MakeNode(L"n", MakeSquare()));
  C3DBaseObject* object = node->GetBaseObject();
  EXPECT_EQ(object->GetScene(), &scene);
  // The caller now owns the node, which keeps the object pointer valid, but the object no longer
  // reaches a scene.
  std::unique_ptr<C3DSceneNode> detached = scene.DetachNode(node);
  EXPECT_EQ(object->GetScene(), nullptr);
  // Once taken from its node the object has no node either, and it lives on under the new owner.
  std::unique_ptr<C3DBaseObject> taken = detached->DetachObject();
  EXPECT_EQ(taken->GetNode(), nullptr);
}

}  // namespace
}  // namespace mesharo
