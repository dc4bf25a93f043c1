/*
 * Builds a small tagged scene in memory and sends it to a receiver through a SenderCallbacks in
 * two exchanges. Nodes and materials get their GUIDs from fixed path strings, so a scene built a
 * second time carries the same identities and the second exchange can name objects that the first
 * one sent. BuildDemoScene creates materials, nodes and layers in one pass and notes the GUIDs in
 * the DemoScene as it goes. Both exchange functions start with Open and return an ExchangeReport.
 * A step that fails after that closes the exchange through FailAndEnd, so the receiver is not left
 * waiting in the middle of it.
 */
#include "apps/demo_sender/demo_scene.h"

#include <string>

#include "linktag/record/exchanger_callbacks.h"
#include "linktag/record/guid_action.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/scene/camera.h"
#include "platform/mesharo/scene/face_list.h"
#include "platform/mesharo/scene/geom_object.h"
#include "platform/mesharo/scene/group.h"
#include "platform/mesharo/scene/material.h"
#include "platform/mesharo/scene/material_map.h"
#include "platform/mesharo/scene/matrix.h"
#include "platform/mesharo/scene/object.h"
#include "platform/mesharo/scene/point_list.h"

namespace lumora::demo {

using mesharo::C3DSceneNode;
using mesharo::CLinkTag;
using mesharo::ExchangerCallbacks;
using mesharo::SenderCallbacks;

namespace {

// Scene material IDs of the demo's three materials.
constexpr std::uint32_t kBrickId = 1;
constexpr std::uint32_t kGlassId = 2;
constexpr std::uint32_t kWoodId = 3;

// The GUID functions below compute their result anew on each call, so the demo relies on equal
// paths giving equal GUIDs. Changing a path string changes the object's identity for a receiver
// that already holds it.
std::uint64_t PathGuid(const std::wstring& path) { return CLinkTag::CreateGuid(path.c_str()); }
std::uint64_t ModelGuid() { return PathGuid(L"demo/model"); }
std::uint64_t BoxesGuid() { return PathGuid(L"demo/model/boxes"); }
std::uint64_t FloorGuid() { return PathGuid(L"demo/model/floor"); }

// A unit box: 8 corners, 12 triangles; the top two faces are glass, the others brick.
std::unique_ptr<mesharo::C3DObject> MakeBox() {
  auto object = std::make_unique<mesharo::C3DObject>();
  auto points = std::make_unique<mesharo::C3DPointList>();
  // The bits of i are the corner's coordinates: bit 0 is x, bit 1 is y, bit 2 is z. Corner 5
  // (binary 101) is (1, 0, 1).
  for (int i = 0; i < 8; ++i)
    points->Add(static_cast<float>(i & 1), static_cast<float>((i >> 1) & 1),
                static_cast<float>((i >> 2) & 1));
  auto faces = std::make_unique<mesharo::C3DFaceList>();
  // Each row lists a side's corners counter-clockwise as seen from outside, so the normals point
  // outwards by the right-hand rule. Reordering a row can flip its side.
  const std::uint32_t quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (int q = 0; q < 6; ++q) {
    // Row 1 holds corners 4, 5, 7 and 6, which all have bit 2 set and so lie at z = 1: the top.
    const std::uint32_t material = q == 1 ? kGlassId : kBrickId;
    // The quad is split along the diagonal from its first to its third corner: row 1 becomes the
    // triangles 4, 5, 7 and 4, 7, 6.
    faces->AddFace(quads[q][0], quads[q][1], quads[q][2], material);
    faces->AddFace(quads[q][0], quads[q][2], quads[q][3], material);
  }
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->SetFaceMode(mesharo::kFaceModeTriangles);
  return object;
}

// A floor of n x n quads.
std::unique_ptr<mesharo::C3DObject> MakeFloor(int n) {
  auto object = std::make_unique<mesharo::C3DObject>();
  auto points = std::make_unique<mesharo::C3DPointList>();
  // Points go in row by row, which the index formula below depends on: point (x, y) has index y *
  // (n + 1) + x. With n = 8 there are 81 points.
  for (int y = 0; y <= n; ++y)
    for (int x = 0; x <= n; ++x) points->Add(static_cast<float>(x), static_cast<float>(y), 0.0f);
  auto faces = std::make_unique<mesharo::C3DFaceList>();
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // p is the quad's corner with the lowest x and y. For n = 8 the quad at x = 2, y = 1 has p =
      // 11 and row = 9, giving the triangles 11, 12, 21 and 11, 21, 20.
      const auto p = static_cast<std::uint32_t>(y * (n + 1) + x);
      const auto row = static_cast<std::uint32_t>(n + 1);
      faces->AddFace(p, p + 1, p + row + 1, kWoodId);
      faces->AddFace(p, p + row + 1, p + row, kWoodId);
    }
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->SetFaceMode(mesharo::kFaceModeTriangles);
  return object;
}

// Fills the record shared by the demo's nodes. A parent of 0 means that the node sits at the top
// of the scene, and the second argument of SetParentGuid is then true. The type is NODE_OBJECT
// until a caller changes it, as the view camera does.
CLinkTag NodeRecord(std::uint64_t guid, std::uint64_t parent, std::uint64_t time) {
  CLinkTag tag;
  tag.SetDataType(CLinkTag::DATA_NODE);
  tag.SetObjectGuid(guid);
  tag.SetParentGuid(parent, parent == 0);
  tag.SetDocumentGuid(kDocumentGuid);
  tag.SetModifiedTime(time);
  tag.SetNodeType(CLinkTag::NODE_OBJECT);
  return tag;
}

// Hands the node to the scene and returns a pointer that the caller may use but does not own. The
// GUID is appended on every call, so node_guids follows the order of the calls, and a parent has
// to be added before its children because its pointer is needed here.
C3DSceneNode* AddNode(DemoScene& demo, C3DSceneNode* parent, const wchar_t* name,
                      std::unique_ptr<mesharo::C3DBaseObject> object, const CLinkTag& tag) {
  auto node = std::make_unique<C3DSceneNode>(name);
  node->SetObject(std::move(object));
  ExchangerCallbacks::SetLinkTag(node.get(), tag);
  demo.node_guids.push_back(tag.GetObjectGuid());
  return demo.scene->AddNode(parent, std::move(node));
}

// Adds a material under the scene ID that faces refer to. Its GUID comes from the name alone, so
// two revisions of a material share an identity and differ in their time stamp; a change of colour
// or transparency therefore needs a later `time`. A null texture means no map.
void AddMaterial(DemoScene& demo, std::uint32_t id, const wchar_t* name, mesharo::CRGBColor color,
                 float transparency, const wchar_t* texture, std::uint64_t time) {
  mesharo::C3DMaterial* material = demo.scene->CreateNewMaterial(id);
  material->SetName(name);
  material->SetDiffuseColor(0, color);
  material->SetTransparencyFactor(0, transparency);
  material->SetFlag(mesharo::kMaterialHasColor, true);
  if (texture)
    material->AddMaterialMap(texture, 1.0f, mesharo::kMapDiffuse, mesharo::kProjectionUVW);
  CLinkTag tag;
  tag.SetObjectGuid(MaterialGuid(name));
  tag.SetDocumentGuid(kDocumentGuid);
  tag.SetModifiedTime(time);
  ExchangerCallbacks::SetLinkTag(material, tag);
  demo.material_guids.push_back(tag.GetObjectGuid());
}

// Builds a fresh report, so ok is false and mode is 0 even when Open had already recorded the
// receiver's mode. It does not end the exchange.
ExchangeReport Fail(const SenderCallbacks& sender, const std::string& what) {
  std::uint32_t socketError = 0;
  const auto error = sender.GetError(socketError);
  ExchangeReport report;
  report.text = what + " failed (sender error " + std::to_string(error) + ", socket error " +
                std::to_string(socketError) + ")";
  return report;
}

// Reports the failure of `what` and ends the exchange it happened in.
ExchangeReport FailAndEnd(SenderCallbacks& sender, const std::string& what) {
  // The error is read before EndExchange, because that call talks to the sender again and could
  // replace the error being reported.
  ExchangeReport report = Fail(sender, what);
  sender.EndExchange();
  return report;
}

// Connect, check that the receiver is free and open an exchange asking for `mode`.
bool Open(SenderCallbacks& sender, CLinkTag::SyncMode mode, ExchangeReport& report) {
  // Up to the status check no exchange has been opened, so these two failures use Fail; from
  // BeginExchange onwards FailAndEnd is used.
  if (!sender.InitConnection(false)) {
    report = Fail(sender, "connecting");
    return false;
  }
  if (const auto status = sender.CheckExchangeStatus(false, false, nullptr);
      status != SenderCallbacks::NoError) {
    report = Fail(sender, "status check");
    return false;
  }
  CLinkTag document = DocumentRecord(mode);
  if (!sender.BeginExchange(document, false)) {
    report = FailAndEnd(sender, "begin");
    return false;
  }
  // This is the mode in force after the receiver's answer, which may differ from the `mode` asked
  // for.
  report.mode = sender.GetSynchroMode();
  return true;
}

}  // namespace

// The index is part of the path, so a box keeps its GUID when another one is deleted: box 3 is
// "demo/model/boxes/3" in both revisions.
std::uint64_t BoxGuid(int index) { return PathGuid(L"demo/model/boxes/" + std::to_wstring(index)); }
// One GUID for all boxes: it names the geometry they share, while BoxGuid names the single nodes.
std::uint64_t BoxInstanceGuid() { return PathGuid(L"demo/component/box"); }
std::uint64_t MaterialGuid(const wchar_t* name) {
  return PathGuid(std::wstring(L"demo/material/") + name);
}
std::uint64_t CameraGuid() { return PathGuid(L"demo/view"); }
// Depends on the number of boxes and not on the revision, so the scene builder and the update
// exchange agree on the box. With a single box that is box 0, and revision 1 then has none left.
int DeletedBox(const DemoPlan& plan) { return plan.boxes > 1 ? 1 : 0; }
std::uint64_t ChangedMaterialGuid() { return MaterialGuid(L"Glass"); }

DemoScene BuildDemoScene(const DemoPlan& plan) {
  DemoScene demo;
  demo.scene = std::make_unique<mesharo::C3DScene>();
  // A later stamp than kBaseTime marks the revised material as newer than the copy sent first.
  const std::uint64_t later = kBaseTime + 10;
  const bool revised = plan.revision >= 1;

  AddMaterial(demo, kBrickId, L"Brick", {178, 34, 34}, 0.0f, nullptr, kBaseTime);
  if (revised)
    AddMaterial(demo, kGlassId, L"Glass", {64, 224, 208}, 0.3f, nullptr, later);
  else
    AddMaterial(demo, kGlassId, L"Glass", {135, 206, 235}, 0.6f, nullptr, kBaseTime);
  AddMaterial(demo, kWoodId, L"Wood", {160, 110, 60}, 0.0f, L"textures/wood.png", kBaseTime);

  C3DSceneNode* model = AddNode(demo, nullptr, L"Model", std::make_unique<mesharo::C3DGroup>(),
                                NodeRecord(ModelGuid(), 0, kBaseTime));
  C3DSceneNode* boxes = AddNode(demo, model, L"Boxes", std::make_unique<mesharo::C3DGroup>(),
                                NodeRecord(BoxesGuid(), ModelGuid(), kBaseTime));
  const std::unique_ptr<mesharo::C3DObject> box = MakeBox();
  for (int i = 0; i < plan.boxes; ++i) {
    // The loop skips the index instead of renumbering: of 6 boxes, revision 1 keeps 0, 2, 3, 4 and
    // 5 with their names, GUIDs and places.
    if (revised && i == DeletedBox(plan)) continue;
    CLinkTag tag = NodeRecord(BoxGuid(i), BoxesGuid(), kBaseTime);
    tag.SetInstanceGuid(BoxInstanceGuid());
    C3DSceneNode* node = AddNode(demo, boxes, (L"Box " + std::to_wstring(i)).c_str(),
                                 demo.scene->CreateObjectInstance(box.get()), tag);
    // Boxes are one unit wide and start two units apart, so box 3 spans x = 6 to 7 and a gap of
    // one unit separates neighbours.
    node->SetObjectLocalTM(
        mesharo::C4x4TMatrix<float>::Translation(2.0f * static_cast<float>(i), 0.0f, 0.0f));
  }
  AddNode(demo, model, L"Floor", MakeFloor(8), NodeRecord(FloorGuid(), ModelGuid(), kBaseTime));

  CLinkTag view = NodeRecord(CameraGuid(), 0, kBaseTime);
  view.SetNodeType(CLinkTag::NODE_USER_VIEW);
  C3DSceneNode* camera =
      AddNode(demo, nullptr, L"View", std::make_unique<mesharo::C3DCamera>(), view);
  camera->SetObjectLocalTM(mesharo::C4x4TMatrix<float>::Translation(5.0f, -10.0f, 4.0f));

  // Filled after the last AddNode, since it copies node_guids as it stands. With 6 boxes in
  // revision 0 "Layer0" lists 10 nodes (two groups, six boxes, floor and view) and "Boxes" lists
  // 6.
  CLinkTag::Layers all(L"Layer0", true);
  all.guids = std::make_unique<mesharo::CXArray<std::uint64_t>>();
  CLinkTag::Layers boxLayer(L"Boxes", true);
  boxLayer.guids = std::make_unique<mesharo::CXArray<std::uint64_t>>();
  for (std::uint64_t g : demo.node_guids) all.guids->Add(g);
  for (int i = 0; i < plan.boxes; ++i)
    if (!(revised && i == DeletedBox(plan))) boxLayer.guids->Add(BoxGuid(i));
  demo.layers.Add(all);
  demo.layers.Add(boxLayer);
  return demo;
}

// Both exchanges use the same document GUID; LiveReceiver looks it up to tell a document it holds
// from a new one.
CLinkTag DocumentRecord(CLinkTag::SyncMode mode) {
  CLinkTag document;
  document.SetDataType(CLinkTag::DATA_EXCHANGE);
  document.SetDocumentGuid(kDocumentGuid);
  document.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 20, 0);
  document.SetSynchroMode(mode);
  document.SetCollapseMode(CLinkTag::COLLAPSE_NONE, 0);
  document.SetDocumentUnitAndScale(mesharo::kUnitCentimetre, 1.0);
  return document;
}

ExchangeReport SendFullExchange(SenderCallbacks& sender, const DemoScene& demo) {
  ExchangeReport report;
  if (!Open(sender, CLinkTag::SYNC_FULL, report)) return report;
  if (report.mode != CLinkTag::SYNC_NEW) {
    // The receiver may hold the document: ask what it needs of each node. The materials are
    // listed too, so that a full send keeps the ones the receiver holds instead of having them
    // removed as absent from the query and created again.
    mesharo::CGuidActionArrayBase actions;
    CLinkTag tag;
    // GetNextNode takes no argument, so the scene itself keeps the position. The loop body must
    // not start another walk over the nodes.
    for (const C3DSceneNode* node = demo.scene->GetFirstNode(); node;
         node = demo.scene->GetNextNode()) {
      if (ExchangerCallbacks::GetLinkTag(node, tag) && tag.GetObjectGuid() != 0)
        actions.Add(mesharo::CGuidActionBase(tag));
    }
    for (const mesharo::C3DMaterial* m = demo.scene->GetFirstMaterial(); m;
         m = demo.scene->GetNextMaterial(m)) {
      if (ExchangerCallbacks::GetLinkTag(m, tag) && tag.GetObjectGuid() != 0)
        actions.Add(mesharo::CGuidActionBase(tag));
    }
    if (!sender.QueryGuids(actions)) {
      return FailAndEnd(sender, "identity query");
    }
  }
  // Materials go before nodes because faces carry only scene material IDs; a receiver can turn
  // those into GUIDs once it has seen the materials.
  if (!sender.SendSceneMaterials(demo.scene.get())) {
    return FailAndEnd(sender, "sending materials");
  }
  if (!sender.SendSceneNodeByNode(demo.scene.get())) {
    return FailAndEnd(sender, "sending nodes");
  }
  if (!sender.SendLayers(demo.layers)) {
    return FailAndEnd(sender, "sending layers");
  }
  const std::uint32_t mode = report.mode;
  // Here ending the exchange is the step that failed, so Fail is used and EndExchange is not
  // called a second time.
  if (!sender.EndExchange()) return Fail(sender, "end");
  report.ok = true;
  report.mode = mode;
  // The counts are those of the demo scene, whether the receiver took or skipped the single items.
  report.text = "full send: " + std::to_string(demo.material_guids.size()) + " materials, " +
                std::to_string(demo.node_guids.size()) + " nodes, " +
                std::to_string(demo.layers.GetSize()) + " layers";
  return report;
}

ExchangeReport SendUpdateExchange(SenderCallbacks& sender, const DemoPlan& plan) {
  DemoPlan revised = plan;
  revised.revision = 1;
  const DemoScene demo = BuildDemoScene(revised);
  ExchangeReport report;
  if (!Open(sender, CLinkTag::SYNC_UPDATE, report)) return report;
  mesharo::CXArray<std::uint64_t> deleted;
  deleted.Add(BoxGuid(DeletedBox(plan)));
  if (!sender.DeleteNodes(deleted)) {
    return FailAndEnd(sender, "deleting a node");
  }
  if (!sender.SendSceneMaterials(demo.scene.get())) {
    return FailAndEnd(sender, "sending materials");
  }
  const std::uint32_t mode = report.mode;
  if (!sender.EndExchange()) return Fail(sender, "end");
  report.ok = true;
  report.mode = mode;
  report.text = "incremental send: deleted \"Box " + std::to_string(DeletedBox(plan)) +
                "\", changed material \"Glass\"";
  return report;
}

}  // namespace lumora::demo
