// Decodes arbitrary bytes as a CCustomData buffer. Whatever decodes must encode again, decode to an
// equal container, and re-encode to the same bytes (the encoding is canonical); whatever does not
// decode must leave the container empty.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/mesharo/core/custom_data.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "custom_data_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mesharo::CCustomData;
  CCustomData decoded;
  decoded.SetUInt(1, 1);
  if (!decoded.SerializeFromData(data, size)) {
    Check(decoded.GetIDCount() == 0, "a refused buffer left content behind");
    return 0;
  }
  std::vector<std::uint8_t> once;
  Check(decoded.AppendEncoded(once), "decoded content does not encode");
  CCustomData again;
  Check(again.SerializeFromData(once.data(), once.size()), "re-encoded bytes do not decode");
  Check(again == decoded, "round trip changed the content");
  std::vector<std::uint8_t> twice;
  Check(again.AppendEncoded(twice) && twice == once, "encoding is not canonical");
  Check(again.GetChecksum() == decoded.GetChecksum(), "equal content, different checksums");
  const std::uint32_t excluded[] = {0x59534E43u, 0x59525453u, 0};  // YSNC, YRTS
  Check(again.GetChecksum(excluded) == decoded.GetChecksum(excluded),
        "equal content, different checksums with exclusions");
  return 0;
}
