// SenderCallbacks: putting scene content on the wire — materials as one scene transfer, nodes in
// batches (the view-camera branch first, each instanced object's data once), the layer table —
// and the host-side folding of wrapper groups.
#include <algorithm>

#include "linktag/protocol/message_codes.h"
#include "linktag/record/link_tag_keys.h"
#include "linktag/sender/message_sender.h"
#include "linktag/sender/sender_callbacks.h"
#include "platform/mesharo/core/application.h"
#include "platform/mesharo/core/bit_array.h"
#include "platform/mesharo/core/prefetch.h"
#include "platform/mesharo/scene/geom_object.h"
#include "platform/mesharo/scene/key.h"
#include "platform/mesharo/scene/scene.h"

namespace mesharo {

namespace {

// Nodes per worker thread of the scene library in one node transfer.
constexpr XIndex kNodesPerThread = 300;

// Sender software whose scenes carry wrapper groups to fold.
constexpr CLinkTag::SoftwareID kSoftwareWithWrappers = static_cast<CLinkTag::SoftwareID>(1);

// The nodes of a list lie scattered over the heap, and what the sender reads of a node (its
// record, its object's geometry for the checksum) is reached through chains of pointers, each a
// cache miss when followed in turn. While node i is handled, the memory of the next few nodes is
// requested one pointer hop per step, every step reading only what the step before brought in:
// node i + 5 itself; the custom-data entries and the object of i + 4; the entries of the nested
// record containers and the geometry of i + 3; the point and face lists of i + 2; the point and
// face arrays and the object's custom data of i + 1.
void PrefetchAhead(const CXArray<C3DSceneNode*>& nodes, XIndex i) {
  const XIndex size = nodes.GetSize();
  auto at = [&](XIndex distance) -> const C3DSceneNode* {
    return i + distance < size ? nodes[i + distance] : nullptr;
  };
  if (const C3DSceneNode* node = at(5)) PrefetchBytes(node, sizeof(C3DSceneNode));
  if (const C3DSceneNode* node = at(4)) {
    node->GetCustomData().Prefetch(0, 2);  // the record's two stores
    if (const C3DBaseObject* object = node->GetBaseObject(0))
      PrefetchBytes(object, sizeof(C3DGeomObject));
  }
  if (const C3DSceneNode* node = at(3)) {
    node->GetCustomData().Prefetch(1);
    if (const C3DBaseObject* object = node->GetBaseObject(0))
      if (const C3DObjectData* data = object->GetData())
        PrefetchBytes(data, sizeof(C3DGeometryData));
  }
  if (const C3DSceneNode* node = at(2)) {
    const C3DBaseObject* object = node->GetBaseObject(0);
    if (const C3DGeomObject* geometry = object != nullptr ? object->AsGeomObject() : nullptr) {
      if (const C3DPointList* points = geometry->GetPointList())
        PrefetchBytes(points, sizeof(C3DPointList));
      if (const C3DFaceList* faces = geometry->GetFaceList())
        PrefetchBytes(faces, sizeof(C3DFaceList));
    }
  }
  if (const C3DSceneNode* node = at(1)) {
    const C3DBaseObject* object = node->GetBaseObject(0);
    if (const C3DGeomObject* geometry = object != nullptr ? object->AsGeomObject() : nullptr) {
      object->GetCustomData().Prefetch(0, 2);
      if (const C3DPointList* points = geometry->GetPointList())
        PrefetchBytes(points->points().data(), 64);
      if (const C3DFaceList* faces = geometry->GetFaceList())
        PrefetchBytes(faces->faces().data(), 64);
    }
  }
}

// Reads the record held by an item's custom data; false when the item carries none (the record
// is then empty).
bool ReadRecord(const CCustomData& data, CLinkTag& record) { return record.GetLinkTag(data); }

}  // namespace

bool SenderCallbacks::SendScene(const C3DScene* scene) {
  return SendSceneMaterials(scene) && SendSceneNodeByNode(scene);
}

bool SenderCallbacks::SendSceneMaterials(const C3DScene* scene) {
  if (!CanSend() || scene == nullptr) return false;
  if (progress_callback_ != nullptr) {
    last_percent_ = 60;
    if (progress_callback_(ProgressMaterials, 60, callback_data_)) {
      state_ |= Cancelled;
      return false;
    }
  }

  // The transfer scene is handed to the socket layer, which releases it.
  auto* transfer = new C3DScene();
  CLinkTag record;
  for (const C3DMaterial* material = scene->GetFirstMaterial(); material != nullptr;
       material = scene->GetNextMaterial(material)) {
    // A material without a record is not part of the exchange.
    if (!ReadRecord(*material->GetCustomData(), record)) continue;
    C3DMaterial* copy = transfer->CreateNewMaterial(material->GetMaterialID());
    if (copy != nullptr) *copy = *material;
  }
  if (transfer->GetMaterialCount() == 0) {
    transfer->Delete();
    return true;
  }
  return message_socket_->SendScene(transfer, true, nullptr);
}

bool SenderCallbacks::SendSceneNodeByNode(const C3DScene* scene) {
  if (!CanSend() || scene == nullptr) return false;
  if (progress_callback_ != nullptr) {
    last_percent_ = 80;
    if (progress_callback_(ProgressNodes, 80, callback_data_)) {
      state_ |= Cancelled;
      return false;
    }
  }

  NodeSendContext context;
  context.total = static_cast<std::uint32_t>(scene->GetChildCount(nullptr, kAllKinds, true));
  context.handled_nodes.InitHashTable(context.total);

  CXArray<C3DSceneNode*> branch;
  GetUserViewBranch(scene, branch);
  if (!SendNodeArray(branch, &context)) return false;

  // Every node in walk order; the branch's nodes are recognised as handled and not sent again.
  CXArray<C3DSceneNode*> nodes;
  nodes.SetSize(static_cast<XIndex>(context.total));
  XIndex count = 0;
  for (C3DSceneNode* node = scene->GetFirstNode(kAllKinds, 0, nullptr, nullptr); node != nullptr;
       node = scene->GetNextNode()) {
    if (count < nodes.GetSize())
      nodes[count] = node;
    else
      nodes.Add(node);
    ++count;
  }
  nodes.SetSize(count);
  return SendNodeArray(nodes, &context);
}

int SenderCallbacks::GetUserViewBranch(const C3DScene* scene,
                                       CXArray<C3DSceneNode*>& branch) const {
  branch.RemoveAll();
  if (scene == nullptr) return 0;
  CLinkTag record;
  const C3DSceneNode* target = nullptr;
  for (C3DSceneNode* node = scene->GetFirstNode(kKindCamera); node != nullptr;
       node = scene->GetNextNode()) {
    if (!ReadRecord(node->GetCustomData(), record)) continue;
    if (record.GetNodeType() == CLinkTag::NODE_USER_VIEW) {
      target = node;
      break;
    }
  }
  if (target == nullptr || target->IsRoot()) return 0;

  XIndex depth = 0;
  for (const C3DSceneNode* n = target; n != nullptr && !n->IsRoot(); n = n->GetParent()) ++depth;
  branch.SetSize(depth);
  XIndex i = depth;
  for (C3DSceneNode* n = const_cast<C3DSceneNode*>(target); i > 0; n = n->GetParent())
    branch[--i] = n;
  return static_cast<int>(depth);
}

bool SenderCallbacks::SendNodes(const CXArray<C3DSceneNode*>& nodes) {
  if (!CanSend() || nodes.IsEmpty()) return false;
  NodeSendContext context;
  context.total = static_cast<std::uint32_t>(nodes.GetSize());
  context.handled_nodes.InitHashTable(context.total);
  return SendNodeArray(nodes, &context);
}

bool SenderCallbacks::SendNodeArray(const CXArray<C3DSceneNode*>& nodes, void* contextPointer) {
  if (nodes.IsEmpty()) return true;
  auto* context = static_cast<NodeSendContext*>(contextPointer);
  if (context == nullptr || message_socket_ == nullptr) return false;

  // Under a collapse mode the receiver needs every node at once to group them.
  const XIndex capacity =
      collapse_mode_ != CLinkTag::COLLAPSE_NONE
          ? nodes.GetSize()
          : std::max<XIndex>(1, static_cast<XIndex>(OMPGetMaxThreadCount()) * kNodesPerThread);
  CXArray<C3DSceneNode*> batch;
  batch.SetSize(capacity);
  CBitArray withoutObject(capacity, false);
  XIndex fill = 0;
  CLinkTag record;
  // The record is this loop's own: holding its lock throughout turns the many single-key reads
  // and writes on it below into cheap re-entries.
  CXSingleLock recordLock(&record.GetCriticalSection());

  const XIndex last = nodes.GetSize() - 1;
  for (XIndex i = 0; i <= last; ++i) {
    PrefetchAhead(nodes, i);
    C3DSceneNode* node = nodes[i];
    if (node != nullptr && context->handled_nodes.Add(node)) {
      ++context->processed;
      if (ReadRecord(node->GetCustomData(), record)) {
        // Three nodes out of four report progress, which keeps the callback cheap.
        if (context->processed % 4 != 0) {
          const double share = static_cast<double>(context->processed) /
                               static_cast<double>(std::max<std::uint32_t>(context->total, 1));
          const auto percent = static_cast<std::uint32_t>(std::min(share * 100.0, 100.0));
          if (UpdateProgress(ProgressNodes, percent)) return false;  // the batch is dropped
        }

        const C3DBaseObject* object = node->GetBaseObject(0);
        const std::uint64_t guid = record.GetObjectGuid();
        if (object != nullptr) {
          // The node keeps its record up to date; unchanged records are not rewritten.
          const bool hadChecksum = record.HasChecksum();
          const std::uint32_t oldChecksum = record.GetChecksum();
          record.SetChecksum(object);
          if (!hadChecksum || record.GetChecksum() != oldChecksum ||
              record.GetDataType() != CLinkTag::DATA_NODE)
            ExchangerCallbacks::SetLinkTag(node, record);
        }
        const std::uint32_t mode =
            GetGuidCheckMode(CLinkTag::DATA_NODE, guid, object != nullptr, &record);
        // 0: the exchange was cancelled meanwhile; content operations stop.
        if (mode == 0) return false;
        if (mode != UPDATE_SKIP) {
          bool withoutData = false;
          if (object != nullptr) {
            withoutData = (mode & (UPDATE_NODE | UPDATE_GEOMETRY)) == UPDATE_NODE ||
                          context->sent_object_ids.Contains(object->GetObjectID());
          }
          if (fill >= batch.GetSize())
            batch.Add(node);
          else
            batch[fill] = node;
          withoutObject.SetAtGrow(fill, withoutData);
          ++fill;
          // The other nodes sharing this object's data go without it.
          if (!withoutData && object != nullptr && object->IsInstanciated())
            context->sent_object_ids.Add(object->GetObjectID());
        }
      }
    }

    const bool isLast = i == last;
    if (fill >= capacity || (isLast && fill > 0)) {
      if (isLast) {
        batch.SetSize(fill);
        withoutObject.SetSize(fill);
      }
      if (!message_socket_->SendNodes(nullptr, batch, withoutObject, nullptr)) return false;
      fill = 0;
    }
  }
  return true;
}

bool SenderCallbacks::SendLayers(const CXArray<CLinkTag::Layers>& layers) {
  if (!CanSend() || layers.IsEmpty()) return false;
  CLinkTag record;
  if (!record.SetLayers(layers)) return false;
  return SendOnMainSocket(protocol::kLayers, record);
}

int SenderCallbacks::PrepareScene(C3DScene* scene) {
  if (sender_software_ != kSoftwareWithWrappers || scene == nullptr) return 0;

  // A wrapper is a group that is a leaf itself, or whose only child is a leaf.
  CXArray<C3DSceneNode*> candidates;
  for (C3DSceneNode* node = scene->GetFirstNode(kAllKinds, 0, nullptr, nullptr); node != nullptr;
       node = scene->GetNextNode()) {
    if (node->HasChildren()) continue;
    if (node->GetKindOf() == kKindGroup) {
      candidates.Add(node);
      continue;
    }
    C3DSceneNode* parent = node->GetParent();
    if (parent != nullptr && !parent->IsRoot() && parent->GetKindOf() == kKindGroup &&
        scene->GetChildCount(parent, kAllKinds, true) <= 1)
      candidates.Add(parent);
  }

  int removed = 0;
  CLinkTag wrapperRecord;
  CLinkTag childRecord;
  for (XIndex i = 0; i < candidates.GetSize(); ++i) {
    C3DSceneNode* wrapper = candidates[i];
    if (wrapper->GetScene() != scene) continue;
    ReadRecord(wrapper->GetCustomData(), wrapperRecord);
    if ((wrapperRecord.GetGuidFlags() & 1u) == 0) continue;
    ++removed;

    C3DSceneNode* child = wrapper->GetFirstChild();
    if (child == nullptr) {
      scene->RemoveNode(wrapper, true);
      continue;
    }
    // The child takes the wrapper's place: its identity, name and placement.
    ReadRecord(child->GetCustomData(), childRecord);
    childRecord.SetObjectGuid(wrapperRecord.GetObjectGuid());
    childRecord.SetParentGuid(wrapperRecord.GetParentGuid(), false);
    childRecord.CopyBim(wrapperRecord, true);
    childRecord.SetLinkTag(child->GetCustomData());

    const C4x4TMatrix<float> placement = wrapper->GetObjectLocalTM(0) * child->GetObjectLocalTM(0);
    child->DeleteAllKeys();
    if (auto* key = dynamic_cast<C3DMatrixKey*>(child->CreateKey(0, kKeyTypeMatrix, 0)))
      key->SetMatrix(placement);
    child->SetName(wrapper->GetName());

    C3DSceneNode* parent = wrapper->GetParent();
    if (parent != nullptr && parent->IsRoot()) parent = nullptr;
    scene->RemoveNode(child, false);
    scene->RemoveNode(wrapper, true);
    scene->AddNode(parent, child, false);
  }
  return removed;
}

}  // namespace mesharo
