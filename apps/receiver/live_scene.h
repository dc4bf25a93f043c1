// LiveScene: the receiving application's own scene, as a visualiser keeps it between exchanges —
// nodes by GUID with their placement, geometry shared per instance, materials, layers, collapsed
// nodes with the sender nodes merged into them, and the records stored per data type and GUID.
// The scene owns everything it holds; geometry is kept as an instance of the received object, so
// the points and faces are shared with it rather than copied. Not thread-safe: the owner locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "linktag/record/link_tag.h"
#include "platform/mesharo/core/hash_table.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/scene/base_object.h"
#include "platform/mesharo/scene/color.h"
#include "platform/mesharo/scene/material.h"
#include "platform/mesharo/scene/scene_node.h"

namespace lumora {

// Resolves a material ID of received faces (valid within one transfer) to the material's GUID.
using MaterialResolver = std::function<std::uint64_t(std::uint32_t materialId)>;

// Geometry as the live scene holds it. For nodes of an instance one LiveGeometry is shared by all
// of them, so replacing it once updates every node.
struct LiveGeometry {
  std::unique_ptr<mesharo::C3DBaseObject> object;  // shares the received data; may be null
  std::uint32_t kind = 0;                          // mesharo::kKind* of the object, 0 for none
  std::uint64_t point_count = 0;
  std::uint64_t face_count = 0;
  std::vector<std::uint64_t> material_guids;  // distinct, in order of first use (front, then back)
};

struct LiveNode {
  std::uint64_t guid = 0;
  std::uint64_t parent = 0;    // 0 for a top-level node
  std::uint64_t instance = 0;  // 0 when the node has geometry of its own
  mesharo::CXString name;
  std::array<float, 16> matrix{};  // local matrix, row by row
  std::uint32_t kind = 0;          // object kind of the received node
  std::uint32_t node_type = 0;     // mesharo::CLinkTag::NodeType (3: the sender's view camera)
  bool hidden = false;
  std::shared_ptr<LiveGeometry> geometry;  // null until geometry arrives
  // The scene's bookkeeping: positions in the parent's child list and the instance's node list,
  // and the node's stored record (LiveScene::StoreRecord), kept with the node it describes.
  std::size_t child_slot = 0;
  std::size_t instance_slot = 0;
  bool has_record = false;
  mesharo::CLinkTag record;
};

struct LiveMaterial {
  std::uint64_t guid = 0;
  mesharo::CXString name;
  mesharo::CRGBColor color;
  float transparency = 0.0f;
  mesharo::CXString texture_path;  // diffuse map, empty without one
};

struct LiveCollapsedNode {
  std::uint64_t guid = 0;
  std::uint64_t parent = 0;
  mesharo::CXString name;
  std::array<float, 16> matrix{};
  std::vector<std::uint64_t> members;  // GUIDs of the sender nodes merged into it
  // The collapse key GUID or material GUID (or pair hash) the node was built from: its own GUID
  // under the root, the GUID that was combined with the container's GUID under a container. 0
  // when it cannot be told from the record.
  std::uint64_t key = 0;
  LiveGeometry geometry;
};

struct LiveLayer {
  mesharo::CXString name;
  std::uint32_t flags = 0;
  std::vector<std::uint64_t> guids;
};

class LiveScene {
 public:
  // Nodes by GUID. The nodes themselves live in the scene's node storage, at fixed addresses
  // until removed; the index holds non-owning pointers to them.
  using NodeIndex = mesharo::CHashMap<std::uint64_t, LiveNode*>;

  LiveScene() = default;
  LiveScene(const LiveScene&) = delete;
  LiveScene& operator=(const LiveScene&) = delete;

  // ---- Nodes ---------------------------------------------------------------------------------
  // Creates the node `tag` names, or updates it when it exists: parent, name, matrix, kind, node
  // type and instance. A node that joins an instance takes the instance's geometry; one that
  // leaves it keeps none until its own arrives. False for a record without GUID.
  bool PutNode(const mesharo::CLinkTag& tag, const mesharo::C3DSceneNode& node);
  // Removes the node alone and its record; children keep their parent GUID, so that they hang
  // under the node again when a node of that GUID arrives later. False when absent.
  bool RemoveNode(std::uint64_t guid);
  const LiveNode* FindNode(std::uint64_t guid) const;
  bool HasNode(std::uint64_t guid) const { return nodes_.Contains(guid); }
  std::size_t NodeCount() const { return static_cast<std::size_t>(nodes_.GetCount()); }
  // Iteration yields (GUID, node pointer) pairs in no particular order.
  const NodeIndex& Nodes() const { return nodes_; }
  // Direct children of `parent` (0: the top-level nodes).
  std::vector<std::uint64_t> Children(std::uint64_t parent) const;
  bool HasChildren(std::uint64_t parent) const;
  // Height of the subtree below the node: 0 for a leaf or an unknown GUID.
  int ChildDepth(std::uint64_t guid) const;

  // The node's own geometry from `object`. False when the node is absent or belongs to an
  // instance (its geometry is the instance's).
  bool SetNodeGeometry(std::uint64_t guid, const mesharo::C3DBaseObject& object,
                       const MaterialResolver& resolve);

  // ---- Instances -----------------------------------------------------------------------------
  bool HasInstance(std::uint64_t instance) const { return instances_.count(instance) != 0; }
  // GUIDs of the nodes using the instance, sorted.
  std::vector<std::uint64_t> InstanceNodes(std::uint64_t instance) const;
  // The geometry of every node of the instance. A non-geometry object (a node sent without its
  // geometry) replaces nothing that is already there.
  void SetInstanceGeometry(std::uint64_t instance, const mesharo::C3DBaseObject& object,
                           const MaterialResolver& resolve);
  std::size_t InstanceCount() const { return instances_.size(); }

  // ---- Materials -----------------------------------------------------------------------------
  bool PutMaterial(const mesharo::CLinkTag& tag, const mesharo::C3DMaterial& material);
  bool RemoveMaterial(std::uint64_t guid);
  const LiveMaterial* FindMaterial(std::uint64_t guid) const;
  const std::unordered_map<std::uint64_t, LiveMaterial>& Materials() const { return materials_; }

  // ---- Collapsed nodes -----------------------------------------------------------------------
  // Creates or replaces the collapsed node of `tag` with `object` (may be null) as its geometry.
  bool PutCollapsedNode(const mesharo::CLinkTag& tag, const mesharo::C3DSceneNode& node,
                        const mesharo::C3DBaseObject* object, const MaterialResolver& resolve);
  bool RemoveCollapsedNode(std::uint64_t guid);
  const LiveCollapsedNode* FindCollapsedNode(std::uint64_t guid) const;
  // GUIDs of the collapsed nodes that merged the sender node `member`.
  std::vector<std::uint64_t> CollapsedNodesOf(std::uint64_t member) const;
  bool IsMember(std::uint64_t member) const { return members_.count(member) != 0; }
  // GUIDs of the collapsed nodes built from collapse key (or material) `key`, under any
  // container, sorted.
  std::vector<std::uint64_t> CollapsedNodesOfKey(std::uint64_t key) const;
  const std::unordered_map<std::uint64_t, LiveCollapsedNode>& CollapsedNodes() const {
    return collapsed_;
  }

  // ---- Layers --------------------------------------------------------------------------------
  void SetLayers(std::vector<LiveLayer> layers) { layers_ = std::move(layers); }
  const std::vector<LiveLayer>& Layers() const { return layers_; }

  // ---- Records -------------------------------------------------------------------------------
  // The record stored for (type, guid), replacing an earlier one. A node's record lives with the
  // node once the node exists, and goes with it.
  void StoreRecord(mesharo::CLinkTag::DataType type, std::uint64_t guid,
                   const mesharo::CLinkTag& tag);
  const mesharo::CLinkTag* FindRecord(mesharo::CLinkTag::DataType type, std::uint64_t guid) const;
  bool RemoveRecord(mesharo::CLinkTag::DataType type, std::uint64_t guid);
  std::size_t RecordCount() const { return records_.size() + node_records_; }

  // Drops everything.
  void Clear();

 private:
  // Child and instance lists are vectors: a node knows its slot, so that joining and leaving
  // are constant time without a hash set per parent.
  struct Instance {
    std::shared_ptr<LiveGeometry> geometry;
    std::vector<std::uint64_t> nodes;
  };
  struct RecordKey {
    std::uint32_t type;
    std::uint64_t guid;
    friend bool operator==(const RecordKey&, const RecordKey&) = default;
  };
  struct RecordKeyHash {
    std::size_t operator()(const RecordKey& k) const noexcept {
      return std::hash<std::uint64_t>()(k.guid * 31u + k.type);
    }
  };

  // The node of `guid`, or null.
  LiveNode* Lookup(std::uint64_t guid) const;
  // A default node from the storage (a removed node's place first), and its return there.
  LiveNode* NewNode();
  void FreeNode(LiveNode* node);

  void Link(LiveNode& child);
  void Unlink(const LiveNode& child);
  // Removes slot `slot` of `list` by moving the last entry into it; returns the GUID moved (0
  // when the removed entry was the last).
  static std::uint64_t RemoveSlot(std::vector<std::uint64_t>& list, std::size_t slot);
  void JoinInstance(LiveNode& node, std::uint64_t instance);
  void LeaveInstance(LiveNode& node);
  // Drops the member and key index entries of `collapsed`.
  void Unmember(const LiveCollapsedNode& collapsed);

  // Node storage: fixed-size chunks filled in turn, so that a node is one slot of a large block
  // rather than an allocation of its own, and its address stays while it exists.
  static constexpr std::size_t kNodeChunk = 1024;
  std::vector<std::unique_ptr<LiveNode[]>> node_chunks_;
  std::size_t node_slots_used_ = 0;    // slots handed out from node_chunks_
  std::vector<LiveNode*> free_nodes_;  // slots of removed nodes, reset, for reuse
  NodeIndex nodes_;
  std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> children_;
  std::uint64_t last_parent_ = 0;                       // parent of the last node linked,
  std::vector<std::uint64_t>* last_children_ = nullptr;  // and its list in children_ (or null)
  std::unordered_map<std::uint64_t, Instance> instances_;
  std::unordered_map<std::uint64_t, LiveMaterial> materials_;
  std::unordered_map<std::uint64_t, LiveCollapsedNode> collapsed_;
  std::unordered_multimap<std::uint64_t, std::uint64_t> members_;  // member -> collapsed node
  std::unordered_multimap<std::uint64_t, std::uint64_t> keys_;     // key -> collapsed node
  std::vector<LiveLayer> layers_;
  // Records of every other kind, and of node GUIDs the scene holds no node for.
  std::unordered_map<RecordKey, mesharo::CLinkTag, RecordKeyHash> records_;
  std::size_t node_records_ = 0;  // nodes whose record is held in the node
  // Node records in records_ (stored before their node arrived): while there are none, a node
  // GUID the scene holds no node for has no record, without a look into records_.
  std::size_t loose_node_records_ = 0;
};

// Fills `geometry` from a received object: an instance of its data, its kind, counts and the
// GUIDs of the materials its faces use.
void FillGeometry(const mesharo::C3DBaseObject& object, const MaterialResolver& resolve,
                  LiveGeometry& geometry);

// The key a collapsed node's record was built from (see LiveCollapsedNode::key): the collapse key
// GUID the receiver writes into every merged node's record (the key or material GUID), or, for a
// record without one at the top, the node's own GUID. 0 when neither applies.
std::uint64_t CollapsedNodeKey(const mesharo::CLinkTag& tag);

}  // namespace lumora
