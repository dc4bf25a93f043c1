// SceneTransferCodec: the byte form in which scenes and node batches travel between processes
// (grammar in docs/formats.md, "Scene transfers"). Parsing only — no I/O: the encoder appends to
// caller memory, the decoder reads a byte range and reports what was malformed. Geometry travels
// as contiguous little-endian arrays, copied in bulk. Stateless and thread-safe, provided the
// scene or nodes being encoded are not changed meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mesharo/core/bit_array.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/scene/scene.h"
#include "platform/mesharo/scene/scene_node.h"

namespace mesharo {

// Why bytes did not decode. For diagnostics only; not persisted.
enum class SceneTransferStatus : std::uint8_t {
  kOk = 0,
  kTruncated,           // a field runs past the end of the bytes
  kBadMagic,            // the bytes do not start with the transfer magic
  kUnsupportedVersion,  // a format version this build does not read
  kWrongTransferType,   // a scene where a node batch was expected, or the reverse, or unknown
  kLengthExceedsInput,  // a claimed count or length larger than the bytes that are left
  kTooLarge,            // more bytes than kSceneTransferMaxBytes
  kBadObjectKind,       // an object kind this library does not know
  kBadGeometry,         // geometry flags or counts that do not fit together
  kIndexOutOfRange,     // a point, UVW point, object or parent index outside its table
  kBadMaterial,         // material ID 0xFFFFFFFF, or an ID used twice
  kBadKey,              // a key type this library does not know
  kBadValue,            // a flag byte or boolean with bits the format does not define
  kBadCustomData,       // embedded custom data that does not decode
  kTooDeep,             // nodes nested deeper than kSceneTransferMaxDepth
  kTrailingBytes,       // bytes after the end of the transfer
};

// A short English name of the status ("truncated", ...); never null.
const char* SceneTransferStatusName(SceneTransferStatus status);

struct SceneTransferResult {
  SceneTransferStatus status = SceneTransferStatus::kOk;
  std::size_t offset = 0;  // byte offset at which the problem was found
  bool ok() const { return status == SceneTransferStatus::kOk; }
};

// What a transfer holds (the u16 after the version).
enum class SceneTransferType : std::uint16_t { kScene = 1, kNodes = 2 };

// Limits: node nesting below the root, and the size of one transfer.
inline constexpr int kSceneTransferMaxDepth = 1024;
inline constexpr std::uint64_t kSceneTransferMaxBytes = std::uint64_t{1} << 32;

// A decoded node batch: the nodes (owned, no parent, no children) and, per node, whether it
// travelled without its object.
struct CNodeTransfer {
  std::vector<std::unique_ptr<C3DSceneNode>> nodes;
  CBitArray without_object;
};

class SceneTransferCodec {
 public:
  static constexpr std::uint8_t kMagic[4] = {'M', 'S', 'C', 'N'};
  static constexpr std::uint16_t kVersion = 1;

  // Appends the whole scene: unit, scale, materials, the node tree with keys, custom data and
  // objects. Objects sharing data (instances) are encoded once and shared again on decoding.
  // Parser data does not travel. False (out unchanged) when the scene does not fit the format:
  // nodes nested deeper than kSceneTransferMaxDepth, a count above 2^32 - 1, or more than
  // kSceneTransferMaxBytes in all.
  static bool EncodeScene(const C3DScene& scene, std::vector<std::uint8_t>& out);
  // Appends a batch: each node alone (no children, no parent link; receivers rebuild the tree
  // from the nodes' metadata). A set bit of `withoutObject` (missing bits count as clear) sends
  // that node without its object. Nodes sharing object data share it again after decoding.
  // False (out unchanged) for a null node or when the batch does not fit the format.
  static bool EncodeNodes(const CXArray<C3DSceneNode*>& nodes, const CBitArray& withoutObject,
                          std::vector<std::uint8_t>& out);

  // Decode data[0, size). On success `scene` / `batch` receives the result; on failure it is
  // left empty (null scene, no node). Every count and length is checked against the bytes left
  // before anything is allocated, so memory use stays proportional to `size`.
  static SceneTransferResult DecodeScene(const std::uint8_t* data, std::size_t size,
                                         std::unique_ptr<C3DScene>& scene);
  static SceneTransferResult DecodeNodes(const std::uint8_t* data, std::size_t size,
                                         CNodeTransfer& batch);
  // Reads only the header: what the bytes hold.
  static SceneTransferResult PeekType(const std::uint8_t* data, std::size_t size,
                                      SceneTransferType& type);
};

}  // namespace mesharo
