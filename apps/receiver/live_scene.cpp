/*
 * Applies received nodes, materials and collapsed nodes to one in-memory scene and maintains the
 * indexes that find them by GUID, parent, instance, member or key. PutNode takes a slot from the
 * chunked node storage, enters it in nodes_ and then links it to its parent and instance;
 * RemoveNode undoes those links before the slot is recycled. A node remembers its position in both
 * lists, so code that moves a list entry must also correct the moved node's slot. Geometry for
 * nodes, instances and collapsed nodes passes through FillGeometry. Node records sit either in the
 * node or in records_, and two counters must follow each move between them.
 */
#include "apps/receiver/live_scene.h"

#include <algorithm>
#include <cstring>

#include "linktag/receiver/collapse_filters.h"
#include "platform/mesharo/core/critical_section.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/scene/face_list.h"
#include "platform/mesharo/scene/geom_object.h"
#include "platform/mesharo/scene/material_map.h"

namespace lumora {

using mesharo::CLinkTag;

namespace {

// The transform is read at time 0.0 and its 16 floats are copied as they lie in memory, so the
// element order is that of the source matrix.
std::array<float, 16> LocalMatrix(const mesharo::C3DSceneNode& node) {
  std::array<float, 16> m{};
  const mesharo::C4x4TMatrix<float> tm = node.GetObjectLocalTM(0.0);
  std::memcpy(m.data(), tm.GetData(), sizeof(float) * 16);
  return m;
}

// Distinct material GUIDs of the faces, in order of first use. Faces mostly come in runs of one
// material, so the run check answers nearly every face without a set lookup.
void CollectMaterials(const mesharo::C3DFaceList& faces, const MaterialResolver& resolve,
                      std::vector<std::uint64_t>& out) {
  // IDs are gathered first and resolved afterwards, so the resolver runs once per distinct ID
  // instead of once per face. Face IDs 5, 5, 2, 5 leave ids as 5, 2: the second 5 stops at the run
  // check, the last one at the set.
  std::vector<std::uint32_t> ids;
  std::unordered_set<std::uint32_t> seen;
  auto note = [&](std::uint32_t id, std::uint32_t& last, bool& any) {
    if (any && id == last) return;
    any = true;
    last = id;
    if (seen.insert(id).second) ids.push_back(id);
  };
  std::uint32_t last = 0;
  bool any = false;
  const auto& storage = faces.faces();
  for (const mesharo::C3DFace& f : storage) note(f.material_id, last, any);
  if (faces.HasBackFaceMaterials()) {
    any = false;
    for (std::uint32_t id : faces.back_materials()) note(id, last, any);
  }
  // Different IDs can resolve to one GUID, so the results are made distinct a second time. An ID
  // that resolves to 0, or any ID when there is no resolver, adds nothing.
  std::unordered_set<std::uint64_t> guids;
  for (std::uint32_t id : ids) {
    const std::uint64_t g = resolve ? resolve(id) : 0;
    if (g != 0 && guids.insert(g).second) out.push_back(g);
  }
}

}  // namespace

// The target may already hold an earlier object, as an instance's shared geometry does, so every
// field is overwritten or cleared. An object that is not a geometry object keeps its kind but ends
// with zero counts and no materials.
void FillGeometry(const mesharo::C3DBaseObject& object, const MaterialResolver& resolve,
                  LiveGeometry& geometry) {
  geometry.object = object.Copy(0);
  geometry.kind = object.GetKindOf();
  geometry.point_count = 0;
  geometry.face_count = 0;
  geometry.material_guids.clear();
  if (const mesharo::C3DGeomObject* geom = object.AsGeomObject()) {
    geometry.point_count = static_cast<std::uint64_t>(geom->GetPointNbr());
    geometry.face_count = static_cast<std::uint64_t>(geom->GetFaceNbr());
    if (const mesharo::C3DFaceList* faces = geom->GetFaceList())
      CollectMaterials(*faces, resolve, geometry.material_guids);
  }
}

// The key or material GUID a collapsed node was built from: the collapse key its record carries,
// or under the root its own GUID.
std::uint64_t CollapsedNodeKey(const CLinkTag& tag) {
  // A key carried by the record wins. Without one, a record with parent 0 yields its own GUID,
  // while one under a container yields 0, which PutCollapsedNode leaves out of the key index.
  std::uint64_t key = 0;
  if (tag.GetCollapseKeyGuid(key)) return key;
  return tag.GetParentGuid() == 0 ? tag.GetObjectGuid() : 0;
}

// ---- Nodes -------------------------------------------------------------------------------------

bool LiveScene::PutNode(const CLinkTag& tag, const mesharo::C3DSceneNode& node) {
  // One hold of the record's lock serves the reads below.
  mesharo::CXSingleLock hold(&tag.GetCriticalSection());
  const std::uint64_t guid = tag.GetObjectGuid();
  // GUID 0 means "none" throughout the scene: RemoveSlot returns it for "nothing moved", so a node
  // must never be stored under it.
  if (guid == 0) return false;
  LiveNode* found = Lookup(guid);
  const bool created = found == nullptr;
  if (created) {
    found = NewNode();
    // The node enters the index before it is linked, because Link puts its GUID in a child list
    // and Unlink later looks up GUIDs from that list without a null check.
    nodes_.SetAt(guid, found);
  }
  LiveNode& live = *found;
  const std::uint64_t parent = tag.GetParentGuid();
  if (created) {
    live.guid = guid;
    live.parent = parent;
    Link(live);
  } else if (live.parent != parent) {
    // Unlink finds the old list through live.parent, so it has to run before the new parent is
    // written.
    Unlink(live);
    live.parent = parent;
    Link(live);
  }
  live.name = node.GetName();
  live.matrix = LocalMatrix(node);
  live.kind = node.GetKindOf();
  live.node_type = tag.GetNodeType();
  live.hidden = node.GetFlag(mesharo::kNodeHidden);
  const std::uint64_t instance = tag.GetInstanceGuid();
  // A changed instance means leaving the old one first, since JoinInstance overwrites the slot and
  // instance that LeaveInstance needs. Going from instance 7 to 0 drops the shared geometry and
  // leaves the node without any; going from 7 to 9 takes over the geometry of 9.
  if (live.instance != instance) {
    LeaveInstance(live);
    if (instance != 0) JoinInstance(live, instance);
  } else if (created && instance != 0) {
    JoinInstance(live, instance);
  }
  return true;
}

bool LiveScene::RemoveNode(std::uint64_t guid) {
  LiveNode* node = Lookup(guid);
  if (node == nullptr) return false;
  // Both lists are left while the node is still intact, because its parent, instance and slots say
  // where its entries are.
  LeaveInstance(*node);
  Unlink(*node);
  if (node->has_record) --node_records_;
  // With the key gone, the RemoveRecord call below no longer finds the node. It therefore clears
  // just a record left in records_ and does not lower node_records_ a second time.
  nodes_.RemoveKey(guid);
  FreeNode(node);
  RemoveRecord(CLinkTag::DATA_NODE, guid);
  return true;
}

const LiveNode* LiveScene::FindNode(std::uint64_t guid) const { return Lookup(guid); }

LiveNode* LiveScene::Lookup(std::uint64_t guid) const {
  LiveNode* const* found = nodes_.Find(guid);
  return found == nullptr ? nullptr : *found;
}

LiveNode* LiveScene::NewNode() {
  // Slots on the free list were reset by FreeNode, so they can be handed out as they are.
  if (!free_nodes_.empty()) {
    LiveNode* node = free_nodes_.back();
    free_nodes_.pop_back();
    return node;
  }
  // All chunks are full when the used count equals their total capacity, which also holds at the
  // start with 0 slots and 0 chunks. A new chunk moves just the chunk pointers, so LiveNode
  // pointers held elsewhere stay valid.
  if (node_slots_used_ == node_chunks_.size() * kNodeChunk)
    node_chunks_.push_back(std::make_unique<LiveNode[]>(kNodeChunk));
  // Slot 1030 with chunks of 1024 is entry 6 of chunk 1.
  const std::size_t slot = node_slots_used_++;
  return &node_chunks_[slot / kNodeChunk][slot % kNodeChunk];
}

// Resetting the slot releases the name, record and geometry reference at once instead of at reuse.
// The caller must have removed the node from the index and both lists, as the GUID and slots are
// lost here.
void LiveScene::FreeNode(LiveNode* node) {
  *node = LiveNode();
  free_nodes_.push_back(node);
}

std::vector<std::uint64_t> LiveScene::Children(std::uint64_t parent) const {
  std::vector<std::uint64_t> out;
  auto it = children_.find(parent);
  if (it != children_.end()) out.assign(it->second.begin(), it->second.end());
  // Removals move the last entry into the gap, so the stored order is arbitrary; sorting gives
  // callers a stable one.
  std::sort(out.begin(), out.end());
  return out;
}

bool LiveScene::HasChildren(std::uint64_t parent) const {
  auto it = children_.find(parent);
  return it != children_.end() && !it->second.empty();
}

int LiveScene::ChildDepth(std::uint64_t guid) const {
  // Breadth-first by levels, so that a deep hierarchy needs no recursion. A GUID met twice (a
  // cycle of parent GUIDs sent by a faulty sender) is not walked again.
  std::vector<std::uint64_t> level{guid}, next;
  std::unordered_set<std::uint64_t> seen{guid};
  // Starting at -1 makes the level holding just the node itself count as 0. With 1 above 2 and 3,
  // and 2 above 4, the levels are {1}, {2, 3}, {4} and the result is 2.
  int depth = -1;
  while (!level.empty()) {
    ++depth;
    next.clear();
    for (std::uint64_t g : level) {
      auto it = children_.find(g);
      if (it == children_.end()) continue;
      for (std::uint64_t c : it->second)
        if (seen.insert(c).second) next.push_back(c);
    }
    level.swap(next);
  }
  return depth;
}

bool LiveScene::SetNodeGeometry(std::uint64_t guid, const mesharo::C3DBaseObject& object,
                                const MaterialResolver& resolve) {
  LiveNode* node = Lookup(guid);
  if (node == nullptr || node->instance != 0) return false;
  // A new LiveGeometry replaces the old one rather than refilling it, so anything still sharing
  // the previous pointer keeps its contents unchanged.
  auto geometry = std::make_shared<LiveGeometry>();
  FillGeometry(object, resolve, *geometry);
  node->geometry = std::move(geometry);
  return true;
}

// ---- Instances ---------------------------------------------------------------------------------

std::vector<std::uint64_t> LiveScene::InstanceNodes(std::uint64_t instance) const {
  std::vector<std::uint64_t> out;
  auto it = instances_.find(instance);
  if (it != instances_.end()) out.assign(it->second.nodes.begin(), it->second.nodes.end());
  std::sort(out.begin(), out.end());
  return out;
}

void LiveScene::SetInstanceGeometry(std::uint64_t instance, const mesharo::C3DBaseObject& object,
                                    const MaterialResolver& resolve) {
  // The instance is created here if it is unknown, so geometry may come before the first node;
  // JoinInstance then hands it to each node that joins.
  Instance& inst = instances_[instance];
  if (!inst.geometry) inst.geometry = std::make_shared<LiveGeometry>();
  // A group or camera stands in for geometry that did not travel: keep what is there.
  if (!object.IsGeomObject() && inst.geometry->object && inst.geometry->object->IsGeomObject())
    return;
  // The shared object is refilled in place, which makes the change visible through every node that
  // already points to it.
  FillGeometry(object, resolve, *inst.geometry);
  for (std::uint64_t g : inst.nodes)
    if (LiveNode* n = Lookup(g)) n->geometry = inst.geometry;
}

// Constant-time removal that gives up list order. For {7, 8, 9}, removing slot 0 leaves {9, 8} and
// returns 9, whose node must now be told it is at slot 0. Removing slot 2 just shortens the list
// and returns 0. The list must not be empty and the slot must lie within it.
std::uint64_t LiveScene::RemoveSlot(std::vector<std::uint64_t>& list, std::size_t slot) {
  const std::uint64_t last = list.back();
  list.pop_back();
  if (slot == list.size()) return 0;
  list[slot] = last;
  return last;
}

// The node must not be in another instance at this point. The geometry object is created even
// while empty, so that geometry arriving later reaches nodes that joined earlier.
void LiveScene::JoinInstance(LiveNode& node, std::uint64_t instance) {
  Instance& inst = instances_[instance];
  if (!inst.geometry) inst.geometry = std::make_shared<LiveGeometry>();
  // The size before the push is the index the new entry gets.
  node.instance_slot = inst.nodes.size();
  inst.nodes.push_back(node.guid);
  node.instance = instance;
  node.geometry = inst.geometry;
}

void LiveScene::LeaveInstance(LiveNode& node) {
  if (node.instance == 0) return;
  auto it = instances_.find(node.instance);
  if (it != instances_.end()) {
    // The last node of the list now sits in the vacated slot and has to learn its new position, or
    // its own removal would later take out the wrong entry.
    if (const std::uint64_t moved = RemoveSlot(it->second.nodes, node.instance_slot))
      Lookup(moved)->instance_slot = node.instance_slot;
    // An instance ends with its last node: HasInstance turns false and the scene lets go of its
    // geometry.
    if (it->second.nodes.empty()) instances_.erase(it);
  }
  node.instance = 0;
  node.geometry.reset();
}

void LiveScene::Link(LiveNode& child) {
  // A batch arrives sibling after sibling, so the last parent's list is kept at hand; the map's
  // values stay where they are when it grows.
  if (last_children_ == nullptr || last_parent_ != child.parent) {
    last_children_ = &children_[child.parent];
    last_parent_ = child.parent;
  }
  std::vector<std::uint64_t>& list = *last_children_;
  child.child_slot = list.size();
  list.push_back(child.guid);
}

void LiveScene::Unlink(const LiveNode& child) {
  auto it = children_.find(child.parent);
  if (it == children_.end()) return;
  // A sibling moved into the gap takes over this child's slot number. The lookup relies on every
  // GUID in a child list having a node in nodes_.
  if (const std::uint64_t moved = RemoveSlot(it->second, child.child_slot))
    Lookup(moved)->child_slot = child.child_slot;
  if (it->second.empty()) {
    // The cached pointer refers into the map entry about to be erased; left set, the next Link for
    // the same parent would write to freed memory.
    if (last_children_ == &it->second) last_children_ = nullptr;
    children_.erase(it);
  }
}

// ---- Materials ---------------------------------------------------------------------------------

bool LiveScene::PutMaterial(const CLinkTag& tag, const mesharo::C3DMaterial& material) {
  const std::uint64_t guid = tag.GetObjectGuid();
  if (guid == 0) return false;
  // Creates the material on first sight and otherwise overwrites it in place.
  LiveMaterial& live = materials_[guid];
  live.guid = guid;
  live.name = material.GetName();
  live.color = material.GetDiffuseColor(0);
  live.transparency = material.GetTransparencyFactor(0);
  const mesharo::CMaterialMap* map = material.GetMaterialMap(mesharo::kMapDiffuse);
  // The path is cleared when there is no diffuse map, so a material that lost its texture does not
  // keep the old one.
  live.texture_path = map ? map->GetPath() : mesharo::CXString();
  return true;
}

bool LiveScene::RemoveMaterial(std::uint64_t guid) {
  // The stored record goes even if no such material exists; the result reports on the material
  // alone.
  RemoveRecord(CLinkTag::DATA_MATERIAL, guid);
  return materials_.erase(guid) != 0;
}

const LiveMaterial* LiveScene::FindMaterial(std::uint64_t guid) const {
  auto it = materials_.find(guid);
  return it == materials_.end() ? nullptr : &it->second;
}

// ---- Collapsed nodes ---------------------------------------------------------------------------

bool LiveScene::PutCollapsedNode(const CLinkTag& tag, const mesharo::C3DSceneNode& node,
                                 const mesharo::C3DBaseObject* object,
                                 const MaterialResolver& resolve) {
  const std::uint64_t guid = tag.GetObjectGuid();
  if (guid == 0) return false;
  auto it = collapsed_.find(guid);
  // The old index entries are found through the old member list and key, so they must be dropped
  // before the assignments below replace those.
  if (it != collapsed_.end()) Unmember(it->second);
  LiveCollapsedNode& live = collapsed_[guid];
  live.guid = guid;
  live.parent = tag.GetParentGuid();
  live.name = node.GetName();
  live.matrix = LocalMatrix(node);
  mesharo::CXArray<std::uint64_t> members;
  tag.GetNodeGuids(members, false);
  live.members.clear();
  // The collapsed node's own GUID is not counted among its members, so IsMember and
  // CollapsedNodesOf do not report it as merged into itself.
  for (std::uint64_t m : members)
    if (m != guid) live.members.push_back(m);
  // Without a member list the collapsed node stands for itself.
  for (std::uint64_t m : live.members) members_.emplace(m, guid);
  // Reset first, because a null object skips FillGeometry and would otherwise leave the previous
  // geometry in place.
  live.geometry = LiveGeometry();
  if (object) FillGeometry(*object, resolve, live.geometry);
  live.key = CollapsedNodeKey(tag);
  if (live.key != 0) keys_.emplace(live.key, guid);
  return true;
}

void LiveScene::Unmember(const LiveCollapsedNode& collapsed) {
  // One member or key can belong to several collapsed nodes, so just the pairs naming this one are
  // erased. If member 4 maps to 20 and 21, dropping 20 keeps 4 to 21.
  auto drop = [&](std::unordered_multimap<std::uint64_t, std::uint64_t>& index, std::uint64_t k) {
    auto range = index.equal_range(k);
    for (auto it = range.first; it != range.second;) {
      if (it->second == collapsed.guid)
        it = index.erase(it);
      else
        ++it;
    }
  };
  for (std::uint64_t m : collapsed.members) drop(members_, m);
  if (collapsed.key != 0) drop(keys_, collapsed.key);
}

bool LiveScene::RemoveCollapsedNode(std::uint64_t guid) {
  auto it = collapsed_.find(guid);
  if (it == collapsed_.end()) return false;
  // Unmember reads the entry's member list and key, so it comes before the erase.
  Unmember(it->second);
  collapsed_.erase(it);
  RemoveRecord(CLinkTag::DATA_COLLAPSED_NODE, guid);
  return true;
}

const LiveCollapsedNode* LiveScene::FindCollapsedNode(std::uint64_t guid) const {
  auto it = collapsed_.find(guid);
  return it == collapsed_.end() ? nullptr : &it->second;
}

std::vector<std::uint64_t> LiveScene::CollapsedNodesOf(std::uint64_t member) const {
  std::vector<std::uint64_t> out;
  auto range = members_.equal_range(member);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  std::sort(out.begin(), out.end());
  // A GUID repeated in a member list is indexed more than once; with the result sorted, unique
  // reduces it to one.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::uint64_t> LiveScene::CollapsedNodesOfKey(std::uint64_t key) const {
  std::vector<std::uint64_t> out;
  auto range = keys_.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Records -----------------------------------------------------------------------------------

void LiveScene::StoreRecord(CLinkTag::DataType type, std::uint64_t guid, const CLinkTag& tag) {
  if (type == CLinkTag::DATA_NODE) {
    // While the node exists its record is written into the node, and node_records_ rises just on
    // the first store, not on a replacement.
    if (LiveNode* n = Lookup(guid)) {
      LiveNode& live = *n;
      live.record = tag;
      if (!live.has_record) {
        live.has_record = true;
        ++node_records_;
        // Stored before its node arrived: the node's copy replaces it.
        if (loose_node_records_ > 0) loose_node_records_ -= records_.erase(RecordKey{type, guid});
      }
      return;
    }
  }
  // The tag is copied into a new entry, or assigned over the existing one. Only a new node entry
  // raises loose_node_records_, which keeps the counter equal to the node records in this map.
  auto [it, created] = records_.try_emplace(RecordKey{type, guid}, tag);
  if (created && type == CLinkTag::DATA_NODE) ++loose_node_records_;
  if (!created) it->second = tag;
}

const CLinkTag* LiveScene::FindRecord(CLinkTag::DataType type, std::uint64_t guid) const {
  if (type == CLinkTag::DATA_NODE) {
    const LiveNode* n = Lookup(guid);
    // The node's own record comes first. A node without one may still have a record stored before
    // it arrived, so the search goes on in records_ unless the counter shows there are none. The
    // returned pointer refers to scene storage and lasts until that record or its node is removed.
    if (n != nullptr && n->has_record) return &n->record;
    if (loose_node_records_ == 0) return nullptr;
  }
  if (records_.empty()) return nullptr;
  auto it = records_.find(RecordKey{type, guid});
  return it == records_.end() ? nullptr : &it->second;
}

bool LiveScene::RemoveRecord(CLinkTag::DataType type, std::uint64_t guid) {
  bool removed = false;
  if (type == CLinkTag::DATA_NODE) {
    LiveNode* n = Lookup(guid);
    // The node itself stays; just its record is emptied and uncounted. The map is searched as
    // well, so a record is removed wherever it was held.
    if (n != nullptr && n->has_record) {
      n->has_record = false;
      n->record.RemoveAll();
      --node_records_;
      removed = true;
    }
  }
  if (records_.empty()) return removed;
  const std::size_t erased = records_.erase(RecordKey{type, guid});
  if (type == CLinkTag::DATA_NODE) loose_node_records_ -= erased;
  return erased != 0 || removed;
}

void LiveScene::Clear() {
  nodes_.RemoveAll();
  // The node slots are kept for the next scene: an emptied scene is mostly filled again, and
  // fresh memory costs the first write to each of its pages a fault.
  for (std::size_t slot = 0; slot < node_slots_used_; ++slot)
    node_chunks_[slot / kNodeChunk][slot % kNodeChunk] = LiveNode();
  // These slots are covered by the reset above and will be handed out again by the counter from 0.
  // Keeping the list would give the same slot to two nodes.
  free_nodes_.clear();
  node_slots_used_ = 0;
  // The cached list belongs to children_, which is cleared next, so the pointer must not survive
  // it.
  last_children_ = nullptr;
  children_.clear();
  instances_.clear();
  materials_.clear();
  collapsed_.clear();
  members_.clear();
  keys_.clear();
  layers_.clear();
  records_.clear();
  node_records_ = 0;
  loose_node_records_ = 0;
}

}  // namespace lumora
