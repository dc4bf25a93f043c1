// The optimisation step over a real loopback connection, and DoOptimization.
#include <gtest/gtest.h>

#include "tests/linktag/receiver_steps/steps_fixture.h"

namespace mesharo::test {
namespace {

using mesharo::testing::MakeGrid;

CLinkTag Optimised(std::uint64_t guid, std::uint64_t parent, CLinkTag::OptimizationMethod method,
                   double ratio) {
  CLinkTag tag = NodeTag(guid, parent);
  tag.SetOptimisationMethod(method, ratio);
  return tag;
}

TEST_F(StepsTest, BatchWithoutOptimisationKeepsItsScene) {
  Start();
  Open(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_NONE);
  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  batch.push_back(Node(NodeTag(1, 0), MakeGrid(10)));
  ASSERT_TRUE(tx_.SendNodes(batch));
  EXPECT_EQ(rx_.EventNames(), "OptimizationBegin PointsWelded");
  EXPECT_EQ(rx_.welded, std::vector<std::int32_t>{0});
  EXPECT_EQ(rx_.nodes[1].faces, 200);
}

TEST_F(StepsTest, RatioHalvesTheFacesAndAutomaticRecordsItsResult) {
  Start();
  Open(CLinkTag::SYNC_FULL, CLinkTag::COLLAPSE_NONE);
  std::vector<std::unique_ptr<C3DSceneNode>> batch;
  batch.push_back(Node(Optimised(1, 0, CLinkTag::OPTIMIZE_RATIO, 0.5), MakeGrid(20, 1, 0.1f)));
  batch.push_back(Node(Optimised(2, 1, CLinkTag::OPTIMIZE_AUTO_1, 1.0), MakeGrid(20, 1, 0.1f)));
  CLinkTag welded = NodeTag(3, 0);
  welded.SetPreprocessFlags(1);
  auto doubled = MakeGrid(2);
  doubled->GetPointList()->Add(0, 0, 0);  // a duplicate of point 0
  doubled->GetFaceList()->AddFace(9, 1, 4);
  batch.push_back(Node(welded, std::move(doubled)));
  ASSERT_TRUE(tx_.SendNodes(batch));

  EXPECT_EQ(rx_.EventNames(), "OptimizationBegin PointsWelded OptimizerRun OptimizationEnd");
  EXPECT_EQ(rx_.welded, std::vector<std::int32_t>{1});
  const XIndex half = rx_.nodes[1].faces;
  EXPECT_LE(half, 400);
  EXPECT_GE(half, 360);
  double ratio = 0;
  CLinkTag::OptimisationInfo info;
  EXPECT_EQ(rx_.stored[1].GetOptimisationMethod(ratio, &info), CLinkTag::OPTIMIZE_RATIO);
  EXPECT_EQ(info.reached_count, 0u);
  // Automatic: the counts the reduction started from and the count it reached.
  EXPECT_EQ(rx_.stored[2].GetOptimisationMethod(ratio, &info), CLinkTag::OPTIMIZE_AUTO_1);
  EXPECT_EQ(info.point_count, 441u);
  EXPECT_EQ(info.face_count, 800u);
  EXPECT_EQ(info.reached_count, static_cast<std::uint32_t>(rx_.nodes[2].faces));
  EXPECT_LT(info.reached_count, 800u);
  // Every node of the returned scene sits under its root; records keep their parents.
  for (std::uint64_t g : {1, 2, 3}) EXPECT_TRUE(rx_.nodes[g].at_root) << g;
  EXPECT_EQ(rx_.nodes[2].tag.GetParentGuid(), 1u);
  ASSERT_EQ(rx_.statistics.size(), 1u);
  EXPECT_EQ(rx_.statistics[0].second, (800 - half) + (800 - rx_.nodes[2].faces));

  // Next transfer of the unchanged node: the remembered count is reapplied, no new reduction
  // (a count other than what the reducer would find shows which one was used).
  CLinkTag again = Optimised(2, 0, CLinkTag::OPTIMIZE_AUTO_1, 1.0);
  again.SetModifiedTime(5000);
  CLinkTag::OptimisationInfo remembered{441, 800, 150, 0};
  again.UpdateOptimisationInfo(remembered);
  rx_.stored[2].UpdateOptimisationInfo(remembered);  // what the application kept
  rx_.Clear();
  std::vector<std::unique_ptr<C3DSceneNode>> next;
  next.push_back(Node(again, MakeGrid(20, 1, 0.1f)));
  ASSERT_TRUE(tx_.SendNodes(next));
  EXPECT_LE(rx_.nodes[2].faces, 150);
  EXPECT_GE(rx_.nodes[2].faces, 135);
  rx_.stored[2].GetOptimisationMethod(ratio, &info);
  EXPECT_EQ(info.reached_count, 150u);
  EXPECT_EQ(info.face_count, 800u);
}

TEST(DoOptimizationTest, ReducesEveryGeometryNodeOfAnUntaggedScene) {
  auto scene = std::make_unique<C3DScene>();
  for (int i = 0; i < 2; ++i) {
    C3DSceneNode* n = scene->AddNode(nullptr, std::make_unique<C3DSceneNode>(L"n"));
    n->SetObject(MakeGrid(20, 1, 0.1f));
  }
  C3DScene* out = DoOptimization(scene.get(), 0, CLinkTag::OPTIMIZE_AUTO_1);
  ASSERT_NE(out, scene.get());
  CXArray<C3DSceneNode*> nodes;
  out->GetNodesByType(nullptr, kKindGeometry, true, nodes, kWalkObjectsOnly);
  ASSERT_EQ(nodes.GetSize(), 2);
  for (C3DSceneNode* n : nodes) {
    EXPECT_EQ(n->GetKindOf(), kKindMultiresolution);
    EXPECT_LT(n->GetBaseObject()->AsGeomObject()->GetFaceNbr(), 800);
  }
  // The input is still the caller's, at full resolution.
  EXPECT_EQ(scene->GetChildNode(nullptr)->GetBaseObject()->AsGeomObject()->GetFaceNbr(), 800);
  out->Delete();
  // Nothing to optimise: the same scene back.
  C3DScene* same = DoOptimization(scene.get(), 0, CLinkTag::OPTIMIZE_NONE);
  EXPECT_EQ(same, scene.get());
  EXPECT_EQ(DoOptimization(nullptr, 0, CLinkTag::OPTIMIZE_AUTO_1), nullptr);
}

}  // namespace
}  // namespace mesharo::test
