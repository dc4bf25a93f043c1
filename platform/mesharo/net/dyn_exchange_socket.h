// CDynExchangeSocket: a socket that exchanges messages, whole scenes and node batches as frames
// (grammar in docs/formats.md, "Wire frames"). It encodes what is sent and declares the four
// receive operations that the layer calls for what arrives at a server; a derived class supplies
// the transport. Not thread-safe: one thread sends at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/mesharo/core/bit_array.h"
#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/net/x_socket.h"
#include "platform/mesharo/scene/scene.h"
#include "platform/mesharo/scene/scene_node.h"

namespace mesharo {

class CDynExchangeSocket : public CXSocket {
 public:
  // Sends a message: `code`, a raw data block (`data` may be null when `size` is 0) and an
  // optional payload (null sends none). Nothing is kept after the call.
  bool SendMessageData(std::uint32_t code, const void* data, std::uint32_t size,
                       const CCustomData* customData);
  // Sends a message whose payload is `data`.
  bool SendCustomData(std::uint32_t code, const CCustomData& data) override;
  // Sends a whole scene with an optional payload. With `takeOwnership` true the socket owns
  // `scene` from the call on and deletes it before returning, whether the send succeeds or not;
  // with false the caller keeps it.
  bool SendScene(C3DScene* scene, bool takeOwnership, const CCustomData* customData);
  // Sends a batch of nodes, each alone (no children travel). A set bit of `withoutObject` sends
  // that node without its object data; missing bits count as clear. `scene` is not used and may
  // be null. The nodes stay the caller's.
  bool SendNodes(const C3DScene* scene, const CXArray<C3DSceneNode*>& nodes,
                 const CBitArray& withoutObject, const CCustomData* customData);

  // Called by a server, on its delivery thread, for what arrives (slot order fixed).
  // ReceiveScene: true when the receiver has taken the scene and released it; on false the layer
  // deletes it.
  virtual bool ReceiveScene(C3DScene* scene, CCustomData* customData) const;
  // A batch of exactly one node. True when the receiver has taken the node; on false the layer
  // deletes it.
  virtual bool ReceiveNode(C3DSceneNode* node, CCustomData* customData) const;
  // A batch of any other size. True when the receiver has taken every node of the array; on
  // false the layer deletes them.
  virtual bool ReceiveNodes(CXArray<C3DSceneNode*>& nodes, CCustomData* customData) const;
  // A message from the connection `socket` (valid during the call; answer with
  // socket->SendCustomData). `data` is the raw block and `customData` the payload, null when the
  // message had none. True when the code was handled.
  virtual bool ReceiveMessageData(CXSocket* socket, std::uint32_t code, const void* data,
                                  std::uint32_t size, CCustomData* customData) const;

 protected:
  // Writes one complete encoded frame. Sets the error code on failure.
  virtual bool SendFrame(std::vector<std::uint8_t>&& frame) = 0;

 private:
  // Transport hooks used by the layer's own sockets; a subclass elsewhere needs neither.
  // TakeSendBuffer: memory to encode the next frame into; a transport that keeps the buffer of
  // its previous send hands it back here (emptied, capacity kept), so that large sends do not
  // fault in fresh pages each time. The default is a new, empty vector.
  virtual std::vector<std::uint8_t> TakeSendBuffer();
  // Writes a frame whose `blockSize`-byte raw data block stays in caller memory (`block`, valid
  // for the call): `frame` holds every other byte, and the block belongs at offset `blockAt`.
  // The default copies the block into place and calls SendFrame.
  virtual bool SendFrameAround(std::vector<std::uint8_t>&& frame, std::size_t blockAt,
                               const void* block, std::size_t blockSize);
};

}  // namespace mesharo
