// Sender throughput: 100,000 small nodes, and one node of 1,000,000 triangles, sent by
// SenderCallbacks::SendNodes to a receiver that discards them. Each iteration moves the same
// content four ways, each timed to the moment the far side has taken in everything:
//   raw_tcp_ms  the bytes of the encoded batches over a plain loopback TCP connection, no framing;
//   socket_ms   the sender's batches, built beforehand, through the socket layer (its encoding and
//               framing plus the wire: the transport's own cost of the content);
//   sender_ms   SendNodes of the whole list (the iteration time): the sender's work plus socket_ms;
//   own_ms      the sender's work alone (handled-node table, record reads, checksums, action
//               checks, batching, progress): a second sender whose receiver answered "skip" for
//               every node does all of it but sends nothing.
// Goal: own_ms below socket_ms (own_pct_of_socket under 100).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "linktag/linktag.h"
#include "platform/mesharo/mesharo.h"
#include "platform/mesharo/net/dyn_server_socket.h"
#include "platform/mesharo/net/frame.h"

namespace mesharo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSmallNodes = 100000;
constexpr int kGridX = 1000;  // 1000 x 500 quads, two triangles each
constexpr int kGridY = 500;

// Answers the status check and the begin request; takes every transfer in and drops it.
class DiscardingReceiver : public CDynServerSocket {
 public:
  ~DiscardingReceiver() override { StopListening(true); }
  bool ReceiveScene(C3DScene*, CCustomData*) const override { return false; }
  bool ReceiveNode(C3DSceneNode*, CCustomData*) const override { return false; }
  bool ReceiveNodes(CXArray<C3DSceneNode*>&, CCustomData*) const override { return false; }
  bool ReceiveMessageData(CXSocket* socket, std::uint32_t code, const void*, std::uint32_t,
                          CCustomData* customData) const override {
    CLinkTag answer;
    if (code == protocol::kCheckExchange) {
      answer.SetExchangeStatus(CLinkTag::EXCHANGE_READY);
      code = protocol::kCheckExchangeAnswer;
    } else if (code == protocol::kExchangeBegin) {
      answer.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 2020, 1);
      answer.SetSynchroMode(CLinkTag::SYNC_FULL);
      code = protocol::kExchangeBeginAnswer;
    } else if (code == protocol::kQueryActions) {
      // The receiver holds every listed object as it is.
      CLinkTag request;
      protocol::ReadPayload(customData, request);
      CGuidActionArrayBase actions;
      request.GetQueryGuids(actions);
      for (XIndex i = 0; i < actions.GetSize(); ++i)
        actions[i].SetAction(ExchangerCallbacks::UPDATE_SKIP);
      answer.SetQueryResult(CLinkTag::QUERY_LIST);
      answer.SetQueryGuids(actions);
      code = protocol::kQueryActionsAnswer;
    } else {
      return true;
    }
    CCustomData payload;
    protocol::WritePayload(answer, payload);
    socket->SendCustomData(code, payload);
    return true;
  }
};

class BenchSender : public SenderCallbacks {
 public:
  BenchSender() { SetProgressCallback(&NoCancel, nullptr); }
  using SenderCallbacks::GetMessageSocket;
  // A host's callback that never cancels.
  static bool NoCancel(ProgressEvent, std::uint32_t, void*) { return false; }
  // Returns once the receiver has handled everything sent before.
  void RoundTrip() const {
    if (CheckExchangeStatus(false, true, GetMessageSocket()) != NoError) std::abort();
  }
};

std::unique_ptr<C3DObject> Square(float z) {
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  points->Add(0, 0, z);
  points->Add(1, 0, z);
  points->Add(1, 1, z);
  points->Add(0, 1, z);
  auto faces = std::make_unique<C3DFaceList>();
  faces->AddFace(0, 1, 2, 1);
  faces->AddFace(0, 2, 3, 1);
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->SetFaceMode(kFaceModeTriangles);
  return object;
}

std::unique_ptr<C3DObject> Grid() {
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  auto faces = std::make_unique<C3DFaceList>();
  auto front = std::make_unique<CUVWChannel>(kChannelFront);
  const int px = kGridX + 1, py = kGridY + 1;
  points->PreAllocate(px * py);
  for (int y = 0; y < py; ++y)
    for (int x = 0; x < px; ++x) {
      points->Add(static_cast<float>(x), static_cast<float>(y), 0.0f);
      front->AddPoint({static_cast<float>(x) / kGridX, static_cast<float>(y) / kGridY, 0});
    }
  faces->PreAllocate(2 * kGridX * kGridY);
  for (int y = 0; y < kGridY; ++y)
    for (int x = 0; x < kGridX; ++x) {
      const auto p = static_cast<std::uint32_t>(y * px + x);
      const auto q = p + static_cast<std::uint32_t>(px);
      faces->AddFace(p, p + 1, q + 1, 1);
      faces->AddFace(p, q + 1, q, 1);
      front->AddFace(p, p + 1, q + 1);
      front->AddFace(p, q + 1, q);
    }
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->AddUVWChannel(std::move(front));
  object->SetFaceMode(kFaceModeTriangles);
  return object;
}

std::unique_ptr<C3DSceneNode> Tagged(std::uint64_t guid, std::unique_ptr<C3DObject> object) {
  auto node = std::make_unique<C3DSceneNode>(L"Node");
  node->SetObject(std::move(object));
  CLinkTag record;
  record.SetObjectGuid(guid);
  record.SetParentGuid(1, true);
  record.UpdateModifiedTime();
  ExchangerCallbacks::SetLinkTag(node.get(), record);
  return node;
}

// A plain loopback TCP connection: each transfer is a u64 byte count, then the bytes; a reader
// thread drains them and answers one byte once it has all of them.
class RawTcp {
 public:
  RawTcp() = default;
  RawTcp(const RawTcp&) = delete;
  RawTcp& operator=(const RawTcp&) = delete;
  ~RawTcp() {
    if (out_ >= 0) ::shutdown(out_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    for (int fd : {out_, in_, listen_})
      if (fd >= 0) ::close(fd);
  }

  bool Open() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t length = sizeof addr;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 1) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      return false;
    out_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (out_ < 0 || ::connect(out_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return false;
    in_ = ::accept(listen_, nullptr, nullptr);
    if (in_ < 0) return false;
    const int one = 1;
    ::setsockopt(out_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    reader_ = std::thread([this] { Drain(); });
    return true;
  }

  // Sends blocks of the given sizes from `data` as one transfer and waits for the answer.
  bool Send(const std::vector<std::size_t>& sizes, const std::uint8_t* data) {
    std::uint64_t total = 0;
    for (std::size_t n : sizes) total += n;
    if (!WriteAll(out_, &total, sizeof total)) return false;
    for (std::size_t n : sizes)
      if (!WriteAll(out_, data, n)) return false;
    char answer = 0;
    return ::recv(out_, &answer, 1, MSG_WAITALL) == 1;
  }

 private:
  static bool WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void Drain() {
    std::vector<char> buffer(1 << 20);
    for (;;) {
      std::uint64_t left = 0;
      if (::recv(in_, &left, sizeof left, MSG_WAITALL) != sizeof left) return;
      while (left > 0) {
        const ssize_t n =
            ::recv(in_, buffer.data(), std::min<std::uint64_t>(left, buffer.size()), 0);
        if (n <= 0) return;
        left -= static_cast<std::uint64_t>(n);
      }
      const char answer = 1;
      if (!WriteAll(in_, &answer, 1)) return;
    }
  }

  int listen_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::thread reader_;
};

// The content of one benchmark: its scene, node list and the batches the sender makes of it.
struct Payload {
  C3DScene scene;
  CXArray<C3DSceneNode*> nodes;
  std::vector<CXArray<C3DSceneNode*>> batches;
  std::vector<std::size_t> frame_bytes;  // encoded size of each batch
  std::size_t total_bytes = 0;
};

void Split(Payload& p) {
  const XIndex capacity = static_cast<XIndex>(OMPGetMaxThreadCount()) * 300;
  for (XIndex i = 0; i < p.nodes.GetSize(); i += capacity) {
    CXArray<C3DSceneNode*> batch;
    for (XIndex j = i; j < std::min(p.nodes.GetSize(), i + capacity); ++j) batch.Add(p.nodes[j]);
    p.batches.push_back(std::move(batch));
  }
}

// Sizes are taken after a first send, once the records carry their checksums.
void Measure(Payload& p) {
  p.frame_bytes.clear();
  p.total_bytes = 0;
  for (const auto& batch : p.batches) {
    std::vector<std::uint8_t> out;
    if (!FrameCodec::EncodeNodes(batch, CBitArray(batch.GetSize()), nullptr, out)) std::abort();
    p.frame_bytes.push_back(out.size());
    p.total_bytes += out.size();
  }
}

Payload& SmallNodes() {
  static Payload* p = [] {
    auto* payload = new Payload;
    for (int i = 0; i < kSmallNodes; ++i)
      payload->scene.AddNode(
          nullptr, Tagged(100 + static_cast<std::uint64_t>(i), Square(static_cast<float>(i))));
    payload->scene.GetNodesByType(nullptr, kAllKinds, true, payload->nodes);
    Split(*payload);
    return payload;
  }();
  return *p;
}

Payload& BigNode() {
  static Payload* p = [] {
    auto* payload = new Payload;
    payload->scene.AddNode(nullptr, Tagged(7, Grid()));
    payload->scene.GetNodesByType(nullptr, kAllKinds, true, payload->nodes);
    Split(*payload);
    return payload;
  }();
  return *p;
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void BM_SendNodes(benchmark::State& state) {
  Payload& payload = state.range(0) == 0 ? SmallNodes() : BigNode();
  DiscardingReceiver receiver;
  if (!receiver.CreateServer(0, 4, true)) return state.SkipWithError("listen failed");
  BenchSender sender;
  sender.SetServerConfig(receiver.GetPort(), L"127.0.0.1");
  sender.InitSender();
  CLinkTag document;
  document.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 2020, 1);
  if (!sender.BeginExchange(document, false)) return state.SkipWithError("begin failed");
  CLUMessageSender* socket = BenchSender::GetMessageSocket();

  // Warm-up: records get their checksums, so every later send carries the same bytes.
  if (!sender.SendNodes(payload.nodes)) return state.SkipWithError("send failed");
  sender.RoundTrip();
  Measure(payload);
  std::vector<std::uint8_t> raw(
      *std::max_element(payload.frame_bytes.begin(), payload.frame_bytes.end()), 0x5A);
  RawTcp tcp;
  if (!tcp.Open()) return state.SkipWithError("raw TCP connection failed");

  // The second sender (on the same socket) is told that the receiver holds everything.
  BenchSender skipping;
  CLinkTag again;
  if (!skipping.BeginExchange(again, false)) return state.SkipWithError("second begin failed");
  CGuidActionArrayBase actions;
  CLinkTag record;
  for (XIndex i = 0; i < payload.nodes.GetSize(); ++i) {
    ExchangerCallbacks::GetLinkTag(payload.nodes[i], record);
    actions.Add(CGuidActionBase(record));
  }
  if (!skipping.QueryGuids(actions)) return state.SkipWithError("query failed");

  double senderSeconds = 0, socketSeconds = 0, rawSeconds = 0, ownSeconds = 0;
  for (auto _ : state) {
    const auto o0 = Clock::now();
    if (!skipping.SendNodes(payload.nodes)) return state.SkipWithError("skipping send failed");
    ownSeconds += Seconds(o0, Clock::now());

    const auto t0 = Clock::now();
    if (!sender.SendNodes(payload.nodes)) return state.SkipWithError("send failed");
    sender.RoundTrip();
    const auto t1 = Clock::now();
    for (const auto& batch : payload.batches)
      if (!socket->SendNodes(nullptr, batch, CBitArray(batch.GetSize()), nullptr))
        return state.SkipWithError("socket send failed");
    sender.RoundTrip();
    const auto t2 = Clock::now();
    if (!tcp.Send(payload.frame_bytes, raw.data())) return state.SkipWithError("raw send failed");
    const auto t3 = Clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    senderSeconds += Seconds(t0, t1);
    socketSeconds += Seconds(t1, t2);
    rawSeconds += Seconds(t2, t3);
  }
  skipping.EndExchange();
  sender.EndExchange();
  sender.CloseSender();

  const double n = static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.total_bytes));
  state.counters["MB"] = static_cast<double>(payload.total_bytes) / 1e6;
  state.counters["raw_tcp_ms"] = rawSeconds / n * 1e3;
  state.counters["socket_ms"] = socketSeconds / n * 1e3;
  state.counters["sender_ms"] = senderSeconds / n * 1e3;
  state.counters["own_ms"] = ownSeconds / n * 1e3;
  state.counters["own_pct_of_socket"] = 100.0 * ownSeconds / socketSeconds;
}

BENCHMARK(BM_SendNodes)
    ->ArgName("big")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace mesharo

BENCHMARK_MAIN();
