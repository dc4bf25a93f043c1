// The collapse step over a real loopback connection: naming and GUIDs of merged nodes, the tree
// rebuilt from parent GUIDs, collapse by key, substituted nodes kept apart, instance geometry.
#include <gtest/gtest.h>

#include <fstream>

#include "linktag/receiver/collapse_filters.h"
#include "platform/mesharo/core/files.h"
#include "tests/linktag/receiver_steps/steps_fixture.h"

namespace mesharo::test {
namespace {

using mesharo::testing::MakeBox;

constexpr std::uint64_t kRed = 0xA1, kBlue = 0xB2, kGreen = 0xC3;

TEST_F(StepsTest, CollapseByMaterialNamesMergedNodesAfterTheirMaterials) {
  Start();
  Open(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_BY_MATERIAL);
  SendMaterials({{1, kRed, L"Red"}, {2, kBlue, L"Blue"}, {3, kGreen, L"Green"}});

  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  auto twoSided = MakeBox({0, 0, 0}, 1, 1);
  for (XIndex i = 0; i < 12; ++i) twoSided->GetFaceList()->SetBackFaceMaterial(i, 2);
  batch.push_back(Node(Keyed(1, 0, L"Mat"), std::move(twoSided)));
  batch.push_back(Node(Keyed(2, 0, L"Mat"), MakeBox({0, 0, 0}, 1, 3)));
  auto sameBack = MakeBox({0, 0, 0}, 2, 3);  // a back table equal to the front: one material
  sameBack->GetFaceList()->SetBackFaceMaterial(0, 3);
  batch.push_back(Node(Keyed(3, 0, L"Mat"), std::move(sameBack), {5, 0, 0}));
  batch.push_back(Node(Keyed(4, 0, L"Mat"), MakeBox({0, 0, 0}, 1, 0)));
  ASSERT_TRUE(tx_.SendNodes(batch));

  EXPECT_TRUE(rx_.nodes.empty());  // members reach the application only merged
  const std::uint64_t twoGuid = CollapseHash(kBlue + CollapseHash(kRed));
  struct Want {
    std::uint64_t guid;
    const wchar_t* name;
    XIndex faces;
    C3DTBox<float> box;
    std::vector<std::uint64_t> members;
  };
  const Want want[] = {
      {twoGuid, L"Red-Blue", 12, {{0, 0, 0}, {1, 1, 1}}, {1}},
      {kGreen, L"Green", 24, {{0, 0, 0}, {7, 2, 2}}, {2, 3}},
      {1, L"Undefined material", 12, {{0, 0, 0}, {1, 1, 1}}, {4}},
  };
  ASSERT_EQ(rx_.collapsed.size(), 3u);
  for (const Want& w : want) {
    SCOPED_TRACE(ToUtf8(w.name));
    ASSERT_EQ(rx_.collapsed.count(w.guid), 1u);
    const auto& got = rx_.collapsed[w.guid];
    EXPECT_EQ(got.name, w.name);
    EXPECT_EQ(got.faces, w.faces);
    EXPECT_EQ(got.box.min, w.box.min);
    EXPECT_EQ(got.box.max, w.box.max);
    EXPECT_EQ(got.tag.GetDataType(), CLinkTag::DATA_COLLAPSED_NODE);
    EXPECT_EQ(got.tag.GetParentGuid(), 0u);
    CXArray<std::uint64_t> members;
    got.tag.GetNodeGuids(members, false);
    EXPECT_EQ(Sorted(members), w.members);
  }
  EXPECT_EQ(rx_.EventNames(), "OptimizationBegin PointsWelded CollapseBegin CollapseEnd");
}

TEST_F(StepsTest, CollapseByKeyGivesOneMergedNodePerKeyUnderTheContainer) {
  Start();
  Open(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_BY_KEY);
  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  // Sent flat: the tree comes from the parent GUIDs.
  batch.push_back(Node(Keyed(11, 50, L"Walls"), MakeBox({0, 0, 0}, 1, 1)));
  batch.push_back(Node(Keyed(12, 50, L"Roof"), MakeBox({0, 0, 0}, 1, 1)));
  batch.push_back(Node(Keyed(13, 50, L"Walls"), MakeBox({2, 0, 0}, 1, 1)));
  batch.push_back(Node(Keyed(50, 0, nullptr), std::make_unique<C3DGroup>(), {100, 0, 0}));
  batch.push_back(Node(Keyed(14, 50, L"Roof"), MakeBox({0, 4, 0}, 1, 1)));
  ASSERT_TRUE(tx_.SendNodes(batch));

  ASSERT_EQ(rx_.nodes.size(), 1u);
  EXPECT_EQ(rx_.nodes.count(50), 1u);
  // Below a container the key GUID is qualified by the container's GUID.
  const std::uint64_t walls = CollapseHash(CLinkTag::CreateGuid(L"Walls") + CollapseHash(50));
  const std::uint64_t roof = CollapseHash(CLinkTag::CreateGuid(L"Roof") + CollapseHash(50));
  ASSERT_EQ(rx_.collapsed.size(), 2u);
  EXPECT_EQ(rx_.collapsed[walls].name, L"Walls");
  EXPECT_EQ(rx_.collapsed[walls].faces, 24);
  EXPECT_EQ(rx_.collapsed[walls].box.max, (C3DTPoint<float>{3, 1, 1}));  // container space
  EXPECT_EQ(rx_.collapsed[roof].name, L"Roof");
  EXPECT_EQ(rx_.collapsed[roof].box.max, (C3DTPoint<float>{1, 5, 1}));
  for (std::uint64_t g : {walls, roof}) {
    EXPECT_EQ(rx_.collapsed[g].tag.GetParentGuid(), 50u);
    EXPECT_FALSE(rx_.collapsed[g].at_root);  // under the container's copy
  }
}

// The same key under two containers gives two merged nodes, and a later transfer that carries
// only one container's part (a group rebuild, where the container itself is held and unchanged,
// so the first pass skips it) gives its merged node the same GUID and parent as before: it
// replaces that node and not the other container's.
TEST_F(StepsTest, MergedNodeGuidsDependOnTheirContainerNotOnTheRestOfTheBatch) {
  Start();
  Open(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_BY_KEY);
  const std::uint64_t walls = CLinkTag::CreateGuid(L"Walls");
  auto part = [&](std::vector<std::unique_ptr<C3DSceneNode>>& batch, std::uint64_t container) {
    batch.push_back(Node(Keyed(container, 0, nullptr), std::make_unique<C3DGroup>()));
    batch.push_back(Node(Keyed(container + 1, container, L"Walls"), MakeBox({0, 0, 0}, 1, 1)));
  };
  std::vector<std::unique_ptr<C3DSceneNode>> both;
  part(both, 50);
  part(both, 60);
  ASSERT_TRUE(tx_.SendNodes(both));
  const std::uint64_t in50 = CollapseHash(walls + CollapseHash(50));
  const std::uint64_t in60 = CollapseHash(walls + CollapseHash(60));
  ASSERT_EQ(rx_.collapsed.size(), 2u);
  EXPECT_EQ(rx_.collapsed.count(in50), 1u);
  EXPECT_EQ(rx_.collapsed.count(in60), 1u);

  // Each container alone, in either order.
  for (std::uint64_t container : {60u, 50u}) {
    SCOPED_TRACE(container);
    rx_.Clear();
    std::vector<std::unique_ptr<C3DSceneNode>> one;
    part(one, container);
    ASSERT_TRUE(tx_.SendNodes(one));
    EXPECT_TRUE(rx_.nodes.empty());  // the held container is not created again
    ASSERT_EQ(rx_.collapsed.size(), 1u);
    EXPECT_EQ(rx_.collapsed.begin()->first, container == 50 ? in50 : in60);
    EXPECT_EQ(rx_.collapsed.begin()->second.tag.GetParentGuid(), container);
  }
}

TEST_F(StepsTest, SubstitutedNodeInsideCollapsibleNodeMovesToTheNearestContainer) {
  const std::string dir = ::testing::TempDir() + "steps_subst_collapse";
  fileCreateDirectory(FromUtf8(dir).c_str());
  const std::string path = dir + "/veg.txt";
  std::ofstream(path) << "[VEGETATIONS]\noak <=> library oak\n";
  rx_.files[{CLinkTag::SOFTWARE_SKETCHUP, CLinkTag::SUBSTITUTE_VEGETATION}] = FromUtf8(path).str();
  Start();
  Open(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_BY_KEY);

  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  batch.push_back(Node(Keyed(50, 0, nullptr), std::make_unique<C3DGroup>()));
  batch.push_back(Node(Keyed(60, 50, L"Garden"), MakeBox({0, 0, 0}, 1, 1), {1, 0, 0}));
  CLinkTag tree = Keyed(70, 60, L"Garden");
  tree.SetRuntimeSubstitutionKey(CXString(L"Oak"), CLinkTag::SUBSTITUTE_VEGETATION);
  batch.push_back(Node(tree, MakeBox({0, 0, 0}, 1, 1), {0, 2, 0}));
  ASSERT_TRUE(tx_.SendNodes(batch));

  ASSERT_EQ(rx_.nodes.count(70), 1u);
  const auto& got = rx_.nodes[70];
  EXPECT_EQ(got.tag.GetParentGuid(), 50u);
  std::uint64_t key = 0;
  CXString keyName;
  EXPECT_FALSE(got.tag.GetCollapseKeyGuid(key));
  EXPECT_FALSE(got.tag.GetCollapseKeyName(keyName));
  // Only the garden box was merged; the tree stays whole.
  ASSERT_EQ(rx_.collapsed.size(), 1u);
  EXPECT_EQ(rx_.collapsed.begin()->second.faces, 12);
}

TEST_F(StepsTest, InstanceGeometryIsLentBeforeMerging) {
  Start();
  Open(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_BY_MATERIAL);
  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  CLinkTag a = Keyed(1, 0, L"Mat"), b = Keyed(2, 0, L"Mat");
  a.SetInstanceGuid(100);
  b.SetInstanceGuid(100);
  // The node without geometry comes first: it still gets the instance's mesh.
  batch.push_back(Node(b, nullptr, {10, 0, 0}));
  batch.push_back(Node(a, MakeBox({0, 0, 0}, 1, 0)));
  ASSERT_TRUE(tx_.SendNodes(batch, {true, false}));
  ASSERT_EQ(rx_.collapsed.size(), 1u);
  EXPECT_EQ(rx_.collapsed[1].faces, 24);
  EXPECT_EQ(rx_.collapsed[1].box.max, (C3DTPoint<float>{11, 1, 1}));
}

TEST_F(StepsTest, CollapseModeThreeWithoutPreferenceLeavesNodesAsReceived) {
  Start();
  Open(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_RECEIVER);
  ASSERT_EQ(rx_.GetCollapseMode(), CLinkTag::COLLAPSE_RECEIVER);
  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  batch.push_back(Node(Keyed(1, 0, L"Mat"), MakeBox({0, 0, 0}, 1, 0)));
  batch.push_back(Node(Keyed(2, 1, L"Mat"), MakeBox({0, 0, 0}, 1, 0)));
  ASSERT_TRUE(tx_.SendNodes(batch));
  EXPECT_TRUE(rx_.collapsed.empty());
  EXPECT_EQ(rx_.nodes.size(), 2u);
  EXPECT_EQ(rx_.EventNames(), "OptimizationBegin PointsWelded");  // no collapse events
}

}  // namespace
}  // namespace mesharo::test
