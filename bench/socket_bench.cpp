// Socket layer on loopback, each figure beside a plain TCP socket pair moving the same bytes in
// the same run: a large scene transfer (encode, send, receive, decode, discard), a large message
// (a raw block, no decoding beyond the frame), and the round trip of a small message answered by
// the server. Counters: MBps (layer), plain_MBps and pct_of_plain for throughput; plain_us and
// x_plain (layer time / plain time) for the round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/mesharo/mesharo.h"

namespace mesharo {
namespace {

using Clock = std::chrono::steady_clock;

// ---- plain TCP ---------------------------------------------------------------------------

int Listen(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    std::abort();
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) std::abort();
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

void RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) std::abort();
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// A connected pair; the far end runs `serve(fd)` on its own thread.
struct PlainPair {
  template <class F>
  explicit PlainPair(F serve) {
    std::uint16_t port = 0;
    const int listener = Listen(port);
    client = Connect(port);
    server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    thread = std::thread([this, serve] { serve(server); });
  }
  ~PlainPair() {
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    thread.join();
    ::close(server);
  }
  int client = -1, server = -1;
  std::thread thread;
};

// Best time of a few transfers of `bytes` from client to a reader that acknowledges the end with
// one byte, the way the layer's figure includes the receiver having everything.
double PlainTransferSeconds(std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes, 0x33);
  PlainPair pair([bytes](int fd) {
    std::vector<std::uint8_t> sink(1 << 20);
    for (;;) {
      std::size_t left = bytes;
      while (left > 0) {
        const ssize_t k = ::recv(fd, sink.data(), std::min(left, sink.size()), 0);
        if (k <= 0) return;
        left -= static_cast<std::size_t>(k);
      }
      const std::uint8_t ack = 1;
      if (::send(fd, &ack, 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    SendAll(pair.client, data.data(), data.size());
    std::uint8_t ack = 0;
    RecvAll(pair.client, &ack, 1);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

double PlainRoundTripSeconds(std::size_t bytes, int rounds) {
  PlainPair pair([bytes](int fd) {
    std::vector<std::uint8_t> buf(bytes);
    for (;;) {
      std::size_t got = 0;
      while (got < bytes) {
        const ssize_t k = ::recv(fd, buf.data() + got, bytes - got, 0);
        if (k <= 0) return;
        got += static_cast<std::size_t>(k);
      }
      SendAll(fd, buf.data(), bytes);
    }
  });
  std::vector<std::uint8_t> buf(bytes, 7);
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    SendAll(pair.client, buf.data(), bytes);
    RecvAll(pair.client, buf.data(), bytes);
  }
  return std::chrono::duration<double>(Clock::now() - start).count() / rounds;
}

// ---- the layer ---------------------------------------------------------------------------

// Discards scenes (the layer releases them), counts messages and echoes kEcho.
class DiscardServer : public CDynServerSocket {
 public:
  static constexpr std::uint32_t kEcho = FourCC("ECHO");
  ~DiscardServer() override { StopListening(true); }
  bool ReceiveScene(C3DScene*, CCustomData*) const override {
    Arrived();
    return false;
  }
  bool ReceiveMessageData(CXSocket* socket, std::uint32_t code, const void*, std::uint32_t,
                          CCustomData* custom) const override {
    if (code == kEcho) {
      socket->SendCustomData(code, custom ? *custom : CCustomData());
    } else {
      Arrived();
    }
    return true;
  }
  void WaitFor(std::uint64_t count) const {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_cv_.wait(lock, [&] { return arrived_ >= count; });
  }
  std::uint64_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_;
  }

 private:
  void Arrived() const {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++arrived_;
    }
    arrived_cv_.notify_all();
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_cv_;
  mutable std::uint64_t arrived_ = 0;
};

constexpr XIndex kScenePoints = 128 * 1000 * 1000 / 12;  // ~128 MB of point data

C3DScene& BenchScene() {
  static C3DScene* scene = [] {
    auto* s = new C3DScene();
    auto node = std::make_unique<C3DSceneNode>(L"Points");
    auto object = std::make_unique<C3DObject>();
    auto points = std::make_unique<C3DPointList>();
    points->SetSize(kScenePoints);
    C3DPointList::Point* p = points->GetData();
    for (XIndex i = 0; i < kScenePoints; ++i)
      p[i] = {static_cast<float>(i), static_cast<float>(i % 977), 1.5f};
    object->SetPointList(std::move(points));
    node->SetObject(std::move(object));
    s->AddNode(nullptr, std::move(node));
    return s;
  }();
  return *scene;
}

void ReportThroughput(benchmark::State& state, std::size_t bytes, double plainSeconds) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  const double plainMBps = static_cast<double>(bytes) / plainSeconds / 1e6;
  state.counters["plain_MBps"] = plainMBps;
  state.counters["MBps"] = benchmark::Counter(static_cast<double>(state.iterations() * bytes) / 1e6,
                                              benchmark::Counter::kIsRate);
  state.counters["plain_s"] = plainSeconds;
}

void BM_SceneTransfer(benchmark::State& state) {
  C3DScene& scene = BenchScene();
  std::vector<std::uint8_t> frame;
  if (!FrameCodec::EncodeScene(scene, nullptr, frame)) std::abort();
  const std::size_t bytes = frame.size();
  frame = {};
  const double plain = PlainTransferSeconds(bytes);

  DiscardServer server;
  if (!server.CreateServer(0, 4, true)) std::abort();
  CDynClientSocket client;
  if (!client.CreateClient(server.GetPort(), false, nullptr)) std::abort();
  std::uint64_t sent = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!client.SendScene(&scene, false, nullptr)) std::abort();
    server.WaitFor(++sent);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  ReportThroughput(state, bytes, plain);
  const double layer = total / static_cast<double>(state.iterations());
  state.counters["pct_of_plain"] = 100.0 * plain / layer;
}
BENCHMARK(BM_SceneTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LargeMessage(benchmark::State& state) {
  const std::size_t block = std::size_t{64} << 20;
  std::vector<std::uint8_t> data(block, 0x44);
  const std::size_t bytes = block + FrameCodec::kHeaderBytes;
  const double plain = PlainTransferSeconds(bytes);

  DiscardServer server;
  if (!server.CreateServer(0, 4, true)) std::abort();
  CDynClientSocket client;
  if (!client.CreateClient(server.GetPort(), false, nullptr)) std::abort();
  std::uint64_t sent = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!client.SendMessageData(FourCC("BULK"), data.data(), static_cast<std::uint32_t>(block),
                                nullptr))
      std::abort();
    server.WaitFor(++sent);
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  ReportThroughput(state, bytes, plain);
  const double layer = total / static_cast<double>(state.iterations());
  state.counters["pct_of_plain"] = 100.0 * plain / layer;
}
BENCHMARK(BM_LargeMessage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_SmallRoundTrip(benchmark::State& state) {
  CCustomData payload;
  payload.SetUInt(FourCC("EXST"), 1);
  std::vector<std::uint8_t> frame;
  FrameCodec::EncodeMessage(DiscardServer::kEcho, nullptr, 0, &payload, frame);
  const double plain = PlainRoundTripSeconds(frame.size(), 2000);

  DiscardServer server;
  if (!server.CreateServer(0, 4, true)) std::abort();
  CDynClientSocket client;
  if (!client.CreateClient(server.GetPort(), false, nullptr)) std::abort();
  std::uint32_t code = 0;
  CCustomData answer;
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!client.SendCustomData(DiscardServer::kEcho, payload)) std::abort();
    while (!client.ReadCustomData(code, answer, kReadModePolling)) {
      if (client.GetSocketError() != kSocketTimeout) std::abort();
    }
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double layer = total / static_cast<double>(state.iterations());
  state.counters["plain_us"] = plain * 1e6;
  state.counters["layer_us"] = layer * 1e6;
  state.counters["x_plain"] = layer / plain;
}
BENCHMARK(BM_SmallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace mesharo

BENCHMARK_MAIN();
