// C3DScene::Concatenate and ConcatenateByMaterials: what is merged, in which space, and the hook
// order a filter sees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mesharo/mesharo.h"
#include "platform/mesharo/optimize/concatenate_filter.h"
#include "tests/platform/mesharo/optimize/mesh_samples.h"

namespace mesharo {
namespace {

using testing::MakeBox;

std::string Name(const C3DSceneNode* n) { return ToUtf8(n->GetName().view()); }

// Records every hook call; rejects nodes named "skip" and does not descend below "closed".
class RecordingFilter : public C3DConcatenateFilter {
 public:
  // Mutable because ProcessNode is const in the base interface but still has to log its calls.
  mutable std::vector<std::string> calls;

  // Logs before the name test, so a rejected node still leaves a "node skip" entry. For other
  // names the base class has the final say.
  bool ProcessNode(const C3DSceneNode* node) const override {
    calls.push_back("node " + Name(node));
    return Name(node) != "skip" && C3DConcatenateFilter::ProcessNode(node);
  }
  // Leaves no log entry. "closed" itself still reaches ProcessNode; only the nodes below it are
  // cut off, which is why "hidden-below" must not appear in the log.
  bool ProcessChildren(const C3DSceneNode* node) const override { return Name(node) != "closed"; }
  void OnConcatenateBegin() override {
    // The IDs are unsigned, so an ID with all 32 bits set prints as 4294967295. They are read on
    // entry, which shows that the pair is already set when the hook runs.
    calls.push_back("begin " + std::to_string(GetCurrentFirstMaterialID()) + "/" +
                    std::to_string(GetCurrentSecondMaterialID()));
    C3DConcatenateFilter::OnConcatenateBegin();
  }
  void OnConcatenateEnd(C3DSceneNode*, bool done) override {
    calls.push_back(std::string("end ") + (done ? "done" : "empty"));
  }
  // This overload, told apart by its matrix argument, runs before a node's geometry is merged. It
  // accepts every node, so each "pre" entry should be followed by a "post" from the overload
  // below.
  bool OnConcatenate(C3DSceneNode*, const C3DSceneNode* node, const C4x4TMatrix<float>&) override {
    calls.push_back("pre " + Name(node));
    return true;
  }
  // The count is in faces, not points: a box logs 12, although it has 8 points.
  void OnConcatenate(C3DSceneNode*, const C3DSceneNode* node, XIndex, XIndex count) override {
    calls.push_back("post " + Name(node) + " " + std::to_string(count));
  }
  void OnNodeConcatenated(C3DSceneNode*, const C3DSceneNode* node) override {
    calls.push_back("merged " + Name(node));
  }
};

// The scene takes ownership of the node, and the raw pointer returned serves as parent for later
// calls. An identity matrix is not set at all, so such nodes keep their default object transform.
C3DSceneNode* Add(C3DScene& scene, C3DSceneNode* parent, const wchar_t* name,
                  std::unique_ptr<C3DBaseObject> object,
                  const C4x4TMatrix<float>& tm = C4x4TMatrix<float>()) {
  auto node = std::make_unique<C3DSceneNode>(name);
  node->SetObject(std::move(object));
  if (!tm.IsIdentity()) node->SetObjectLocalTM(tm);
  return scene.AddNode(parent, std::move(node));
}

TEST(ConcatenateTest, MergesAcceptedNodesInContainerSpaceWithHooksInOrder) {
  C3DScene scene;
  // The offset of 100 must not show up in the merged points: the result is expressed relative to
  // the container, not to the world.
  C3DSceneNode* container = Add(scene, nullptr, L"container", std::make_unique<C3DGroup>(),
                                C4x4TMatrix<float>::Translation(100, 0, 0));
  Add(scene, container, L"a", MakeBox({0, 0, 0}, 1, 1));
  C3DSceneNode* group = Add(scene, container, L"group", std::make_unique<C3DGroup>(),
                            C4x4TMatrix<float>::Translation(10, 0, 0));
  // Mirrored: the merged faces keep facing outwards.
  Add(scene, group, L"b", MakeBox({0, 0, 0}, 1, 2), C4x4TMatrix<float>::Scaling(-1, 1, 1));
  // If this box or the one under "closed" were merged by mistake, the bounding box below would
  // reach x = 51 or 61 instead of 10.
  Add(scene, container, L"skip", MakeBox({50, 0, 0}, 1, 1));
  C3DSceneNode* closed = Add(scene, container, L"closed", std::make_unique<C3DGroup>());
  Add(scene, closed, L"hidden-below", MakeBox({60, 0, 0}, 1, 1));

  RecordingFilter filter;
  std::unique_ptr<C3DSceneNode> merged = scene.Concatenate(container, 0, filter);
  ASSERT_TRUE(merged);
  // The walk is depth first in insertion order, so "b" comes before "skip". Groups pass through
  // ProcessNode but have no mesh, hence no "pre", "post" or "merged" entry for them.
  const std::vector<std::string> expected = {"begin 4294967295/4294967295",
                                             "node a",
                                             "pre a",
                                             "post a 12",
                                             "merged a",
                                             "node group",
                                             "node b",
                                             "pre b",
                                             "post b 12",
                                             "merged b",
                                             "node skip",
                                             "node closed",
                                             "end done"};
  EXPECT_EQ(filter.calls, expected);
  EXPECT_EQ(filter.GetConcatenatedNodeCount(), 2);
  EXPECT_EQ(filter.GetConcatenatedFaceCount(), 24);
  // The result belongs to the caller and is not inserted into the scene. Its object transform is
  // identity because the source transforms are already baked into the points.
  EXPECT_EQ(merged->GetScene(), nullptr);
  EXPECT_TRUE(merged->GetObjectLocalTM(0).IsIdentity());

  const C3DGeomObject* geom = merged->GetBaseObject()->AsGeomObject();
  ASSERT_NE(geom, nullptr);
  EXPECT_EQ(geom->GetFaceNbr(), 24);
  // 8 points from each box: the lists are appended without welding.
  EXPECT_EQ(geom->GetPointNbr(), 16);
  C3DTBox<float> box;
  ASSERT_TRUE(geom->GetBoundingBox(box));
  // a spans x 0..1, b (mirrored, moved by 10) spans 9..10, in the container's space.
  EXPECT_EQ(box.min, (C3DTPoint<float>{0, 0, 0}));
  EXPECT_EQ(box.max, (C3DTPoint<float>{10, 1, 1}));
  // Winding: the normal of every face of the mirrored box still points away from its centre.
  const auto& pts = geom->GetPointList()->points();
  // "a" is merged first and takes faces 0 to 11, so 12 to 23 come from "b".
  for (XIndex i = 12; i < 24; ++i) {
    const C3DFace& f = geom->GetFaceList()->GetFace(i);
    const auto e1 = pts[f.points[1]] - pts[f.points[0]];
    const auto e2 = pts[f.points[2]] - pts[f.points[0]];
    // Cross product of two edges, whose sign depends on the point order. Scaling x by -1 reverses
    // the orientation of each triangle, so without a swap of indices during the merge these
    // normals would point inwards.
    const C3DTPoint<float> normal{e1.y * e2.z - e1.z * e2.y, e1.z * e2.x - e1.x * e2.z,
                                  e1.x * e2.y - e1.y * e2.x};
    // Vector from the centre of the mirrored box, x = (9 + 10) / 2 = 9.5, to the centre of the
    // face. A positive dot product with the normal means that the face looks outwards.
    const auto centre = (pts[f.points[0]] + pts[f.points[1]] + pts[f.points[2]]) * (1.0f / 3) -
                        C3DTPoint<float>{9.5f, 0.5f, 0.5f};
    EXPECT_GT(normal.Dot(centre), 0.0f) << "face " << i;
    EXPECT_EQ(f.material_id, 2u);
  }
  // Sources stay in place.
  EXPECT_EQ(scene.GetChildCount(container, kAllKinds, true), 6);
}

TEST(ConcatenateTest, ByMaterialsMakesOneNodePerMaterialPair) {
  C3DScene scene;
  auto two = MakeBox({0, 0, 0}, 1, 5);
  two->GetFaceList()->SetMaterialID(0, 6);
  // Faces without a back material of their own read back their front one, so face 0, already
  // changed to 6, stays a 6/6 face and counts as having no second material.
  two->GetFaceList()->SetBackFaceMaterial(1, 7);  // pair (5, 7)
  two->GetFaceList()->SetBackFaceMaterial(2, 5);  // back equal to front: pair (5, none)
  Add(scene, nullptr, L"two", std::move(two));
  auto uv = MakeBox({3, 0, 0}, 1, 5);
  auto channel = std::make_unique<CUVWChannel>(kChannelFront);
  channel->AddPoint({0.25f, 0.5f, 0});
  // A channel runs parallel to the face list, so it needs one UV face for each of the 12
  // triangles, here all on the same point.
  for (int i = 0; i < 12; ++i) channel->AddFace(0, 0, 0);
  uv->AddUVWChannel(std::move(channel));
  Add(scene, nullptr, L"uv", std::move(uv));

  RecordingFilter filter;
  std::vector<std::unique_ptr<C3DSceneNode>> results;
  ASSERT_EQ(scene.ConcatenateByMaterials(nullptr, 0, filter, results), 3);
  struct Want {
    std::uint32_t material;
    std::uint32_t back;  // back material of the merged faces
    XIndex faces;
  };
  // Listed as the pairs first occur, in faces 0, 1 and 2 of the first box. The last group has 10
  // remaining faces of "two" plus all 12 of "uv", which makes 22. A pair without a second material
  // reads back its front material as the back one.
  const Want want[] = {{6, 6, 1}, {5, 7, 1}, {5, 5, 22}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    const C3DGeomObject* g = results[k]->GetBaseObject()->AsGeomObject();
    ASSERT_EQ(g->GetFaceNbr(), want[k].faces);
    for (XIndex i = 0; i < g->GetFaceNbr(); ++i) {
      EXPECT_EQ(g->GetFaceList()->GetFace(i).material_id, want[k].material);
      EXPECT_EQ(g->GetFaceList()->GetBackFaceMaterial(i), want[k].back);
    }
  }
  // The pair is current while its merged node is built.
  EXPECT_EQ(filter.calls[0], "begin 6/4294967295");
  // Exactly one begin per pair: both source nodes contribute to 5/none, yet they share a single
  // pass.
  EXPECT_EQ(std::count(filter.calls.begin(), filter.calls.end(), "begin 5/7"), 1);
  EXPECT_EQ(std::count(filter.calls.begin(), filter.calls.end(), "begin 5/4294967295"), 1);
  // UV faces follow their faces; the box without a channel gets faces without coordinates.
  const C3DGeomObject* last = results[2]->GetBaseObject()->AsGeomObject();
  const CUVWChannel* front = last->GetUVWChannelByID(kChannelFront);
  ASSERT_NE(front, nullptr);
  ASSERT_EQ(front->GetFaceCount(), 22);
  // The 10 faces from "two" have no channel to copy from, so they are padded to keep UV faces and
  // mesh faces aligned. The only UV point comes from "uv".
  EXPECT_EQ(front->GetNumberOfFaces(kUVFaceNoCoordinates), 10);
  EXPECT_EQ(front->GetPointCount(), 1);
  // Once the run is over the current pair is reset, the first ID included.
  EXPECT_EQ(filter.GetCurrentFirstMaterialID(), kNoSecondMaterial);
}

// One node is rejected by name and the other is a group without a mesh, so neither contributes a
// face.
TEST(ConcatenateTest, NothingAcceptedGivesNoNode) {
  C3DScene scene;
  Add(scene, nullptr, L"skip", MakeBox({0, 0, 0}, 1, 1));
  Add(scene, nullptr, L"group", std::make_unique<C3DGroup>());
  RecordingFilter filter;
  EXPECT_FALSE(scene.Concatenate(nullptr, 0, filter));
  // The end hook runs even when nothing was merged, with done set to false.
  EXPECT_EQ(filter.calls.back(), "end empty");
  std::vector<std::unique_ptr<C3DSceneNode>> results;
  EXPECT_EQ(scene.ConcatenateByMaterials(nullptr, 0, filter, results), 0);
  EXPECT_TRUE(results.empty());
  C3DScene other;
  EXPECT_FALSE(scene.Concatenate(other.GetRootNode(), 0, filter));
}

}  // namespace
}  // namespace mesharo
