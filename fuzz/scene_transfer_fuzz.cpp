// Decodes arbitrary bytes as a scene transfer and as a node batch. Whatever decodes must survive
// the geometry operations, encode again, and decode to a scene that encodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/mesharo/mesharo.h"

using namespace mesharo;

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void Exercise(C3DSceneNode& node) {
  C3DBaseObject* object = node.GetBaseObject();
  if (!object) return;
  (void)object->GetChecksum(0x1F);
  (void)object->GetCustomDataChecksum(nullptr);
  C3DTBox<float> box;
  (void)node.GetBoundingBox(0.0, kBoxWorldSpace, box);
  if (C3DGeomObject* geom = object->AsGeomObject()) {
    // On a copy: the decoded geometry must stay as it arrived for the re-encoding check.
    std::unique_ptr<C3DBaseObject> copy = object->Copy(kCopyIndependent);
    C3DGeomObject* g = copy->AsGeomObject();
    g->Prepare();
    g->Weld3DPoints(0.0f, true, 0xFFFF, kWeldRemoveUnused);
    g->Weld3DPoints(0.5f, true, 0xFFFF, 0);
    g->Triangulate(0xFFFF, 0, true);
    (void)geom->GetPointNbr();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<C3DScene> scene;
  if (SceneTransferCodec::DecodeScene(data, size, scene).ok()) {
    for (C3DSceneNode* n = scene->GetFirstNode(); n; n = scene->GetNextNode()) Exercise(*n);
    std::vector<std::uint8_t> again;
    Check(SceneTransferCodec::EncodeScene(*scene, again));
    std::unique_ptr<C3DScene> second;
    Check(SceneTransferCodec::DecodeScene(again.data(), again.size(), second).ok());
    std::vector<std::uint8_t> third;
    Check(SceneTransferCodec::EncodeScene(*second, third));
    Check(third == again);
  } else {
    Check(scene == nullptr);
  }

  CNodeTransfer batch;
  if (SceneTransferCodec::DecodeNodes(data, size, batch).ok()) {
    CXArray<C3DSceneNode*> nodes;
    for (auto& n : batch.nodes) {
      Exercise(*n);
      nodes.Add(n.get());
    }
    std::vector<std::uint8_t> again;
    Check(SceneTransferCodec::EncodeNodes(nodes, batch.without_object, again));
    CNodeTransfer second;
    Check(SceneTransferCodec::DecodeNodes(again.data(), again.size(), second).ok());
    Check(second.without_object == batch.without_object);
    CXArray<C3DSceneNode*> secondNodes;
    for (auto& n : second.nodes) secondNodes.Add(n.get());
    std::vector<std::uint8_t> third;
    Check(SceneTransferCodec::EncodeNodes(secondNodes, second.without_object, third));
    Check(third == again);
  }
  return 0;
}
