// Wire frames of the socket layer (grammar in docs/formats.md, "Wire frames"): the encoder that
// appends a message, scene or node-batch frame to caller memory, the header parser, the body
// decoder, and FrameReader, which cuts a byte stream into frames as it arrives. Parsing only — no
// I/O. The codec functions are stateless and thread-safe; a FrameReader belongs to one connection
// and is used from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/mesharo/core/bit_array.h"
#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/custom_data_codec.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/scene/scene.h"
#include "platform/mesharo/scene/scene_node.h"
#include "platform/mesharo/scene/scene_transfer.h"

namespace mesharo {

// What a frame carries (the u16 after the version).
enum class FrameKind : std::uint16_t { kMessage = 1, kScene = 2, kNodes = 3 };

// Why bytes are not a frame, or why a frame's body did not decode. For diagnostics and for the
// socket error a connection closes with; not persisted.
enum class FrameStatus : std::uint8_t {
  kOk = 0,
  kNeedMore,            // not enough bytes yet (not an error while a stream is arriving)
  kBadMagic,            // the bytes do not start with the frame magic
  kUnsupportedVersion,  // a frame version this build does not read
  kBadKind,             // a kind outside 1..3
  kBadHeader,           // header fields that do not fit the kind (a code on a transfer, ...)
  kTooLarge,            // a frame longer than the maximum in force
  kBadCustomData,       // the payload container does not decode
  kBadTransfer,         // the scene or node batch does not decode
  kWrongSize,           // DecodeBody given a body of another length than the header says
};

// A short English name of the status ("bad magic", ...); never null.
const char* FrameStatusName(FrameStatus status);
// The socket error code (socket_error.h) that a connection reports for a frame that failed with
// `status`: too large, a payload that does not decode, or any other malformed frame.
std::uint32_t SocketErrorForFrameStatus(FrameStatus status);

struct FrameHeader {
  FrameKind kind = FrameKind::kMessage;
  std::uint32_t code = 0;         // message code; 0 for scenes and node batches
  std::uint32_t customBytes = 0;  // length of the payload container; 0 = no payload
  std::uint64_t dataBytes = 0;    // raw data block (messages) or transfer bytes (scenes, nodes)
  std::uint64_t BodyBytes() const { return dataBytes + customBytes; }
  std::uint64_t FrameBytes() const;  // header included
};

// A decoded frame. `data` points into the body it was decoded from (valid as long as those bytes
// are); the scene, nodes and payload are owned here.
struct DecodedFrame {
  FrameKind kind = FrameKind::kMessage;
  std::uint32_t code = 0;
  const std::uint8_t* data = nullptr;  // raw data block of a message; null when empty
  std::uint32_t dataSize = 0;
  std::unique_ptr<CCustomData> custom;  // null when the frame had no payload
  std::unique_ptr<C3DScene> scene;      // kScene
  CNodeTransfer nodes;                  // kNodes
};

// The outcome of DecodeBody, with the detail of the inner decoder for the log line.
struct FrameDecodeResult {
  FrameStatus status = FrameStatus::kOk;
  CustomDataDecodeStatus customStatus = CustomDataDecodeStatus::kOk;
  SceneTransferStatus transferStatus = SceneTransferStatus::kOk;
  std::size_t offset = 0;  // byte offset in the body at which the problem was found
  bool ok() const { return status == FrameStatus::kOk; }
  // "bad custom data (truncated at body byte 12)" and the like.
  std::string Describe() const;
};

class FrameCodec {
 public:
  static constexpr std::uint8_t kMagic[4] = {'M', 'N', 'E', 'T'};
  static constexpr std::uint16_t kVersion = 1;
  static constexpr std::size_t kHeaderBytes = 24;

  // Append one frame to `out`. A null `custom` sends no payload. False (out unchanged) when the
  // payload nests too deep, the scene or batch does not fit the transfer format, or a length
  // does not fit its field.
  static bool EncodeMessage(std::uint32_t code, const void* data, std::uint32_t size,
                            const CCustomData* custom, std::vector<std::uint8_t>& out);
  // Appends every byte of a message frame except its raw data block: the header (announcing
  // `size` data bytes) then the payload. The block belongs between them, at offset kHeaderBytes
  // of what was appended, so that a sender can write it from the caller's memory without copying.
  static bool EncodeMessageAround(std::uint32_t code, std::uint32_t size, const CCustomData* custom,
                                  std::vector<std::uint8_t>& out);
  static bool EncodeScene(const C3DScene& scene, const CCustomData* custom,
                          std::vector<std::uint8_t>& out);
  static bool EncodeNodes(const CXArray<C3DSceneNode*>& nodes, const CBitArray& withoutObject,
                          const CCustomData* custom, std::vector<std::uint8_t>& out);

  // Reads the header from data[0, size): kNeedMore below kHeaderBytes, kOk with `header` filled,
  // or what is wrong (kTooLarge when the whole frame would exceed `maxFrameBytes`).
  static FrameStatus ParseHeader(const std::uint8_t* data, std::size_t size,
                                 std::uint64_t maxFrameBytes, FrameHeader& header);
  // Decodes the body (the header.BodyBytes() bytes after the header) into `out`. On failure `out`
  // holds nothing owned.
  static FrameDecodeResult DecodeBody(const FrameHeader& header, const std::uint8_t* body,
                                      std::size_t size, DecodedFrame& out);
};

// The bytes of one complete frame, header included, as handed out by FrameReader. Owns its
// memory; movable, not copyable.
class FrameBytes {
 public:
  FrameBytes() = default;
  const std::uint8_t* data() const { return base_.get() + offset_; }
  std::size_t size() const { return size_; }
  const std::uint8_t* body() const { return data() + FrameCodec::kHeaderBytes; }
  std::size_t bodySize() const { return size_ - FrameCodec::kHeaderBytes; }

 private:
  friend class FrameReader;
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> base_;
  std::size_t capacity_ = 0;  // of the block at base_
  std::size_t offset_ = 0;
  std::size_t size_ = 0;
};

// Cuts a byte stream into frames. The caller reads into WritableSpace(), reports what arrived with
// Commit, then takes complete frames with Next. Bytes of a frame not complete yet stay buffered
// across any number of reads. The buffer grows with the bytes that arrive (never by a length read
// from a header alone), so a peer that announces a huge frame and sends little costs little.
class FrameReader {
 public:
  explicit FrameReader(std::uint64_t maxFrameBytes = std::uint64_t{2} << 30);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Applies from the next header parsed on.
  void SetMaxFrameBytes(std::uint64_t bytes) { maxFrameBytes_ = bytes; }

  // Free space at the end of the buffer to read into (never empty). The space offered is limited
  // so that a read does not run past the end of a large frame whose header is known, which lets
  // Next hand that frame over without copying it.
  struct Space {
    std::uint8_t* data;
    std::size_t size;
  };
  Space WritableSpace();
  // `n` bytes were written at the start of the last WritableSpace().
  void Commit(std::size_t n);

  // kOk with the next complete frame (header parsed into `header`), kNeedMore when no complete
  // frame is buffered, or a header error; after an error the stream cannot be resynchronised and
  // the reader should be dropped (or Reset).
  FrameStatus Next(FrameHeader& header, FrameBytes& frame);

  // Gives back the memory of a frame that Next handed over, once nothing refers to its bytes any
  // more. The reader keeps one such block (the larger) and receives the next large frame into
  // it, so that a stream of large frames reuses memory that is already mapped instead of faulting
  // in fresh pages for each; the block is only reused, never sized from a header.
  void ReturnSpare(FrameBytes&& frame);

  // Bytes buffered that do not yet make a complete frame.
  std::size_t BufferedBytes() const { return end_ - begin_; }
  bool HasPartialFrame() const { return BufferedBytes() > 0; }
  void Reset();

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  // Frames at least this long are handed over in the receive buffer itself; shorter ones are
  // copied out so that many small frames in one read cost one copy each.
  static constexpr std::size_t kHandOverBytes = 256 * 1024;

  bool Reserve(std::size_t capacity);
  // Moves the buffered bytes into the spare block when it is larger than the buffer.
  void AdoptSpare();

  std::uint64_t maxFrameBytes_;
  std::unique_ptr<std::uint8_t, FrameBytes::Free> buf_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;  // first byte not yet handed out
  std::size_t end_ = 0;    // one past the last byte received
  bool haveHeader_ = false;
  FrameHeader header_;
  std::unique_ptr<std::uint8_t, FrameBytes::Free> spare_;
  std::size_t spareCapacity_ = 0;
};

}  // namespace mesharo
