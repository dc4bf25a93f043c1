// The demo scene and the two exchanges that show the link working: a tagged scene of materials,
// instanced boxes, a floor and the sender's view camera, sent whole; then an incremental
// exchange that deletes one box and changes one material. Used by lumora-demo-sender and by the
// tests. A DemoScene owns its scene; the exchange functions drive a SenderCallbacks the caller
// owns and has initialised (InitSender, SetServerConfig). Not thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linktag/record/link_tag.h"
#include "linktag/sender/sender_callbacks.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/scene/scene.h"

namespace lumora::demo {

inline constexpr std::uint64_t kDocumentGuid = 0x4C554D4F52414430ull;
// Time stamp of the first revision; the second revision's changes are ten seconds later.
inline constexpr std::uint64_t kBaseTime = 1700000000;

struct DemoPlan {
  int boxes = 6;     // instanced boxes (all sharing one geometry)
  int revision = 0;  // 0: the first state; 1: one box deleted, the glass material changed
};

struct DemoScene {
  std::unique_ptr<mesharo::C3DScene> scene;
  std::vector<std::uint64_t> node_guids;      // every tagged node, in scene order
  std::vector<std::uint64_t> material_guids;  // every tagged material
  mesharo::CXArray<mesharo::CLinkTag::Layers> layers;
};

// GUIDs of the demo's objects.
std::uint64_t BoxGuid(int index);
std::uint64_t BoxInstanceGuid();
std::uint64_t MaterialGuid(const wchar_t* name);  // "Brick", "Glass", "Wood"
std::uint64_t CameraGuid();
// The box that revision 1 deletes, and the material it changes.
int DeletedBox(const DemoPlan& plan);
std::uint64_t ChangedMaterialGuid();

DemoScene BuildDemoScene(const DemoPlan& plan);

// The begin record of the demo document asking for `mode`.
mesharo::CLinkTag DocumentRecord(mesharo::CLinkTag::SyncMode mode);

// What one exchange did, from the sender's side.
struct ExchangeReport {
  bool ok = false;
  std::uint32_t mode = 0;  // the mode the receiver decided
  std::string text;        // a short description, or what failed
};

// Exchange 1: status check, begin (full), identity query when the receiver answers mode 2 or 3,
// materials, nodes, layers, end.
ExchangeReport SendFullExchange(mesharo::SenderCallbacks& sender, const DemoScene& scene);
// Exchange 2: begin (incremental), the deletion of the box revision 1 lacks, the materials of
// revision 1 (only the changed one is newer), end.
ExchangeReport SendUpdateExchange(mesharo::SenderCallbacks& sender, const DemoPlan& plan);

}  // namespace lumora::demo
