// The client runs Asio on the caller's thread: connects and writes are synchronous, reads are
// asynchronous operations driven by io_context::run_for in short slices, so that a read period
// can end (error 12) or be cancelled (error 11) while a read stays pending, with every byte that
// arrived kept in the frame reader for the next call.
#include "platform/mesharo/net/dyn_client_socket.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <chrono>
#include <string>

#include "platform/mesharo/core/xstring.h"
#include "platform/mesharo/net/frame.h"

namespace mesharo {

namespace {

using Clock = std::chrono::steady_clock;

// How often the user-cancel callback is asked while a read waits.
constexpr auto kCancelPollPeriod = std::chrono::milliseconds(25);
// A connection attempt that neither succeeds nor fails within this time is abandoned.
constexpr auto kConnectTimeout = std::chrono::seconds(5);

// A run of buffers, as Asio's scatter-gather calls take them.
struct BufferRange {
  const asio::const_buffer* first;
  const asio::const_buffer* last;
  const asio::const_buffer* begin() const { return first; }
  const asio::const_buffer* end() const { return last; }
};

}  // namespace

struct CDynClientSocket::Impl {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  FrameReader reader{kDefaultMaxFrameBytes};
  bool readPending = false;
  bool readFailed = false;  // the pending read ended with an error (peer gone, reset)
  // The buffer of the last frame sent, emptied, so that the next send encodes into memory that
  // is already mapped. Released when the connection closes.
  std::vector<std::uint8_t> sendSpare;

  void StartRead() {
    const FrameReader::Space space = reader.WritableSpace();
    if (space.size == 0) {  // out of memory for the receive buffer
      readFailed = true;
      return;
    }
    readPending = true;
    socket.async_read_some(asio::buffer(space.data, space.size),
                           [this](const asio::error_code& ec, std::size_t n) {
                             readPending = false;
                             if (ec) {
                               readFailed = true;
                               return;
                             }
                             reader.Commit(n);
                           });
  }

  // Runs the io_context for at most `slice`; returns after the pending operation completed or
  // the slice ran out.
  void RunFor(Clock::duration slice) {
    io.restart();
    io.run_for(slice);
  }

  void Close() {
    asio::error_code ignored;
    socket.close(ignored);
    // Let the aborted read complete so that nothing refers to the reader afterwards.
    io.restart();
    io.run();
    readPending = false;
    readFailed = false;
    reader.Reset();
    sendSpare = std::vector<std::uint8_t>();
  }

  // Writes `buffers` whole; on failure closes the connection (part of a frame may have gone, so
  // the stream can no longer be framed) and returns false.
  // Writes every byte of `parts`; on failure closes the connection (part of a frame may have
  // gone, so the stream can no longer be framed) and returns false. Not asio::write, which hands
  // the socket at most 64 KiB per call: a large frame goes in as few calls as the socket's
  // buffer allows.
  template <std::size_t N>
  bool WriteAll(std::array<asio::const_buffer, N> parts) {
    std::size_t first = 0;
    for (;;) {
      while (first < N && parts[first].size() == 0) ++first;
      if (first == N) return true;
      asio::error_code ec;
      std::size_t n = socket.write_some(BufferRange{parts.data() + first, parts.data() + N}, ec);
      if (ec == asio::error::interrupted) continue;
      if (ec) {
        Close();
        return false;
      }
      for (; n > 0; ++first) {
        const std::size_t k = std::min(n, parts[first].size());
        parts[first] += k;
        n -= k;
        if (parts[first].size() != 0) break;
      }
    }
  }

  void KeepForNextSend(std::vector<std::uint8_t>&& frame) {
    frame.clear();
    if (frame.capacity() > sendSpare.capacity()) sendSpare = std::move(frame);
  }
};

CDynClientSocket::CDynClientSocket() : impl_(std::make_unique<Impl>()) {}

CDynClientSocket::~CDynClientSocket() { impl_->Close(); }

bool CDynClientSocket::CreateClient(std::uint16_t port, bool /*reserved*/, const wchar_t* host) {
  impl_->Close();
  const std::string name = (host == nullptr || *host == L'\0') ? "127.0.0.1" : ToUtf8(host);
  asio::error_code ec;
  asio::ip::tcp::resolver resolver(impl_->io);
  const auto endpoints = resolver.resolve(name, std::to_string(port), ec);
  if (ec) {
    SetSocketError(kSocketConnectFailed);
    return false;
  }
  bool done = false;
  asio::error_code connectError = asio::error::timed_out;
  asio::async_connect(impl_->socket, endpoints,
                      [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
                        connectError = e;
                        done = true;
                      });
  impl_->RunFor(kConnectTimeout);
  if (!done) {
    impl_->Close();  // completes the abandoned attempt
    SetSocketError(kSocketConnectFailed);
    return false;
  }
  if (connectError) {
    impl_->Close();
    SetSocketError(kSocketConnectFailed);
    return false;
  }
  impl_->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  SetSocketError(kSocketNoError);
  return true;
}

std::int64_t CDynClientSocket::GetHandle() const {
  return impl_->socket.is_open() ? static_cast<std::int64_t>(impl_->socket.native_handle()) : -1;
}

void CDynClientSocket::CloseSocket() { impl_->Close(); }

void CDynClientSocket::SetMaxFrameSize(std::uint64_t bytes) {
  impl_->reader.SetMaxFrameBytes(bytes);
}

std::vector<std::uint8_t> CDynClientSocket::TakeSendBuffer() { return std::move(impl_->sendSpare); }

bool CDynClientSocket::SendFrame(std::vector<std::uint8_t>&& frame) {
  if (!impl_->socket.is_open()) {
    SetSocketError(kSocketNotConnected);
    return false;
  }
  if (!impl_->WriteAll(std::array<asio::const_buffer, 1>{asio::buffer(frame)})) {
    SetSocketError(kSocketSendFailed);
    return false;
  }
  impl_->KeepForNextSend(std::move(frame));
  return true;
}

bool CDynClientSocket::SendFrameAround(std::vector<std::uint8_t>&& frame, std::size_t blockAt,
                                       const void* block, std::size_t blockSize) {
  if (!impl_->socket.is_open()) {
    SetSocketError(kSocketNotConnected);
    return false;
  }
  const std::array<asio::const_buffer, 3> parts = {
      asio::buffer(frame.data(), blockAt), asio::buffer(block, blockSize),
      asio::buffer(frame.data() + blockAt, frame.size() - blockAt)};
  if (!impl_->WriteAll(parts)) {
    SetSocketError(kSocketSendFailed);
    return false;
  }
  impl_->KeepForNextSend(std::move(frame));
  return true;
}

bool CDynClientSocket::ReadCustomData(std::uint32_t& code, CCustomData& data, int mode) {
  Impl& s = *impl_;
  if (!s.socket.is_open()) {
    SetSocketError(kSocketNotConnected);
    return false;
  }
  const auto period = std::chrono::milliseconds(mode == kReadModePolling ? kReadPeriodMsPolling
                                                                         : kReadPeriodMsBlocking);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + period;
  Clock::time_point nextPoll = start + kCancelPollPeriod;

  for (;;) {
    // Frames already buffered come first, also after the peer has gone.
    for (;;) {
      FrameHeader header;
      FrameBytes bytes;
      FrameStatus status;
      try {
        status = s.reader.Next(header, bytes);
      } catch (const std::bad_alloc&) {
        status = FrameStatus::kTooLarge;
      }
      if (status == FrameStatus::kNeedMore) break;
      if (status != FrameStatus::kOk) {
        s.Close();
        SetSocketError(SocketErrorForFrameStatus(status));
        return false;
      }
      if (header.kind != FrameKind::kMessage) continue;  // transfers are for servers
      DecodedFrame frame;
      const FrameDecodeResult result =
          FrameCodec::DecodeBody(header, bytes.body(), bytes.bodySize(), frame);
      if (!result.ok()) {
        s.Close();
        SetSocketError(SocketErrorForFrameStatus(result.status));
        return false;
      }
      s.reader.ReturnSpare(std::move(bytes));
      code = frame.code;
      if (frame.custom) {
        data = std::move(*frame.custom);
      } else {
        data.RemoveAll();
      }
      SetSocketError(kSocketNoError);
      return true;
    }

    if (s.readFailed && !s.readPending) {
      s.Close();
      SetSocketError(kSocketClosedByPeer);
      return false;
    }
    Clock::time_point now = Clock::now();
    if (now >= nextPoll) {
      if (PollUserCancel()) {
        SetSocketError(kSocketUserCancelled);
        return false;
      }
      now = Clock::now();
      nextPoll = now + kCancelPollPeriod;
    }
    if (now >= deadline) {
      SetSocketError(kSocketTimeout);
      return false;
    }
    if (!s.readPending) s.StartRead();
    if (s.readPending) s.RunFor(std::min(deadline, nextPoll) - now);
  }
}

}  // namespace mesharo
