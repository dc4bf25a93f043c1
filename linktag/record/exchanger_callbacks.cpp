// ExchangerCallbacks: tagging of nodes and materials and the update-mode rule.
#include "linktag/record/exchanger_callbacks.h"

#include "platform/mesharo/scene/material.h"
#include "platform/mesharo/scene/scene_node.h"

namespace mesharo {

ExchangerCallbacks::ExchangerCallbacks() = default;
ExchangerCallbacks::ExchangerCallbacks(const ExchangerCallbacks& other) = default;
ExchangerCallbacks& ExchangerCallbacks::operator=(const ExchangerCallbacks& other) = default;
ExchangerCallbacks::~ExchangerCallbacks() = default;

std::uint32_t ExchangerCallbacks::GetUpdateMode(CLinkTag::DataType type, std::uint64_t /*guid*/,
                                                CLinkTag& incoming, const CLinkTag& existing,
                                                bool inherit) const {
  // Has to come before the comparisons, which read the incoming record. The caller's record is
  // changed even when the answer turns out to be UPDATE_SKIP.
  if (inherit) incoming.InheritFromReceiverData(existing);
  const bool compareContent = (incoming.GetRuntimeGuidFlags() & 1u) != 0;
  // Equal times skip as well, since only TIME_NEWER passes. With the flag bit set the times are
  // not looked at, and a material then gets UPDATE_MATERIAL without further comparison.
  if (!compareContent && incoming.CompareModifiedTime(existing) != CLinkTag::TIME_NEWER)
    return UPDATE_SKIP;
  switch (type) {
    case CLinkTag::DATA_NODE:
      // Both have to match to spare the geometry: the result is then 4, and 12 (4 + 8) as soon as
      // either differs.
      return incoming.CompareChecksum(existing) && incoming.CompareOptimizationMethod(existing)
                 ? UPDATE_NODE
                 : UPDATE_NODE | UPDATE_GEOMETRY;
    case CLinkTag::DATA_MATERIAL:
      return UPDATE_MATERIAL;
    default:
      return UPDATE_SKIP;
  }
}

bool ExchangerCallbacks::GetLinkTag(const C3DSceneNode* node, CLinkTag& record) {
  if (node == nullptr) return false;
  record.GetLinkTag(node->GetCustomData());
  return true;
}

bool ExchangerCallbacks::GetLinkTag(const C3DMaterial* material, CLinkTag& record) {
  // A material hands out its custom data by pointer, which may be null, while a node gives a
  // reference. Without custom data the result is false and `record` is left as it was.
  if (material == nullptr || material->GetCustomData() == nullptr) return false;
  record.GetLinkTag(*material->GetCustomData());
  return true;
}

bool ExchangerCallbacks::SetLinkTag(C3DSceneNode* node, const CLinkTag& record) {
  // Runs before the null test, so the record's type changes even when the call returns false.
  // Because the const is cast away, the caller's record must not be an object defined const.
  const_cast<CLinkTag&>(record).SetDataType(CLinkTag::DATA_NODE);
  if (node == nullptr) return false;
  return record.SetLinkTag(node->GetCustomData());
}

bool ExchangerCallbacks::SetLinkTag(C3DMaterial* material, const CLinkTag& record) {
  const_cast<CLinkTag&>(record).SetDataType(CLinkTag::DATA_MATERIAL);
  if (material == nullptr || material->GetCustomData() == nullptr) return false;
  return record.SetLinkTag(*material->GetCustomData());
}

// The type alone selects the cast and nothing verifies it, so `item` must really point to an
// object of that class. A null item is caught by the typed overloads.
bool ExchangerCallbacks::GetLinkTag(const void* item, CLinkTag::DataType type, CLinkTag& record) {
  switch (type) {
    case CLinkTag::DATA_NODE:
      return GetLinkTag(static_cast<const C3DSceneNode*>(item), record);
    case CLinkTag::DATA_MATERIAL:
      return GetLinkTag(static_cast<const C3DMaterial*>(item), record);
    default:
      return false;
  }
}

bool ExchangerCallbacks::SetLinkTag(void* item, CLinkTag::DataType type, const CLinkTag& record) {
  // Needed ahead of the switch, because both cases call through the item.
  if (item == nullptr) return false;
  CCustomData* target = nullptr;
  switch (type) {
    case CLinkTag::DATA_NODE:
      target = &static_cast<C3DSceneNode*>(item)->GetCustomData();
      break;
    case CLinkTag::DATA_MATERIAL:
      target = static_cast<C3DMaterial*>(item)->GetCustomData();
      break;
    default:
      return false;
  }
  // Writes directly instead of through the typed overloads, which would overwrite the record's
  // data type. The target is null for a material without custom data.
  return target != nullptr && record.SetLinkTag(*target);
}

}  // namespace mesharo
