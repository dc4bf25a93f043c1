// CDynClientSocket: the connecting end of an exchange. It connects to a server, sends frames and
// reads message frames with a bounded wait, so that the caller can poll for a cancel between
// reads. The memory of the last frame sent is kept for the next send until the connection closes.
// Not thread-safe: use one socket from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mesharo/net/dyn_exchange_socket.h"

namespace mesharo {

class CDynClientSocket : public CDynExchangeSocket {
 public:
  CDynClientSocket();
  ~CDynClientSocket() override;

  // Connects to `host` (a name or address; null or empty means the loopback host) on `port`.
  // `reserved` is not used. Closes any previous connection first. True when connected; else
  // false with kSocketConnectFailed.
  bool CreateClient(std::uint16_t port, bool reserved, const wchar_t* host);

  // The native descriptor of the connection, or -1.
  std::int64_t GetHandle() const override;
  void CloseSocket() override;

  // Reads the next message frame (see CXSocket). While waiting, the user-cancel callback is
  // polled every few tens of milliseconds. Scene and node frames sent to a client are skipped.
  bool ReadCustomData(std::uint32_t& code, CCustomData& data, int mode) override;

  // Largest frame accepted by reads (header included); kDefaultMaxFrameBytes by default.
  void SetMaxFrameSize(std::uint64_t bytes);

 protected:
  bool SendFrame(std::vector<std::uint8_t>&& frame) override;

 private:
  // The buffer of the previous send, kept (capacity and all) until the connection closes.
  std::vector<std::uint8_t> TakeSendBuffer() override;
  // One gathered write of the frame's bytes around the caller's data block.
  bool SendFrameAround(std::vector<std::uint8_t>&& frame, std::size_t blockAt, const void* block,
                       std::size_t blockSize) override;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mesharo
