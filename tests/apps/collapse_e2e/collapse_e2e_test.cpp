// Collapse by material end to end: the real sender, driven the way the link controller drives it,
// sends a model of 1,000 small boxes in three materials to lumora-receiver's live scene; a later
// incremental exchange moves one box, asks which group to rebuild and resends that group; and a
// substituted node, named by a substitution file that the lumora-receiver program reads from its
// --substitutions folder, is kept out of the merge.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/demo_sender/demo_scene.h"
#include "apps/receiver/live_receiver.h"
#include "apps/receiver/snapshot.h"
#include "linktag/record/exchanger_callbacks.h"
#include "linktag/record/guid_action.h"
#include "linktag/sender/sender_callbacks.h"
#include "platform/mesharo/scene/box.h"
#include "platform/mesharo/scene/camera.h"
#include "platform/mesharo/scene/face_list.h"
#include "platform/mesharo/scene/geom_object.h"
#include "platform/mesharo/scene/group.h"
#include "platform/mesharo/scene/material.h"
#include "platform/mesharo/scene/matrix.h"
#include "platform/mesharo/scene/object.h"
#include "platform/mesharo/scene/point_list.h"
#include "platform/mesharo/scene/scene.h"
#include "tests/apps/receiver_process.h"

namespace lumora {
namespace {

using mesharo::C3DSceneNode;
using mesharo::CLinkTag;
using mesharo::ExchangerCallbacks;
using mesharo::SenderCallbacks;
using namespace std::chrono_literals;

constexpr int kBoxCount = 1000;
constexpr int kMaterialCount = 3;
constexpr std::uint64_t kFirstTime = 1700000000;
constexpr float kLift = 100.0f;
const wchar_t* const kMaterialNames[kMaterialCount] = {L"Brick", L"Glass", L"Wood"};

std::uint64_t Guid(const std::wstring& path) { return CLinkTag::CreateGuid(path.c_str()); }
std::uint64_t BoxGuid(int i) { return Guid(L"boxes/model/box/" + std::to_wstring(i)); }
std::uint64_t GroupGuid() { return Guid(L"boxes/model/group"); }
std::uint64_t CameraGuid() { return Guid(L"boxes/model/view"); }
std::uint64_t TreeGuid(int i) { return Guid(L"boxes/model/tree/" + std::to_wstring(i)); }
std::uint64_t MaterialGuid(int m) {
  return Guid(std::wstring(L"boxes/material/") + kMaterialNames[m]);
}
std::uint64_t InstanceGuid(int m) { return Guid(L"boxes/component/" + std::to_wstring(m)); }
int MaterialOf(int box) { return box % kMaterialCount; }
std::uint32_t MaterialId(int m) { return static_cast<std::uint32_t>(m + 1); }

// A unit box of 12 triangles, all of one material.
std::unique_ptr<mesharo::C3DObject> MakeBox(std::uint32_t materialId) {
  auto object = std::make_unique<mesharo::C3DObject>();
  auto points = std::make_unique<mesharo::C3DPointList>();
  for (int i = 0; i < 8; ++i)
    points->Add(static_cast<float>(i & 1), static_cast<float>((i >> 1) & 1),
                static_cast<float>((i >> 2) & 1));
  auto faces = std::make_unique<mesharo::C3DFaceList>();
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& q : quads) {
    faces->AddFace(q[0], q[1], q[2], materialId);
    faces->AddFace(q[0], q[2], q[3], materialId);
  }
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->SetFaceMode(mesharo::kFaceModeTriangles);
  return object;
}

// Boxes on a 10 x 10 x 10 grid, two units apart.
mesharo::C3DTPoint<float> BoxPosition(int i) {
  return {2.0f * static_cast<float>(i % 10), 2.0f * static_cast<float>((i / 10) % 10),
          2.0f * static_cast<float>(i / 100)};
}

// The record the controller's tagging pass gives a mesh or group node when the user collapses by
// material: every such node carries the key "Mat" and asks for content comparison.
CLinkTag Tagged(std::uint64_t guid, std::uint64_t parent, std::uint64_t time) {
  CLinkTag tag;
  tag.SetParentGuid(parent, parent == 0);
  tag.SetObjectGuid(guid);
  tag.SetDocumentGuid(demo::kDocumentGuid);
  tag.SetModifiedTime(time);
  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_NONE, 1.0);
  tag.SetCollapseKey(mesharo::CXString(L"Mat"), 0);
  tag.SetRuntimeGuidFlags(tag.GetRuntimeGuidFlags() | 1u);
  tag.SetDataType(CLinkTag::DATA_NODE);
  tag.SetNodeType(CLinkTag::NODE_OBJECT);
  return tag;
}

struct ModelPlan {
  // Boxes to include; empty means all of them.
  std::set<int> only;
  bool camera = true;
  // The changes of the second revision; -1 for none. Changed boxes carry a later time stamp.
  int moved = -1;       // lifted by kLift
  int recoloured = -1;  // takes the next material
  int deleted = -1;     // gone from the model
  // Extra nodes under the group: (GUID, substitution key) pairs, each a box of material 0.
  std::vector<std::pair<std::uint64_t, const wchar_t*>> trees;
};

int MaterialIn(const ModelPlan& plan, int box) {
  return box == plan.recoloured ? (MaterialOf(box) + 1) % kMaterialCount : MaterialOf(box);
}

struct Model {
  std::unique_ptr<mesharo::C3DScene> scene;
  std::map<std::uint64_t, C3DSceneNode*> nodes;
};

Model BuildModel(const ModelPlan& plan) {
  Model model;
  model.scene = std::make_unique<mesharo::C3DScene>();
  mesharo::C3DScene& scene = *model.scene;
  for (int m = 0; m < kMaterialCount; ++m) {
    mesharo::C3DMaterial* material = scene.CreateNewMaterial(MaterialId(m));
    material->SetName(kMaterialNames[m]);
    material->SetFlag(mesharo::kMaterialHasColor, true);
    CLinkTag tag;
    tag.SetObjectGuid(MaterialGuid(m));
    tag.SetDocumentGuid(demo::kDocumentGuid);
    tag.SetModifiedTime(kFirstTime);
    ExchangerCallbacks::SetLinkTag(material, tag);
  }
  auto add = [&](C3DSceneNode* parent, const std::wstring& name,
                 std::unique_ptr<mesharo::C3DBaseObject> object, const CLinkTag& tag) {
    auto node = std::make_unique<C3DSceneNode>(name.c_str());
    node->SetObject(std::move(object));
    ExchangerCallbacks::SetLinkTag(node.get(), tag);
    C3DSceneNode* added = scene.AddNode(parent, std::move(node));
    model.nodes[tag.GetObjectGuid()] = added;
    return added;
  };

  if (plan.camera) {
    CLinkTag view;
    view.SetObjectGuid(CameraGuid());
    view.SetParentGuid(0, true);
    view.SetDocumentGuid(demo::kDocumentGuid);
    view.SetModifiedTime(kFirstTime);
    view.SetDataType(CLinkTag::DATA_NODE);
    view.SetNodeType(CLinkTag::NODE_USER_VIEW);
    add(nullptr, L"View", std::make_unique<mesharo::C3DCamera>(), view);
  }
  C3DSceneNode* group = add(nullptr, L"Boxes", std::make_unique<mesharo::C3DGroup>(),
                            Tagged(GroupGuid(), 0, kFirstTime));

  std::unique_ptr<mesharo::C3DObject> prototypes[kMaterialCount];
  for (int m = 0; m < kMaterialCount; ++m) prototypes[m] = MakeBox(MaterialId(m));
  for (int i = 0; i < kBoxCount; ++i) {
    if ((!plan.only.empty() && plan.only.count(i) == 0) || i == plan.deleted) continue;
    const bool changed = i == plan.moved || i == plan.recoloured;
    const int m = MaterialIn(plan, i);
    CLinkTag tag = Tagged(BoxGuid(i), GroupGuid(), changed ? kFirstTime + 10 : kFirstTime);
    tag.SetInstanceGuid(InstanceGuid(m));
    C3DSceneNode* node = add(group, L"Box " + std::to_wstring(i),
                             scene.CreateObjectInstance(prototypes[m].get()), tag);
    mesharo::C3DTPoint<float> at = BoxPosition(i);
    if (i == plan.moved) at.z += kLift;
    node->SetObjectLocalTM(mesharo::C4x4TMatrix<float>::Translation(at.x, at.y, at.z));
  }
  for (std::size_t t = 0; t < plan.trees.size(); ++t) {
    const auto& [guid, key] = plan.trees[t];
    CLinkTag tag = Tagged(guid, GroupGuid(), kFirstTime);
    tag.SetRuntimeSubstitutionKey(mesharo::CXString(key), CLinkTag::SUBSTITUTE_VEGETATION);
    C3DSceneNode* node = add(group, L"Tree", MakeBox(MaterialId(0)), tag);
    node->SetObjectLocalTM(
        mesharo::C4x4TMatrix<float>::Translation(-10.0f * static_cast<float>(t + 1), 0.0f, 0.0f));
  }
  return model;
}

CLinkTag DocumentRecord(CLinkTag::SyncMode mode) {
  CLinkTag document = demo::DocumentRecord(mode);
  document.SetCollapseMode(CLinkTag::COLLAPSE_BY_MATERIAL, 0);
  return document;
}

// Connects and opens an exchange as the controller does; the mode the receiver decided, or 0.
std::uint32_t Open(SenderCallbacks& sender, CLinkTag::SyncMode mode) {
  if (!sender.InitConnection(false)) return 0;
  if (sender.CheckExchangeStatus(false, false, nullptr) != SenderCallbacks::NoError) return 0;
  CLinkTag document = DocumentRecord(mode);
  if (!sender.BeginExchange(document, false)) {
    sender.EndExchange();
    return 0;
  }
  return sender.GetSynchroMode();
}

// The controller's identity query: one entry per node of the scene, in scene order.
bool QueryNodes(SenderCallbacks& sender, const mesharo::C3DScene& scene) {
  mesharo::CGuidActionArrayBase actions;
  CLinkTag tag;
  for (const C3DSceneNode* node = scene.GetFirstNode(); node; node = scene.GetNextNode()) {
    ExchangerCallbacks::GetLinkTag(node, tag);
    actions.Add(mesharo::CGuidActionBase(tag));
  }
  return sender.QueryGuids(actions);
}

// A send in mode 1 or 2: query (unless new), materials, nodes, end.
::testing::AssertionResult SendWhole(SenderCallbacks& sender, const Model& model) {
  const std::uint32_t mode = Open(sender, CLinkTag::SYNC_FULL);
  if (mode == 0) return ::testing::AssertionFailure() << "begin failed";
  bool ok = true;
  if (mode != CLinkTag::SYNC_NEW) ok = QueryNodes(sender, *model.scene);
  ok = ok && sender.SendSceneMaterials(model.scene.get()) &&
       sender.SendSceneNodeByNode(model.scene.get());
  const bool ended = sender.EndExchange();
  if (!ok || !ended) return ::testing::AssertionFailure() << "send failed";
  return ::testing::AssertionSuccess();
}

// The members of each material's group in the model `plan` describes.
std::map<int, std::set<std::uint64_t>> Groups(const ModelPlan& plan) {
  std::map<int, std::set<std::uint64_t>> out;
  for (int i = 0; i < kBoxCount; ++i)
    if (i != plan.deleted) out[MaterialIn(plan, i)].insert(BoxGuid(i));
  return out;
}

// lumora-receiver's live scene in-process, collapsing by material, and the real sender.
struct Link {
  Link() {
    LiveReceiver::Settings settings;
    settings.collapse = CLinkTag::COLLAPSE_BY_MATERIAL;
    receiver = std::make_unique<LiveReceiver>(std::move(settings));
    ok = receiver->InitReceiver(0);
    sender.InitSender();
    sender.SetServerConfig(receiver->GetSocketPort(), nullptr);
  }
  ~Link() {
    sender.CloseSender();
    receiver.reset();
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::unique_ptr<LiveReceiver> receiver;
  SenderCallbacks sender;
  bool ok = false;
};

// The live scene holds one merged node per material, named after it and placed at the top
// (every model node is collapsible, so no container is left), with exactly the members `plan`
// gives that material and 12 triangles per member; besides them only the camera is a node.
void ExpectGroups(const LiveReceiver& receiver, const ModelPlan& plan) {
  const std::map<int, std::set<std::uint64_t>> groups = Groups(plan);
  receiver.WithScene([&](const LiveScene& scene) {
    ASSERT_EQ(scene.CollapsedNodes().size(), 3u);
    std::uint64_t faces = 0;
    for (const auto& [m, members] : groups) {
      SCOPED_TRACE(mesharo::ToUtf8(kMaterialNames[m]));
      const LiveCollapsedNode* merged = scene.FindCollapsedNode(MaterialGuid(m));
      ASSERT_NE(merged, nullptr);
      EXPECT_EQ(merged->name, mesharo::CXString(kMaterialNames[m]));
      EXPECT_EQ(merged->parent, 0u);
      EXPECT_EQ(std::set<std::uint64_t>(merged->members.begin(), merged->members.end()), members);
      EXPECT_EQ(merged->geometry.face_count, 12u * members.size());
      EXPECT_EQ(merged->geometry.material_guids, std::vector<std::uint64_t>{MaterialGuid(m)});
      faces += merged->geometry.face_count;
    }
    EXPECT_EQ(faces, plan.deleted >= 0 ? 12000u - 12u : 12000u);
    EXPECT_EQ(scene.NodeCount(), 1u);
    EXPECT_TRUE(scene.HasNode(CameraGuid()));
  });
}

TEST(CollapseEndToEndTest, ThousandBoxesInThreeMaterialsMergeIntoThreeNodes) {
  Link link;
  ASSERT_TRUE(link.ok);
  const Model model = BuildModel(ModelPlan());
  ASSERT_TRUE(SendWhole(link.sender, model));
  ASSERT_TRUE(link.receiver->WaitForExchanges(1, 20s));
  const ExchangeStats s = link.receiver->Exchanges()[0];
  EXPECT_EQ(s.mode, CLinkTag::SYNC_NEW);
  EXPECT_EQ(s.collapse, CLinkTag::COLLAPSE_BY_MATERIAL);
  EXPECT_EQ(s.collapsed, 3u);
  EXPECT_EQ(s.nodes_created, 1u);  // the camera
  ExpectGroups(*link.receiver, ModelPlan());
  link.receiver->WithScene([&](const LiveScene& scene) {
    // The merged geometry spans the whole grid: each box was placed by its own transform.
    const LiveCollapsedNode* brick = scene.FindCollapsedNode(MaterialGuid(0));
    ASSERT_NE(brick, nullptr);
    mesharo::C3DTBox<float> box;
    ASSERT_TRUE(brick->geometry.object && brick->geometry.object->AsGeomObject() &&
                brick->geometry.object->AsGeomObject()->GetBoundingBox(box));
    EXPECT_EQ(box.min, (mesharo::C3DTPoint<float>{0, 0, 0}));
    EXPECT_EQ(box.max, (mesharo::C3DTPoint<float>{19, 19, 19}));
  });
}

// An incremental exchange after the full send, run as the controller runs it: the changed and
// deleted boxes go into the group query (with the GUIDs of the groups a changed box joins as
// collapsed keys), the answer names the boxes to read again, then the deletions, the identity
// query, the materials and the re-read nodes. Only the groups named rebuild; the others keep
// the very geometry they had.
struct IncrementalCase {
  const char* name;
  ModelPlan change;
  std::set<int> rebuilt;  // materials whose merged node is rebuilt
};

// Runs `c` on a fresh link; `deletedListed` is set when the group answer names the deleted box
// (which the sender must not be asked to send), and the box is then left out of the comparison.
void RunIncremental(const IncrementalCase& c, bool* deletedListed) {
  SCOPED_TRACE(c.name);
  Link link;
  ASSERT_TRUE(link.ok);
  ASSERT_TRUE(SendWhole(link.sender, BuildModel(ModelPlan())));
  ASSERT_TRUE(link.receiver->WaitForExchanges(1, 20s));
  std::map<std::uint64_t, const mesharo::C3DBaseObject*> before;
  link.receiver->WithScene([&](const LiveScene& scene) {
    for (const auto& [g, merged] : scene.CollapsedNodes()) before[g] = merged.geometry.object.get();
  });

  SenderCallbacks& sender = link.sender;
  ASSERT_EQ(Open(sender, CLinkTag::SYNC_UPDATE), CLinkTag::SYNC_UPDATE);
  const ModelPlan& change = c.change;
  mesharo::CXArray<std::uint64_t> groups, gone;
  mesharo::CHashTable<std::uint64_t> joined;
  for (int i : {change.moved, change.recoloured})
    if (i >= 0) groups.Add(BoxGuid(i));
  if (change.recoloured >= 0) joined.Add(MaterialGuid(MaterialIn(change, change.recoloured)));
  if (change.deleted >= 0) gone.Add(BoxGuid(change.deleted));
  ASSERT_TRUE(sender.QueryGroups(groups, gone, joined));
  std::set<std::uint64_t> resend(groups.begin(), groups.end()), expected;
  const auto after = Groups(change);
  for (int m : c.rebuilt) expected.insert(after.at(m).begin(), after.at(m).end());
  if (change.deleted >= 0 && resend.erase(BoxGuid(change.deleted)) != 0) *deletedListed = true;
  EXPECT_EQ(resend, expected);
  EXPECT_TRUE(sender.DeleteNodes(gone));

  ModelPlan reread = change;
  reread.camera = false;
  for (int i = 0; i < kBoxCount; ++i)
    if (resend.count(BoxGuid(i))) reread.only.insert(i);
  ASSERT_FALSE(reread.only.empty());
  const Model second = BuildModel(reread);
  EXPECT_TRUE(QueryNodes(sender, *second.scene));
  EXPECT_TRUE(sender.SendSceneMaterials(second.scene.get()));
  EXPECT_TRUE(sender.SendSceneNodeByNode(second.scene.get()));
  ASSERT_TRUE(sender.EndExchange());
  ASSERT_TRUE(link.receiver->WaitForExchanges(2, 20s));

  const ExchangeStats update = link.receiver->Exchanges()[1];
  EXPECT_EQ(update.mode, CLinkTag::SYNC_UPDATE);
  EXPECT_EQ(update.collapsed, c.rebuilt.size());
  EXPECT_EQ(update.nodes_created + update.nodes_updated, 0u);
  ExpectGroups(*link.receiver, change);
  link.receiver->WithScene([&](const LiveScene& scene) {
    for (int m = 0; m < kMaterialCount; ++m) {
      if (c.rebuilt.count(m)) continue;
      const LiveCollapsedNode* merged = scene.FindCollapsedNode(MaterialGuid(m));
      ASSERT_NE(merged, nullptr);
      EXPECT_EQ(merged->geometry.object.get(), before[MaterialGuid(m)]) << "group " << m;
    }
    if (change.moved < 0) return;
    // The moved box shows where it now is, far above the grid.
    const LiveCollapsedNode* merged = scene.FindCollapsedNode(MaterialGuid(1));
    mesharo::C3DTBox<float> box;
    ASSERT_TRUE(merged && merged->geometry.object &&
                merged->geometry.object->AsGeomObject()->GetBoundingBox(box));
    EXPECT_FLOAT_EQ(box.max.z, BoxPosition(change.moved).z + kLift + 1.0f);
  });
}

TEST(CollapseEndToEndTest, AChangedBoxRebuildsOnlyTheGroupsItTouches) {
  ModelPlan moved, recoloured;
  moved.moved = 7;            // material 1
  recoloured.recoloured = 8;  // material 2 to 0
  bool deletedListed = false;
  RunIncremental({"moved", moved, {1}}, &deletedListed);
  RunIncremental({"recoloured", recoloured, {0, 2}}, &deletedListed);
}

TEST(CollapseEndToEndTest, ADeletedBoxRebuildsItsGroupWithoutIt) {
  ModelPlan deleted;
  deleted.deleted = 9;  // material 0
  bool deletedListed = false;
  RunIncremental({"deleted", deleted, {0}}, &deletedListed);
  EXPECT_FALSE(deletedListed) << "the group answer must not ask for the deleted box";
}

// ---- The lumora-receiver program with a substitution folder ----------------------------------

TEST(CollapseProcessTest, SubstitutedNodeFromTheFolderStaysOutOfTheMerge) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("lumora_collapse_e2e_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The sender is software 3; its vegetation table lists the oak, not the pine.
  std::ofstream(dir / "3-vegetations.txt") << "# library trees\n"
                                              "[VEGETATIONS]\n"
                                              "  Oak <=> Library Oak || Tall Green\n"
                                              "<=> nameless\n";
  const std::filesystem::path snapshot = dir / "scene.json";
  test_support::ReceiverProcess receiver({"--port", "0", "--collapse", "material",
                                          "--substitutions", dir.string(), "--snapshot",
                                          snapshot.string()});
  ASSERT_TRUE(receiver.Started());
  const std::string first = receiver.ReadLine(10s);
  const int port = test_support::PortOf(first);
  ASSERT_GT(port, 0) << first;

  ModelPlan plan;
  const std::uint64_t oak = TreeGuid(0), pine = TreeGuid(1);
  plan.trees = {{oak, L"OAK "}, {pine, L"Pine"}};
  const Model model = BuildModel(plan);
  SenderCallbacks sender;
  sender.InitSender();
  sender.SetServerConfig(static_cast<std::uint16_t>(port), nullptr);
  ASSERT_TRUE(SendWhole(sender, model));
  sender.CloseSender();

  const std::string line = receiver.ReadLine(20s);
  EXPECT_EQ(line.rfind("exchange=1 mode=1 collapse=2 ", 0), 0u) << line;
  EXPECT_NE(line.find(" collapsed=3 "), std::string::npos) << line;

  std::ifstream in(snapshot);
  const nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  // The oak is a node of its own, at the top (its group was collapsible, so no container is
  // left above it), with its own geometry; the pine is merged like any box.
  std::map<std::string, nlohmann::json> nodes;
  for (const auto& n : doc["nodes"]) nodes[n["guid"].get<std::string>()] = n;
  ASSERT_EQ(nodes.size(), 2u) << doc["nodes"].dump();
  ASSERT_EQ(nodes.count(GuidText(oak)), 1u);
  EXPECT_EQ(nodes[GuidText(oak)]["parent"], GuidText(0));
  EXPECT_EQ(nodes[GuidText(oak)]["name"], "Tree");
  EXPECT_EQ(nodes[GuidText(oak)]["faces"], 12);
  EXPECT_EQ(nodes.count(GuidText(CameraGuid())), 1u);

  std::uint64_t faces = 0;
  std::set<std::string> members;
  for (const auto& c : doc["collapsed_nodes"]) {
    faces += c["faces"].get<std::uint64_t>();
    for (const auto& m : c["members"]) members.insert(m.get<std::string>());
  }
  EXPECT_EQ(doc["collapsed_nodes"].size(), 3u);
  EXPECT_EQ(faces, 12000u + 12u);  // the boxes and the pine
  EXPECT_EQ(members.size(), 1001u);
  EXPECT_EQ(members.count(GuidText(pine)), 1u);
  EXPECT_EQ(members.count(GuidText(oak)), 0u);

  EXPECT_EQ(receiver.Stop(SIGTERM, 10s), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumora
