// Scene tree: adding and removing nodes, walks with masks, flags, start and end nodes, counts,
// depths, re-parenting, instances and parser data.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mesharo/mesharo.h"
#include "tests/platform/mesharo/scene/scene_test_util.h"

namespace mesharo {
namespace {

using testing::MakeNode;
using testing::MakeSquare;
using testing::Narrow;

// root
//  +- A (group)
//  |   +- A1 (mesh)
//  |   |   +- A1a (camera)
//  |   +- A2 (curve)
//  +- B (mesh)
//      +- B1 (no object)
class ThreeLevelTree : public ::testing::Test {
 protected:
  // Parents have to be added before their children, and siblings take the order in which they are
  // added; the expected walks below rely on both. A null parent puts the node at the top level,
  // under the scene's own root node.
  void SetUp() override {
    a_ = scene_.AddNode(nullptr, MakeNode(L"A", std::make_unique<C3DGroup>()));
    a1_ = scene_.AddNode(a_, MakeNode(L"A1", MakeSquare()));
    a1a_ = scene_.AddNode(a1_, MakeNode(L"A1a", std::make_unique<C3DCamera>()));
    a2_ = scene_.AddNode(a_, MakeNode(L"A2", std::make_unique<C3DCurve>()));
    b_ = scene_.AddNode(nullptr, MakeNode(L"B", MakeSquare()));
    b1_ = scene_.AddNode(b_, MakeNode(L"B1"));
  }

  // Joins the names of the visited nodes with single spaces, so that one string comparison checks
  // both the selection and the order. The position of the walk is kept in the scene, since
  // GetNextNode takes no arguments; a second walk must not be started before this one has ended.
  std::string Walk(std::uint32_t mask, std::uint32_t flags, const C3DSceneNode* start = nullptr,
                   const C3DSceneNode* end = nullptr) {
    std::string names;
    for (C3DSceneNode* n = scene_.GetFirstNode(mask, flags, start, end); n;
         n = scene_.GetNextNode())
      names += (names.empty() ? "" : " ") + Narrow(n->GetName());
    return names;
  }

  // Reads the name of each node up to the match, so it may only be used while all six nodes exist.
  // An unknown name gives null, which Walk takes as "no start" or "no end": a misspelt name in a
  // table would widen the walk rather than stop the test.
  C3DSceneNode* Node(const std::string& name) {
    for (C3DSceneNode* n : {a_, a1_, a1a_, a2_, b_, b1_})
      if (Narrow(n->GetName()) == name) return n;
    return nullptr;
  }

  // The scene owns the nodes and the pointers below only borrow them. After a test removes a node
  // with true as second argument, its pointer and those into its subtree must not be used again.
  C3DScene scene_;
  C3DSceneNode *a_, *a1_, *a1a_, *a2_, *b_, *b1_;
};

// Parents come before their children and siblings keep their order. The mask selects by kind of
// object, the flags narrow or widen that choice, and start and end bound the stretch that is
// walked.
TEST_F(ThreeLevelTree, WalksVisitNodesInDocumentedOrder) {
  // The start node itself is visited, unless only children are asked for, and the end node is not:
  // from A1 until A2 gives "A1 A1a". Without kWalkSubtreeOnly a start node does not confine the
  // walk, which runs on past its subtree, as from A1 to A2, B and B1.
  struct Case {
    const char* label;
    std::uint32_t mask, flags;
    const char* start;
    const char* end;
    const char* expected;
  } cases[] = {
      {"every node", kAllKinds, 0, nullptr, nullptr, "A A1 A1a A2 B B1"},
      {"geometry (7,0)", kKindGeometry, 0, nullptr, nullptr, "A1 A2 B"},
      {"geometry (7,1)", kKindGeometry, kWalkObjectsOnly, nullptr, nullptr, "A1 A2 B"},
      {"nodes with objects", kAllKinds, kWalkObjectsOnly, nullptr, nullptr, "A A1 A1a A2 B"},
      {"cameras", kKindCamera, 0, nullptr, nullptr, "A1a"},
      {"groups", kKindGroup, 0, nullptr, nullptr, "A"},
      {"option 8 ignores the mask", kKindGroup, kWalkAnyKind, nullptr, nullptr, "A A1 A1a A2 B B1"},
      {"leaves", kAllKinds, kWalkLeavesOnly, nullptr, nullptr, "A1a A2 B1"},
      {"option 12: children of A", kAllKinds, kWalkAnyKind | kWalkChildrenOnly, "A", nullptr,
       "A1 A2"},
      {"children of the root", kAllKinds, kWalkChildrenOnly, nullptr, nullptr, "A B"},
      {"from A1 onward", kAllKinds, 0, "A1", nullptr, "A1 A1a A2 B B1"},
      {"subtree of A", kAllKinds, kWalkSubtreeOnly, "A", nullptr, "A A1 A1a A2"},
      {"until B", kAllKinds, 0, nullptr, "B", "A A1 A1a A2"},
      {"from A1 until A2", kAllKinds, 0, "A1", "A2", "A1 A1a"},
      {"leaves from A2", kAllKinds, kWalkLeavesOnly, "A2", nullptr, "A2 B1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Walk(c.mask, c.flags, c.start ? Node(c.start) : nullptr, c.end ? Node(c.end) : nullptr),
        c.expected)
        << c.label;
  }
}

TEST_F(ThreeLevelTree, CountsAndDepths) {
  // Null stands for the root, which is not counted itself. By default all levels below the node
  // count, here all six; with false as third argument only the direct children do, here A and B.
  EXPECT_EQ(scene_.GetChildCount(nullptr), 6);
  // A curve counts as geometry like a mesh, so these are A1, A2 and B.
  EXPECT_EQ(scene_.GetChildCount(nullptr, kKindGeometry), 3);
  EXPECT_EQ(scene_.GetChildCount(nullptr, kAllKinds, false), 2);
  EXPECT_EQ(scene_.GetChildCount(a_), 3);
  EXPECT_EQ(scene_.GetChildCount(a_, kAllKinds, false), 2);
  // The only camera is A1a, two levels below A: the mask filters what is counted, not which
  // branches are searched.
  EXPECT_EQ(scene_.GetChildCount(a_, kKindCamera), 1);
  EXPECT_EQ(scene_.GetChildCount(b1_), 0);
  // Depth is the number of levels below the node along its longest branch: A, A1 and A1a make 3
  // under the root, and a leaf has 0.
  EXPECT_EQ(scene_.GetChildDepth(nullptr), 3);
  EXPECT_EQ(scene_.GetChildDepth(a_), 2);
  EXPECT_EQ(scene_.GetChildDepth(a1_), 1);
  EXPECT_EQ(scene_.GetChildDepth(a1a_), 0);
  EXPECT_EQ(scene_.GetChildNode(nullptr), a_);
  EXPECT_EQ(scene_.GetChildNode(a_), a1_);
  EXPECT_EQ(scene_.GetParent(a1a_), a1_);
  // Although A was added with a null parent, its parent is the real root node. Code that climbs
  // the tree meets null only above the root.
  EXPECT_EQ(scene_.GetParent(a_), scene_.GetRootNode());
  EXPECT_EQ(scene_.GetParent(scene_.GetRootNode()), nullptr);
  EXPECT_EQ(a1a_->GetScene(), &scene_);

  CXArray<C3DSceneNode*> geometry;
  EXPECT_EQ(scene_.GetNodesByType(nullptr, kKindGeometry, true, geometry), 3);
  // Stops the test here if the size is wrong, since the lines below index the array.
  ASSERT_EQ(geometry.GetSize(), 3);
  EXPECT_EQ(geometry[0], a1_);
  EXPECT_EQ(geometry[1], a2_);
  EXPECT_EQ(geometry[2], b_);
  CXArray<C3DSceneNode*> children;
  EXPECT_EQ(scene_.GetNodesByType(a_, kAllKinds, false, children), 2);
}

// The walk has to leave the removed subtree before that is gone: A1a is never seen, and A2 follows
// A1. Two of the six nodes go, which leaves 4.
TEST_F(ThreeLevelTree, RemovingTheCurrentNodeSkipsItsSubtreeAndKeepsWalking) {
  std::string seen;
  for (C3DSceneNode* n = scene_.GetFirstNode(); n; n = scene_.GetNextNode()) {
    seen += Narrow(n->GetName()) + " ";
    // After the removal n is not read again. The loop goes on with GetNextNode, which relies on
    // the scene's own position and not on the removed node.
    if (n == a1_) {
      EXPECT_TRUE(scene_.RemoveNode(n, true));
    }
  }
  EXPECT_EQ(seen, "A A1 A2 B B1 ");
  EXPECT_EQ(scene_.GetChildCount(nullptr), 4);
}

TEST_F(ThreeLevelTree, RemovingTheUpcomingNodeOrTheEndNodeDuringAWalk) {
  std::string seen;
  for (C3DSceneNode* n = scene_.GetFirstNode(); n; n = scene_.GetNextNode()) {
    seen += Narrow(n->GetName()) + " ";
    // At this point B is the next node of the walk. Its removal has to move the stored position
    // on, and as nothing follows B1 the walk ends after A2.
    if (n == a2_) scene_.RemoveNode(b_, true);  // B and B1 were still to come
  }
  EXPECT_EQ(seen, "A A1 A1a A2 ");

  // The end node leaves with its subtree: the walk stops where that subtree was.
  seen.clear();
  // The first walk removed only B with its child, so A2 is still there to serve as end node. With
  // A2 gone there is no end node left to meet, and the walk still has to stop after A1a.
  for (C3DSceneNode* n = scene_.GetFirstNode(kAllKinds, 0, nullptr, a2_); n;
       n = scene_.GetNextNode()) {
    seen += Narrow(n->GetName()) + " ";
    if (n == a1_) scene_.RemoveNode(a2_, true);
  }
  EXPECT_EQ(seen, "A A1 A1a ");
}

TEST_F(ThreeLevelTree, PruningLeafGroupsByRestartingFromTheFormerParent) {
  // Empty groups at two levels: G holds only the empty group H; K is empty under B1.
  C3DSceneNode* g = scene_.AddNode(a_, MakeNode(L"G", std::make_unique<C3DGroup>()));
  scene_.AddNode(g, MakeNode(L"H", std::make_unique<C3DGroup>()));
  scene_.AddNode(b1_, MakeNode(L"K", std::make_unique<C3DGroup>()));
  const C3DSceneNode* start = nullptr;
  int removed = 0;
  for (;;) {
    // The walk begins at the former parent and runs on to the rest of the tree. H goes first and
    // the search restarts at G, which is now a leaf itself; after G it restarts at A and reaches K
    // under B1.
    C3DSceneNode* leaf = scene_.GetFirstNode(kKindGroup, kWalkLeavesOnly, start);
    if (!leaf) break;
    // Has to be read before the removal, which takes the leaf away. The parent outlives its leaf,
    // so it can be the next start.
    start = leaf->GetParent();
    scene_.RemoveNode(leaf, true);
    ++removed;
  }
  EXPECT_EQ(removed, 3);  // H, then G (now a leaf), then K
  EXPECT_EQ(Walk(kAllKinds, 0), "A A1 A1a A2 B B1");
}

TEST_F(ThreeLevelTree, DetachedNodesCanBeAddedElsewhere) {
  ASSERT_TRUE(scene_.RemoveNode(a1_, false));  // the caller owns A1 now
  EXPECT_EQ(a1_->GetScene(), nullptr);
  EXPECT_EQ(a1_->GetParent(), nullptr);
  // The third argument puts the node before the existing children: A1 comes ahead of B1 in the
  // walk. Its child A1a moves along with it.
  EXPECT_EQ(scene_.AddNode(b_, a1_, true), a1_);
  EXPECT_EQ(Walk(kAllKinds, 0), "A A2 B A1 A1a B1");

  std::unique_ptr<C3DSceneNode> owned = scene_.DetachNode(b_);
  ASSERT_TRUE(owned);
  EXPECT_EQ(Walk(kAllKinds, 0), "A A2");
  // The pointer is still valid because owned holds the node; null is returned only because B does
  // not belong to the scene at this moment.
  EXPECT_EQ(scene_.DetachNode(b_), nullptr);  // no longer in the scene
  EXPECT_FALSE(scene_.RemoveNode(scene_.GetRootNode(), true));
  // Ownership goes back to the scene, and B returns as the last top-level node with the whole
  // subtree it had when it was detached.
  scene_.AddNode(nullptr, std::move(owned));
  EXPECT_EQ(Walk(kAllKinds, 0), "A A2 B A1 A1a B1");

  scene_.RemoveAllNodes();
  EXPECT_EQ(scene_.GetChildCount(nullptr), 0);
  EXPECT_EQ(scene_.GetFirstNode(), nullptr);
}

// Moving a node changes its local matrices so that its world placement stays the same. At time 0
// the world z of A1a is 2 * (0 + 1) = 2; under B, which shifts z by -3, the local z has to become
// 5.
TEST_F(ThreeLevelTree, ChangeNodeParentKeepsTheWorldMatrix) {
  a_->SetObjectLocalTM(C4x4TMatrix<float>::Translation(10, 0, 0) *
                       C4x4TMatrix<float>::Scaling(2, 2, 2));
  a1_->SetObjectLocalTM(C4x4TMatrix<float>::Translation(0, 5, 0));
  a1a_->CreateMatrixKey(0.0, C4x4TMatrix<float>::Translation(1, 1, 1));
  a1a_->CreateMatrixKey(10.0, C4x4TMatrix<float>::Translation(2, 2, 2));
  b_->SetObjectLocalTM(C4x4TMatrix<float>::Translation(0, 0, -3));
  // Copies taken before the move. Both key times are kept, because each key has to be converted by
  // itself: at time 10 the world z is 4, not 2.
  const auto world0 = a1a_->GetWorldTM(0.0);
  const auto world10 = a1a_->GetWorldTM(10.0);

  ASSERT_TRUE(scene_.ChangeNodeParent(b_, a1a_));
  EXPECT_EQ(a1a_->GetParent(), b_);
  EXPECT_EQ(a1a_->GetKeyCount(), 2);
  // Converting the keys involves float arithmetic, so the positions are compared with a tolerance
  // and not for equality.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(a1a_->GetWorldTM(0.0).GetTranslation()[i], world0.GetTranslation()[i], 1e-5);
    EXPECT_NEAR(a1a_->GetWorldTM(10.0).GetTranslation()[i], world10.GetTranslation()[i], 1e-5);
  }
  // A node without keys under a moved parent gets one key holding its old placement.
  ASSERT_TRUE(scene_.ChangeNodeParent(nullptr, a2_));
  // A2 has no matrix of its own, so its old placement was that of A. Now that it is at the top
  // level, its own key has to supply all of it.
  EXPECT_TRUE(a2_->GetWorldTM(0.0) == a_->GetWorldTM(0.0));
  // A1 lies below A, so accepting this would close a cycle and cut both off from the root.
  EXPECT_FALSE(scene_.ChangeNodeParent(a1_, a_));  // into its own subtree
}

// Each node is the only child of the one before, so depth and count are both 100000. A recursive
// walk or destructor would need one stack frame per level and could exhaust the stack.
TEST(SceneTree, DeepTreesAreBuiltWalkedAndDestroyedWithoutRecursion) {
  auto scene = std::make_unique<C3DScene>();
  C3DSceneNode* parent = nullptr;
  constexpr int kDepth = 100000;
  for (int i = 0; i < kDepth; ++i) parent = scene->AddNode(parent, MakeNode(L"n"));
  EXPECT_EQ(scene->GetChildDepth(nullptr), kDepth);
  EXPECT_EQ(scene->GetChildCount(nullptr), kDepth);
  int visited = 0;
  for (C3DSceneNode* n = scene->GetFirstNode(); n; n = scene->GetNextNode()) ++visited;
  EXPECT_EQ(visited, kDepth);
  // Destroys the tree inside the test body, as tearing it down is part of what is tested.
  scene.reset();
}

TEST(SceneTree, InstancesShareGeometryAndObjectId) {
  C3DScene scene;
  C3DSceneNode* first = scene.AddNode(nullptr, MakeNode(L"first", MakeSquare()));
  C3DBaseObject* original = first->GetBaseObject();
  C3DSceneNode* second =
      scene.AddNode(nullptr, MakeNode(L"second", scene.CreateObjectInstance(original)));
  scene.AddNode(nullptr, MakeNode(L"other", MakeSquare()));
  C3DBaseObject* instance = second->GetBaseObject();

  // An instance is an object of its own that shares the ID and the data of the original, which is
  // why the next checks compare the IDs and the data pointers.
  EXPECT_EQ(instance->GetObjectID(), original->GetObjectID());
  EXPECT_EQ(instance->GetData(), original->GetData());
  EXPECT_TRUE(original->IsInstanciated());
  EXPECT_TRUE(original->IsObjectIntanciated(true));
  CXArray<C3DSceneNode*> siblings;
  // The third node holds a square of the same shape but with another ID, so it is not found:
  // instances are matched by ID, not by content.
  EXPECT_EQ(scene.GetInstancesByID(original->GetObjectID(), siblings), 2);
  EXPECT_EQ(siblings[0], first);
  EXPECT_EQ(siblings[1], second);

  // A change through one instance is seen by the other.
  original->AsGeomObject()->GetPointList()->SetAt(0, {9, 9, 9});
  EXPECT_EQ(instance->AsGeomObject()->GetPointList()->GetAt(0), (C3DTPoint<float>{9, 9, 9}));

  // An independent copy has its own geometry and ID.
  std::unique_ptr<C3DBaseObject> copy = original->Copy(kCopyIndependent);
  // A new ID keeps the copy out of the instances of the original, and the point set next must not
  // show up there.
  EXPECT_NE(copy->GetObjectID(), original->GetObjectID());
  copy->AsGeomObject()->GetPointList()->SetAt(0, {1, 2, 3});
  EXPECT_EQ(original->AsGeomObject()->GetPointList()->GetAt(0), (C3DTPoint<float>{9, 9, 9}));
  // Only faces and UVW go into this comparison. The points differ by now, (9, 9, 9) against (1, 2,
  // 3), while everything selected here was copied unchanged.
  EXPECT_EQ(original->GetChecksum(kChecksumFaces | kChecksumUVW),
            copy->GetChecksum(kChecksumFaces | kChecksumUVW));

  // Only the scene's holders count for IsObjectIntanciated(true).
  std::unique_ptr<C3DSceneNode> gone = scene.DetachNode(second);
  // The detached node still holds the instance, so the data is shared as long as holders outside
  // the scene count too. Inside the scene only the first node is left.
  EXPECT_TRUE(original->IsObjectIntanciated(false));
  EXPECT_FALSE(original->IsObjectIntanciated(true));
  // Destroying the second holder ends the sharing but must leave the data to the first, which
  // still has its 4 points.
  gone.reset();
  EXPECT_FALSE(original->IsInstanciated());
  EXPECT_EQ(original->AsGeomObject()->GetPointNbr(), 4);
  EXPECT_EQ(scene.CreateObjectInstance(nullptr), nullptr);
}

// A copied node takes over flags, custom data and matrix, but neither the children nor the place
// in a scene. Its object is an instance with the same ID unless an independent copy is asked for.
TEST(SceneTree, NodeCopyIsAnInstanceWithoutChildren) {
  C3DScene scene;
  C3DSceneNode* n = scene.AddNode(nullptr, MakeNode(L"n", MakeSquare()));
  scene.AddNode(n, MakeNode(L"child"));
  n->SetFlag(kNodeHidden, true);
  n->GetCustomData().SetUInt(FourCC("SKID"), 5);
  n->SetObjectLocalTM(C4x4TMatrix<float>::Translation(1, 2, 3));
  std::unique_ptr<C3DSceneNode> copy = n->Copy();
  testing::ExpectNodesEqual(*n, *copy, false);
  EXPECT_EQ(copy->GetChildCount(), 0);
  EXPECT_EQ(copy->GetScene(), nullptr);
  EXPECT_EQ(copy->GetBaseObject()->GetObjectID(), n->GetBaseObject()->GetObjectID());
  EXPECT_NE(n->Copy(kCopyIndependent)->GetBaseObject()->GetObjectID(),
            n->GetBaseObject()->GetObjectID());
}

TEST(SceneTree, UnitsAndParserData) {
  C3DScene scene;
  EXPECT_EQ(scene.GetUnit(), kUnitCentimetre);
  scene.SetUnit(kUnitMetre);
  scene.SetScaleFactor(2.54);  // coordinates in inches
  // The scale factor gives centimetres per coordinate unit: 100 * 2.54 = 254 cm, which is 2.54 in
  // the scene's unit, the metre, and 2540 in millimetres.
  EXPECT_DOUBLE_EQ(scene.ConvertToUnit(100.0), 2.54);
  EXPECT_DOUBLE_EQ(scene.ConvertToUnit(100.0, kUnitMillimetre), 2540.0);

  scene.SetParserData(FourCC("SKET"), std::make_unique<CXString>(L"/tmp/folder"));
  ASSERT_NE(scene.GetParserData(), nullptr);
  EXPECT_EQ(scene.GetParserDataKey(), FourCC("SKET"));
  // Detaching hands the string to the caller and leaves the scene without parser data.
  std::unique_ptr<CXString> taken = scene.DetachParserData();
  EXPECT_EQ(Narrow(*taken), "/tmp/folder");
  EXPECT_EQ(scene.GetParserData(), nullptr);

  scene.SetParserData(1, std::make_unique<CXString>(L"x"));
  scene.CreateNewMaterial();
  scene.AddNode(nullptr, MakeNode(L"n"));
  // Clears more than the nodes: materials and parser data go too, and the unit falls back from
  // metre to centimetre.
  scene.RemoveAll();
  EXPECT_EQ(scene.GetParserData(), nullptr);
  EXPECT_EQ(scene.GetMaterialCount(), 0);
  EXPECT_EQ(scene.GetChildCount(nullptr), 0);
  EXPECT_EQ(scene.GetUnit(), kUnitCentimetre);
}

// A key holds from its time until the next one, without blending: at 4.9 the key of time 0 still
// applies. Before the first key the first one is used, after the last key the last one.
TEST(SceneTree, NodeKeysGiveTheLocalMatrixInForce) {
  C3DSceneNode node(L"n");
  EXPECT_TRUE(node.GetObjectLocalTM(0.0).IsIdentity());
  EXPECT_EQ(node.CreateKey(0.0, 0x1234, 0), nullptr);  // unknown key type
  auto* k0 = static_cast<C3DMatrixKey*>(node.CreateKey(0.0, kKeyTypeMatrix, 0));
  ASSERT_NE(k0, nullptr);
  k0->SetMatrix(C4x4TMatrix<float>::Translation(1, 0, 0));
  node.CreateMatrixKey(5.0, C4x4TMatrix<float>::Translation(5, 0, 0));
  // A second key at the same time takes the place of the first, so the count stays 2 and x is 6 at
  // time 7.
  node.CreateMatrixKey(5.0, C4x4TMatrix<float>::Translation(6, 0, 0));  // replaces
  EXPECT_EQ(node.GetKeyCount(), 2);
  EXPECT_EQ(node.GetObjectLocalTM(-1.0).GetTranslation().x, 1.0f);
  EXPECT_EQ(node.GetObjectLocalTM(4.9).GetTranslation().x, 1.0f);
  EXPECT_EQ(node.GetObjectLocalTM(7.0).GetTranslation().x, 6.0f);
  // Two keys have the indexes 0 and 1, so 2 is the first invalid one and throws.
  EXPECT_THROW(node.GetKey(2), CXInvalidArgException);
  node.DeleteAllKeys();
  EXPECT_TRUE(node.GetObjectLocalTM(5.0).IsIdentity());
}

TEST(SceneTree, WorldBoundingBox) {
  C3DScene scene;
  C3DSceneNode* parent = scene.AddNode(nullptr, MakeNode(L"p", std::make_unique<C3DGroup>()));
  parent->SetObjectLocalTM(C4x4TMatrix<float>::Scaling(2, 2, 2));
  C3DSceneNode* mesh = scene.AddNode(parent, MakeNode(L"m", MakeSquare(1.0f)));
  mesh->SetObjectLocalTM(C4x4TMatrix<float>::Translation(10, 0, 0));
  C3DTBox<float> box;
  ASSERT_TRUE(mesh->GetBoundingBox(0.0, kBoxWorldSpace, box));
  // The square lies flat at z = 1. The mesh shifts it by 10 and the parent then doubles
  // everything: x runs from (10 + 0) * 2 = 20 to (10 + 1) * 2 = 22, and z is 2 at both ends.
  EXPECT_EQ(box.min, (C3DTPoint<float>{20, 0, 2}));
  EXPECT_EQ(box.max, (C3DTPoint<float>{22, 2, 2}));
  ASSERT_TRUE(mesh->GetBoundingBox(0.0, kBoxObjectSpace, box));
  EXPECT_EQ(box.max, (C3DTPoint<float>{1, 1, 1}));
  // The points of the child do not count for the group, so there is no box even though the mesh
  // below it has one.
  EXPECT_FALSE(parent->GetBoundingBox(0.0, kBoxWorldSpace, box));  // a group has no points
}

}  // namespace
}  // namespace mesharo
