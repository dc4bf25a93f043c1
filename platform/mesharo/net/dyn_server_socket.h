// CDynServerSocket: the listening end of an exchange. It accepts any number of connections on the
// loopback interface (a peer elsewhere on the network cannot push content into the application)
// and delivers every message, scene and node batch to the receive operations of the subclass on
// one delivery thread, in arrival order per connection. A connection that sends a malformed or
// oversized frame is closed with one log line; the others go on. Each connection keeps the memory
// of a large frame after delivery and receives its next large frame into it, until it closes.
// Create, stop and destroy from one controlling thread; receive operations run on the delivery
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/mesharo/net/dyn_exchange_socket.h"

namespace mesharo {

class CDynServerSocket : public CDynExchangeSocket {
 public:
  CDynServerSocket();
  // Stops listening and joins the delivery thread. A subclass whose receive operations use its
  // own members must call StopListening(true) in its destructor, before those members go.
  ~CDynServerSocket() override;

  // Listens on the loopback interface on `port` (0 picks a free port; see GetPort). `maxPending`
  // is the backlog of connections not yet accepted; `reserved` is not used. False with
  // kSocketListenFailed when the port cannot be bound, or when already listening.
  bool CreateServer(std::uint16_t port, int maxPending, bool reserved);
  // The port listened on, 0 when not listening.
  std::uint16_t GetPort() const;
  // Stops accepting, closes every connection and ends the delivery thread; with `wait` true it
  // returns only after the thread has finished (a delivery in progress completes first). Frames
  // not yet delivered are dropped. Idempotent; the socket may listen again afterwards.
  void StopListening(bool wait);

  // The listening descriptor, or -1.
  std::int64_t GetHandle() const override;
  // StopListening(false).
  void CloseSocket() override;

  // Answers on the connection whose frame is being delivered; callable only from inside a
  // receive operation (elsewhere false with kSocketNotConnected). The answer is queued and
  // written in order after earlier answers to that connection.
  bool SendCustomData(std::uint32_t code, const CCustomData& data) override;
  // The per-connection socket whose frame is being delivered, so that ReceiveScene, ReceiveNode
  // and ReceiveNodes can tell which connection sent a transfer (its GetHandle identifies the
  // connection; SendCustomData on it answers there). Valid only inside a receive operation, on
  // the delivery thread, until that operation returns; null anywhere else. Not owned.
  CXSocket* GetDeliveringSocket() const;

  // Largest frame accepted from a connection (header included); applies to frames whose header
  // arrives after the call. kDefaultMaxFrameBytes by default.
  void SetMaxFrameSize(std::uint64_t bytes);
  // Connections currently open.
  std::size_t GetConnectionCount() const;

 protected:
  bool SendFrame(std::vector<std::uint8_t>&& frame) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mesharo
