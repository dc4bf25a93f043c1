// Decodes arbitrary bytes as a preferences file. The trailing checksum is recomputed first so that
// the fuzzer reaches the structure behind it. A file that decodes must encode to the same bytes
// (the form is canonical), and its sections are decoded as containers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/prefs.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "prefs_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  if (bytes.size() >= 4) {
    std::uint32_t h = 2166136261u;  // FNV-1a 32 over everything before the checksum
    for (std::size_t i = 0; i + 4 < bytes.size(); ++i) h = (h ^ bytes[i]) * 16777619u;
    for (int i = 0; i < 4; ++i)
      bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(h >> (8 * i));
  }
  mesharo::CPrefsFile file;
  if (mesharo::CPrefsFile::Decode(bytes.data(), bytes.size(), file) != mesharo::PrefsStatus::kOk) {
    Check(file.GetSectionCount() == 0, "a refused file left sections behind");
    return 0;
  }
  Check(file.Encode() == bytes, "re-encoding changed the file");
  for (std::uint32_t tag = 0; tag < 4; ++tag) {
    if (const std::vector<std::uint8_t>* section = file.FindSection(tag)) {
      mesharo::CCustomData c;
      c.SerializeFromData(section->data(), section->size());
    }
  }
  return 0;
}
