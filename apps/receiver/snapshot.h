// The live scene as a JSON document, and writing it so that readers never see a partial file.
// GUIDs are written as strings of 16 hexadecimal digits ("0x..."), since 64-bit integers lose
// precision in many JSON readers. Stateless; the caller keeps the scene from changing meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "apps/receiver/live_scene.h"

namespace lumora {

// Version of the snapshot layout (the "format" member).
inline constexpr int kSnapshotFormat = 1;

// "0x" followed by 16 lower-case hexadecimal digits.
std::string GuidText(std::uint64_t guid);
// The inverse of GuidText (also without leading zeros); false for any other text.
bool ParseGuidText(const std::string& text, std::uint64_t& guid);

// Every node (GUID, parent, name, kind, node type, hidden flag, instance, local matrix, point and
// face counts, material GUIDs), material (GUID, name, colour, transparency, texture path),
// layer, collapsed node (with its member GUIDs) and the number of stored records per data type.
// Lists are sorted by GUID so that equal scenes give equal documents. `exchanges` is the number
// of exchanges the scene has been through.
nlohmann::json SnapshotJson(const LiveScene& scene, std::uint64_t exchanges);

// Writes `text` to `path` through a temporary file in the same folder, flushed to disk and
// renamed over `path`. False with a description in `error` (may be null) on failure; `path` is
// then unchanged.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error);

}  // namespace lumora
