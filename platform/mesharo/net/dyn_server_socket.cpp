// The server runs one Asio io_context on one I/O thread (accepting, reading, cutting frames,
// writing answers) and one delivery thread that decodes frames and calls the receive operations,
// so that a slow receiver never stalls the network side and every receive operation runs on the
// same thread. Connection state is touched only on the I/O thread, except the write queue, which
// a per-connection mutex guards: an answer given while nothing is queued for its connection is
// written straight from the delivery thread (a small answer then costs no hop through the I/O
// thread), and only what the socket does not take at once is queued for the I/O thread. The
// memory of a large frame goes back to its connection after delivery and receives the next large
// frame. A connection whose frames wait undelivered beyond a bound stops
// being read until the delivery thread catches up, which pushes back on a fast sender through
// TCP instead of buffering without limit.
#include "platform/mesharo/net/dyn_server_socket.h"

#include <sys/socket.h>

#include <asio.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/mesharo/net/frame.h"
#include "platform/mesharo/net/net_log.h"

namespace mesharo {

namespace {

// Connection identifiers handed out by GetHandle of the per-connection sockets: never reused in
// the process, so a handle recorded by a receiver cannot come to mean another connection.
std::atomic<std::int64_t> g_nextConnectionId{1};

// Reading of a connection pauses while this much of it waits for delivery.
constexpr std::size_t kMaxQueuedBytes = std::size_t{64} << 20;
constexpr std::size_t kMaxQueuedFrames = 4096;
// How often the delivery thread asks the user-cancel callback while a frame is arriving.
constexpr auto kCancelPollPeriod = std::chrono::milliseconds(50);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// How long the delivery thread waits for the next frame without sleeping after a delivery.
constexpr auto kDeliverySpin = std::chrono::microseconds(100);
// Frames at least this long give their memory back to the connection after delivery.
constexpr std::size_t kSpareFrameBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

}  // namespace

struct CDynServerSocket::Impl {
  struct Session;
  struct Connection;

  // The CXSocket handed to ReceiveMessageData: answers go to its connection.
  class ConnectionSocket : public CDynExchangeSocket {
   public:
    explicit ConnectionSocket(Connection& connection) : connection_(connection) {}
    // The connection's process-unique identifier, for as long as the object lives.
    std::int64_t GetHandle() const override;
    void CloseSocket() override;
    // Writes an encoded frame, or queues what the socket does not take at once; kSocketNoError,
    // or the error of a connection that is closed or broke while writing.
    std::uint32_t Queue(std::vector<std::uint8_t>&& frame);

   protected:
    bool SendFrame(std::vector<std::uint8_t>&& frame) override;

   private:
    Connection& connection_;
  };

  struct Connection : std::enable_shared_from_this<Connection> {
    Connection(Session& s, asio::ip::tcp::socket sock)
        : session(s),
          socket(std::move(sock)),
          id(g_nextConnectionId.fetch_add(1)),
          xsocket(*this) {}

    Session& session;
    asio::ip::tcp::socket socket;
    const std::int64_t id;
    ConnectionSocket xsocket;
    // I/O thread only.
    FrameReader reader;
    bool open = true;
    // Set by the I/O thread while reading is paused for undelivered frames.
    std::atomic<bool> paused{false};
    bool partial = false;
    // Undelivered frames: added by the I/O thread, taken off by the delivery thread.
    std::atomic<std::size_t> queuedBytes{0};
    std::atomic<std::size_t> queuedFrames{0};
    // Guards the descriptor (closed only under it, so that a write from the delivery thread never
    // reaches a descriptor number that was reused) and the write queue.
    std::mutex writeMutex;
    std::deque<std::vector<std::uint8_t>> writes;
    std::size_t frontWritten = 0;  // bytes of writes.front() written before it was queued
    bool writing = false;          // the I/O thread is writing the queue, or is told to
    std::atomic<bool> closed{false};
    // Delivery thread only: a frame did not decode; later frames are dropped.
    bool bad = false;
  };

  struct Item {
    std::shared_ptr<Connection> connection;
    FrameHeader header;
    FrameBytes bytes;
  };

  // One period of listening, from CreateServer to StopListening.
  struct Session {
    Session(CDynServerSocket& o, Impl& i) : owner(o), impl(i) {}

    CDynServerSocket& owner;
    Impl& impl;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor{io};
    asio::steady_timer acceptRetry{io};
    std::set<std::shared_ptr<Connection>> connections;  // I/O thread (controlling thread once
                                                        // the I/O thread has ended)
    std::atomic<int> partialFrames{0};
    std::int64_t listenHandle = -1;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Item> queue;
    std::atomic<std::size_t> queued{0};  // queue.size(), readable without the mutex
    bool stop = false;
    std::atomic<bool> stopping{false};

    std::thread ioThread;
    std::thread deliveryThread;

    // ---- I/O thread ----
    void Accept() {
      acceptor.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket sock) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
        if (ec) {  // out of descriptors and the like: try again shortly
          acceptRetry.expires_after(kAcceptRetryDelay);
          acceptRetry.async_wait([this](const asio::error_code& e) {
            if (!e) Accept();
          });
          return;
        }
        asio::error_code ignored;
        sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        auto c = std::make_shared<Connection>(*this, std::move(sock));
        c->reader.SetMaxFrameBytes(impl.maxFrameBytes.load());
        connections.insert(c);
        impl.connectionCount.fetch_add(1);
        StartRead(c);
        Accept();
      });
    }

    void StartRead(const std::shared_ptr<Connection>& c) {
      const FrameReader::Space space = c->reader.WritableSpace();
      if (space.size == 0) {
        Fail(c, kSocketFrameTooLarge, "no memory for the frame being received");
        return;
      }
      c->socket.async_read_some(
          asio::buffer(space.data, space.size),
          [this, c](const asio::error_code& ec, std::size_t n) { OnRead(c, ec, n); });
    }

    void OnRead(const std::shared_ptr<Connection>& c, const asio::error_code& ec, std::size_t n) {
      if (!c->open) return;
      if (ec) {
        if (c->reader.HasPartialFrame())
          NetLogLine("connection " + std::to_string(c->id) +
                     " closed by the peer in the middle of a frame (" +
                     std::to_string(c->reader.BufferedBytes()) + " bytes of it arrived)");
        Close(c);
        return;
      }
      c->reader.Commit(n);
      c->reader.SetMaxFrameBytes(impl.maxFrameBytes.load());
      for (;;) {
        Item item;
        FrameStatus status;
        try {
          status = c->reader.Next(item.header, item.bytes);
        } catch (const std::bad_alloc&) {
          Fail(c, kSocketFrameTooLarge, "no memory for a frame");
          return;
        }
        if (status == FrameStatus::kNeedMore) break;
        if (status != FrameStatus::kOk) {
          Fail(c, SocketErrorForFrameStatus(status), FrameStatusName(status));
          return;
        }
        item.connection = c;
        c->queuedBytes.fetch_add(item.bytes.size());
        c->queuedFrames.fetch_add(1);
        {
          std::lock_guard<std::mutex> lock(mutex);
          queue.push_back(std::move(item));
          queued.store(queue.size());
        }
        wake.notify_one();
      }
      SetPartial(c, c->reader.HasPartialFrame());
      if (OverQueueBound(*c)) {
        // Pause, then look again: the delivery thread may have caught up in between, and it
        // only hands resuming over to this thread once it sees the flag.
        c->paused.store(true);
        if (!UnderResumeBound(*c)) return;
        c->paused.store(false);
      }
      StartRead(c);
    }

    static bool OverQueueBound(const Connection& c) {
      return c.queuedBytes.load() > kMaxQueuedBytes || c.queuedFrames.load() > kMaxQueuedFrames;
    }
    static bool UnderResumeBound(const Connection& c) {
      return c.queuedBytes.load() <= kMaxQueuedBytes / 2 &&
             c.queuedFrames.load() <= kMaxQueuedFrames / 2;
    }

    // Reading of a paused connection resumes once its undelivered frames are few enough.
    void ResumeIfCaughtUp(const std::shared_ptr<Connection>& c) {
      if (c->paused.load() && c->open && UnderResumeBound(*c)) {
        c->paused.store(false);
        StartRead(c);
      }
    }

    void SetPartial(const std::shared_ptr<Connection>& c, bool partial) {
      if (c->partial == partial) return;
      c->partial = partial;
      partialFrames.fetch_add(partial ? 1 : -1);
    }

    void Fail(const std::shared_ptr<Connection>& c, std::uint32_t code, const std::string& why) {
      NetLogLine("connection " + std::to_string(c->id) + " closed: " + why);
      owner.SetSocketError(code);
      Close(c);
    }

    void Close(const std::shared_ptr<Connection>& c) {
      if (!c->open) return;
      c->open = false;
      SetPartial(c, false);
      CloseDescriptor(*c);
      connections.erase(c);
      impl.connectionCount.fetch_sub(1);
    }

    static void CloseDescriptor(Connection& c) {
      std::lock_guard<std::mutex> lock(c.writeMutex);
      c.closed.store(true);
      asio::error_code ignored;
      c.socket.close(ignored);
      c.writes.clear();
      c.frontWritten = 0;
      c.writing = false;
    }

    // Writes the front of the queue; the delivery thread adds to the queue meanwhile but never
    // touches its front while `writing` is set.
    void WriteNext(const std::shared_ptr<Connection>& c) {
      if (!c->open) return;
      asio::const_buffer front;
      {
        std::lock_guard<std::mutex> lock(c->writeMutex);
        if (c->writes.empty()) {
          c->writing = false;
          return;
        }
        const std::vector<std::uint8_t>& f = c->writes.front();
        front = asio::buffer(f.data() + c->frontWritten, f.size() - c->frontWritten);
      }
      asio::async_write(c->socket, front, [this, c](const asio::error_code& ec, std::size_t) {
        if (!c->open) return;
        if (ec) {
          owner.SetSocketError(kSocketSendFailed);
          Close(c);
          return;
        }
        {
          std::lock_guard<std::mutex> lock(c->writeMutex);
          c->writes.pop_front();
          c->frontWritten = 0;
        }
        WriteNext(c);
      });
    }

    void RunIo() {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {  // allocation failure inside a handler
          NetLogLine(std::string("I/O thread: ") + e.what());
        }
      }
    }

    // ---- Delivery thread ----
    void RunDelivery();
    void Deliver(Item& item);

    // ---- Controlling thread ----
    // Stops the I/O thread and closes every connection; the delivery thread is told to end.
    void Shutdown() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        stopping.store(true);
      }
      wake.notify_all();
      io.stop();
      if (ioThread.joinable()) ioThread.join();
      asio::error_code ignored;
      acceptor.close(ignored);
      for (const auto& c : connections) {
        c->open = false;
        CloseDescriptor(*c);
      }
      connections.clear();
    }
  };

  std::atomic<std::uint64_t> maxFrameBytes{kDefaultMaxFrameBytes};
  std::atomic<std::size_t> connectionCount{0};
  std::uint16_t port = 0;
  std::unique_ptr<Session> session;
  // Stopped sessions whose delivery thread has not been joined yet (StopListening(false), or a
  // stop requested from a receive operation).
  std::vector<std::unique_ptr<Session>> retired;

  // Set on the delivery thread while a frame is delivered.
  static thread_local Session* tlsSession;
  static thread_local Connection* tlsConnection;

  void JoinRetired() {
    for (auto it = retired.begin(); it != retired.end();) {
      if ((*it)->deliveryThread.get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      if ((*it)->deliveryThread.joinable()) (*it)->deliveryThread.join();
      it = retired.erase(it);
    }
  }
};

thread_local CDynServerSocket::Impl::Session* CDynServerSocket::Impl::tlsSession = nullptr;
thread_local CDynServerSocket::Impl::Connection* CDynServerSocket::Impl::tlsConnection = nullptr;

std::int64_t CDynServerSocket::Impl::ConnectionSocket::GetHandle() const { return connection_.id; }

void CDynServerSocket::Impl::ConnectionSocket::CloseSocket() {
  std::shared_ptr<Connection> c = connection_.shared_from_this();
  asio::post(c->session.io, [c] { c->session.Close(c); });
}

bool CDynServerSocket::Impl::ConnectionSocket::SendFrame(std::vector<std::uint8_t>&& frame) {
  const std::uint32_t error = Queue(std::move(frame));
  if (error != kSocketNoError) {
    SetSocketError(error);
    return false;
  }
  return true;
}

std::uint32_t CDynServerSocket::Impl::ConnectionSocket::Queue(std::vector<std::uint8_t>&& frame) {
  Connection& c = connection_;
  std::unique_lock<std::mutex> lock(c.writeMutex);
  if (c.closed.load()) return kSocketNotConnected;
  std::size_t written = 0;
  if (!c.writing) {
    // Nothing is ahead of this frame: write what the socket takes now, without waiting.
    const int fd = static_cast<int>(c.socket.native_handle());
    while (written < frame.size()) {
      const ssize_t n =
          ::send(fd, frame.data() + written, frame.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        // The peer is gone: the I/O thread closes the connection.
        lock.unlock();
        std::shared_ptr<Connection> shared = c.shared_from_this();
        asio::post(c.session.io, [shared] { shared->session.Close(shared); });
        return kSocketSendFailed;
      }
    }
    if (written == frame.size()) return kSocketNoError;
  }
  try {
    c.writes.push_back(std::move(frame));
  } catch (const std::exception&) {  // allocation failure: part of a frame may have gone
    lock.unlock();
    std::shared_ptr<Connection> shared = c.shared_from_this();
    asio::post(c.session.io, [shared] { shared->session.Close(shared); });
    return kSocketSendFailed;
  }
  if (!c.writing) {
    c.frontWritten = written;
    c.writing = true;
    std::shared_ptr<Connection> shared = c.shared_from_this();
    asio::post(c.session.io, [shared] { shared->session.WriteNext(shared); });
  }
  return kSocketNoError;
}

void CDynServerSocket::Impl::Session::RunDelivery() {
  bool spin = false;  // a frame was just delivered
  for (;;) {
    Item item;
    {
      // Right after a delivery the next frame of an exchange is often a round trip away: wait for
      // it briefly without sleeping, so that handing it over costs no thread wake-up.
      if (spin) {
        const Clock::time_point until = Clock::now() + kDeliverySpin;
        while (queued.load() == 0 && !stopping.load() && Clock::now() < until)
          std::this_thread::yield();
      }
      std::unique_lock<std::mutex> lock(mutex);
      while (!stop && queue.empty()) {
        wake.wait_for(lock, kCancelPollPeriod);
        if (!stop && queue.empty() && partialFrames.load() > 0) {
          // A transfer is arriving: let the application cancel while it waits for it.
          lock.unlock();
          if (owner.PollUserCancel()) owner.SetSocketError(kSocketUserCancelled);
          lock.lock();
        }
      }
      if (stop) {
        queue.clear();  // frames not yet delivered are dropped
        return;
      }
      item = std::move(queue.front());
      queue.pop_front();
      queued.store(queue.size());
    }
    Deliver(item);
    spin = true;
    Connection& c = *item.connection;
    c.queuedBytes.fetch_sub(item.bytes.size());
    c.queuedFrames.fetch_sub(1);
    // The I/O thread hears of a delivery only when it has something to do about it: a large
    // frame's memory to take back (it receives the next large frame), a paused connection, or a
    // closed one (whose last reference is then dropped on the I/O thread).
    const bool spare = item.bytes.size() >= kSpareFrameBytes;
    if (spare || c.paused.load() || c.closed.load()) {
      auto done = std::make_shared<Item>(std::move(item));
      asio::post(io, [this, done] {
        const std::shared_ptr<Connection>& conn = done->connection;
        if (conn->open) conn->reader.ReturnSpare(std::move(done->bytes));
        ResumeIfCaughtUp(conn);
      });
    }
  }
}

void CDynServerSocket::Impl::Session::Deliver(Item& item) {
  Connection& c = *item.connection;
  if (c.bad) return;
  DecodedFrame frame;
  const FrameDecodeResult result =
      FrameCodec::DecodeBody(item.header, item.bytes.body(), item.bytes.bodySize(), frame);
  if (!result.ok()) {
    c.bad = true;
    NetLogLine("connection " + std::to_string(c.id) + " closed: " + result.Describe());
    owner.SetSocketError(kSocketBadPayload);
    std::shared_ptr<Connection> shared = item.connection;
    asio::post(io, [this, shared] { Close(shared); });
    return;
  }
  owner.SetSocketError(kSocketNoError);
  tlsSession = this;
  tlsConnection = &c;
  CCustomData* custom = frame.custom.get();
  try {
    switch (frame.kind) {
      case FrameKind::kMessage:
        owner.ReceiveMessageData(&c.xsocket, frame.code, frame.data, frame.dataSize, custom);
        break;
      case FrameKind::kScene: {
        C3DScene* scene = frame.scene.release();
        if (!owner.ReceiveScene(scene, custom)) scene->Delete();
        break;
      }
      case FrameKind::kNodes: {
        auto& decoded = frame.nodes.nodes;
        if (decoded.size() == 1) {
          C3DSceneNode* node = decoded[0].release();
          if (!owner.ReceiveNode(node, custom)) delete node;
        } else {
          CXArray<C3DSceneNode*> nodes;
          nodes.PreAllocate(static_cast<XIndex>(decoded.size()));
          for (auto& n : decoded) nodes.Add(n.release());
          decoded.clear();
          if (!owner.ReceiveNodes(nodes, custom)) {
            for (C3DSceneNode* n : nodes) delete n;
          }
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    NetLogLine("connection " + std::to_string(c.id) + ": a receive operation threw: " + e.what());
  } catch (...) {
    NetLogLine("connection " + std::to_string(c.id) + ": a receive operation threw");
  }
  tlsSession = nullptr;
  tlsConnection = nullptr;
}

// ---- CDynServerSocket ------------------------------------------------------------------------

CDynServerSocket::CDynServerSocket() : impl_(std::make_unique<Impl>()) {}

CDynServerSocket::~CDynServerSocket() { StopListening(true); }

bool CDynServerSocket::CreateServer(std::uint16_t port, int maxPending, bool /*reserved*/) {
  impl_->JoinRetired();
  if (impl_->session) {
    SetSocketError(kSocketListenFailed);
    return false;
  }
  auto s = std::make_unique<Impl::Session>(*this, *impl_);
  asio::error_code ec;
  // Loopback only: a peer elsewhere on the network cannot push content into the application.
  const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  s->acceptor.open(endpoint.protocol(), ec);
  if (!ec) s->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(endpoint, ec);
  if (!ec)
    s->acceptor.listen(maxPending > 0 ? maxPending : asio::socket_base::max_listen_connections, ec);
  if (ec) {
    SetSocketError(kSocketListenFailed);
    return false;
  }
  impl_->port = s->acceptor.local_endpoint(ec).port();
  s->listenHandle = static_cast<std::int64_t>(s->acceptor.native_handle());
  s->Accept();
  Impl::Session* raw = s.get();
  s->ioThread = std::thread([raw] { raw->RunIo(); });
  s->deliveryThread = std::thread([raw] { raw->RunDelivery(); });
  impl_->session = std::move(s);
  SetSocketError(kSocketNoError);
  return true;
}

std::uint16_t CDynServerSocket::GetPort() const { return impl_->session ? impl_->port : 0; }

void CDynServerSocket::StopListening(bool wait) {
  if (std::unique_ptr<Impl::Session> s = std::move(impl_->session)) {
    s->Shutdown();
    impl_->connectionCount.store(0);
    impl_->port = 0;
    impl_->retired.push_back(std::move(s));
  }
  if (wait) impl_->JoinRetired();
}

std::int64_t CDynServerSocket::GetHandle() const {
  return impl_->session ? impl_->session->listenHandle : -1;
}

void CDynServerSocket::CloseSocket() { StopListening(false); }

bool CDynServerSocket::SendCustomData(std::uint32_t code, const CCustomData& data) {
  return CDynExchangeSocket::SendCustomData(code, data);
}

bool CDynServerSocket::SendFrame(std::vector<std::uint8_t>&& frame) {
  Impl::Session* s = Impl::tlsSession;
  if (s == nullptr || &s->owner != this || Impl::tlsConnection == nullptr) {
    SetSocketError(kSocketNotConnected);
    return false;
  }
  const std::uint32_t error = Impl::tlsConnection->xsocket.Queue(std::move(frame));
  if (error != kSocketNoError) {
    SetSocketError(error);
    return false;
  }
  return true;
}

CXSocket* CDynServerSocket::GetDeliveringSocket() const {
  const Impl::Session* s = Impl::tlsSession;
  if (s == nullptr || &s->owner != this || Impl::tlsConnection == nullptr) return nullptr;
  return &Impl::tlsConnection->xsocket;
}

void CDynServerSocket::SetMaxFrameSize(std::uint64_t bytes) { impl_->maxFrameBytes.store(bytes); }

std::size_t CDynServerSocket::GetConnectionCount() const { return impl_->connectionCount.load(); }

}  // namespace mesharo
