// Materials of a scene: IDs, iteration, copies and maps.
#include <gtest/gtest.h>

#include "platform/mesharo/mesharo.h"
#include "tests/platform/mesharo/scene/scene_test_util.h"

namespace mesharo {
namespace {

// Exercises a scene's materials: how IDs are handed out, how lookup and iteration behave, what
// assignment copies, and how materials merge from one scene into another. Each test builds its own
// scenes or free-standing materials, so no state passes from one test to the next. The merge test
// runs a table of option combinations, with fresh scenes for each row.
TEST(Materials, IdsAreUniqueAndFreeIdsAreNeverZero) {
  C3DScene scene;
  C3DMaterial* a = scene.CreateNewMaterial();
  C3DMaterial* b = scene.CreateNewMaterial(7);
  // Asks the scene to pick the number. With 1 and 7 taken it gives 8, one above the highest, and
  // leaves the gap at 2 unused.
  C3DMaterial* c = scene.CreateNewMaterial(kFreeMaterialID);
  C3DMaterial* d = scene.CreateNewMaterial(0);  // the default material's ID
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->GetMaterialID(), 1u);
  EXPECT_EQ(c->GetMaterialID(), 8u);
  EXPECT_EQ(d->GetMaterialID(), 0u);
  // A taken ID yields null, not the material that already holds it.
  EXPECT_EQ(scene.CreateNewMaterial(7), nullptr);
  EXPECT_EQ(scene.GetMaterialByID(7), b);
  EXPECT_EQ(scene.GetMaterialByID(99), nullptr);

  std::vector<std::uint32_t> order;
  // The walk follows creation order, not ID order: 0 comes last because d was created last.
  for (C3DMaterial* m = scene.GetFirstMaterial(); m; m = scene.GetNextMaterial(m))
    order.push_back(m->GetMaterialID());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 7, 8, 0}));

  EXPECT_TRUE(scene.RemoveMaterial(7));
  EXPECT_EQ(scene.GetNextMaterial(a), c);
  // Carries the same ID as a, so a search by ID would find a successor. Null shows that the scene
  // goes by the object itself.
  C3DMaterial foreign(1);
  EXPECT_EQ(scene.GetNextMaterial(&foreign), nullptr);
}

TEST(Materials, CopyAssignmentCopiesAllButTheId) {
  C3DMaterial source(5);
  source.SetName(L"Brick");
  source.SetDiffuseColor(0, CRGBColor(200, 100, 50));
  source.SetDiffuseColor(1, CRGBColor(1, 2, 3));
  source.SetTransparencyFactor(0, 0.75f);
  source.SetFlag(kMaterialImported, true);
  source.GetCustomData()->SetUInt(FourCC("SKID"), 12);
  CMaterialMap* map = source.AddMaterialMap(L"tex\\brick.png", 1.0f, kMapDiffuse, kProjectionUVW);
  ASSERT_NE(map, nullptr);
  map->SetChannelID(2, false);
  map->SetFlag(kMapNoAlpha, true);
  EXPECT_EQ(source.AddMaterialMap(L"", 1.0f, kMapDiffuse, kProjectionUVW), nullptr);

  C3DMaterial target(9);
  // The ID is the one field left behind, so target stays 9 although source is 5.
  target = source;
  EXPECT_EQ(target.GetMaterialID(), 9u);
  EXPECT_EQ(testing::Narrow(target.GetName()), "Brick");
  EXPECT_EQ(target.GetDiffuseColor(1), CRGBColor(1, 2, 3));
  EXPECT_EQ(target.GetTransparencyFactor(0), 0.75f);
  ASSERT_NE(target.GetMaterialMap(kMapDiffuse), nullptr);
  EXPECT_NE(target.GetMaterialMap(kMapDiffuse), map);  // a copy, not the same map
  EXPECT_EQ(target.GetMaterialMap(kMapDiffuse)->GetChannelID(), 2u);
  EXPECT_EQ(
      testing::Narrow(target.GetMaterialMap(kMapDiffuse)->GetBitmapPath(nullptr, true, false)),
      "brick.png");
  EXPECT_EQ(target.GetMaterialMap(kMapBump), nullptr);
  std::uint32_t skid = 0;
  EXPECT_TRUE(target.GetCustomData()->GetUInt(FourCC("SKID"), skid));
  EXPECT_EQ(skid, 12u);
  // Starts with the source's ID, since the assignment would not bring it over.
  C3DMaterial sameId(5);
  sameId = source;
  EXPECT_TRUE(sameId == source);
}

TEST(Materials, CopyMaterialsOptions) {
  struct Case {
    std::uint32_t options;
    XIndex copied;
    const char* nameOfShared;  // material 1 exists in both scenes
    bool addsMissing;
  } cases[] = {{kCopyMaterialsAdd, 1, "target", true},
               {kCopyMaterialsReplace, 1, "source", false},
               {kCopyMaterialsAdd | kCopyMaterialsReplace, 2, "source", true},
               {0, 0, "target", false}};
  // With both options set, material 1 is replaced and material 2 is added, which gives a count of
  // 2. With neither, nothing is copied and the target keeps its own name.
  for (const Case& c : cases) {
    C3DScene source, target;
    source.CreateNewMaterial(1)->SetName(L"source");
    source.CreateNewMaterial(2)->SetName(L"only in source");
    target.CreateNewMaterial(1)->SetName(L"target");
    EXPECT_EQ(target.CopyMaterials(source, c.options), c.copied) << c.options;
    EXPECT_EQ(testing::Narrow(target.GetMaterialByID(1)->GetName()), c.nameOfShared) << c.options;
    EXPECT_EQ(target.GetMaterialByID(2) != nullptr, c.addsMissing) << c.options;
  }
}

}  // namespace
}  // namespace mesharo
