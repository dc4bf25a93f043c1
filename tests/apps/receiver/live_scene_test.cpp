// The receiving application's live scene and its snapshot, without a network: instances share
// one geometry, removals keep the structure consistent, collapsed nodes track their members,
// the JSON snapshot holds what the scene holds and is replaced atomically.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "apps/receiver/live_scene.h"
#include "apps/receiver/options.h"
#include "apps/receiver/snapshot.h"
#include "linktag/record/link_tag.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/scene/camera.h"
#include "platform/mesharo/scene/face_list.h"
#include "platform/mesharo/scene/group.h"
#include "platform/mesharo/scene/material.h"
#include "platform/mesharo/scene/material_map.h"
#include "platform/mesharo/scene/matrix.h"
#include "platform/mesharo/scene/object.h"
#include "platform/mesharo/scene/point_list.h"

namespace lumora {
namespace {

using mesharo::C3DSceneNode;
using mesharo::CLinkTag;

// A helper for node tags: parent 0 is marked as the top level, and instance 0 leaves the instance
// GUID unset, which makes the node stand alone.
CLinkTag NodeTag(std::uint64_t guid, std::uint64_t parent, std::uint64_t instance = 0) {
  CLinkTag tag;
  tag.SetDataType(CLinkTag::DATA_NODE);
  tag.SetObjectGuid(guid);
  tag.SetParentGuid(parent, parent == 0);
  if (instance) tag.SetInstanceGuid(instance);
  return tag;
}

// A mesh of `triangles` faces over three points; face i uses materials[i % size], and the back
// table (when given) uses `back` for every face.
std::unique_ptr<mesharo::C3DObject> Mesh(int triangles, std::vector<std::uint32_t> materials,
                                         std::uint32_t back = 0) {
  auto object = std::make_unique<mesharo::C3DObject>();
  auto points = std::make_unique<mesharo::C3DPointList>();
  points->Add(0, 0, 0);
  points->Add(1, 0, 0);
  points->Add(0, 1, 0);
  auto faces = std::make_unique<mesharo::C3DFaceList>();
  // The IDs repeat when there are more faces than entries: Mesh(2, {1}) gives both faces ID 1. The
  // list must not be empty, as its size is the divisor.
  for (int i = 0; i < triangles; ++i)
    faces->AddFace(0, 1, 2, materials[static_cast<std::size_t>(i) % materials.size()]);
  // Runs after all faces are added, because SetBackFaceMaterial addresses them by index. A back ID
  // of 0 means no back table at all.
  if (back)
    for (int i = 0; i < triangles; ++i) faces->SetBackFaceMaterial(i, back);
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  return object;
}

// Material IDs 1..9 resolve to GUIDs 100..900; anything else to 0.
std::uint64_t Resolve(std::uint32_t id) { return id >= 1 && id <= 9 ? id * 100u : 0; }

TEST(LiveSceneTest, NodesOfOneInstanceShareGeometryUntilTheyLeaveIt) {
  LiveScene scene;
  C3DSceneNode a(L"A"), b(L"B");
  ASSERT_TRUE(scene.PutNode(NodeTag(1, 0, 50), a));
  ASSERT_TRUE(scene.PutNode(NodeTag(2, 0, 50), b));
  EXPECT_TRUE(scene.HasInstance(50));
  // Both nodes are registered under the instance before any geometry exists, so the single
  // SetInstanceGeometry call below can reach them both.
  EXPECT_EQ(scene.InstanceNodes(50), (std::vector<std::uint64_t>{1, 2}));

  const auto mesh = Mesh(4, {1, 1, 2, 1});
  scene.SetInstanceGeometry(50, *mesh, Resolve);
  for (std::uint64_t g : {1u, 2u}) {
    const LiveNode* n = scene.FindNode(g);
    ASSERT_TRUE(n && n->geometry) << "node " << g;
    EXPECT_EQ(n->geometry->face_count, 4u) << "node " << g;
    EXPECT_EQ(n->geometry->point_count, 3u) << "node " << g;
    // The face IDs 1, 1, 2, 1 resolve to 100, 100, 200, 100; each GUID is kept once, in order of
    // first use.
    EXPECT_EQ(n->geometry->material_guids, (std::vector<std::uint64_t>{100, 200})) << "node " << g;
  }
  // Compares the pointers, not the contents: two equal copies would fail here.
  EXPECT_EQ(scene.FindNode(1)->geometry, scene.FindNode(2)->geometry);

  // A node sent without its geometry stands in with a group: the instance keeps its mesh.
  mesharo::C3DGroup group;
  scene.SetInstanceGeometry(50, group, Resolve);
  EXPECT_EQ(scene.FindNode(1)->geometry->face_count, 4u);

  // B leaves the instance: it has no geometry until its own arrives; own geometry is refused
  // for a node that still belongs to an instance.
  ASSERT_TRUE(scene.PutNode(NodeTag(2, 0, 0), b));
  // Putting a known GUID again updates that node. With instance 0 it loses the shared mesh, while
  // node 1 keeps it.
  EXPECT_EQ(scene.FindNode(2)->geometry, nullptr);
  EXPECT_EQ(scene.InstanceNodes(50), (std::vector<std::uint64_t>{1}));
  // Node 1 is still in instance 50, so a mesh of its own would make it differ from the others that
  // share the instance; the call returns false instead.
  EXPECT_FALSE(scene.SetNodeGeometry(1, *Mesh(1, {3}), Resolve));
  EXPECT_TRUE(scene.SetNodeGeometry(2, *Mesh(1, {3}), Resolve));
  EXPECT_EQ(scene.FindNode(2)->geometry->material_guids, (std::vector<std::uint64_t>{300}));

  // The last user gone, the instance goes too.
  EXPECT_TRUE(scene.RemoveNode(1));
  // Node 2 had already left, so node 1 was the last one holding the instance.
  EXPECT_FALSE(scene.HasInstance(50));
}

TEST(LiveSceneTest, GeometryListsFrontThenBackMaterialsOnceAndDropsUnknownOnes) {
  LiveGeometry geometry;
  const auto mesh = Mesh(6, {2, 2, 12, 1, 2, 1}, /*back=*/3);
  // Front IDs 2, 2, 12, 1, 2, 1 resolve to 200, 200, 0, 100, 200, 100. Dropping the 0 and the
  // repeats leaves 200, 100; the back ID 3 then adds 300 once, after the fronts.
  FillGeometry(*mesh, Resolve, geometry);
  EXPECT_EQ(geometry.material_guids, (std::vector<std::uint64_t>{200, 100, 300}));
  EXPECT_EQ(geometry.kind, mesharo::kKindObject);
  // The kept object shares the received geometry instead of copying it.
  ASSERT_NE(geometry.object, nullptr);
  EXPECT_EQ(geometry.object->GetObjectID(), mesh->GetObjectID());
  EXPECT_EQ(geometry.object->AsGeomObject()->GetFaceList(), mesh->GetFaceList());

  LiveGeometry camera;
  // An object without faces still reports its kind, with a zero count and no materials.
  FillGeometry(mesharo::C3DCamera(), Resolve, camera);
  EXPECT_EQ(camera.kind, mesharo::kKindCamera);
  EXPECT_EQ(camera.face_count, 0u);
  EXPECT_TRUE(camera.material_guids.empty());
}

// A node's record is kept with the node: one stored before the node arrives is still found once
// the node exists, storing it again replaces it, and it goes when the node goes.
TEST(LiveSceneTest, NodeRecordIsFoundWhereverItWasStoredAndGoesWithTheNode) {
  LiveScene scene;
  C3DSceneNode n(L"n");
  CLinkTag early = NodeTag(20, 0);
  // The modified time serves as a marker: 1 for the early record and 2 for its replacement, so the
  // lookups show which of them is stored.
  early.SetModifiedTime(1);
  scene.StoreRecord(CLinkTag::DATA_NODE, 20, early);               // before its node
  scene.StoreRecord(CLinkTag::DATA_MATERIAL, 20, NodeTag(20, 0));  // same GUID, other kind
  ASSERT_TRUE(scene.PutNode(NodeTag(20, 0), n));
  ASSERT_NE(scene.FindRecord(CLinkTag::DATA_NODE, 20), nullptr);
  EXPECT_EQ(scene.FindRecord(CLinkTag::DATA_NODE, 20)->GetModifiedTime(), 1u);
  // One node record and one material record: the data type is part of the key, so GUID 20 can
  // occur in both, and PutNode adds no record of its own.
  EXPECT_EQ(scene.RecordCount(), 2u);

  CLinkTag later = NodeTag(20, 0);
  later.SetModifiedTime(2);
  scene.StoreRecord(CLinkTag::DATA_NODE, 20, later);
  EXPECT_EQ(scene.FindRecord(CLinkTag::DATA_NODE, 20)->GetModifiedTime(), 2u);
  EXPECT_EQ(scene.RecordCount(), 2u);

  ASSERT_TRUE(scene.RemoveNode(20));
  EXPECT_EQ(scene.FindRecord(CLinkTag::DATA_NODE, 20), nullptr);
  // Removing the node takes its DATA_NODE record only; the material with the same GUID is a
  // separate entry.
  EXPECT_NE(scene.FindRecord(CLinkTag::DATA_MATERIAL, 20), nullptr);
  EXPECT_EQ(scene.RecordCount(), 1u);
  ASSERT_TRUE(scene.PutNode(NodeTag(20, 0), n));
  EXPECT_EQ(scene.FindRecord(CLinkTag::DATA_NODE, 20), nullptr) << "a new node has no record yet";
}

// Nodes live in shared storage: a node keeps its address while thousands are added after it, and
// the place of a removed node, taken by the next new one, carries none of its old state.
TEST(LiveSceneTest, NodeStorageKeepsAddressesAndReusesPlacesClean) {
  LiveScene scene;
  C3DSceneNode named(L"first"), plain(L"other");
  ASSERT_TRUE(scene.PutNode(NodeTag(1, 0, 50), named));
  scene.StoreRecord(CLinkTag::DATA_NODE, 1, NodeTag(1, 0, 50));
  scene.SetInstanceGeometry(50, *Mesh(2, {1, 1}), Resolve);
  // This raw pointer is held across the 2999 insertions that follow, so storage that moves its
  // elements when it grows would leave it dangling.
  const LiveNode* first = scene.FindNode(1);
  for (std::uint64_t g = 2; g <= 3000; ++g) ASSERT_TRUE(scene.PutNode(NodeTag(g, 1), plain));
  EXPECT_EQ(scene.FindNode(1), first);
  EXPECT_EQ(first->name, mesharo::CXString(L"first"));
  EXPECT_EQ(scene.NodeCount(), 3000u);
  // Walks the whole collection and counts the entries whose key agrees with the node's own GUID;
  // 3000 matches mean that none is missing or filed under a wrong key.
  std::size_t seen = 0;
  for (const auto& [g, n] : scene.Nodes()) seen += n->guid == g ? 1 : 0;
  EXPECT_EQ(seen, 3000u);

  ASSERT_TRUE(scene.RemoveNode(1));
  // Node 1 was the only user of instance 50, so the instance and its geometry go with it.
  EXPECT_FALSE(scene.HasInstance(50));
  ASSERT_TRUE(scene.PutNode(NodeTag(9000, 0), plain));
  const LiveNode* reused = scene.FindNode(9000);
  ASSERT_NE(reused, nullptr);
  // Node 1 had an instance, a geometry, a name and a record. Each is checked on the new node,
  // since any of them could survive in a reused place that was not reset.
  EXPECT_EQ(reused->instance, 0u);
  EXPECT_EQ(reused->geometry, nullptr);
  EXPECT_EQ(reused->name, mesharo::CXString(L"other"));
  EXPECT_EQ(scene.FindRecord(CLinkTag::DATA_NODE, 9000), nullptr);
  EXPECT_EQ(scene.RecordCount(), 0u);
  // The old GUID must not lead to the node that came after it.
  EXPECT_EQ(scene.FindNode(1), nullptr);

  scene.Clear();
  EXPECT_EQ(scene.NodeCount(), 0u);
  ASSERT_TRUE(scene.PutNode(NodeTag(5, 0), plain));
  // Node 9000 was also at the top level before Clear, so a list holding just 5 shows that the
  // child links were cleared along with the nodes.
  EXPECT_EQ(scene.Children(0), (std::vector<std::uint64_t>{5}));
}

TEST(LiveSceneTest, RemovedNodeLeavesChildrenThatHangUnderItsReturn) {
  LiveScene scene;
  C3DSceneNode n(L"n");
  ASSERT_TRUE(scene.PutNode(NodeTag(10, 0), n));
  ASSERT_TRUE(scene.PutNode(NodeTag(11, 10), n));
  ASSERT_TRUE(scene.PutNode(NodeTag(12, 11), n));
  scene.StoreRecord(CLinkTag::DATA_NODE, 11, NodeTag(11, 10));
  // The depth counts the levels below a node: 10 has 11 and then 12 under it, which makes 2. A
  // leaf and an unknown GUID both give 0.
  EXPECT_EQ(scene.ChildDepth(10), 2);
  EXPECT_EQ(scene.ChildDepth(12), 0);
  EXPECT_EQ(scene.ChildDepth(999), 0);

  // 11 moves away from 10: removed and created again under 12's sibling position, its child 12
  // following it without being sent again.
  ASSERT_TRUE(scene.RemoveNode(11));
  EXPECT_EQ(scene.FindRecord(CLinkTag::DATA_NODE, 11), nullptr);
  EXPECT_FALSE(scene.HasChildren(10));
  // Child links are kept by parent GUID, not in the parent node, so 12 stays listed under 11 while
  // no node 11 exists. That is what lets it hang under 11 again once that is put back.
  EXPECT_EQ(scene.Children(11), (std::vector<std::uint64_t>{12}));
  ASSERT_TRUE(scene.PutNode(NodeTag(11, 0), n));
  EXPECT_EQ(scene.Children(0), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_EQ(scene.ChildDepth(11), 1);
  // GUID 1011 was never added; removing an unknown node returns false.
  EXPECT_FALSE(scene.RemoveNode(11 + 1000));

  // The parent a node was last linked to loses its only child, then gets another one.
  ASSERT_TRUE(scene.PutNode(NodeTag(30, 0), n));
  ASSERT_TRUE(scene.PutNode(NodeTag(31, 30), n));
  ASSERT_TRUE(scene.RemoveNode(31));
  EXPECT_FALSE(scene.HasChildren(30));
  ASSERT_TRUE(scene.PutNode(NodeTag(32, 30), n));
  // Only 32 may appear: the removed 31 must not come back when the emptied child list is used
  // again.
  EXPECT_EQ(scene.Children(30), (std::vector<std::uint64_t>{32}));

  // Parent GUIDs that form a cycle (a faulty sender) do not hang the depth walk.
  ASSERT_TRUE(scene.PutNode(NodeTag(20, 21), n));
  // Node 20 could name 21 as its parent before 21 existed; this second node closes the loop. The
  // check below asks for at least 1, not an exact depth, because a cycle has no true one. What
  // matters is that the call returns.
  ASSERT_TRUE(scene.PutNode(NodeTag(21, 20), n));
  EXPECT_GE(scene.ChildDepth(20), 1);
}

TEST(LiveSceneTest, CollapsedNodeTracksItsMembersAcrossReplacement) {
  LiveScene scene;
  C3DSceneNode merged(L"Brick-Glass");
  CLinkTag tag;
  tag.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  tag.SetObjectGuid(77);
  tag.AddNodeGuid(1);
  tag.AddNodeGuid(2);
  // The mesh is a temporary that is destroyed once this statement ends, so the face count read
  // below has to come from what the scene kept for itself.
  ASSERT_TRUE(scene.PutCollapsedNode(tag, merged, Mesh(2, {1}).get(), Resolve));
  EXPECT_TRUE(scene.IsMember(1));
  // Membership can be looked up from both sides: from a source node to the merged nodes that
  // contain it, and from the merged node to its members.
  EXPECT_EQ(scene.CollapsedNodesOf(2), (std::vector<std::uint64_t>{77}));
  EXPECT_EQ(scene.FindCollapsedNode(77)->geometry.face_count, 2u);

  // Rebuilt with other members: the old membership goes.
  CLinkTag rebuilt;
  rebuilt.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  rebuilt.SetObjectGuid(77);
  rebuilt.AddNodeGuid(3);
  // The same GUID replaces the entry instead of adding to it: members 1 and 2 give way to 3. A
  // null object is accepted and resets the geometry, so the face count falls from 2 to 0.
  ASSERT_TRUE(scene.PutCollapsedNode(rebuilt, merged, nullptr, Resolve));
  EXPECT_FALSE(scene.IsMember(1));
  EXPECT_EQ(scene.FindCollapsedNode(77)->members, (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(scene.FindCollapsedNode(77)->geometry.face_count, 0u);

  EXPECT_TRUE(scene.RemoveCollapsedNode(77));
  EXPECT_FALSE(scene.IsMember(3));
  // A second removal finds nothing and says so by returning false.
  EXPECT_FALSE(scene.RemoveCollapsedNode(77));
}

// ---- Snapshot ----------------------------------------------------------------------------------

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and the test name make the folder distinct for each test and for runs going
    // on at the same time. The tests below count its entries, so it must not be shared.
    dir_ = std::filesystem::temp_directory_path() /
           ("lumora_snapshot_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// A file that cannot be opened gives an empty string, not an error, so a missing file shows up as
// a failed comparison in the caller.
std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(SnapshotTest, HoldsEveryNodeMaterialLayerAndCollapsedNode) {
  LiveScene scene;
  C3DSceneNode box(L"Bo\u00eete");  // non-ASCII names come out as UTF-8
  // Three different offsets, so that a swapped axis or a transposed matrix shows up in the indices
  // checked below.
  box.SetObjectLocalTM(mesharo::C4x4TMatrix<float>::Translation(1, 2, 3));
  // Parent 5 is never added to the scene; the snapshot still writes the parent GUID as the tag
  // gave it.
  CLinkTag boxTag = NodeTag(0xABCDEF0123456789ull, 5);
  ASSERT_TRUE(scene.PutNode(boxTag, box));
  ASSERT_TRUE(scene.SetNodeGeometry(boxTag.GetObjectGuid(), *Mesh(2, {1, 2}), Resolve));
  scene.StoreRecord(CLinkTag::DATA_NODE, boxTag.GetObjectGuid(), boxTag);

  mesharo::C3DMaterial glass(2);
  glass.SetName(L"Glass");
  glass.SetDiffuseColor(0, {10, 20, 30});
  glass.SetTransparencyFactor(0, 0.5f);
  glass.AddMaterialMap(L"textures/glass.png", 1.0f, mesharo::kMapDiffuse, mesharo::kProjectionUVW);
  CLinkTag glassTag;
  // 200 is what Resolve gives for material ID 2, so this is the material that the meshes here
  // refer to.
  glassTag.SetObjectGuid(200);
  ASSERT_TRUE(scene.PutMaterial(glassTag, glass));
  scene.StoreRecord(CLinkTag::DATA_MATERIAL, 200, glassTag);
  // An exchange record is the one counted under "documents" in the record totals below.
  scene.StoreRecord(CLinkTag::DATA_EXCHANGE, 9, CLinkTag());

  LiveLayer layer;
  layer.name = L"Layer0";
  layer.flags = 1;
  layer.guids = {boxTag.GetObjectGuid()};
  scene.SetLayers({layer});

  CLinkTag merged;
  merged.SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
  merged.SetObjectGuid(77);
  // Added as 4, then 3, yet expected as 3, then 4: the snapshot does not follow the order of
  // insertion.
  merged.AddNodeGuid(4);
  merged.AddNodeGuid(3);
  ASSERT_TRUE(scene.PutCollapsedNode(merged, C3DSceneNode(L"Merged"), Mesh(1, {2}).get(), Resolve));

  const nlohmann::json doc = SnapshotJson(scene, 3);
  EXPECT_EQ(doc["format"], kSnapshotFormat);
  EXPECT_EQ(doc["exchanges"], 3);
  ASSERT_EQ(doc["nodes"].size(), 1u);
  const auto& node = doc["nodes"][0];
  // GUIDs are written as text with 16 hex digits, padded with zeros. This one is above 2^53, so a
  // reader that stores JSON numbers as doubles could not hold it exactly.
  EXPECT_EQ(node["guid"], "0xabcdef0123456789");
  EXPECT_EQ(node["parent"], "0x0000000000000005");
  // The two escaped bytes are U+00EE in UTF-8. The second escape ends at the "t" only because that
  // is no hex digit; a letter from a to f there would be read as part of it.
  EXPECT_EQ(node["name"], "Bo\xc3\xaete");
  EXPECT_EQ(node["kind"], "mesh");  // the kind of its geometry, handed over after the node
  // The matrix is a flat list of rows with the translation in the last column, hence indices 3, 7
  // and 11.
  EXPECT_EQ(node["matrix"][3], 1.0);
  EXPECT_EQ(node["matrix"][7], 2.0);
  EXPECT_EQ(node["matrix"][11], 3.0);
  EXPECT_EQ(node["points"], 3);
  EXPECT_EQ(node["faces"], 2);
  // IDs 1 and 2 resolve to 100 and 200, which are 0x64 and 0xc8. The JSON library turns this
  // braced list into an array because its elements are plain strings, not pairs.
  EXPECT_EQ(node["materials"], nlohmann::json({"0x0000000000000064", "0x00000000000000c8"}));

  ASSERT_EQ(doc["materials"].size(), 1u);
  EXPECT_EQ(doc["materials"][0]["name"], "Glass");
  EXPECT_EQ(doc["materials"][0]["color"], nlohmann::json({10, 20, 30}));
  // 0.5 has an exact binary form, so the step from float to JSON number loses nothing and plain
  // equality works.
  EXPECT_EQ(doc["materials"][0]["transparency"], 0.5);
  EXPECT_EQ(doc["materials"][0]["texture"], "textures/glass.png");

  EXPECT_EQ(doc["layers"][0]["name"], "Layer0");
  EXPECT_EQ(doc["layers"][0]["nodes"][0], "0xabcdef0123456789");
  ASSERT_EQ(doc["collapsed_nodes"].size(), 1u);
  EXPECT_EQ(doc["collapsed_nodes"][0]["members"],
            nlohmann::json({"0x0000000000000003", "0x0000000000000004"}));
  EXPECT_EQ(doc["collapsed_nodes"][0]["faces"], 1);
  EXPECT_EQ(doc["records"]["nodes"], 1);
  EXPECT_EQ(doc["records"]["materials"], 1);
  EXPECT_EQ(doc["records"]["documents"], 1);
}

TEST_F(SnapshotTest, WriteReplacesTheFileWholeAndFailsWithoutTouchingIt) {
  const std::filesystem::path target = dir_ / "scene.json";
  std::string error;
  ASSERT_TRUE(WriteFileAtomically(target.string(), "first\n", &error)) << error;
  // The second write finds the target already there, so it covers replacing a file as well as
  // creating one.
  ASSERT_TRUE(WriteFileAtomically(target.string(), "second\n", &error)) << error;
  EXPECT_EQ(ReadAll(target), "second\n");
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1);

  // A folder in the way of the rename: the write fails with a reason, nothing else changes.
  const std::filesystem::path blocked = dir_ / "blocked";
  // The target is now a folder with something in it, and a file cannot be renamed over that.
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_FALSE(WriteFileAtomically(blocked.string(), "x", &error));
  // The reason has to name the path, so that whoever reads it can tell which target failed.
  EXPECT_NE(error.find("blocked"), std::string::npos) << error;
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  // Here the parent folder does not exist, so the write fails before there is anything to rename.
  EXPECT_FALSE(WriteFileAtomically((dir_ / "missing" / "scene.json").string(), "x", &error));
  // Two entries remain, scene.json and blocked: neither failure left a temporary file. The
  // iterator does not descend, so "inside" is not counted.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            2);
}

TEST(GuidTextTest, RoundTripsAndRejectsMalformedText) {
  EXPECT_EQ(GuidText(0), "0x0000000000000000");
  EXPECT_EQ(GuidText(~0ull), "0xffffffffffffffff");
  // Accepted text has a 0x or 0X prefix and hex digits in either case, without needing all 16:
  // "0x1A" gives 26. A bare prefix, a missing prefix, a 17th digit, a non-hex character and empty
  // text are refused. The guid column is read for accepted rows only.
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t guid;
  } cases[] = {{"0xffffffffffffffff", true, ~0ull},
               {"0x1A", true, 0x1a},
               {"0X00000000000000ff", true, 0xff},
               {"0x", false, 0},
               {"1234", false, 0},
               {"0x12345678901234567", false, 0},
               {"0xg1", false, 0},
               {"", false, 0}};
  for (const Case& c : cases) {
    std::uint64_t g = 0;
    EXPECT_EQ(ParseGuidText(c.text, g), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(g, c.guid) << c.text;
    }
  }
}

// ---- Command line ------------------------------------------------------------------------------

TEST(ReceiverOptionsTest, ParsesEveryOptionAndRejectsBadValues) {
  // Port and collapse are compared only when ok is true; in the failing rows they just fill the
  // columns. Values may follow an option as the next argument or after "=", and a collapse mode
  // may be a word or a number. Port 65535 is the highest accepted; 65536 would become 0 if it were
  // cut to 16 bits, so it has to be refused before that.
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::uint16_t port;
    CLinkTag::CollapseMode collapse;
  } cases[] = {
      {{}, true, 4768, CLinkTag::COLLAPSE_NONE},
      {{"--port", "0"}, true, 0, CLinkTag::COLLAPSE_NONE},
      {{"--port=65535", "--collapse", "material"}, true, 65535, CLinkTag::COLLAPSE_BY_MATERIAL},
      {{"--collapse=1"}, true, 4768, CLinkTag::COLLAPSE_BY_KEY},
      {{"--port", "65536"}, false, 0, CLinkTag::COLLAPSE_NONE},
      {{"--port", "-1"}, false, 0, CLinkTag::COLLAPSE_NONE},
      {{"--port", "12x"}, false, 0, CLinkTag::COLLAPSE_NONE},
      {{"--port"}, false, 0, CLinkTag::COLLAPSE_NONE},
      {{"--collapse", "3"}, false, 0, CLinkTag::COLLAPSE_NONE},
      {{"--snapshot="}, false, 0, CLinkTag::COLLAPSE_NONE},
      {{"--verbose"}, false, 0, CLinkTag::COLLAPSE_NONE},
  };
  for (const Case& c : cases) {
    // Fresh options for each row, so that a value set by one row cannot pass for the default in
    // the next.
    ReceiverOptions options;
    std::string error;
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    ASSERT_EQ(ParseReceiverOptions(c.args, options, error), c.ok) << label << error;
    if (!c.ok) {
      // A refusal must come with a message; its wording is left open.
      EXPECT_FALSE(error.empty()) << label;
      continue;
    }
    EXPECT_EQ(options.port, c.port) << label;
    EXPECT_EQ(options.collapse, c.collapse) << label;
  }
  ReceiverOptions options;
  std::string error;
  // Both paths are given in one call, which also shows that several options can be combined.
  ASSERT_TRUE(
      ParseReceiverOptions({"--substitutions", "/s", "--snapshot", "/tmp/x.json"}, options, error));
  EXPECT_EQ(options.substitutions, "/s");
  EXPECT_EQ(options.snapshot, "/tmp/x.json");
}

}  // namespace
}  // namespace lumora
