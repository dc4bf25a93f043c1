/*
 * Builds binary frames for messages, scenes and node batches, and cuts a received byte stream back
 * into such frames. A frame is a little-endian header, then the data part, then an optional custom
 * payload; encoding and DecodeBody both depend on that order. To receive, ask the reader for
 * WritableSpace, write into it, Commit the count, then call Next until it stops returning kOk. A
 * finished frame's body goes to DecodeBody, and its block can come back through ReturnSpare.
 * WritableSpace and Next share the cached header, so an accepted header is not parsed again while
 * the rest of its frame arrives.
 */
#include "platform/mesharo/net/frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/mesharo/core/byte_order.h"
#include "platform/mesharo/net/socket_error.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace mesharo {

namespace {

constexpr std::size_t kMagicBytes = 4;

// The fields fill 24 bytes: magic at 0, version at 4, kind at 6, code at 8, payload size at 12,
// data size at 16. ParseHeader reads the same offsets, so the two must change together.
void WriteHeader(std::uint8_t* p, FrameKind kind, std::uint32_t code, std::uint32_t customBytes,
                 std::uint64_t dataBytes) {
  std::memcpy(p, FrameCodec::kMagic, kMagicBytes);
  StoreLE<std::uint16_t>(p + 4, FrameCodec::kVersion);
  StoreLE<std::uint16_t>(p + 6, static_cast<std::uint16_t>(kind));
  StoreLE<std::uint32_t>(p + 8, code);
  StoreLE<std::uint32_t>(p + 12, customBytes);
  StoreLE<std::uint64_t>(p + 16, dataBytes);
}

// Appends a header placeholder, runs `body` (which appends the data part and returns false on
// failure), appends the payload and fills the header in. Restores `out` on failure.
template <class F>
bool EncodeFrame(FrameKind kind, std::uint32_t code, const CCustomData* custom,
                 std::vector<std::uint8_t>& out, F&& body) {
  // The frame is appended, so `out` may already hold earlier frames; positions are kept as offsets
  // because growing the vector can move its storage.
  const std::size_t start = out.size();
  try {
    out.resize(start + FrameCodec::kHeaderBytes);
    if (!body()) {
      out.resize(start);
      return false;
    }
    const std::size_t dataBytes = out.size() - start - FrameCodec::kHeaderBytes;
    const std::size_t customStart = out.size();
    if (custom != nullptr && !custom->AppendEncoded(out)) {
      out.resize(start);
      return false;
    }
    const std::size_t customBytes = out.size() - customStart;
    // The header stores the payload size in 32 bits; a larger one would be truncated and the
    // receiver would lose the frame boundary.
    if (customBytes > std::numeric_limits<std::uint32_t>::max()) {
      out.resize(start);
      return false;
    }
    // The pointer is taken only now, after the last append, since an earlier one could be left
    // dangling by a reallocation.
    WriteHeader(out.data() + start, kind, code, static_cast<std::uint32_t>(customBytes), dataBytes);
    return true;
  } catch (const std::exception&) {  // allocation failure
    out.resize(start);
    return false;
  }
}

}  // namespace

const char* FrameStatusName(FrameStatus status) {
  switch (status) {
    case FrameStatus::kOk:
      return "ok";
    case FrameStatus::kNeedMore:
      return "incomplete frame";
    case FrameStatus::kBadMagic:
      return "bad frame magic";
    case FrameStatus::kUnsupportedVersion:
      return "unsupported frame version";
    case FrameStatus::kBadKind:
      return "unknown frame kind";
    case FrameStatus::kBadHeader:
      return "inconsistent frame header";
    case FrameStatus::kTooLarge:
      return "frame larger than the maximum";
    case FrameStatus::kBadCustomData:
      return "payload does not decode";
    case FrameStatus::kBadTransfer:
      return "scene or node batch does not decode";
    case FrameStatus::kWrongSize:
      return "body size does not match the header";
  }
  return "unknown frame status";
}

// Magic, version, kind and header faults share the default, and so would kOk and kNeedMore, so the
// result means something only for a failure status.
std::uint32_t SocketErrorForFrameStatus(FrameStatus status) {
  switch (status) {
    case FrameStatus::kTooLarge:
      return kSocketFrameTooLarge;
    case FrameStatus::kBadCustomData:
    case FrameStatus::kBadTransfer:
    case FrameStatus::kWrongSize:
      return kSocketBadPayload;
    default:
      return kSocketBadFrame;
  }
}

std::uint64_t FrameHeader::FrameBytes() const { return FrameCodec::kHeaderBytes + BodyBytes(); }

// The offset counts from the start of the body, not of the frame, and is printed only for the two
// statuses that set it.
std::string FrameDecodeResult::Describe() const {
  std::string text = FrameStatusName(status);
  if (status == FrameStatus::kBadCustomData) {
    text += " (";
    text += CustomDataDecodeStatusName(customStatus);
    text += " at body byte " + std::to_string(offset) + ")";
  } else if (status == FrameStatus::kBadTransfer) {
    text += " (";
    text += SceneTransferStatusName(transferStatus);
    text += " at body byte " + std::to_string(offset) + ")";
  }
  return text;
}

bool FrameCodec::EncodeMessage(std::uint32_t code, const void* data, std::uint32_t size,
                               const CCustomData* custom, std::vector<std::uint8_t>& out) {
  if (size != 0 && data == nullptr) return false;
  return EncodeFrame(FrameKind::kMessage, code, custom, out, [&] {
    if (size != 0) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      out.insert(out.end(), bytes, bytes + size);
    }
    return true;
  });
}

// Leaves the data out: `out` receives the header directly followed by the encoded payload, while
// the header already announces `size` data bytes. The caller has to send those bytes between the
// two. With size 100, the payload starts at kHeaderBytes in `out` but at kHeaderBytes + 100 in the
// stream.
bool FrameCodec::EncodeMessageAround(std::uint32_t code, std::uint32_t size,
                                     const CCustomData* custom, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  try {
    out.resize(start + kHeaderBytes);
    if (custom != nullptr && !custom->AppendEncoded(out)) {
      out.resize(start);
      return false;
    }
    const std::size_t customBytes = out.size() - start - kHeaderBytes;
    if (customBytes > std::numeric_limits<std::uint32_t>::max()) {
      out.resize(start);
      return false;
    }
    WriteHeader(out.data() + start, FrameKind::kMessage, code,
                static_cast<std::uint32_t>(customBytes), size);
    return true;
  } catch (const std::exception&) {  // allocation failure
    out.resize(start);
    return false;
  }
}

bool FrameCodec::EncodeScene(const C3DScene& scene, const CCustomData* custom,
                             std::vector<std::uint8_t>& out) {
  return EncodeFrame(FrameKind::kScene, 0, custom, out,
                     [&] { return SceneTransferCodec::EncodeScene(scene, out); });
}

bool FrameCodec::EncodeNodes(const CXArray<C3DSceneNode*>& nodes, const CBitArray& withoutObject,
                             const CCustomData* custom, std::vector<std::uint8_t>& out) {
  return EncodeFrame(FrameKind::kNodes, 0, custom, out,
                     [&] { return SceneTransferCodec::EncodeNodes(nodes, withoutObject, out); });
}

// `header` is written only when kOk is returned, so callers may pass a stored header without
// losing it on failure.
FrameStatus FrameCodec::ParseHeader(const std::uint8_t* data, std::size_t size,
                                    std::uint64_t maxFrameBytes, FrameHeader& header) {
  // Judge what has arrived as early as possible, so that garbage is refused without waiting for
  // a whole header.
  if (size == 0) return FrameStatus::kNeedMore;
  // With fewer than four bytes only the part that has arrived is compared, so a wrong first byte
  // is refused at once.
  if (std::memcmp(data, kMagic, std::min(size, kMagicBytes)) != 0) return FrameStatus::kBadMagic;
  if (size >= 6 && LoadLE<std::uint16_t>(data + 4) != kVersion)
    return FrameStatus::kUnsupportedVersion;
  if (size >= 8) {
    const std::uint16_t kind = LoadLE<std::uint16_t>(data + 6);
    // Checked before the cast to FrameKind below, so the switch in DecodeBody meets only the three
    // known kinds.
    if (kind < 1 || kind > 3) return FrameStatus::kBadKind;
  }
  if (size < kHeaderBytes) return FrameStatus::kNeedMore;

  FrameHeader h;
  h.kind = static_cast<FrameKind>(LoadLE<std::uint16_t>(data + 6));
  h.code = LoadLE<std::uint32_t>(data + 8);
  h.customBytes = LoadLE<std::uint32_t>(data + 12);
  h.dataBytes = LoadLE<std::uint64_t>(data + 16);
  if (h.kind == FrameKind::kMessage) {
    // DecodedFrame holds a message's size in 32 bits, so a larger count could not be delivered
    // intact.
    if (h.dataBytes > std::numeric_limits<std::uint32_t>::max()) return FrameStatus::kBadHeader;
  } else {
    // Scene and node frames are encoded with code 0, and an empty data part is refused for them,
    // whereas a message may be empty.
    if (h.code != 0 || h.dataBytes == 0 || h.dataBytes > kSceneTransferMaxBytes)
      return FrameStatus::kBadHeader;
  }
  // dataBytes <= 2^32 and customBytes < 2^32 here, so the sum cannot overflow.
  if (h.FrameBytes() > maxFrameBytes) return FrameStatus::kTooLarge;
  header = h;
  return FrameStatus::kOk;
}

// For a message, `out.data` points into `body` instead of copying it, so the body's memory must
// outlive the use of `out`. On failure `out` is reset, so no half-decoded frame is left behind.
FrameDecodeResult FrameCodec::DecodeBody(const FrameHeader& header, const std::uint8_t* body,
                                         std::size_t size, DecodedFrame& out) {
  out = DecodedFrame();
  FrameDecodeResult result;
  // This equality keeps `body + dataBytes` and the payload length inside the buffer for a header
  // that ParseHeader accepted.
  if (size != header.BodyBytes()) {
    result.status = FrameStatus::kWrongSize;
    return result;
  }
  const std::size_t dataBytes = static_cast<std::size_t>(header.dataBytes);
  out.kind = header.kind;
  out.code = header.code;

  if (header.customBytes != 0) {
    auto custom = std::make_unique<CCustomData>();
    const CustomDataDecodeResult r =
        CustomDataCodec::Decode(body + dataBytes, header.customBytes, *custom);
    if (!r.ok()) {
      result.status = FrameStatus::kBadCustomData;
      result.customStatus = r.status;
      // The decoder counts from the start of the payload, which follows the data: a fault at
      // payload byte 7 after 100 data bytes is reported as 107.
      result.offset = dataBytes + r.offset;
      out = DecodedFrame();
      return result;
    }
    out.custom = std::move(custom);
  }

  SceneTransferResult r;
  switch (header.kind) {
    case FrameKind::kMessage:
      out.data = dataBytes != 0 ? body : nullptr;
      out.dataSize = static_cast<std::uint32_t>(dataBytes);
      return result;
    case FrameKind::kScene:
      r = SceneTransferCodec::DecodeScene(body, dataBytes, out.scene);
      break;
    case FrameKind::kNodes:
      r = SceneTransferCodec::DecodeNodes(body, dataBytes, out.nodes);
      break;
  }
  if (!r.ok()) {
    result.status = FrameStatus::kBadTransfer;
    result.transferStatus = r.status;
    result.offset = r.offset;
    out = DecodedFrame();
  }
  return result;
}

// ---- FrameReader ---------------------------------------------------------------------------

FrameReader::FrameReader(std::uint64_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

namespace {

// Large receive buffers are offered to the kernel for huge pages, so that receiving a large frame
// into fresh memory costs a few page faults instead of one per 4 KiB. Only a hint.
void AdviseHugePages(std::uint8_t* p, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // The start is rounded up and the end down to 2 MiB, so the advice covers only whole huge pages
  // inside the block. A 4 MiB block at address 3 MiB gives the range 4 to 6 MiB; a block
  // containing no aligned 2 MiB stretch is skipped.
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

void FrameReader::Reset() {
  buf_.reset();
  capacity_ = begin_ = end_ = 0;
  haveHeader_ = false;
  spare_.reset();
  spareCapacity_ = 0;
}

bool FrameReader::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  // realloc: large blocks are remapped rather than copied by the C library.
  auto* grown = static_cast<std::uint8_t*>(std::realloc(buf_.get(), capacity));
  // A failed realloc leaves the old block valid and still owned by buf_, so the buffered bytes
  // survive.
  if (grown == nullptr) return false;
  (void)buf_.release();
  // Ownership was released first because realloc has already disposed of the old block; resetting
  // without that would free it twice.
  buf_.reset(grown);
  capacity_ = capacity;
  AdviseHugePages(grown, capacity);
  return true;
}

// Moves the unread bytes to the front of the spare block and frees the old buffer. The spare must
// hold at least BufferedBytes(), which WritableSpace checks before calling.
void FrameReader::AdoptSpare() {
  const std::size_t n = end_ - begin_;
  if (n > 0) std::memcpy(spare_.get(), buf_.get() + begin_, n);
  buf_ = std::move(spare_);
  capacity_ = spareCapacity_;
  spareCapacity_ = 0;
  begin_ = 0;
  end_ = n;
}

// Keeps the block only if it is larger than the present spare; otherwise it is freed. The frame is
// emptied either way, so pointers into it, such as the data of a message decoded from it, must no
// longer be in use.
void FrameReader::ReturnSpare(FrameBytes&& frame) {
  if (frame.base_ && frame.capacity_ >= kHandOverBytes && frame.capacity_ > spareCapacity_) {
    spare_ = std::move(frame.base_);
    spareCapacity_ = frame.capacity_;
  }
  frame = FrameBytes{};
}

FrameReader::Space FrameReader::WritableSpace() {
  std::size_t limit = kChunk;
  if (!haveHeader_ && BufferedBytes() >= FrameCodec::kHeaderBytes) {
    FrameHeader h;
    // A refused header is not reported here; the limit stays at one chunk and Next returns the
    // status.
    if (FrameCodec::ParseHeader(buf_.get() + begin_, BufferedBytes(), maxFrameBytes_, h) ==
        FrameStatus::kOk) {
      header_ = h;
      haveHeader_ = true;
    }
  }
  if (haveHeader_) {
    const std::uint64_t total = header_.FrameBytes();
    const std::uint64_t remaining = total > BufferedBytes() ? total - BufferedBytes() : 0;
    const std::uint64_t cap = std::numeric_limits<std::size_t>::max() / 2;
    // A large frame gets exactly its missing bytes, so the read stops at its end and Next need not
    // copy a following frame out of the block it hands over. Smaller frames may read ahead by up
    // to a chunk.
    if (total >= kHandOverBytes && remaining > 0)
      limit = static_cast<std::size_t>(std::min(remaining, cap));
    else
      limit = static_cast<std::size_t>(std::max<std::uint64_t>(kChunk, std::min(remaining, cap)));
    // A large frame that does not fit the buffer goes into the spare block when that is larger:
    // memory this reader already holds, so no header decides an allocation.
    if (total >= kHandOverBytes && spareCapacity_ > capacity_ && capacity_ - begin_ < total &&
        spareCapacity_ >= BufferedBytes())
      AdoptSpare();
  }
  const std::size_t wanted = std::min(limit, kChunk);
  if (capacity_ - end_ < wanted) {
    // Closing the gap left by consumed frames may free enough room to avoid growing.
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < wanted) {
      // Grow by what has arrived (doubling), never by more than the frame still needs.
      std::size_t grow = std::max(kChunk, end_);
      // With 4 chunks buffered and 3 still missing from a large frame, doubling would add 4, but
      // the limit cuts that to 3.
      grow = std::max(std::min(grow, limit), wanted);
      if (!Reserve(end_ + grow)) return {nullptr, 0};
    }
  }
  return {buf_.get() + end_, std::min(capacity_ - end_, limit)};
}

// Call after writing `n` bytes at the start of the space last returned; the clamp keeps end_
// within the buffer.
void FrameReader::Commit(std::size_t n) { end_ += std::min(n, capacity_ - end_); }

// A refused header consumes nothing, so later calls return the same status until Reset. If an
// allocation throws, the frame's bytes stay buffered and its header is parsed afresh next time.
FrameStatus FrameReader::Next(FrameHeader& header, FrameBytes& frame) {
  if (BufferedBytes() == 0) return FrameStatus::kNeedMore;
  if (!haveHeader_) {
    const FrameStatus status =
        FrameCodec::ParseHeader(buf_.get() + begin_, BufferedBytes(), maxFrameBytes_, header_);
    if (status != FrameStatus::kOk) return status;
    haveHeader_ = true;
  }
  const std::uint64_t total = header_.FrameBytes();
  if (BufferedBytes() < total) return FrameStatus::kNeedMore;
  const std::size_t size = static_cast<std::size_t>(total);
  header = header_;
  haveHeader_ = false;

  frame = FrameBytes{};
  if (size >= kHandOverBytes) {
    // Hand the receive buffer itself over; what follows the frame moves to a fresh buffer.
    const std::size_t leftover = end_ - begin_ - size;
    std::unique_ptr<std::uint8_t, FrameBytes::Free> rest;
    std::size_t restCapacity = 0;
    if (leftover > 0) {
      restCapacity = std::max(kChunk, leftover);
      rest.reset(static_cast<std::uint8_t*>(std::malloc(restCapacity)));
      if (!rest) throw std::bad_alloc();
      std::memcpy(rest.get(), buf_.get() + begin_ + size, leftover);
    }
    frame.base_ = std::move(buf_);
    frame.capacity_ = capacity_;
    // The frame may start inside the block, behind smaller frames already consumed, so the offset
    // travels with it.
    frame.offset_ = begin_;
    frame.size_ = size;
    buf_ = std::move(rest);
    capacity_ = restCapacity;
    begin_ = 0;
    end_ = leftover;
  } else {
    frame.base_.reset(static_cast<std::uint8_t*>(std::malloc(size)));
    if (!frame.base_) throw std::bad_alloc();
    std::memcpy(frame.base_.get(), buf_.get() + begin_, size);
    frame.capacity_ = size;
    frame.size_ = size;
    begin_ += size;
    // An emptied buffer is rewound, so the next read starts at its front without a move.
    if (begin_ == end_) begin_ = end_ = 0;
  }
  return FrameStatus::kOk;
}

}  // namespace mesharo
