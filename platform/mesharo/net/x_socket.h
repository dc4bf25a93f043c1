// CXSocket: the base of every socket of the layer. It carries the last error code, the opaque
// callback data and the user-cancel callback that waits poll, and declares the operations that
// both ends of a connection offer. Objects are used from one thread at a time, except where a
// derived class says otherwise.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/net/socket_error.h"

namespace mesharo {

// Called while a wait is in progress, with the socket's callback data; true cancels the wait.
using UserCancelCallback = bool (*)(void* callbackData);

// Default port of the exchange and the largest frame accepted by default (header included).
inline constexpr std::uint16_t kDefaultExchangePort = 4768;
inline constexpr std::uint64_t kDefaultMaxFrameBytes = std::uint64_t{2} << 30;

// Read modes of ReadCustomData: both return after one read period at most; mode 1 (used when a
// progress callback exists) has the shorter period, so that the caller's cancel polls run often.
inline constexpr int kReadModeBlocking = 0;
inline constexpr int kReadModePolling = 1;
inline constexpr int kReadPeriodMsBlocking = 250;
inline constexpr int kReadPeriodMsPolling = 100;

class CXSocket {
 public:
  CXSocket() = default;
  CXSocket(const CXSocket&) = delete;
  CXSocket& operator=(const CXSocket&) = delete;
  virtual ~CXSocket() = default;

  // An identifier of the connection. A client returns its native descriptor while connected and
  // -1 otherwise; a server returns its listening descriptor while listening and -1 otherwise. The
  // per-connection socket that a server hands to its receive operations returns a connection id
  // that the process never hands out again, and keeps returning it after the connection closed.
  virtual std::int64_t GetHandle() const = 0;
  // Closes the connection (or, for a server, stops listening without waiting). Idempotent.
  virtual void CloseSocket() = 0;

  // Sends one message frame: `code` with `data` as its payload. False (and an error code) when
  // there is no connection or the write fails.
  virtual bool SendCustomData(std::uint32_t code, const CCustomData& data) = 0;
  // Waits for the next message frame for at most one read period of `mode`. True with the code
  // and payload (an absent payload reads as an empty container); false with error 12 when
  // nothing complete arrived in time (bytes of a partial frame are kept for the next read), 11
  // when the user-cancel callback answered true, any other code when the connection broke. The
  // base has no connection to read and fails with kSocketNotConnected.
  virtual bool ReadCustomData(std::uint32_t& code, CCustomData& data, int mode);

  // The code of the last failure (0 after a success that resets it: CreateClient, CreateServer,
  // a successful read). Readable from any thread.
  std::uint32_t GetSocketError() const { return error_.load(std::memory_order_acquire); }
  void SetSocketError(std::uint32_t code) { error_.store(code, std::memory_order_release); }

  // Not owned; handed back unchanged to the user-cancel callback.
  void SetCallbackData(void* data) { callbackData_ = data; }
  void* GetCallbackData() const { return callbackData_; }
  void SetUserCancelCallback(UserCancelCallback callback) { userCancel_ = callback; }
  UserCancelCallback GetUserCancelCallback() const { return userCancel_; }

 protected:
  // Asks the user-cancel callback, when one is set; true means cancel.
  bool PollUserCancel() const { return userCancel_ != nullptr && userCancel_(callbackData_); }

 private:
  std::atomic<std::uint32_t> error_{kSocketNoError};
  void* callbackData_ = nullptr;
  UserCancelCallback userCancel_ = nullptr;
};

}  // namespace mesharo
