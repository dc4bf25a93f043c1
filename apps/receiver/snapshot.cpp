/*
 * Builds a JSON document from the live scene and, separately, replaces a file on disk with a given
 * text. SnapshotJson only reads the scene and goes through its maps by sorted key, so the maps'
 * own iteration order does not show in those lists. WriteFileAtomically knows nothing of scenes or
 * JSON: it writes a temporary file, flushes it, closes it and renames it, in that order.
 */
#include "apps/receiver/snapshot.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/scene/object_kind.h"

namespace lumora {

using nlohmann::json;

namespace {

std::string Utf8(const mesharo::CXString& text) { return mesharo::ToUtf8(text.c_str()); }

const char* KindName(std::uint32_t kind) {
  switch (kind) {
    case 0:
      return "none";
    case mesharo::kKindObject:
      return "mesh";
    case mesharo::kKindCurve:
      return "curve";
    case mesharo::kKindMultiresolution:
      return "multiresolution";
    case mesharo::kKindGroup:
      return "group";
    case mesharo::kKindCamera:
      return "camera";
    default:
      return "other";
  }
}

json GuidList(const std::vector<std::uint64_t>& guids) {
  json list = json::array();
  for (std::uint64_t g : guids) list.push_back(GuidText(g));
  return list;
}

json Matrix(const std::array<float, 16>& m) {
  json list = json::array();
  for (float v : m) list.push_back(v);
  return list;
}

// A null geometry still writes all three members, as zero counts and an empty list, so every node
// in the document has the same shape.
void PutGeometry(const LiveGeometry* geometry, json& out) {
  out["points"] = geometry ? geometry->point_count : 0;
  out["faces"] = geometry ? geometry->face_count : 0;
  out["materials"] = GuidList(geometry ? geometry->material_guids : std::vector<std::uint64_t>{});
}

template <class Map>
std::vector<std::uint64_t> SortedKeys(const Map& map) {
  std::vector<std::uint64_t> keys;
  // The branch not chosen is discarded for that Map, so a map type needs only one of size() and
  // GetCount().
  if constexpr (requires { map.size(); })
    keys.reserve(map.size());
  else
    keys.reserve(static_cast<std::size_t>(map.GetCount()));
  for (const auto& [k, v] : map) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// 255 becomes "0x00000000000000ff". The fixed width makes text order equal numeric order, and 2 +
// 16 characters plus the terminator fit the buffer.
std::string GuidText(std::uint64_t guid) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIx64, guid);
  return text;
}

bool ParseGuidText(const std::string& text, std::uint64_t& guid) {
  // Between 1 and 16 digits after the prefix, so the shifts below cannot push a digit out of 64
  // bits.
  if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
    return false;
  std::uint64_t value = 0;
  for (std::size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    // Each digit moves the earlier ones up by four bits: "0x1f" goes 0, 1, then 16 + 15 = 31.
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  // Written only once every character has passed, so the caller's value is untouched on failure.
  guid = value;
  return true;
}

json SnapshotJson(const LiveScene& scene, std::uint64_t exchanges) {
  json doc;
  doc["format"] = kSnapshotFormat;
  doc["exchanges"] = exchanges;

  json nodes = json::array();
  for (std::uint64_t g : SortedKeys(scene.Nodes())) {
    // The key was just read from Nodes(), so the result is dereferenced without a null check; this
    // relies on the scene not changing during the call.
    const LiveNode& n = *scene.FindNode(g);
    json node;
    node["guid"] = GuidText(n.guid);
    node["parent"] = GuidText(n.parent);
    node["name"] = Utf8(n.name);
    // An instance node that travelled without its object shows the kind of the shared geometry.
    node["kind"] = KindName(n.geometry && n.geometry->kind != 0 ? n.geometry->kind : n.kind);
    node["node_type"] = n.node_type;
    node["hidden"] = n.hidden;
    node["instance"] = GuidText(n.instance);
    node["matrix"] = Matrix(n.matrix);
    PutGeometry(n.geometry.get(), node);
    nodes.push_back(std::move(node));
  }
  doc["nodes"] = std::move(nodes);

  json materials = json::array();
  for (std::uint64_t g : SortedKeys(scene.Materials())) {
    const LiveMaterial& m = scene.Materials().at(g);
    materials.push_back({{"guid", GuidText(m.guid)},
                         {"name", Utf8(m.name)},
                         {"color", {m.color.red, m.color.green, m.color.blue}},
                         {"transparency", m.transparency},
                         {"texture", Utf8(m.texture_path)}});
  }
  doc["materials"] = std::move(materials);

  json layers = json::array();
  for (const LiveLayer& l : scene.Layers()) {
    // Sorted on a copy since the scene is const. The layers themselves keep the order that
    // Layers() gives.
    std::vector<std::uint64_t> guids = l.guids;
    std::sort(guids.begin(), guids.end());
    layers.push_back({{"name", Utf8(l.name)}, {"flags", l.flags}, {"nodes", GuidList(guids)}});
  }
  doc["layers"] = std::move(layers);

  json collapsed = json::array();
  for (std::uint64_t g : SortedKeys(scene.CollapsedNodes())) {
    const LiveCollapsedNode& c = scene.CollapsedNodes().at(g);
    std::vector<std::uint64_t> members = c.members;
    std::sort(members.begin(), members.end());
    json node;
    node["guid"] = GuidText(c.guid);
    node["parent"] = GuidText(c.parent);
    node["name"] = Utf8(c.name);
    node["matrix"] = Matrix(c.matrix);
    PutGeometry(&c.geometry, node);
    node["members"] = GuidList(members);
    collapsed.push_back(std::move(node));
  }
  doc["collapsed_nodes"] = std::move(collapsed);

  json instances = json::array();
  // Collects the nonzero instance GUIDs of all nodes, then sorts them so that duplicates sit side
  // by side for unique: 7, 3, 7 becomes 3, 7, 7 and then 3, 7, giving one entry per instance.
  std::vector<std::uint64_t> instanceGuids;
  for (const auto& [g, n] : scene.Nodes())
    if (n->instance != 0) instanceGuids.push_back(n->instance);
  std::sort(instanceGuids.begin(), instanceGuids.end());
  instanceGuids.erase(std::unique(instanceGuids.begin(), instanceGuids.end()), instanceGuids.end());
  for (std::uint64_t g : instanceGuids)
    instances.push_back({{"guid", GuidText(g)}, {"nodes", GuidList(scene.InstanceNodes(g))}});
  doc["instances"] = std::move(instances);

  using mesharo::CLinkTag;
  // Each comparison adds 1 when the item has a stored record and 0 when it has none, so items
  // without a record are not counted.
  std::uint64_t counts[4] = {0, 0, 0, 0};  // nodes, materials, documents, collapsed nodes
  for (const auto& [g, n] : scene.Nodes())
    counts[0] += scene.FindRecord(CLinkTag::DATA_NODE, g) != nullptr;
  for (const auto& [g, m] : scene.Materials())
    counts[1] += scene.FindRecord(CLinkTag::DATA_MATERIAL, g) != nullptr;
  for (const auto& [g, c] : scene.CollapsedNodes())
    counts[3] += scene.FindRecord(CLinkTag::DATA_COLLAPSED_NODE, g) != nullptr;
  // Documents are what remains of the total, so this must follow the three loops: 10 records with
  // 6 for nodes, 2 for materials and 1 for collapsed nodes leave 1.
  counts[2] = scene.RecordCount() - counts[0] - counts[1] - counts[3];
  doc["records"] = {{"nodes", counts[0]},
                    {"materials", counts[1]},
                    {"documents", counts[2]},
                    {"collapsed_nodes", counts[3]}};
  return doc;
}

bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
  // Reads errno when called, so each caller below must first restore the value its failed call
  // set; the close and unlink done as cleanup may overwrite it.
  auto fail = [&](const char* what, const std::string& name) {
    if (error) *error = std::string(what) + " " + name + ": " + std::strerror(errno);
    return false;
  };
  // The temporary file sits next to the target so that the rename stays on one file system.
  std::string temp = path + ".tmp." + std::to_string(::getpid());
  // The process id in the name keeps two processes writing the same path apart, but calls within
  // one process share the name and must not overlap for one path. O_TRUNC drops whatever an
  // earlier run left there.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot create", temp);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // Interrupted by a signal before anything was written; the same bytes are tried again.
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      return fail("cannot write", temp);
    }
    // A write may take only part of the text, so the loop goes on from the first byte not yet
    // written.
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the target name is not moved onto data that has yet to
  // reach the disk.
  const bool synced = ::fsync(fd) == 0;
  const int syncErrno = errno;
  // close stands first in the condition so that the descriptor is closed even when the flush
  // failed. The flush error is then reported in preference to one from close.
  if (::close(fd) != 0 || !synced) {
    if (!synced) errno = syncErrno;
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return fail("cannot flush", temp);
  }
  // Until this succeeds the old file at path is untouched; each failure before it or here removes
  // the temporary file.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return fail("cannot rename over", path);
  }
  return true;
}

}  // namespace lumora
