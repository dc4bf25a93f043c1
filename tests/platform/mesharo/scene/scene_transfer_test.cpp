// Scene and node-batch transfers: round trips with every field, shared objects, nodes sent
// without objects, and malformed, truncated or hostile bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "platform/mesharo/core/custom_data_codec.h"
#include "platform/mesharo/mesharo.h"
#include "platform/mesharo/scene/transfer_bytes.h"
#include "tests/platform/mesharo/scene/scene_test_util.h"

namespace mesharo {
namespace {

using testing::ExpectNodesEqual;
using testing::MakeNode;
using testing::MakeSquare;
using testing::Narrow;
using Status = SceneTransferStatus;

// A scene with every kind of content: materials with maps and custom data, a tree three levels
// deep, keys, flags, names outside the Basic Multilingual Plane, one mesh shared by two nodes,
// and a node without object.
std::unique_ptr<C3DScene> MakeRichScene() {
  auto scene = std::make_unique<C3DScene>();
  scene->SetUnit(kUnitInch);
  // 2.54 has no exact binary form, so the exact comparison after decoding requires the full double
  // to be carried.
  scene->SetScaleFactor(2.54);
  // ID 0 has to be asked for, since free IDs start at 1. The square added below refers to it.
  C3DMaterial* brick = scene->CreateNewMaterial(0);
  brick->SetName(L"Brick \U0001F9F1");
  brick->SetDiffuseColor(0, CRGBColor(200, 90, 40));
  brick->SetDiffuseColor(1, CRGBColor(1, 2, 3));
  brick->SetTransparencyFactor(0, 0.25f);
  brick->SetTransparencyFactor(1, 0.5f);
  brick->SetFlags(kMaterialHasColor | kMaterialImported | 0x100);
  brick->GetCustomData()->SetUInt64(FourCC("SHID"), 0x5BCA7C69B794F8CEull);
  CMaterialMap* map =
      brick->AddMaterialMap(L"C:\\tex\\brick.jpg", 0.5f, kMapDiffuse, kProjectionUVW);
  map->SetChannelID(2, true);
  map->SetFlag(kMapNoAlpha, true);
  brick->AddMaterialMap(L"bump.png", 1.0f, kMapBump, kProjectionPlanar);
  scene->CreateNewMaterial()->SetName(L"Glass");

  C3DSceneNode* group = scene->AddNode(nullptr, MakeNode(L"Group 0", std::make_unique<C3DGroup>()));
  group->SetObjectLocalTM(C4x4TMatrix<float>::Translation(1, 2, 3));
  group->GetCustomData().SetUInt(FourCC("SKID"), 17);
  group->GetBaseObject()->GetCustomData().SetString(FourCC("NAME"), L"group data");
  C3DSceneNode* mesh = scene->AddNode(group, MakeNode(L"Mesh \u00e9", MakeSquare(0, 0, true)));
  mesh->SetFlags(kNodeHidden | 0x80);
  mesh->CreateMatrixKey(0.0, C4x4TMatrix<float>::Scaling(2, 2, 2));
  mesh->CreateMatrixKey(12.5, C4x4TMatrix<float>::Translation(0, 0, -1));
  mesh->GetBaseObject()->GetCustomData().SetDouble(FourCC("AREA"), 1.5);
  // Custom data stored as a value inside other custom data, so the transfer has to carry nesting.
  CCustomData nested;
  nested.SetUInt64(FourCC("GUID"), 99);
  mesh->GetCustomData().SetCustom(FourCC("YSNC"), nested);
  // Creates a second object over the same geometry. The transfer has to store that geometry once
  // and point both nodes at it.
  C3DSceneNode* instance = scene->AddNode(
      group, MakeNode(L"Instance", scene->CreateObjectInstance(mesh->GetBaseObject())));
  // Custom data belongs to the object, not to the shared geometry, so the two holders can differ
  // here and both versions must survive.
  instance->GetBaseObject()->GetCustomData().SetBool(FourCC("INST"), true);
  // Sits on the third level, below Group 0 and Instance, and is the node without an object.
  scene->AddNode(instance, MakeNode(L"Empty"));
  auto curvePoints = std::make_unique<C3DPointList>();
  curvePoints->Add(0, 0, 0);
  curvePoints->Add(1, 2, 3);
  scene->AddNode(group, MakeNode(L"Curve", std::make_unique<C3DCurve>(std::move(curvePoints))));
  C3DSceneNode* camera =
      scene->AddNode(nullptr, MakeNode(L"Camera", std::make_unique<C3DCamera>()), true);
  camera->GetCustomData().SetUInt(FourCC("SKID"), 13);
  // Has neither points nor faces, so absent geometry parts are covered as well.
  scene->AddNode(nullptr, MakeNode(L"Multi", std::make_unique<CMultiresolutionObject>()));
  return scene;
}

std::vector<std::uint8_t> Encode(const C3DScene& scene) {
  std::vector<std::uint8_t> bytes;
  // A failed EXPECT does not stop the caller, which then gets whatever bytes were left.
  EXPECT_TRUE(SceneTransferCodec::EncodeScene(scene, bytes));
  return bytes;
}

C3DSceneNode* FindNode(const C3DScene& scene, const char* name) {
  // GetNextNode takes no argument, so the scene itself holds the position. Do not nest two such
  // walks over one scene; GetFirstNode starts again from the beginning.
  for (C3DSceneNode* n = scene.GetFirstNode(); n; n = scene.GetNextNode())
    if (Narrow(n->GetName()) == name) return n;
  // Callers here dereference the result at once, so a misspelt name crashes the test instead of
  // failing it.
  return nullptr;
}

TEST(SceneTransfer, SceneRoundTripsWithEveryField) {
  std::unique_ptr<C3DScene> original = MakeRichScene();
  const std::vector<std::uint8_t> bytes = Encode(*original);
  std::unique_ptr<C3DScene> decoded;
  const SceneTransferResult result =
      SceneTransferCodec::DecodeScene(bytes.data(), bytes.size(), decoded);
  ASSERT_TRUE(result.ok()) << SceneTransferStatusName(result.status) << " at " << result.offset;
  ASSERT_TRUE(decoded);

  EXPECT_EQ(decoded->GetUnit(), kUnitInch);
  EXPECT_EQ(decoded->GetScaleFactor(), 2.54);
  ASSERT_EQ(decoded->GetMaterialCount(), 2);
  // Walks both lists in step, so the materials must also come back in their original order.
  for (const C3DMaterial *a = original->GetFirstMaterial(), *b = decoded->GetFirstMaterial(); a;
       a = original->GetNextMaterial(a), b = decoded->GetNextMaterial(b)) {
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(*a == *b) << Narrow(a->GetName());
  }
  ExpectNodesEqual(*original->GetRootNode(), *decoded->GetRootNode(), true);

  // The shared mesh is shared again: one geometry, one object ID, two holders.
  C3DBaseObject* mesh = FindNode(*decoded, "Mesh \xc3\xa9")->GetBaseObject();
  C3DBaseObject* instance = FindNode(*decoded, "Instance")->GetBaseObject();
  // Comparing the pointers proves real sharing; two equal copies of the geometry would not pass.
  EXPECT_EQ(mesh->GetData(), instance->GetData());
  EXPECT_TRUE(mesh->IsObjectIntanciated(true));
  CXArray<C3DSceneNode*> holders;
  EXPECT_EQ(decoded->GetInstancesByID(mesh->GetObjectID(), holders), 2);
  // The counterpart: an object with a single holder must not come back marked as an instance.
  EXPECT_FALSE(FindNode(*decoded, "Curve")->GetBaseObject()->IsInstanciated());
  EXPECT_EQ(mesh->GetScene(), decoded.get());

  // Encoding is deterministic: the decoded scene encodes to the same bytes.
  EXPECT_EQ(Encode(*decoded), bytes);
  SceneTransferType type;
  // Tells the kind of transfer without building a scene.
  ASSERT_TRUE(SceneTransferCodec::PeekType(bytes.data(), bytes.size(), type).ok());
  EXPECT_EQ(type, SceneTransferType::kScene);
}

TEST(SceneTransfer, NodeBatchRoundTripsAloneWithBitsAndSharedObjects) {
  std::unique_ptr<C3DScene> scene = MakeRichScene();
  C3DSceneNode* group = FindNode(*scene, "Group 0");
  C3DSceneNode* mesh = FindNode(*scene, "Mesh \xc3\xa9");
  C3DSceneNode* instance = FindNode(*scene, "Instance");
  C3DSceneNode* curve = FindNode(*scene, "Curve");
  // A third holder of the mesh geometry in the batch, and the curve sent without its object.
  C3DSceneNode* copy = scene->AddNode(nullptr, mesh->Copy());
  CXArray<C3DSceneNode*> nodes;
  // This order fixes the indexes used below: group 0, mesh 1, instance 2, curve 3, copy 4.
  for (C3DSceneNode* n : {group, mesh, instance, curve, copy}) nodes.Add(n);
  CBitArray bare(3);  // shorter than the batch: the rest counts as clear
  bare.SetAt(2, false);
  // The array must grow before index 3 can be set. It then covers four of the five nodes, and the
  // copy at index 4 counts as clear.
  bare.SetSize(4);
  bare.SetAt(3, true);

  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(SceneTransferCodec::EncodeNodes(nodes, bare, bytes));
  CNodeTransfer batch;
  const SceneTransferResult result =
      SceneTransferCodec::DecodeNodes(bytes.data(), bytes.size(), batch);
  ASSERT_TRUE(result.ok()) << SceneTransferStatusName(result.status) << " at " << result.offset;
  ASSERT_EQ(batch.nodes.size(), 5u);
  // The decoder returns one bit for each node, five here, although the encoder was given only
  // four.
  ASSERT_EQ(batch.without_object.GetSize(), 5);
  for (XIndex i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const C3DSceneNode& got = *batch.nodes[static_cast<std::size_t>(i)];
    EXPECT_EQ(got.GetChildCount(), 0);  // nodes travel alone
    EXPECT_EQ(got.GetParent(), nullptr);
    // The bit separates a node sent without its object from one that has none; in both cases the
    // object pointer is null.
    EXPECT_EQ(batch.without_object.GetAt(i), i == 3);
    if (i == 3) {
      EXPECT_EQ(got.GetBaseObject(), nullptr);
      EXPECT_EQ(Narrow(got.GetName()), "Curve");
      EXPECT_TRUE(got.GetCustomData() == curve->GetCustomData());
    } else {
      ExpectNodesEqual(*nodes[i], got, false);
    }
  }
  const C3DObjectData* shared = batch.nodes[1]->GetBaseObject()->GetData();
  EXPECT_EQ(batch.nodes[2]->GetBaseObject()->GetData(), shared);
  EXPECT_EQ(batch.nodes[4]->GetBaseObject()->GetData(), shared);
  // Just the objects of nodes 1, 2 and 4 hold the geometry, so the decoder must have let go of any
  // reference it took while reading.
  EXPECT_EQ(shared->GetRefCount(), 3);

  // A null entry cannot travel; the output is left as it was.
  nodes.Add(nullptr);
  std::vector<std::uint8_t> untouched = {1, 2, 3};
  EXPECT_FALSE(SceneTransferCodec::EncodeNodes(nodes, bare, untouched));
  EXPECT_EQ(untouched, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(SceneTransfer, EmptySceneAndEmptyBatch) {
  C3DScene empty;
  std::vector<std::uint8_t> bytes = Encode(empty);
  std::unique_ptr<C3DScene> decoded;
  ASSERT_TRUE(SceneTransferCodec::DecodeScene(bytes.data(), bytes.size(), decoded).ok());
  // A null parent stands for the top level of the scene.
  EXPECT_EQ(decoded->GetChildCount(nullptr), 0);
  bytes.clear();
  ASSERT_TRUE(SceneTransferCodec::EncodeNodes(CXArray<C3DSceneNode*>(), CBitArray(), bytes));
  CNodeTransfer batch;
  ASSERT_TRUE(SceneTransferCodec::DecodeNodes(bytes.data(), bytes.size(), batch).ok());
  EXPECT_TRUE(batch.nodes.empty());
}

TEST(SceneTransfer, EveryTruncationFailsCleanly) {
  const std::vector<std::uint8_t> bytes = Encode(*MakeRichScene());
  // Covers each proper prefix, from no bytes at all to all but the last one.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    // Starts out non-null so that the check below can see a failed decode reset it.
    std::unique_ptr<C3DScene> decoded = std::make_unique<C3DScene>();
    const SceneTransferResult r = SceneTransferCodec::DecodeScene(bytes.data(), n, decoded);
    ASSERT_FALSE(r.ok()) << n;
    ASSERT_EQ(decoded, nullptr) << n;
    // The reported offset may equal the length given but must not point past it.
    ASSERT_LE(r.offset, n) << n;
  }
  std::vector<std::uint8_t> longer = bytes;
  longer.push_back(0);
  std::unique_ptr<C3DScene> decoded;
  // A complete scene followed by one more byte is refused, so a decode must use up the input
  // exactly.
  EXPECT_EQ(SceneTransferCodec::DecodeScene(longer.data(), longer.size(), decoded).status,
            Status::kTrailingBytes);
  EXPECT_EQ(SceneTransferCodec::DecodeScene(nullptr, 0, decoded).status, Status::kTruncated);
}

// Hand-made transfers for the malformed cases, written with the format's own primitives.
class CraftedTransfer : public ::testing::Test {
 public:  // the case tables write through the fixture
  void Header(SceneTransferType type, std::uint16_t version = SceneTransferCodec::kVersion) {
    // Four magic bytes, then version and type at two bytes each. The version therefore starts at
    // byte 4 and the type at byte 6, where the header test patches them.
    w_.Bytes(SceneTransferCodec::kMagic, 4);
    w_.U16(version);
    w_.U16(static_cast<std::uint16_t>(type));
  }
  void EmptyCustom() {
    std::vector<std::uint8_t> custom;
    ASSERT_TRUE(CustomDataCodec::Encode(CCustomData(), custom));
    // Custom data travels as a length followed by that many encoded bytes. Even an empty set has
    // an encoding, so a bare zero length is not used here.
    w_.U32(static_cast<std::uint32_t>(custom.size()));
    w_.Bytes(custom.data(), custom.size());
  }
  // name "", flags 0, no key, empty custom data, object `data` (its custom data empty).
  void NodeFields(std::uint32_t data = 0xFFFFFFFFu) {
    // The three zeros are the name length, the flags and the key count.
    w_.U32(0);
    w_.U32(0);
    w_.U32(0);
    EmptyCustom();
    // An index into the object table, with all bits set for no object. The object's own custom
    // data follows only when there is one.
    w_.U32(data);
    if (data != 0xFFFFFFFFu) EmptyCustom();
  }
  // One mesh: `points` points, one face with corners (a, b, c) and `property`.
  void Mesh(std::uint32_t points, std::uint32_t a, std::uint32_t b, std::uint32_t c,
            std::uint32_t property = 0) {
    w_.U32(kKindObject);
    w_.U32(kFaceModeTriangles);
    // Says which lists follow: 1 for points, 2 for faces.
    w_.U32(1 | 2);
    w_.U32(points);
    // Three floats for each point. All lie at the origin, since these tests look at counts and
    // indexes, not positions.
    for (std::uint32_t i = 0; i < points * 3; ++i) w_.F32(0.0f);
    w_.U32(1);
    // A face takes five words: three corners, the material ID, here 0, and the property.
    for (std::uint32_t v : {a, b, c, 0u, property}) w_.U32(v);
    w_.U32(0);  // no channel
  }
  void SceneStart() {
    // Stops just before the object table. A test goes on with the object count and objects, then
    // the node count and nodes.
    Header(SceneTransferType::kScene);
    w_.U32(kUnitMetre);
    w_.F64(1.0);
    w_.U32(0);  // no material
  }
  SceneTransferResult DecodeScene() {
    std::unique_ptr<C3DScene> scene;
    // The decoded scene is dropped on return; the tests need only the status.
    return SceneTransferCodec::DecodeScene(bytes_.data(), bytes_.size(), scene);
  }
  SceneTransferResult DecodeNodes() {
    CNodeTransfer batch;
    return SceneTransferCodec::DecodeNodes(bytes_.data(), bytes_.size(), batch);
  }

  std::vector<std::uint8_t> bytes_;
  // Writes into bytes_, so it must be declared after it. Clearing the vector is enough to start a
  // new transfer with the same writer.
  transfer::TransferWriter w_{bytes_};
};

TEST_F(CraftedTransfer, HeaderProblems) {
  Header(SceneTransferType::kNodes);
  // No objects and no nodes: the smallest batch that decodes.
  w_.U32(0);
  w_.U32(0);
  ASSERT_TRUE(DecodeNodes().ok());
  // The header is valid, but it announces a batch and not a scene.
  EXPECT_EQ(DecodeScene().status, Status::kWrongTransferType);
  std::vector<std::uint8_t> good = bytes_;

  bytes_[0] = 'X';
  EXPECT_EQ(DecodeNodes().status, Status::kBadMagic);
  // Restoring the good bytes first leaves one wrong field at a time, so each status has a single
  // cause.
  bytes_ = good;
  bytes_[4] = 2;
  EXPECT_EQ(DecodeNodes().status, Status::kUnsupportedVersion);
  bytes_ = good;
  bytes_[6] = 9;
  // A type number that is not known gives the same status as a known type passed to the wrong
  // decoder.
  EXPECT_EQ(DecodeNodes().status, Status::kWrongTransferType);
  SceneTransferType type;
  // Five bytes end in the middle of the version field.
  EXPECT_EQ(SceneTransferCodec::PeekType(bytes_.data(), 5, type).status, Status::kTruncated);
}

TEST_F(CraftedTransfer, FaceCornersMustNamePointsUnlessTheFaceIsInvalid) {
  struct Case {
    std::uint32_t points, a, b, c, property;
    Status expected;
  } cases[] = {{3, 0, 1, 2, 0, Status::kOk},
               {3, 0, 1, 3, 0, Status::kIndexOutOfRange},
               {3, 0xFFFFFFFFu, 1, 2, 0, Status::kIndexOutOfRange},
               {0, 0, 0, 0, 0, Status::kIndexOutOfRange},
               {3, 0, 1, 77, kFaceInvalid, Status::kOk}};
  // With three points the valid corners are 0 to 2, so 3 is the first one outside. With no points
  // even corner 0 is outside. The last row names corner 77 and still passes, because an invalid
  // face is exempt from the check.
  for (const Case& c : cases) {
    bytes_.clear();
    SceneStart();
    w_.U32(1);
    Mesh(c.points, c.a, c.b, c.c, c.property);
    // One node at the top level, using object 0 of the table.
    w_.U32(1);
    w_.U32(0xFFFFFFFFu);
    NodeFields(0);
    EXPECT_EQ(DecodeScene().status, c.expected) << c.points << " " << c.c;
  }
}

TEST_F(CraftedTransfer, StructuralProblems) {
  struct Case {
    const char* label;
    std::function<void(CraftedTransfer&)> write;
    Status expected;
  } cases[] = {
      {"node count beyond the bytes",
       [](CraftedTransfer& t) {
         t.SceneStart();
         t.w_.U32(0);
         // The count has to be weighed against the bytes left before anything is reserved for it,
         // as nothing follows it here.
         t.w_.U32(0xFFFFFFFFu);
       },
       Status::kLengthExceedsInput},
      {"point count beyond the bytes",
       [](CraftedTransfer& t) {
         t.SceneStart();
         t.w_.U32(1);
         t.w_.U32(kKindCurve);
         t.w_.U32(0);
         t.w_.U32(1);
         // At twelve bytes a point this would need about 3 GB, and none of it follows.
         t.w_.U32(0x10000000u);
       },
       Status::kLengthExceedsInput},
      {"unknown object kind",
       [](CraftedTransfer& t) {
         t.SceneStart();
         t.w_.U32(1);
         t.w_.U32(16);
       },
       Status::kBadObjectKind},
      {"unknown geometry part",
       [](CraftedTransfer& t) {
         t.SceneStart();
         t.w_.U32(1);
         t.w_.U32(kKindObject);
         t.w_.U32(0);
         t.w_.U32(8);
       },
       Status::kBadGeometry},
      {"object index outside the table",
       [](CraftedTransfer& t) {
         t.SceneStart();
         t.w_.U32(0);
         t.w_.U32(1);
         t.w_.U32(0xFFFFFFFFu);
         // The object table was given as empty, so even index 0 lies outside.
         t.NodeFields(0);
       },
       Status::kIndexOutOfRange},
      {"parent given after its child",
       [](CraftedTransfer& t) {
         t.SceneStart();
         t.w_.U32(0);
         t.w_.U32(2);
         // Node 0 names node 1 as its parent. A parent must have a smaller index than its child,
         // which also makes cycles impossible.
         t.w_.U32(1);
         t.NodeFields();
         t.w_.U32(0xFFFFFFFFu);
         t.NodeFields();
       },
       Status::kIndexOutOfRange},
      {"unknown key type",
       [](CraftedTransfer& t) {
         t.SceneStart();
         t.w_.U32(0);
         t.w_.U32(1);
         t.w_.U32(0xFFFFFFFFu);
         t.w_.U32(0);
         t.w_.U32(0);
         t.w_.U32(1);
         t.w_.U64(0x4142434400000000ull);
         // These 76 bytes leave room for a key record, so the refusal comes from the key's type
         // and not from a lack of input.
         for (int i = 0; i < 19; ++i) t.w_.U32(0);
       },
       Status::kBadKey},
      {"custom data that does not decode",
       [](CraftedTransfer& t) {
         t.SceneStart();
         t.w_.U32(0);
         t.w_.U32(1);
         t.w_.U32(0xFFFFFFFFu);
         t.w_.U32(0);
         t.w_.U32(0);
         t.w_.U32(0);
         // The length is right, as four bytes do follow. Only their content fails to decode.
         t.w_.U32(4);
         t.w_.U32(0xDEADBEEFu);
         t.w_.U32(0xFFFFFFFFu);
       },
       Status::kBadCustomData},
      {"material ID reserved for free IDs",
       [](CraftedTransfer& t) {
         t.Header(SceneTransferType::kScene);
         t.w_.U32(kUnitMetre);
         t.w_.F64(1.0);
         t.w_.U32(1);
         t.w_.U32(kFreeMaterialID);
         // Filler behind the ID, so that the ID is what gets refused and not a record cut short.
         for (int i = 0; i < 16; ++i) t.w_.U32(0);
       },
       Status::kBadMaterial},
  };
  for (const Case& c : cases) {
    bytes_.clear();
    // Each row writes through this same fixture, which is why the bytes are cleared before it.
    c.write(*this);
    EXPECT_EQ(DecodeScene().status, c.expected) << c.label;
  }
}

TEST_F(CraftedTransfer, BatchRecordFlags) {
  struct Case {
    std::uint8_t flags;
    std::uint32_t data;
    Status expected;
  } cases[] = {{0, 0, Status::kOk},
               {1, 0xFFFFFFFFu, Status::kOk},
               {1, 0, Status::kBadValue},  // a bare node with an object
               {2, 0xFFFFFFFFu, Status::kBadValue}};
  for (const Case& c : cases) {
    bytes_.clear();
    Header(SceneTransferType::kNodes);
    w_.U32(1);
    // A group's entry in the object table is its kind alone; the next word is already the node
    // count.
    w_.U32(kKindGroup);
    w_.U32(1);
    // In a batch each node starts with this flag byte, where a scene has the parent index. Bit 1
    // marks a node sent without its object; bit 2 is refused.
    w_.U8(c.flags);
    NodeFields(c.data);
    EXPECT_EQ(DecodeNodes().status, c.expected) << int(c.flags) << " " << c.data;
  }
}

TEST_F(CraftedTransfer, NestingLimit) {
  for (int depth : {kSceneTransferMaxDepth, kSceneTransferMaxDepth + 1}) {
    bytes_.clear();
    SceneStart();
    w_.U32(0);
    w_.U32(static_cast<std::uint32_t>(depth));
    for (int i = 0; i < depth; ++i) {
      // Builds a single chain in which each node is the child of the one before it, so the node
      // count equals the depth.
      w_.U32(i == 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(i - 1));
      NodeFields();
    }
    EXPECT_EQ(DecodeScene().status,
              depth > kSceneTransferMaxDepth ? Status::kTooDeep : Status::kOk);
  }
  // The encoder refuses what the decoder would refuse.
  C3DScene scene;
  C3DSceneNode* parent = nullptr;
  // Runs one step past the limit, giving a chain of kSceneTransferMaxDepth + 1 nodes.
  for (int i = 0; i <= kSceneTransferMaxDepth; ++i) parent = scene.AddNode(parent, MakeNode(L"n"));
  std::vector<std::uint8_t> out = {7};
  EXPECT_FALSE(SceneTransferCodec::EncodeScene(scene, out));
  // A refused encode leaves the caller's vector as it was, here with its single 7.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{7}));
}

TEST(SceneTransfer, ChannelsMustMatchTheFaces) {
  auto scene = std::make_unique<C3DScene>();
  C3DSceneNode* node = scene->AddNode(nullptr, MakeNode(L"m", MakeSquare()));
  auto* geom = node->GetBaseObject()->AsGeomObject();
  // A valid UV face in itself; it is the count of three against two that makes the encoder refuse.
  geom->GetUVWChannelByID(kChannelFront)->AddFace(0, 0, 0);  // three UV faces, two faces
  std::vector<std::uint8_t> bytes;
  EXPECT_FALSE(SceneTransferCodec::EncodeScene(*scene, bytes));
  EXPECT_TRUE(bytes.empty());
  geom->Prepare();  // which trims nothing, so drop the extra face by hand
  // Back to two UV faces for two mesh faces, after which the same scene encodes.
  geom->GetUVWChannelByID(kChannelFront)->SetFaceCount(2);
  EXPECT_TRUE(SceneTransferCodec::EncodeScene(*scene, bytes));
}

TEST(SceneTransfer, LargeMeshesRoundTrip) {
  // Arrays of several MiB take the allocator's large-block path on both sides.
  C3DScene scene;
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  auto faces = std::make_unique<C3DFaceList>();
  constexpr std::uint32_t kPoints = 300000;
  // Three floats for each of 300000 points come to 3.6 MB.
  for (std::uint32_t i = 0; i < kPoints; ++i) points->Add(static_cast<float>(i), 0, 1);
  // Writing the bound as i + 2 keeps the last corner inside: the final face uses points 299997 to
  // 299999. The material IDs run from 0 to 4 though the scene has no materials, and decoding must
  // accept that.
  for (std::uint32_t i = 0; i + 2 < kPoints; ++i) faces->AddFace(i, i + 1, i + 2, i % 5);
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  C3DSceneNode* node = scene.AddNode(nullptr, MakeNode(L"big", std::move(object)));
  const std::vector<std::uint8_t> bytes = Encode(scene);
  std::unique_ptr<C3DScene> decoded;
  ASSERT_TRUE(SceneTransferCodec::DecodeScene(bytes.data(), bytes.size(), decoded).ok());
  // A null parent selects the top level, where the big mesh is the one node.
  ExpectNodesEqual(*node, *decoded->GetChildNode(nullptr), false);
}

}  // namespace
}  // namespace mesharo
