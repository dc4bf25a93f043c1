// CustomDataCodec: the byte form of a CCustomData (grammar in docs/formats.md), kept apart from any
// I/O: the encoder writes into caller memory, the decoder reads a byte range and returns a result
// naming what was malformed. Stateless; each call takes the container's own lock, so it is as
// thread-safe as CCustomData itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mesharo/core/custom_data.h"

namespace mesharo {

// Why a buffer did not decode. The values are for diagnostics only and are not persisted.
enum class CustomDataDecodeStatus : std::uint8_t {
  kOk = 0,
  kTruncated,           // a field runs past the end of the bytes
  kBadMagic,            // the buffer does not start with the container magic
  kUnsupportedVersion,  // a format version this build does not read
  kBadTypeTag,          // a value type tag outside 1..10
  kBadBool,             // a boolean byte other than 0 or 1
  kBadElementSize,      // an array element size outside 1..65536
  kKeyOrder,            // a key not strictly greater than the one before (duplicate or unsorted)
  kTooDeep,             // nested containers deeper than kCustomDataMaxDepth
  kLengthExceedsInput,  // a claimed count or length larger than the bytes that are left
  kTrailingBytes,       // bytes after the end of the container
};

// A short English name of the status ("truncated", "bad type tag", ...); never null.
const char* CustomDataDecodeStatusName(CustomDataDecodeStatus status);

struct CustomDataDecodeResult {
  CustomDataDecodeStatus status = CustomDataDecodeStatus::kOk;
  std::size_t offset = 0;  // byte offset at which the problem was found
  bool ok() const { return status == CustomDataDecodeStatus::kOk; }
};

class CustomDataCodec {
 public:
  // The buffer opens with these four bytes, then a little-endian u16 format version.
  static constexpr std::uint8_t kMagic[4] = {'C', 'D', 'A', 'T'};
  static constexpr std::uint16_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 6;
  // The smallest encoded entry (key, type tag and a boolean byte); every claimed entry count is
  // checked against the bytes left at this rate.
  static constexpr std::size_t kMinEntryBytes = 6;

  // Number of bytes Encode writes for `data`, header included; 0 when the content nests deeper
  // than kCustomDataMaxDepth and therefore has no encoding.
  static std::size_t EncodedSize(const CCustomData& data);
  // Writes the encoding of `data` to out[0, EncodedSize(data)). Precondition: EncodedSize(data)
  // is not 0 and the content does not change in between (hold data's lock across both calls).
  static void EncodeTo(const CCustomData& data, std::uint8_t* out);
  // Appends the encoding of `data` to `out`; false (out unchanged) when it nests too deep.
  static bool Encode(const CCustomData& data, std::vector<std::uint8_t>& out);

  // Replaces the content of `out` with the container encoded in data[0, size). On failure `out`
  // is left empty. Claimed lengths and counts are checked against the bytes left before anything
  // is allocated, so memory use stays proportional to `size`.
  static CustomDataDecodeResult Decode(const std::uint8_t* data, std::size_t size,
                                       CCustomData& out);

  // FNV-1a 32 over the canonical encoding of the container's body (no header) with the keys in
  // `excludedKeys` (ended by 0; null excludes nothing) left out at every nesting level.
  static std::uint32_t Checksum(const CCustomData& data, const std::uint32_t* excludedKeys);

 private:
  struct Impl;  // the encoder, decoder and hasher, which reach into CCustomData's entries
};

}  // namespace mesharo
