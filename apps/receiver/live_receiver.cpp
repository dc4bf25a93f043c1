/*
 * Applies the callbacks of incoming exchanges to a live scene and keeps statistics on each
 * exchange. OnSyncEvent opens a record in current_, the node, material and layer callbacks change
 * scene_ and raise the record's counters, and FinishExchange stores it. The snapshot file and the
 * report line follow, and last of all the waiters in WaitForExchanges are woken. The scene, the
 * statistics and the material bindings are shared between threads and guarded by mutex_, which is
 * not recursive: a method that holds it must not call another that locks it.
 */
#include "apps/receiver/live_receiver.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <utility>

#include "apps/receiver/snapshot.h"
#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/scene/base_object.h"
#include "platform/mesharo/scene/material.h"
#include "platform/mesharo/scene/scene_node.h"

namespace lumora {

using mesharo::CLinkTag;

// Writes one line of key=value pairs. A refused exchange changed nothing, so its line stops after
// the index and the mode in hexadecimal: index 3 with mode 7 gives "exchange=3
// refused=0x00000007".
std::string FormatExchangeLine(const ExchangeStats& s) {
  std::string line = "exchange=" + std::to_string(s.index);
  switch (s.end) {
    case ExchangeStats::End::kRefused: {
      // The text needs 11 bytes: "0x", eight digits and the terminating zero.
      char value[16];
      std::snprintf(value, sizeof value, "0x%08x", s.mode);
      return line + " refused=" + value;
    }
    case ExchangeStats::End::kInterrupted:
      line += " interrupted=1";
      break;
    case ExchangeStats::End::kEnded:
      break;
  }
  auto add = [&line](const char* key, std::uint64_t value) {
    line += ' ';
    line += key;
    line += '=';
    line += std::to_string(value);
  };
  add("mode", s.mode);
  add("collapse", s.collapse);
  if (s.forced_full) add("forced_full", 1);
  add("nodes_created", s.nodes_created);
  add("nodes_updated", s.nodes_updated);
  add("nodes_skipped", s.nodes_skipped);
  add("nodes_deleted", s.nodes_deleted);
  add("materials_created", s.materials_created);
  add("materials_updated", s.materials_updated);
  add("materials_skipped", s.materials_skipped);
  add("materials_deleted", s.materials_deleted);
  add("geometries", s.geometries);
  add("collapsed", s.collapsed);
  add("layers", s.layers);
  // These two totals are filled in by SyncEnded, so an interrupted exchange has none to print.
  if (s.end == ExchangeStats::End::kEnded) {
    add("received", s.received);
    add("changed", s.changed);
  }
  return line;
}

LiveReceiver::LiveReceiver(Settings settings) : settings_(std::move(settings)) {}

// Closing here, and not in a base class, matters: the overridden callbacks and the members they
// use still exist while this body runs.
LiveReceiver::~LiveReceiver() { CloseReceiver(); }

// `count` is a total since construction or the last ResetScene, not a number of further exchanges.
// The condition is tested before waiting, so exchanges already reported count, and the result is
// false if the time runs out first.
bool LiveReceiver::WaitForExchanges(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return finished_.wait_for(lock, timeout, [&] { return reported_ >= count; });
}

// Returns a copy, so the caller can read it without the lock. It may already contain an exchange
// that WaitForExchanges does not count yet, since the record is stored before its snapshot and
// line go out.
std::vector<ExchangeStats> LiveReceiver::Exchanges() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_stats_;
}

// Scene, bindings, records and counters are cleared under one lock, so no other thread sees an
// empty scene with old statistics. Numbering restarts at 1 and waiters count from zero again.
void LiveReceiver::ResetScene() {
  std::lock_guard<std::mutex> lock(mutex_);
  scene_.Clear();
  known_bindings_.clear();
  current_ = ExchangeStats();
  counting_ = false;
  finished_stats_.clear();
  reported_ = 0;
  next_index_ = 1;
}

std::string LiveReceiver::SnapshotText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return SnapshotJson(scene_, finished_stats_.size()).dump(1);
}

std::string LiveReceiver::SnapshotError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return snapshot_error_;
}

// Finds the GUID behind a material ID used by a face, or 0 if it is unknown. GetMaterialBinding
// has precedence; known_bindings_ helps when geometry refers to a material noted earlier. It reads
// known_bindings_ without locking, so the caller must hold mutex_.
std::uint64_t LiveReceiver::ResolveMaterial(std::uint32_t materialId) const {
  if (const std::uint64_t g = GetMaterialBinding(materialId); g != 0) return g;
  auto it = known_bindings_.find(materialId);
  return it == known_bindings_.end() ? 0 : it->second;
}

// ---- Existence and structure -------------------------------------------------------------------

bool LiveReceiver::GetStoredLinkTag(CLinkTag::DataType type, std::uint64_t guid, CLinkTag* tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  const CLinkTag* stored = scene_.FindRecord(type, guid);
  // A null tag asks only whether the record exists. The record is copied while the lock is held,
  // because `stored` points into the scene.
  if (stored && tag) *tag = *stored;
  return stored != nullptr;
}

bool LiveReceiver::HasInstance(std::uint64_t instanceGuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return instanceGuid != 0 && scene_.HasInstance(instanceGuid);
}

// Appends to `nodes` without clearing it; the result is the number of GUIDs added by this call.
int LiveReceiver::GetInstanceNodes(std::uint64_t instanceGuid,
                                   mesharo::CXArray<std::uint64_t>& nodes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<std::uint64_t> guids = scene_.InstanceNodes(instanceGuid);
  for (std::uint64_t g : guids) nodes.Add(g);
  return static_cast<int>(guids.size());
}

int LiveReceiver::GetChildDepth(std::uint64_t nodeGuid, std::uint32_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  return scene_.ChildDepth(nodeGuid);
}

bool LiveReceiver::IsNodeCollapsed(std::uint64_t nodeGuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  return scene_.IsMember(nodeGuid);
}

bool LiveReceiver::CollectCollapseGroup(std::uint64_t guid,
                                        mesharo::CHashTable<std::uint64_t>& guids,
                                        std::uint32_t kind, bool) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The groups related to a GUID: the collapsed node of that GUID, every collapsed node built
  // from it as collapse key or material (under the root such a node carries the key as its GUID,
  // under a container a GUID combined with the container's), and every one that merged it.
  std::vector<std::uint64_t> groups = scene_.CollapsedNodesOf(guid);
  const std::vector<std::uint64_t> built = scene_.CollapsedNodesOfKey(guid);
  groups.insert(groups.end(), built.begin(), built.end());
  if (scene_.FindCollapsedNode(guid)) groups.push_back(guid);
  // One group can turn up through several of the three lookups. std::unique removes only
  // neighbouring duplicates, hence the sort first.
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  for (std::uint64_t g : groups) {
    // Kind 1 collects the collapsed nodes themselves and kind 2 the nodes merged into them. Any
    // other kind collects nothing, yet the result still tells whether a group exists.
    if (kind == 1) {
      guids.Add(g);
    } else if (kind == 2) {
      // The result of FindCollapsedNode is used without a test, which relies on the lookups above
      // returning only GUIDs of collapsed nodes the scene still holds.
      for (std::uint64_t m : scene_.FindCollapsedNode(g)->members) guids.Add(m);
    }
  }
  return !groups.empty();
}

bool LiveReceiver::StoreLinkTag(CLinkTag::DataType type, std::uint64_t guid, const CLinkTag& tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  scene_.StoreRecord(type, guid, tag);
  return true;
}

// Adds GUIDs to the map with the data type as their value. A parent of 0 means the whole scene;
// another parent narrows nodes and collapsed nodes but has no effect on materials. Other types add
// nothing.
void LiveReceiver::CollectGuids(mesharo::CHashMap<std::uint64_t, std::uint32_t>& guids,
                                CLinkTag::DataType type, std::uint64_t parentGuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto t = static_cast<std::uint32_t>(type);
  switch (type) {
    case CLinkTag::DATA_NODE:
      if (parentGuid == 0) {
        for (const auto& [g, n] : scene_.Nodes()) guids.SetAt(g, t);
      } else {
        for (std::uint64_t g : scene_.Children(parentGuid)) guids.SetAt(g, t);
      }
      break;
    case CLinkTag::DATA_MATERIAL:
      for (const auto& [g, m] : scene_.Materials()) guids.SetAt(g, t);
      break;
    case CLinkTag::DATA_COLLAPSED_NODE:
      for (const auto& [g, c] : scene_.CollapsedNodes())
        if (parentGuid == 0 || c.parent == parentGuid) guids.SetAt(g, t);
      break;
    default:
      break;
  }
}

// ---- Exchange ----------------------------------------------------------------------------------

std::uint32_t LiveReceiver::AcceptExchange(CLinkTag& request, CLinkTag& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set before the document is looked up, so that a first transfer also learns the collapse mode
  // configured here.
  answer.SetCollapseMode(settings_.collapse, 0);
  // A document this scene holds can be updated in any mode. One it has never seen can only be
  // received whole: an incremental or full update against nothing would leave gaps, so the
  // exchange is opened as a first transfer and the sender sends everything.
  const CLinkTag* document = scene_.FindRecord(CLinkTag::DATA_EXCHANGE, request.GetDocumentGuid());
  if (!document) return CLinkTag::SYNC_NEW;
  // Data stored with the document earlier goes back to the sender in the answer.
  mesharo::CCustomData kept;
  if (document->GetDocumentSpecificData(kept)) answer.SetDocumentSpecificData(kept);
  return CLinkTag::SYNC_UPDATE;
}

// Closes the current record; the caller must hold mutex_. A non-empty `line` is how OnSyncEvent
// knows that an exchange has finished, and clearing counting_ keeps the next SyncReset from
// reporting it again as interrupted.
void LiveReceiver::FinishExchange(ExchangeStats::End end, std::string& line) {
  current_.end = end;
  finished_stats_.push_back(current_);
  line = FormatExchangeLine(current_);
  counting_ = false;
}

// Works in two stages: the state changes under the lock, then the file and the report are written
// without it. The report callback may thus call Exchanges or SnapshotText, which lock mutex_
// themselves and would deadlock otherwise.
void LiveReceiver::OnSyncEvent(SyncEvent event, void* data) {
  std::string line;
  std::string snapshot;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (event) {
      case SyncReset:
        // A begin while an exchange is still counted: the earlier sender was cut off.
        if (counting_) FinishExchange(ExchangeStats::End::kInterrupted, line);
        // The index is provisional: next_index_ advances only when the exchange is begun or
        // refused, so a reset followed by neither uses up no number.
        current_ = ExchangeStats();
        current_.index = next_index_;
        break;
      case SyncForcedFull:
        current_.forced_full = true;
        break;
      case SyncRefused:
        current_.index = next_index_++;
        // The event may come with a pointer to the refused mode; without one 0 is recorded.
        current_.mode = data ? *static_cast<const std::uint32_t*>(data) : 0;
        counting_ = true;
        FinishExchange(ExchangeStats::End::kRefused, line);
        break;
      case SyncBegun:
        current_.index = next_index_++;
        current_.mode = GetSynchroMode();
        current_.collapse = GetCollapseMode();
        counting_ = true;
        break;
      case SyncEnded:
        if (data) {
          const auto* sets = static_cast<const SyncEndedSets*>(data);
          current_.received = sets->received ? sets->received->GetCount() : 0;
          current_.changed = sets->changed ? sets->changed->GetCount() : 0;
        }
        // An end without a counted begin has not taken a number yet, so it takes one here.
        if (!counting_) current_.index = next_index_++;
        FinishExchange(ExchangeStats::End::kEnded, line);
        break;
      default:
        break;
    }
    // A refusal leaves the scene as it was and needs no new snapshot. An interrupted exchange does
    // get one, because the changes that arrived before the break are already in the scene.
    const bool refused = event == SyncRefused;
    if (!line.empty() && !refused && !settings_.snapshot.empty())
      snapshot = SnapshotJson(scene_, finished_stats_.size()).dump(1) + "\n";
  }
  if (!snapshot.empty()) {
    std::string error;
    const bool ok = WriteFileAtomically(settings_.snapshot, snapshot, &error);
    if (!ok) std::fprintf(stderr, "lumora-receiver: snapshot not written: %s\n", error.c_str());
    // The lock is taken again only to store the outcome; a successful write clears the error of an
    // earlier one.
    std::lock_guard<std::mutex> lock(mutex_);
    snapshot_error_ = ok ? std::string() : error;
  }
  if (!line.empty()) {
    if (settings_.report) settings_.report(line);
    // Waiters see an exchange once its snapshot and its line are out.
    std::lock_guard<std::mutex> lock(mutex_);
    ++reported_;
    finished_.notify_all();
  }
}

// ---- Nodes -------------------------------------------------------------------------------------

bool LiveReceiver::PutNode(const CLinkTag& tag, const mesharo::C3DSceneNode* node, bool created) {
  // Shared by the four create and update callbacks for nodes. A null node or one the scene refuses
  // returns false and leaves the counters alone.
  if (!node) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!scene_.PutNode(tag, *node)) return false;
  ++(created ? current_.nodes_created : current_.nodes_updated);
  return true;
}

bool LiveReceiver::CreateNode(CLinkTag& tag, mesharo::C3DSceneNode* node, bool& discard) {
  discard = false;
  return PutNode(tag, node, true);
}

// The separate instance GUID is ignored here; PutNode gets only the tag and the node.
bool LiveReceiver::CreateInstanceNode(std::uint64_t, CLinkTag& tag, mesharo::C3DSceneNode* node) {
  return PutNode(tag, node, true);
}

bool LiveReceiver::UpdateNode(CLinkTag& tag, mesharo::C3DSceneNode* node, bool& discard) {
  discard = false;
  return PutNode(tag, node, false);
}

bool LiveReceiver::UpdateInstanceNode(std::uint64_t, CLinkTag& tag, mesharo::C3DSceneNode* node) {
  return PutNode(tag, node, false);
}

void LiveReceiver::ReceiveCollapsedNode(CLinkTag& tag, mesharo::C3DSceneNode* node,
                                        mesharo::C3DBaseObject* object) {
  if (!node || tag.GetObjectGuid() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike the geometry callbacks below, this one passes a null object on to the scene. The
  // resolver is used with mutex_ held, as ResolveMaterial needs.
  if (!scene_.PutCollapsedNode(tag, *node, object, Resolver())) return;
  // The library stores no record for merged nodes; keeping one makes them known to queries.
  scene_.StoreRecord(CLinkTag::DATA_COLLAPSED_NODE, tag.GetObjectGuid(), tag);
  ++current_.collapsed;
}

bool LiveReceiver::SetNodeGeometry(std::uint64_t nodeGuid, mesharo::C3DBaseObject* object) {
  if (!object) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!scene_.SetNodeGeometry(nodeGuid, *object, Resolver())) return false;
  ++current_.geometries;
  return true;
}

// The geometry is stored once under the instance GUID, so the node list is not needed, and one
// call counts as one geometry however many nodes share it.
bool LiveReceiver::SetInstanceGeometry(std::uint64_t instanceGuid,
                                       const mesharo::CXArray<std::uint64_t>&,
                                       mesharo::C3DBaseObject* object) {
  if (!object || instanceGuid == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  scene_.SetInstanceGeometry(instanceGuid, *object, Resolver());
  ++current_.geometries;
  return true;
}

void LiveReceiver::PrepareNodeDeletion(std::uint64_t) {
  // The node was folded into its only child by the sender: the live scene holds it like any
  // other node, so there is nothing to detach before RemoveNode.
}

bool LiveReceiver::RemoveNode(std::uint64_t nodeGuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!scene_.RemoveNode(nodeGuid)) return false;
  ++current_.nodes_deleted;
  return true;
}

// Handles a GUID that may be a member of collapsed nodes, a collapsed node itself or a plain
// container. The container case is tried only when neither of the others applies. A member merged
// into two groups drops both and can raise nodes_deleted by 2.
void LiveReceiver::RemoveFromCollapse(std::uint64_t nodeGuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A merged node whose member changed or went is stale as a whole: it is dropped, and rebuilt
  // from the members the sender sends again (group queries tell it which).
  std::vector<std::uint64_t> stale = scene_.CollapsedNodesOf(nodeGuid);
  if (scene_.FindCollapsedNode(nodeGuid)) stale.push_back(nodeGuid);
  // The loop runs over a copied list, so removing groups does not disturb it, and only removals
  // that took place are counted.
  for (std::uint64_t g : stale)
    if (scene_.RemoveCollapsedNode(g)) ++current_.nodes_deleted;
  // A container node (kept whole by the collapse) is removed like any node.
  if (stale.empty() && scene_.RemoveNode(nodeGuid)) ++current_.nodes_deleted;
}

void LiveReceiver::SkipNode(const CLinkTag&, mesharo::C3DSceneNode*) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++current_.nodes_skipped;
}

// ---- Materials ---------------------------------------------------------------------------------

void LiveReceiver::NoteMaterial(const CLinkTag& tag, const mesharo::C3DMaterial* material) {
  // Remembers which GUID a material ID stands for, for use by ResolveMaterial; a later material
  // with the same ID replaces the entry. The caller holds mutex_.
  if (material && tag.GetObjectGuid() != 0)
    known_bindings_[material->GetMaterialID()] = tag.GetObjectGuid();
}

bool LiveReceiver::CreateMaterial(CLinkTag& tag, mesharo::C3DMaterial* material) {
  if (!material) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The binding is noted only once the scene has accepted the material, so a refused one cannot be
  // resolved through it.
  if (!scene_.PutMaterial(tag, *material)) return false;
  NoteMaterial(tag, material);
  ++current_.materials_created;
  return true;
}

bool LiveReceiver::UpdateMaterial(CLinkTag& tag, mesharo::C3DMaterial* material) {
  if (!material) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!scene_.PutMaterial(tag, *material)) return false;
  NoteMaterial(tag, material);
  ++current_.materials_updated;
  return true;
}

void LiveReceiver::RemoveMaterial(std::uint64_t materialGuid) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (scene_.RemoveMaterial(materialGuid)) ++current_.materials_deleted;
}

void LiveReceiver::SkipMaterial(CLinkTag& tag, mesharo::C3DMaterial* material) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A skipped material is noted too: the scene keeps its copy, but geometry sent later may refer
  // to it by the ID it has in this exchange.
  NoteMaterial(tag, material);
  ++current_.materials_skipped;
}

// ---- Substitution, layers, identity ------------------------------------------------------------

mesharo::CXString LiveReceiver::GetSubstitutionFile(CLinkTag::SoftwareID software,
                                                    CLinkTag::SubstitutionType type) {
  // Without a substitution folder the feature is off and the result is empty, as it is for an
  // unknown type or a missing file.
  if (settings_.substitutions.empty()) return {};
  const char* typeName = nullptr;
  switch (type) {
    case CLinkTag::SUBSTITUTE_MATERIAL:
      typeName = "materials";
      break;
    case CLinkTag::SUBSTITUTE_VEGETATION:
      typeName = "vegetations";
      break;
    case CLinkTag::SUBSTITUTE_CHARACTER:
      typeName = "characters";
      break;
    case CLinkTag::SUBSTITUTE_VEHICLE:
      typeName = "vehicles";
      break;
    default:
      return {};
  }
  // One file per software and type, or one per software with sections for the types.
  namespace fs = std::filesystem;
  const fs::path folder(settings_.substitutions);
  const std::string stem = std::to_string(static_cast<std::uint32_t>(software));
  std::error_code ec;
  // The more specific name comes first: for software 12 and vegetation, "12-vegetations.txt" is
  // tried before "12.txt". Passing `ec` makes a missing or unreadable path count as no match
  // instead of throwing.
  for (const fs::path& candidate :
       {folder / (stem + "-" + typeName + ".txt"), folder / (stem + ".txt")}) {
    if (fs::is_regular_file(candidate, ec)) return mesharo::FromUtf8(candidate.string());
  }
  return {};
}

// Replaces the whole layer list, so a layer absent from `layers` disappears. The copies are made
// before locking to keep the lock short, and a layer without a GUID array becomes one with no
// nodes.
void LiveReceiver::UpdateLayers(const mesharo::CXArray<CLinkTag::Layers>& layers) {
  std::vector<LiveLayer> live;
  live.reserve(static_cast<std::size_t>(layers.GetSize()));
  for (const CLinkTag::Layers& l : layers) {
    LiveLayer layer;
    layer.name = l.name;
    layer.flags = l.flags;
    if (l.guids) layer.guids.assign(l.guids->begin(), l.guids->end());
    live.push_back(std::move(layer));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The size has to be read before the next line moves the list away. It is assigned, not added,
  // so the last call in an exchange determines the count.
  current_.layers = live.size();
  scene_.SetLayers(std::move(live));
}

// Reports ready whatever the state, even while an exchange is being counted.
CLinkTag::ExchangeStatus LiveReceiver::GetReceiverStatus() { return CLinkTag::EXCHANGE_READY; }

CLinkTag::SoftwareID LiveReceiver::GetOwnSoftware(std::uint32_t& version1,
                                                  std::uint32_t& version2) {
  version1 = kLumoraVersionMajor;
  version2 = kLumoraVersionMinor;
  return static_cast<CLinkTag::SoftwareID>(kLumoraSoftware);
}

}  // namespace lumora
