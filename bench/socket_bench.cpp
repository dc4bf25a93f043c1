// Socket layer on loopback, each figure beside a plain TCP socket pair moving the same bytes in
// the same run. The two are measured the same way and interleaved, one plain transfer then one
// layer transfer per iteration, so that a change in machine load hits both alike:
// - a transfer ends when the receiving side has every byte in one piece and its acknowledgement
//   (one byte on the plain pair, a small answer frame on the layer) is back at the sender;
// - the plain receiver holds each message whole in one buffer of the message's size (allocated
//   once), because that is what the layer hands its receiver. A plain receiver that overwrites a
//   1 MiB buffer again and again (so never holds the message) is measured too, for information:
//   sink_MBps and pct_of_sink.
// Rows: SceneBytes (the encoded bytes of a large scene through the layer's transport: the goal
// of at least 70 % of plain), SceneTransfer (the same scene with encoding and decoding, for
// information), LargeMessage (a 64 MiB raw block), SmallRoundTrip (a small message answered by
// the server: the goal of at most 2x plain). Counters: MBps (layer), plain_MBps and pct_of_plain
// for throughput; layer_us, plain_us and x_plain (layer time / plain time) for the round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/mesharo/mesharo.h"

namespace mesharo {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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

// Fills p[0, n); false when the peer is gone.
bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

// A connected pair; the far end runs `serve(fd)` on its own thread until the client hangs up.
class PlainPair {
 public:
  template <class F>
  explicit PlainPair(F serve) {
    std::uint16_t port = 0;
    const int listener = Listen(port);
    client_ = Connect(port);
    server_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    int one = 1;
    ::setsockopt(server_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    thread_ = std::thread([this, serve] { serve(server_); });
  }
  ~PlainPair() {
    ::shutdown(client_, SHUT_RDWR);
    ::close(client_);
    thread_.join();
    ::close(server_);
  }
  int client() const { return client_; }

 private:
  int client_ = -1, server_ = -1;
  std::thread thread_;
};

// Moves `bytes`-byte messages to a receiver that acknowledges each with one byte. With `whole`
// the receiver reads each message into one buffer of its size; otherwise into a 1 MiB sink.
class PlainTransfer {
 public:
  PlainTransfer(std::size_t bytes, bool whole)
      : bytes_(bytes), pair_([bytes, whole](int fd) {
          std::vector<std::uint8_t> buf(whole ? bytes : std::size_t{1} << 20, 0);
          for (;;) {
            for (std::size_t left = bytes; left > 0;) {
              const std::size_t n = std::min(left, buf.size());
              if (!RecvAll(fd, buf.data() + (whole ? bytes - left : 0), n)) return;
              left -= n;
            }
            const std::uint8_t ack = 1;
            if (::send(fd, &ack, 1, MSG_NOSIGNAL) != 1) return;
          }
        }) {}
  double Seconds(const std::uint8_t* data) {
    const auto start = Clock::now();
    SendAll(pair_.client(), data, bytes_);
    std::uint8_t ack = 0;
    if (!RecvAll(pair_.client(), &ack, 1)) std::abort();
    return SecondsSince(start);
  }

 private:
  std::size_t bytes_;
  PlainPair pair_;
};

// Echoes `bytes`-byte messages.
class PlainEcho {
 public:
  explicit PlainEcho(std::size_t bytes)
      : bytes_(bytes), buf_(bytes, 7), pair_([bytes](int fd) {
          std::vector<std::uint8_t> buf(bytes);
          while (RecvAll(fd, buf.data(), bytes)) SendAll(fd, buf.data(), bytes);
        }) {}
  double Seconds() {
    const auto start = Clock::now();
    SendAll(pair_.client(), buf_.data(), bytes_);
    if (!RecvAll(pair_.client(), buf_.data(), bytes_)) std::abort();
    return SecondsSince(start);
  }

 private:
  std::size_t bytes_;
  std::vector<std::uint8_t> buf_;
  PlainPair pair_;
};

// ---- the layer ---------------------------------------------------------------------------

constexpr std::uint32_t kCodeEcho = FourCC("ECHO");
constexpr std::uint32_t kCodeAck = FourCC("DONE");

// Answers kCodeEcho with the same payload and every other message and every scene with a small
// acknowledgement on the connection that sent it; scenes are discarded (the layer releases them).
class AckServer : public CDynServerSocket {
 public:
  ~AckServer() override { StopListening(true); }
  bool ReceiveScene(C3DScene*, CCustomData*) const override {
    Ack(GetDeliveringSocket());
    return false;
  }
  bool ReceiveMessageData(CXSocket* socket, std::uint32_t code, const void*, std::uint32_t,
                          CCustomData* custom) const override {
    if (code == kCodeEcho) {
      socket->SendCustomData(code, custom ? *custom : CCustomData());
    } else {
      Ack(socket);
    }
    return true;
  }

 private:
  static void Ack(CXSocket* socket) {
    if (socket == nullptr || !socket->SendCustomData(kCodeAck, CCustomData())) std::abort();
  }
};

// A server and a connected client.
struct LayerPair {
  LayerPair() {
    if (!server.CreateServer(0, 4, true)) std::abort();
    if (!client.CreateClient(server.GetPort(), false, nullptr)) std::abort();
  }
  // Reads the next message, through read periods that end without one.
  std::uint32_t ReadCode() {
    std::uint32_t code = 0;
    while (!client.ReadCustomData(code, answer, kReadModePolling)) {
      if (client.GetSocketError() != kSocketTimeout) std::abort();
    }
    return code;
  }
  void WaitForAck() {
    if (ReadCode() != kCodeAck) std::abort();
  }

  AckServer server;
  CDynClientSocket client;
  CCustomData answer;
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

// Runs the interleaved loop: `layerSend` sends one frame of `frameBytes` bytes through `layer`;
// the plain pairs move the same number of bytes from `plainData`.
template <class F>
void RunThroughput(benchmark::State& state, std::size_t frameBytes, const std::uint8_t* plainData,
                   LayerPair& layer, F layerSend) {
  PlainTransfer whole(frameBytes, true), sink(frameBytes, false);
  // One untimed round of each first: connections set up, buffers warm on both sides.
  whole.Seconds(plainData);
  sink.Seconds(plainData);
  layerSend();
  layer.WaitForAck();

  double plainTotal = 0, sinkTotal = 0, layerTotal = 0;
  for (auto _ : state) {
    plainTotal += whole.Seconds(plainData);
    sinkTotal += sink.Seconds(plainData);
    const auto start = Clock::now();
    layerSend();
    layer.WaitForAck();
    const double layerSeconds = SecondsSince(start);
    layerTotal += layerSeconds;
    state.SetIterationTime(layerSeconds);
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(frameBytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frameBytes));
  state.counters["MBps"] = mb * n / layerTotal;
  state.counters["plain_MBps"] = mb * n / plainTotal;
  state.counters["pct_of_plain"] = 100.0 * plainTotal / layerTotal;
  state.counters["sink_MBps"] = mb * n / sinkTotal;
  state.counters["pct_of_sink"] = 100.0 * sinkTotal / layerTotal;
}

// The encoded bytes of the bench scene sent through the layer as one frame: the transport alone.
void BM_SceneBytes(benchmark::State& state) {
  std::vector<std::uint8_t> transfer;
  if (!SceneTransferCodec::EncodeScene(BenchScene(), transfer)) std::abort();
  const std::size_t frameBytes = FrameCodec::kHeaderBytes + transfer.size();
  std::vector<std::uint8_t> plainData(frameBytes, 0x33);
  LayerPair layer;
  RunThroughput(state, frameBytes, plainData.data(), layer, [&] {
    if (!layer.client.SendMessageData(FourCC("SCNB"), transfer.data(),
                                      static_cast<std::uint32_t>(transfer.size()), nullptr))
      std::abort();
  });
}
BENCHMARK(BM_SceneBytes)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(16);

// The whole scene path: encode, send, receive, decode, release.
void BM_SceneTransfer(benchmark::State& state) {
  C3DScene& scene = BenchScene();
  std::vector<std::uint8_t> frame;
  if (!FrameCodec::EncodeScene(scene, nullptr, frame)) std::abort();
  LayerPair layer;
  RunThroughput(state, frame.size(), frame.data(), layer, [&] {
    if (!layer.client.SendScene(&scene, false, nullptr)) std::abort();
  });
}
BENCHMARK(BM_SceneTransfer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);

void BM_LargeMessage(benchmark::State& state) {
  const std::size_t block = std::size_t{64} << 20;
  std::vector<std::uint8_t> data(FrameCodec::kHeaderBytes + block, 0x44);
  LayerPair layer;
  RunThroughput(state, data.size(), data.data(), layer, [&] {
    if (!layer.client.SendMessageData(FourCC("BULK"), data.data() + FrameCodec::kHeaderBytes,
                                      static_cast<std::uint32_t>(block), nullptr))
      std::abort();
  });
}
BENCHMARK(BM_LargeMessage)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(32);

void BM_SmallRoundTrip(benchmark::State& state) {
  CCustomData payload;
  payload.SetUInt(FourCC("EXST"), 1);
  std::vector<std::uint8_t> frame;
  FrameCodec::EncodeMessage(kCodeEcho, nullptr, 0, &payload, frame);
  PlainEcho plain(frame.size());
  LayerPair layer;
  for (int i = 0; i < 100; ++i) {  // warm-up
    plain.Seconds();
    if (!layer.client.SendCustomData(kCodeEcho, payload)) std::abort();
    layer.ReadCode();
  }
  double plainTotal = 0, layerTotal = 0;
  for (auto _ : state) {
    plainTotal += plain.Seconds();
    const auto start = Clock::now();
    if (!layer.client.SendCustomData(kCodeEcho, payload)) std::abort();
    if (layer.ReadCode() != kCodeEcho) std::abort();
    const double layerSeconds = SecondsSince(start);
    layerTotal += layerSeconds;
    state.SetIterationTime(layerSeconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["plain_us"] = plainTotal / n * 1e6;
  state.counters["layer_us"] = layerTotal / n * 1e6;
  state.counters["x_plain"] = layerTotal / plainTotal;
}
BENCHMARK(BM_SmallRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime();

}  // namespace
}  // namespace mesharo

BENCHMARK_MAIN();
