// The concatenation filters of the receiver's collapse step (CLUSceneReceiver::DoCollapse): they
// choose the nodes merged into each merged node, collect the merged nodes' GUIDs into a template
// record and register a reception record for every merged node. A filter points to structures of
// one DoCollapse run (excluded nodes, node map, receiver) without owning them. Not thread-safe.
#pragma once

#include <cstdint>

#include "linktag/linktag_api.h"
#include "linktag/receiver/receiver_callbacks.h"
#include "linktag/receiver/scene_receiver.h"
#include "linktag/record/link_tag.h"
#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/optimize/concatenate_filter.h"

namespace mesharo {

// The receiver's 64-bit integer hash, truncated to its low 32 bits: names the GUID of a node
// merged from two materials, H(g2 + H(g1)), and qualifies the GUID g of a merged node placed
// under a container other than the root by the container's GUID c, H(g + H(c)).
LINKTAG_API std::uint64_t CollapseHash(std::uint64_t x);

using CollapseNodeSet = CHashTable<C3DSceneNode*>;

class C3DCollapseFilter : public C3DConcatenateFilter {
 public:
  // `excluded`, `nodes` and `receiver` must outlive the filter. The template record is a
  // collapsed-node record (data type 6, node type NODE_OBJECT) stamped with the current time.
  C3DCollapseFilter(CollapseNodeSet* excluded, CLUSceneReceiver::NodeMap* nodes,
                    ReceiverCallbacks* receiver);

  // The library's check, the node is not excluded and has a reception record.
  bool ProcessNode(const C3DSceneNode* node) const override;
  void OnConcatenateBegin() override;
  // When done: a new reception record (UPDATE_NEW, a copy of the template) for `merged`.
  void OnConcatenateEnd(C3DSceneNode* merged, bool done) override;
  // Adds the object GUID of a merged node that has a record and geometry to the template.
  void OnNodeConcatenated(C3DSceneNode* merged, const C3DSceneNode* node) override;
  // The walk goes on below nodes without a record and below collapsible ones (records with a
  // collapse key), never into another container: each container merges its own part of the tree.
  bool ProcessChildren(const C3DSceneNode* node) const override;

  CLinkTag& GetTemplate() { return template_; }

 protected:
  // The base check of ProcessNode.
  bool BaseCheck(const C3DSceneNode* node) const;
  const CLUSceneReceiver::SyncEvent* RecordOf(const C3DSceneNode* node) const;

  CollapseNodeSet* excluded_;
  CLUSceneReceiver::NodeMap* nodes_;
  CLinkTag template_;
  ReceiverCallbacks* receiver_;
};

class C3DCollapseByKeyFilter : public C3DCollapseFilter {
 public:
  C3DCollapseByKeyFilter(CollapseNodeSet* excluded, CLUSceneReceiver::NodeMap* nodes,
                         ReceiverCallbacks* receiver, std::uint64_t keyGuid);

  // The base check, the record's collapse key is this filter's key and the node has an object;
  // an accepted node is excluded from later merges and lends its key name when none is set yet.
  bool ProcessNode(const C3DSceneNode* node) const override;
  // When done: names the merged node after the key name and gives the template the key GUID.
  void OnConcatenateEnd(C3DSceneNode* merged, bool done) override;

  const CXString& GetName() const { return name_; }

 private:
  mutable CXString name_;
  std::uint64_t key_guid_;     // compared with the nodes' keys
  std::uint64_t merged_guid_;  // given to the merged node
};

class C3DCollapseByMaterialFilter : public C3DCollapseFilter {
 public:
  // `collapseFilterSet` (may be null; not owned): with prevent material propagation, the
  // material GUIDs whose geometry may be merged.
  C3DCollapseByMaterialFilter(CollapseNodeSet* excluded, CLUSceneReceiver::NodeMap* nodes,
                              ReceiverCallbacks* receiver,
                              const CHashTable<std::uint64_t>* collapseFilterSet);

  bool ProcessNode(const C3DSceneNode* node) const override;
  // When done: names the merged node after its material(s) and gives the template the
  // material GUID (one material) or the combined hash (two).
  void OnConcatenateEnd(C3DSceneNode* merged, bool done) override;

 private:
  // The GUID bound to a material ID; an ID no material of the exchange is bound to is treated as
  // the undefined material (GUID 1), so that no merged node gets GUID 0.
  std::uint64_t Binding(std::uint32_t materialId) const;

  const CHashTable<std::uint64_t>* collapse_filter_set_;
};

}  // namespace mesharo
