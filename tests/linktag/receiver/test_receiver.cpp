/*
 * Plays the receiving application in memory: hooks answer the library's questions from a few maps
 * and write a line of text for the calls that tests check. Records enter the node and material
 * maps through StoreLinkTag, while the create and update hooks mainly log, so a node exists for
 * later queries only once its record is stored. The removal hooks erase from the same maps. Events
 * are logged apart from calls, with their data copied out. The hooks and the tests share these
 * containers without a lock, so a test must complete a status round trip before it reads them.
 */
#include "tests/linktag/receiver/test_receiver.h"

#include <algorithm>
#include <functional>
#include <sstream>

#include "platform/mesharo/scene/material.h"
#include "platform/mesharo/scene/scene_node.h"

namespace mesharo::test {

// The names are indexed by the event's number, so their order must follow the SyncEvent
// enumeration. A number past the 20 names gives "?".
const char* SyncEventName(ReceiverCallbacks::SyncEvent event) {
  static const char* const kNames[] = {
      "SyncReset",         "SyncRefused",  "SyncForcedFull",  "SyncBegun",     "SceneReceived",
      "MaterialsBegin",    "MaterialsEnd", "NodesBegin",      "NodesApplied",  "GeometryBegin",
      "OptimizationBegin", "SceneReplace", "PointsWelded",    "CollapseBegin", "CollapseEnd",
      "NodesEnd",          "OptimizerRun", "OptimizationEnd", "SceneRelease",  "SyncEnded"};
  const auto i = static_cast<std::size_t>(event);
  return i < std::size(kNames) ? kNames[i] : "?";
}

// The progress callback is set before the server starts, so the first query can already be
// cancelled. Port 0 asks for a free port. If another receiver already runs the server, the port
// returned is that server's.
std::uint16_t TestReceiver::Start() {
  SetProgressCallback(&TestReceiver::Progress, this);
  return InitReceiver(0) ? GetSocketPort() : 0;
}

// A static function, so the receiver comes in through the data pointer. Returning true cancels,
// which happens only for query answers and only when the test asked for it.
bool TestReceiver::Progress(ProgressEvent event, std::uint32_t /*value*/, void* self) {
  auto* r = static_cast<TestReceiver*>(self);
  return r->cancel_on_query && event == ProgressAnswerQuery;
}

// A plain prefix match: "RemoveNode 1" also finds "RemoveNode 12". Use the fixtures' Called for an
// exact call.
std::vector<std::string> TestReceiver::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& c : calls) {
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  }
  return out;
}

// Clears the log only. Nodes, materials, instances and layers stay, so a later exchange still
// meets what earlier ones stored.
void TestReceiver::ClearLog() {
  calls.clear();
  events.clear();
  refusals.clear();
  ended.clear();
}

std::string TestReceiver::EventNames() const {
  std::string out;
  for (SyncEvent e : events) {
    if (!out.empty()) out += ' ';
    out += SyncEventName(e);
  }
  return out;
}

// 0 stands both for a root node and for a node that is not held.
std::uint64_t TestReceiver::ParentOf(std::uint64_t node) const {
  auto it = nodes.find(node);
  return it == nodes.end() ? 0 : it->second.GetParentGuid();
}

// A null `tag` asks only whether the record exists. When the result is false, `tag` is left as it
// was.
bool TestReceiver::GetStoredLinkTag(CLinkTag::DataType type, std::uint64_t guid, CLinkTag* tag) {
  const std::map<std::uint64_t, CLinkTag>* table = nullptr;
  std::map<std::uint64_t, CLinkTag> collapsedTags;
  if (type == CLinkTag::DATA_NODE) table = &nodes;
  if (type == CLinkTag::DATA_MATERIAL) table = &materials;
  // The map keeps only member GUIDs for a collapsed node, so its record is built here from the
  // GUID and the type.
  if (type == CLinkTag::DATA_COLLAPSED_NODE) {
    if (collapsed.count(guid) == 0) return false;
    if (tag) {
      tag->RemoveAll();
      tag->SetObjectGuid(guid);
      tag->SetDataType(CLinkTag::DATA_COLLAPSED_NODE);
    }
    return true;
  }
  if (table == nullptr) return false;
  auto it = table->find(guid);
  if (it == table->end()) return false;
  if (tag) *tag = it->second;
  return true;
}

// CreateNode adds to this set and RemoveNode leaves it alone, so an instance stays known after its
// last node is removed.
bool TestReceiver::HasInstance(std::uint64_t instanceGuid) {
  return instances.count(instanceGuid) != 0;
}

// Appends to `out` without clearing it and returns only the number added here. Nodes without an
// instance carry 0, so the GUID asked for must not be 0.
int TestReceiver::GetInstanceNodes(std::uint64_t instanceGuid, CXArray<std::uint64_t>& out) {
  int count = 0;
  for (const auto& [guid, tag] : nodes) {
    if (tag.GetInstanceGuid() == instanceGuid) {
      out.Add(guid);
      ++count;
    }
  }
  return count;
}

// Counts the levels below a node: 0 for a leaf, 1 for a group whose children are leaves. Every
// level scans the whole node map, which is fine for small test scenes.
int TestReceiver::GetChildDepth(std::uint64_t nodeGuid, std::uint32_t /*reserved*/) {
  std::function<int(std::uint64_t)> depth = [&](std::uint64_t g) {
    int d = 0;
    for (const auto& [child, tag] : nodes) {
      // The first condition keeps a node that names itself as parent from recursing into itself.
      if (child != g && tag.GetParentGuid() == g) d = std::max(d, 1 + depth(child));
    }
    return d;
  };
  return depth(nodeGuid);
}

bool TestReceiver::IsNodeCollapsed(std::uint64_t nodeGuid) {
  for (const auto& [c, members] : collapsed) {
    if (members.count(nodeGuid)) return true;
  }
  return false;
}

// The GUID may be a collapsed node or one of its members. If node 900 holds {4, 5}, asking for 4
// with kind 1 adds 900, and with another kind adds 4 and 5. The result tells whether some group
// matched, even an empty one.
bool TestReceiver::CollectCollapseGroup(std::uint64_t guid, CHashTable<std::uint64_t>& guids,
                                        std::uint32_t kind, bool /*reserved*/) {
  bool related = false;
  for (const auto& [c, members] : collapsed) {
    if (c != guid && members.count(guid) == 0) continue;
    related = true;
    if (kind == 1) {
      guids.Add(c);
    } else {
      for (std::uint64_t m : members) guids.Add(m);
    }
  }
  return related;
}

// The one place where node and material records are written, replacing an older record with the
// same GUID. Other types are logged and accepted but, apart from the exchange's document, not
// kept.
bool TestReceiver::StoreLinkTag(CLinkTag::DataType type, std::uint64_t guid, const CLinkTag& tag) {
  std::ostringstream s;
  s << "StoreLinkTag " << type << ' ' << guid;
  Log(s.str());
  if (type == CLinkTag::DATA_NODE) nodes[guid] = tag;
  if (type == CLinkTag::DATA_MATERIAL) materials[guid] = tag;
  if (type == CLinkTag::DATA_EXCHANGE) document = tag;
  return true;
}

// `accept` is either the mode to open or a refusal code such as 0x20000. The preferred collapse
// mode and one fixed document value travel back in the answer.
std::uint32_t TestReceiver::AcceptExchange(CLinkTag& /*request*/, CLinkTag& answer) {
  answer.SetCollapseMode(preferred_collapse, 0);
  CCustomData documentData;
  documentData.SetUInt(1, 42);
  answer.SetDocumentSpecificData(documentData);
  return accept;
}

// Parent 0 selects every node, not just the roots. The parent filter applies to nodes alone;
// materials and collapsed nodes are listed whole.
void TestReceiver::CollectGuids(CHashMap<std::uint64_t, std::uint32_t>& guids,
                                CLinkTag::DataType type, std::uint64_t parentGuid) {
  if (type == CLinkTag::DATA_NODE) {
    for (const auto& [g, tag] : nodes) {
      if (parentGuid == 0 || tag.GetParentGuid() == parentGuid) guids.SetAt(g, type);
    }
  } else if (type == CLinkTag::DATA_MATERIAL) {
    for (const auto& [g, tag] : materials) guids.SetAt(g, type);
  } else if (type == CLinkTag::DATA_COLLAPSED_NODE) {
    for (const auto& [g, members] : collapsed) guids.SetAt(g, type);
  }
}

// The meaning of `data` depends on the event: a 32-bit code for a refusal, two set pointers for
// the end. The sets are copied because they belong to the caller, while the log is read later.
void TestReceiver::OnSyncEvent(SyncEvent event, void* data) {
  events.push_back(event);
  if (event == SyncRefused && data) refusals.push_back(*static_cast<std::uint32_t*>(data));
  if (event == SyncEnded && data) {
    const auto* sets = static_cast<const SyncEndedSets*>(data);
    EndedSets copy;
    copy.received.insert(sets->received->begin(), sets->received->end());
    copy.changed.insert(sets->changed->begin(), sets->changed->end());
    ended.push_back(std::move(copy));
  }
}

bool TestReceiver::CreateNode(CLinkTag& tag, C3DSceneNode* node, bool& /*discard*/) {
  std::ostringstream s;
  s << "CreateNode " << tag.GetObjectGuid() << " kind=" << node->GetKindOf();
  Log(s.str());
  // Only the node created with its geometry registers the instance; CreateInstanceNode just logs.
  if (tag.GetInstanceGuid() != 0) instances.insert(tag.GetInstanceGuid());
  return true;
}

bool TestReceiver::CreateInstanceNode(std::uint64_t instanceGuid, CLinkTag& tag,
                                      C3DSceneNode* /*node*/) {
  std::ostringstream s;
  s << "CreateInstanceNode " << instanceGuid << ' ' << tag.GetObjectGuid();
  Log(s.str());
  return true;
}

bool TestReceiver::UpdateNode(CLinkTag& tag, C3DSceneNode* /*node*/, bool& /*discard*/) {
  Log("UpdateNode " + std::to_string(tag.GetObjectGuid()));
  return true;
}

bool TestReceiver::UpdateInstanceNode(std::uint64_t instanceGuid, CLinkTag& tag,
                                      C3DSceneNode* /*node*/) {
  std::ostringstream s;
  s << "UpdateInstanceNode " << instanceGuid << ' ' << tag.GetObjectGuid();
  Log(s.str());
  return true;
}

void TestReceiver::ReceiveCollapsedNode(CLinkTag& tag, C3DSceneNode* /*node*/,
                                        C3DBaseObject* /*object*/) {
  Log("ReceiveCollapsedNode " + std::to_string(tag.GetObjectGuid()));
}

bool TestReceiver::SetNodeGeometry(std::uint64_t nodeGuid, C3DBaseObject* object) {
  std::ostringstream s;
  s << "SetNodeGeometry " << nodeGuid << " kind=" << object->GetKindOf();
  Log(s.str());
  return true;
}

bool TestReceiver::SetInstanceGeometry(std::uint64_t instanceGuid,
                                       const CXArray<std::uint64_t>& users, C3DBaseObject* object) {
  // Sorted so that the logged text does not depend on the order of the users: {3, 2} gives
  // "SetInstanceGeometry 100 2,3 kind=1".
  std::vector<std::uint64_t> sorted(users.GetData(), users.GetData() + users.GetSize());
  std::sort(sorted.begin(), sorted.end());
  std::ostringstream s;
  s << "SetInstanceGeometry " << instanceGuid;
  for (std::size_t i = 0; i < sorted.size(); ++i) s << (i ? ',' : ' ') << sorted[i];
  s << " kind=" << object->GetKindOf();
  Log(s.str());
  return true;
}

void TestReceiver::PrepareNodeDeletion(std::uint64_t nodeGuid) {
  Log("PrepareNodeDeletion " + std::to_string(nodeGuid));
}

// The call is logged even for an unknown node, and the result then is false. Children are not
// touched and keep the removed GUID as their parent.
bool TestReceiver::RemoveNode(std::uint64_t nodeGuid) {
  Log("RemoveNode " + std::to_string(nodeGuid));
  return nodes.erase(nodeGuid) != 0;
}

// Logged only; the members in `collapsed` stay as the test set them.
void TestReceiver::RemoveFromCollapse(std::uint64_t nodeGuid) {
  Log("RemoveFromCollapse " + std::to_string(nodeGuid));
}

void TestReceiver::SkipNode(const CLinkTag& tag, C3DSceneNode* /*node*/) {
  std::ostringstream s;
  s << "SkipNode " << tag.GetObjectGuid() << " tmst=" << tag.GetModifiedTime();
  Log(s.str());
}

bool TestReceiver::CreateMaterial(CLinkTag& tag, C3DMaterial* /*material*/) {
  Log("CreateMaterial " + std::to_string(tag.GetObjectGuid()));
  return true;
}

bool TestReceiver::UpdateMaterial(CLinkTag& tag, C3DMaterial* /*material*/) {
  Log("UpdateMaterial " + std::to_string(tag.GetObjectGuid()));
  return true;
}

void TestReceiver::RemoveMaterial(std::uint64_t materialGuid) {
  Log("RemoveMaterial " + std::to_string(materialGuid));
  materials.erase(materialGuid);
}

void TestReceiver::SkipMaterial(CLinkTag& tag, C3DMaterial* /*material*/) {
  Log("SkipMaterial " + std::to_string(tag.GetObjectGuid()));
}

CXString TestReceiver::GetSubstitutionFile(CLinkTag::SoftwareID /*software*/,
                                           CLinkTag::SubstitutionType /*type*/) {
  return CXString();
}

// The new list replaces the old one, so after several transfers only the last set of layers
// remains.
void TestReceiver::UpdateLayers(const CXArray<CLinkTag::Layers>& layers) {
  Log("UpdateLayers " + std::to_string(layers.GetSize()));
  layer_names.clear();
  for (XIndex i = 0; i < layers.GetSize(); ++i) layer_names.push_back(layers[i].name.str());
}

CLinkTag::SoftwareID TestReceiver::GetOwnSoftware(std::uint32_t& version1,
                                                  std::uint32_t& version2) {
  version1 = 2020;
  version2 = 7;
  return static_cast<CLinkTag::SoftwareID>(10);
}

}  // namespace mesharo::test
