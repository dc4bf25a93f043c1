/*
 * Encodes messages, scenes and node batches into complete frames and hands them to the transport
 * that a derived class supplies. Each send takes a buffer from TakeSendBuffer, encodes into it and
 * passes it on to SendFrame, or to SendFrameAround for a large raw block. A failure to encode sets
 * kSocketEncodeFailed before any byte is written, so the connection stays usable; errors while
 * writing are left to the transport to report. The receive operations here decline whatever
 * arrives until a derived class overrides them.
 */
#include "platform/mesharo/net/dyn_exchange_socket.h"

#include <utility>

#include "platform/mesharo/net/frame.h"

namespace mesharo {

namespace {

// Raw data blocks at least this long are written from the caller's memory rather than copied
// into the frame.
constexpr std::uint32_t kWriteAroundBytes = 64 * 1024;

}  // namespace

std::vector<std::uint8_t> CDynExchangeSocket::TakeSendBuffer() { return {}; }

bool CDynExchangeSocket::SendFrameAround(std::vector<std::uint8_t>&& frame, std::size_t blockAt,
                                         const void* block, std::size_t blockSize) {
  try {
    const auto* bytes = static_cast<const std::uint8_t*>(block);
    // Bytes from blockAt onward move up by blockSize, so the frame ends up contiguous and in wire
    // order.
    frame.insert(frame.begin() + static_cast<std::ptrdiff_t>(blockAt), bytes, bytes + blockSize);
  } catch (const std::exception&) {  // allocation failure
    SetSocketError(kSocketEncodeFailed);
    return false;
  }
  return SendFrame(std::move(frame));
}

bool CDynExchangeSocket::SendMessageData(std::uint32_t code, const void* data, std::uint32_t size,
                                         const CCustomData* customData) {
  if (size != 0 && data == nullptr) {
    SetSocketError(kSocketEncodeFailed);
    return false;
  }
  std::vector<std::uint8_t> frame = TakeSendBuffer();
  // Clearing keeps the capacity, so a buffer handed back by the transport is reused without a new
  // allocation.
  frame.clear();
  // A block of 65535 bytes is still copied into the frame; one of 65536 takes this branch.
  if (size >= kWriteAroundBytes) {
    if (!FrameCodec::EncodeMessageAround(code, size, customData, frame)) {
      SetSocketError(kSocketEncodeFailed);
      return false;
    }
    // The raw block follows the header directly, so the header size is the offset at which it
    // belongs.
    return SendFrameAround(std::move(frame), FrameCodec::kHeaderBytes, data, size);
  }
  if (!FrameCodec::EncodeMessage(code, data, size, customData, frame)) {
    SetSocketError(kSocketEncodeFailed);
    return false;
  }
  return SendFrame(std::move(frame));
}

bool CDynExchangeSocket::SendCustomData(std::uint32_t code, const CCustomData& data) {
  return SendMessageData(code, nullptr, 0, &data);
}

bool CDynExchangeSocket::SendScene(C3DScene* scene, bool takeOwnership,
                                   const CCustomData* customData) {
  // The scene is released on every way out when it was handed over.
  std::unique_ptr<C3DScene, CInstanciatedObjectReleaser> owned(takeOwnership ? scene : nullptr);
  if (scene == nullptr) {
    SetSocketError(kSocketEncodeFailed);
    return false;
  }
  std::vector<std::uint8_t> frame = TakeSendBuffer();
  frame.clear();
  if (!FrameCodec::EncodeScene(*scene, customData, frame)) {
    SetSocketError(kSocketEncodeFailed);
    return false;
  }
  // Releasing the scene here keeps its memory from being held during a write that may block.
  owned.reset();  // the bytes are all that is needed from here on
  return SendFrame(std::move(frame));
}

bool CDynExchangeSocket::SendNodes(const C3DScene* /*scene*/, const CXArray<C3DSceneNode*>& nodes,
                                   const CBitArray& withoutObject, const CCustomData* customData) {
  std::vector<std::uint8_t> frame = TakeSendBuffer();
  frame.clear();
  if (!FrameCodec::EncodeNodes(nodes, withoutObject, customData, frame)) {
    SetSocketError(kSocketEncodeFailed);
    return false;
  }
  return SendFrame(std::move(frame));
}

bool CDynExchangeSocket::ReceiveScene(C3DScene* /*scene*/, CCustomData* /*customData*/) const {
  return false;
}

bool CDynExchangeSocket::ReceiveNode(C3DSceneNode* /*node*/, CCustomData* /*customData*/) const {
  return false;
}

bool CDynExchangeSocket::ReceiveNodes(CXArray<C3DSceneNode*>& /*nodes*/,
                                      CCustomData* /*customData*/) const {
  return false;
}

// The server's delivery code ignores this result, so an unhandled message is simply dropped.
bool CDynExchangeSocket::ReceiveMessageData(CXSocket* /*socket*/, std::uint32_t /*code*/,
                                            const void* /*data*/, std::uint32_t /*size*/,
                                            CCustomData* /*customData*/) const {
  return false;
}

}  // namespace mesharo
