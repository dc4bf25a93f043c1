// Feeds arbitrary bytes to the frame reader in chunks whose size the first byte picks, decodes
// every frame that comes out, and checks that whatever decodes encodes again to a frame that
// decodes to the same bytes. Also parses the input as one header followed by its body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/mesharo/mesharo.h"

using namespace mesharo;

namespace {

constexpr std::uint64_t kMaxFrame = std::uint64_t{1} << 20;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool Reencode(const DecodedFrame& f, std::vector<std::uint8_t>& out) {
  switch (f.kind) {
    case FrameKind::kMessage:
      return FrameCodec::EncodeMessage(f.code, f.data, f.dataSize, f.custom.get(), out);
    case FrameKind::kScene:
      return FrameCodec::EncodeScene(*f.scene, f.custom.get(), out);
    case FrameKind::kNodes: {
      CXArray<C3DSceneNode*> nodes;
      for (const auto& n : f.nodes.nodes) nodes.Add(n.get());
      return FrameCodec::EncodeNodes(nodes, f.nodes.without_object, f.custom.get(), out);
    }
  }
  return false;
}

// Decodes one whole frame held in `bytes`; true when it decoded.
bool DecodeWhole(const std::vector<std::uint8_t>& bytes, DecodedFrame& out) {
  FrameHeader h;
  if (FrameCodec::ParseHeader(bytes.data(), bytes.size(), kMaxFrame, h) != FrameStatus::kOk)
    return false;
  if (h.FrameBytes() != bytes.size()) return false;
  return FrameCodec::DecodeBody(h, bytes.data() + FrameCodec::kHeaderBytes,
                                bytes.size() - FrameCodec::kHeaderBytes, out)
      .ok();
}

void RoundTrip(const DecodedFrame& f) {
  std::vector<std::uint8_t> again;
  Check(Reencode(f, again));
  DecodedFrame second;
  Check(DecodeWhole(again, second));
  std::vector<std::uint8_t> third;
  Check(Reencode(second, third));
  Check(third == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;

  FrameReader reader(kMaxFrame);
  std::size_t at = 0;
  bool broken = false;
  while (at < size && !broken) {
    const FrameReader::Space space = reader.WritableSpace();
    Check(space.size > 0);
    const std::size_t n = std::min({space.size, chunk, size - at});
    std::memcpy(space.data, data + at, n);
    reader.Commit(n);
    at += n;
    for (;;) {
      FrameHeader header;
      FrameBytes bytes;
      const FrameStatus status = reader.Next(header, bytes);
      if (status == FrameStatus::kNeedMore) break;
      if (status != FrameStatus::kOk) {
        broken = true;
        break;
      }
      Check(bytes.size() == header.FrameBytes());
      DecodedFrame frame;
      if (FrameCodec::DecodeBody(header, bytes.body(), bytes.bodySize(), frame).ok()) {
        RoundTrip(frame);
      } else {
        Check(!frame.custom && !frame.scene && frame.nodes.nodes.empty());
      }
    }
  }

  FrameHeader h;
  if (FrameCodec::ParseHeader(data, size, kMaxFrame, h) == FrameStatus::kOk) {
    const std::size_t body = size - FrameCodec::kHeaderBytes;
    DecodedFrame frame;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(h.BodyBytes(), body));
    if (FrameCodec::DecodeBody(h, data + FrameCodec::kHeaderBytes, take, frame).ok())
      RoundTrip(frame);
  }
  return 0;
}
