// Multiresolution objects, conversion of a scene's meshes, and the scene optimiser.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/mesharo/mesharo.h"
#include "platform/mesharo/optimize/mesh_grinder_object_creator.h"
#include "platform/mesharo/optimize/scene_optimizer.h"
#include "tests/platform/mesharo/optimize/mesh_samples.h"

namespace mesharo {
namespace {

using testing::MakeBox;
using testing::MakeGrid;

TEST(MultiresolutionTest, RatioAndCountKeepBoundariesAndFullRestoresTheMesh) {
  auto grid = MakeGrid(40, 1.0f, 0.05f, 1, 2, /*uv=*/true);  // 3,200 faces, two materials
  auto m = CMultiresolutionObject::CreateFrom(*grid);
  // A 40 x 40 grid has 41 points per side, 1681 in all, and two triangles per square, 3200 in all.
  const CResolutionCounts full{41 * 41, 3200};
  EXPECT_EQ(m->GetFullResolutionCounts(), full);
  EXPECT_EQ(m->GetAppliedResolutionCounts(), full);

  struct Case {
    double value;
    std::uint32_t mode;
    XIndex target;
  };
  // A ratio is taken of the full face count, 0.5 * 3200 = 1600, while a face count is used as it
  // is. The ratio 7.0 is limited to the full mesh. That case must stay last, because the
  // comparison with the input after the loop relies on full resolution being applied.
  for (const Case& c : {Case{0.5, kResolutionRatio, 1600}, Case{400, kResolutionFaceCount, 400},
                        Case{7.0, kResolutionRatio, 3200}}) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(m->SetResolution(c.value, c.mode));
    EXPECT_EQ(m->GetTargetFaceCount(), c.target);
    // SetResolution only records the target; the face, point and UV lists change here.
    const CResolutionCounts applied = m->ApplyResolution();
    // The target is an upper limit that need not be hit exactly. For 1600 the accepted range is
    // 1440 to 1600.
    EXPECT_LE(applied.faces, c.target);
    EXPECT_GE(applied.faces, c.target * 9 / 10);
    EXPECT_EQ(m->GetFullResolutionCounts(), full);  // the full mesh is kept
    // Both materials survive, each face keeps UV coordinates in range.
    std::set<std::uint32_t> materials;
    // Fetched again in each round, after ApplyResolution, so the test doesn't depend on the
    // channel object surviving a change of resolution.
    const CUVWChannel* uv = m->GetUVWChannelByID(kChannelFront);
    ASSERT_NE(uv, nullptr);
    ASSERT_EQ(uv->GetFaceCount(), applied.faces);
    EXPECT_EQ(uv->GetNumberOfFaces(kUVFaceNoCoordinates), 0);
    for (XIndex i = 0; i < m->GetFaceNbr(); ++i) {
      materials.insert(m->GetFaceList()->GetFace(i).material_id);
      // Points are reduced along with faces, so an index left over from the full mesh would fall
      // outside the shorter list.
      for (std::uint32_t p : m->GetFaceList()->GetFace(i).points)
        EXPECT_LT(p, static_cast<std::uint32_t>(m->GetPointNbr()));
    }
    EXPECT_EQ(materials, (std::set<std::uint32_t>{1, 2}));
  }
  // Back at full resolution the lists equal the input's.
  EXPECT_TRUE(*m->GetFaceList() == *grid->GetFaceList());
  EXPECT_TRUE(*m->GetPointList() == *grid->GetPointList());
  // An unknown mode and a ratio that is not a number are refused through the return value, not by
  // an exception.
  EXPECT_FALSE(m->SetResolution(0.5, 99));
  EXPECT_FALSE(m->SetResolution(std::nan(""), kResolutionRatio));
}

TEST(MultiresolutionTest, AutoResolutionFollowsTheTolerance) {
  // A flat grid collapses to almost nothing; a wavy one keeps far more within the same error.
  auto flat = CMultiresolutionObject::CreateFrom(*MakeGrid(30));
  auto wavy = CMultiresolutionObject::CreateFrom(*MakeGrid(30, 1.0f, 0.1f));
  // Returns the face count reached within the tolerance. Both grids start from 2 * 30 * 30 = 1800
  // faces, so the difference comes from their shape alone.
  const XIndex flatReached = flat->ComputeAutoResolution(0.002, 0);
  const XIndex wavyReached = wavy->ComputeAutoResolution(0.002, 0);
  EXPECT_LT(flatReached, 50);
  EXPECT_GT(wavyReached, 4 * flatReached);
  EXPECT_LT(wavyReached, 1800);
  // The computed count also becomes the target, so ApplyResolution needs no SetResolution in
  // between.
  EXPECT_EQ(wavy->GetTargetFaceCount(), wavyReached);
  EXPECT_EQ(wavy->ApplyResolution().faces, wavyReached);
  // Locked borders keep the grid's outline: more faces stay.
  auto locked = CMultiresolutionObject::CreateFrom(*MakeGrid(30));
  EXPECT_GT(locked->ComputeAutoResolution(0.002, kAutoResolutionLockBorders), flatReached);
}

TEST(MultiresolutionTest, InstancesShareTheResolution) {
  auto m = CMultiresolutionObject::CreateFrom(*MakeGrid(10));
  // Both copies are taken before the resolution changes, so whatever the instance shows afterwards
  // comes through shared data and not from the moment of copying.
  std::unique_ptr<C3DBaseObject> instance = m->Copy(0);
  std::unique_ptr<C3DBaseObject> independent = m->Copy(kCopyIndependent);
  m->SetResolution(0.5, kResolutionRatio);
  m->ApplyResolution();
  EXPECT_EQ(instance->AsGeomObject()->GetFaceNbr(), m->GetFaceNbr());
  // 0.5 of 2 * 10 * 10 = 200 faces gives 100. The independent copy keeps all 200.
  EXPECT_EQ(static_cast<CMultiresolutionObject*>(instance.get())->GetTargetFaceCount(), 100);
  EXPECT_EQ(independent->AsGeomObject()->GetFaceNbr(), 200);
}

TEST(ConvertToTypeTest, ConvertsMeshesOnceKeepingInstances) {
  C3DScene scene;
  C3DSceneNode* a = scene.AddNode(nullptr, std::make_unique<C3DSceneNode>(L"a"));
  a->SetObject(MakeBox({0, 0, 0}, 1, 1));
  C3DSceneNode* b = scene.AddNode(nullptr, std::make_unique<C3DSceneNode>(L"b"));
  // "b" refers to the same underlying object as "a", so the conversion has to replace it for both
  // nodes together.
  b->SetObject(scene.CreateObjectInstance(a->GetBaseObject()));
  C3DSceneNode* g = scene.AddNode(nullptr, std::make_unique<C3DSceneNode>(L"g"));
  g->SetObject(std::make_unique<C3DGroup>());
  C3DMeshGrinderObjectCreator creator;
  // The result counts nodes, not distinct objects: two nodes share one mesh, and the group is not
  // converted.
  EXPECT_EQ(scene.ConvertToType(nullptr, creator), 2);
  EXPECT_EQ(a->GetKindOf(), kKindMultiresolution);
  EXPECT_EQ(b->GetKindOf(), kKindMultiresolution);
  // Equal object IDs show that the mesh was converted once and is still shared, not split into two
  // copies.
  EXPECT_EQ(a->GetBaseObject()->GetObjectID(), b->GetBaseObject()->GetObjectID());
  EXPECT_EQ(g->GetKindOf(), kKindGroup);
  EXPECT_EQ(a->GetBaseObject()->AsGeomObject()->GetFaceNbr(), 12);
  EXPECT_EQ(scene.ConvertToType(nullptr, creator), 0);  // nothing left to convert
}

TEST(SceneOptimizerTest, OutputPointsBackAndReducesOnlyMarkedNodes) {
  auto input = std::make_unique<C3DScene>();
  input->CreateNewMaterial(4)->SetName(L"m");
  C3DSceneNode* parent = input->AddNode(nullptr, std::make_unique<C3DSceneNode>(L"parent"));
  parent->SetObject(std::make_unique<C3DGroup>());
  C3DSceneNode* marked = input->AddNode(parent, std::make_unique<C3DSceneNode>(L"marked"));
  marked->SetObject(CMultiresolutionObject::CreateFrom(*MakeGrid(20, 1.0f, 0.1f)));
  // Set before Optimize, since the reduction later works on the output scene and finds the mark on
  // the copied node.
  marked->SetFlag(kNodeAutoReduce, true);
  C3DSceneNode* plain = input->AddNode(nullptr, std::make_unique<C3DSceneNode>(L"plain"));
  plain->SetObject(CMultiresolutionObject::CreateFrom(*MakeGrid(20, 1.0f, 0.1f)));

  CSceneOptimizer optimizer;
  EXPECT_FALSE(optimizer.Optimize(0.0, nullptr, kOptimizeCopyTree));  // no scene yet
  optimizer.SetScene(input.get(), true);
  optimizer.SetFlag(kOptimizerBackReferences, true);
  // Starts as true to show that Optimize clears it instead of taking it as a request to stop.
  bool stop = true;
  ASSERT_TRUE(optimizer.Optimize(0.0, &stop, kOptimizeCopyTree | kOptimizeCopyMaterials));
  EXPECT_FALSE(stop);
  C3DScene* out = optimizer.GetScene(kOptimizerOutputScene);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(out->GetMaterialByID(4), nullptr);
  CXArray<C3DSceneNode*> nodes;
  // The nodes come parent first, in the order parent, marked, plain, which is what the index
  // comparison with the inputs below relies on.
  out->GetNodesByType(nullptr, kAllKinds, true, nodes, kWalkAnyKind);
  ASSERT_EQ(nodes.GetSize(), 3);
  const C3DSceneNode* inputs[] = {parent, marked, plain};
  for (XIndex i = 0; i < 3; ++i) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(nodes[i]->GetCustomData().GetData(kBackReferenceKey, bytes));
    ASSERT_EQ(bytes.size(), 8u);
    // Each output node stores the address of its input node as 8 bytes in native byte order.
    // Copying them with memcpy avoids reading a 64-bit value through a byte pointer. The address
    // is only meaningful while the input scene is alive.
    std::uint64_t address;
    std::memcpy(&address, bytes.data(), 8);
    EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(inputs[i]));
  }
  EXPECT_EQ(nodes[1]->GetParent(), nodes[0]);

  // The reference held here keeps the output alive, and with it the raw pointers in out and nodes.
  // The optimiser can still reduce that scene after the detach.
  CXRef<C3DScene> held = optimizer.DetachScene();
  EXPECT_EQ(held.get(), out);
  // Returns the number of reduced nodes: only "marked" carries the flag, so "plain" keeps its 2 *
  // 20 * 20 = 800 faces.
  EXPECT_EQ(optimizer.MagicGrinderOptimization(kMagicRelativeTolerance | kMagicLockBorders, 0.002,
                                               kApplyToMarked, true),
            1);
  const XIndex reduced = nodes[1]->GetBaseObject()->AsGeomObject()->GetFaceNbr();
  EXPECT_LT(reduced, 800);
  EXPECT_EQ(nodes[2]->GetBaseObject()->AsGeomObject()->GetFaceNbr(), 800);
  // The input keeps its full meshes.
  EXPECT_EQ(marked->GetBaseObject()->AsGeomObject()->GetFaceNbr(), 800);
  // Makes the optimiser drop its references, so that each scene is back to the one held by this
  // test.
  optimizer.SetScene(nullptr, false);
  EXPECT_EQ(input->GetRefCount(), 1);
  EXPECT_EQ(held->GetRefCount(), 1);
}

}  // namespace
}  // namespace mesharo
