// Sender throughput: 100,000 small nodes, and one node of 1,000,000 triangles, sent by
// SenderCallbacks::SendNodes to a receiver that discards them. Each iteration sends the same
// content three ways on one loopback connection, each ended by a status round trip so that the
// receiver has taken in everything: through the sender (its own work, then the socket layer's
// encoding and the wire), the same batches straight through the socket layer, and raw data blocks
// of the same byte counts (wire_ms, the transfer rate of the socket layer). The sender's own work
// (handled-node table, record reads, checksums, action checks, batching, progress) is timed on
// its own as own_ms: a second sender whose receiver answered "skip" for every node does all of it
// but sends nothing. own_pct_of_wire puts it against wire_ms; the iteration time is the sender's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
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
constexpr std::uint32_t kRawCode = FourCC("RAWB");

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

  double socketSeconds = 0, rawSeconds = 0, ownSeconds = 0;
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
    // Raw blocks as large as the encoded batches, less the message frame's own header.
    for (std::size_t bytes : payload.frame_bytes) {
      const auto size = static_cast<std::uint32_t>(bytes - FrameCodec::kHeaderBytes);
      if (!socket->SendMessageData(kRawCode, raw.data(), size, nullptr))
        return state.SkipWithError("raw send failed");
    }
    sender.RoundTrip();
    const auto t3 = Clock::now();
    state.SetIterationTime(Seconds(t0, t1));
    socketSeconds += Seconds(t1, t2);
    rawSeconds += Seconds(t2, t3);
  }
  skipping.EndExchange();
  sender.EndExchange();
  sender.CloseSender();

  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(payload.total_bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.total_bytes));
  state.counters["MB"] = mb;
  state.counters["socket_ms"] = socketSeconds / n * 1e3;
  state.counters["wire_ms"] = rawSeconds / n * 1e3;
  state.counters["wire_MBps"] = mb / (rawSeconds / n);
  state.counters["own_ms"] = ownSeconds / n * 1e3;
  state.counters["own_pct_of_wire"] = 100.0 * ownSeconds / rawSeconds;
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
