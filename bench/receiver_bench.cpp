// Receiver merge against transfer: a scene of 100,000 tagged nodes (100 groups of boxes sharing
// ten instanced geometries, one of them replaced by a node holding a 1,000,000-triangle mesh) and
// its ten materials, cut into the node batches a sender makes (1,200 nodes, instanced geometry
// sent once). Each iteration, in the same run:
//   transfer_ms  the material transfer and every batch sent over loopback to a server that only
//                decodes and keeps them: first send to last batch decoded;
//   merge_ms     the same content, decoded beforehand, merged by the receiver library into
//                lumora-receiver's live scene: the material pass, the node passes, geometry
//                hand-over, the release of each batch and the end of the exchange, with every
//                hook of the application.
// The iteration time is merge_ms; merge_pct_of_transfer is merge time as a share of transfer
// time (the goal is below 100). Both run on lumora-receiver's allocator, printed in the context
// lines at the top of the report.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "apps/receiver/allocator.h"
#include "apps/receiver/live_receiver.h"
#include "linktag/protocol/message_codes.h"
#include "linktag/protocol/message_payload.h"
#include "linktag/receiver/scene_receiver.h"
#include "linktag/record/exchanger_callbacks.h"
#include "linktag/record/link_tag_keys.h"
#include "platform/mesharo/mesharo.h"
#include "platform/mesharo/net/dyn_client_socket.h"
#include "platform/mesharo/net/dyn_server_socket.h"

namespace {

using namespace mesharo;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 100;
constexpr int kNodesPerGroup = 999;  // 100 groups + 99,900 leaves = 100,000 nodes
constexpr int kComponents = 10;
constexpr int kMaterials = 10;
constexpr int kGridX = 1000, kGridY = 500;  // 1,000 x 500 quads: 1,000,000 triangles
constexpr XIndex kBatchNodes = 1200;        // 300 nodes per worker thread, four threads
constexpr std::uint64_t kDocument = 0x42454E4348ull;

std::uint64_t Guid(const std::wstring& path) { return CLinkTag::CreateGuid(path.c_str()); }

CLinkTag Record(std::uint64_t guid, std::uint64_t parent) {
  CLinkTag tag;
  tag.SetObjectGuid(guid);
  tag.SetParentGuid(parent, parent == 0);
  tag.SetDocumentGuid(kDocument);
  tag.SetModifiedTime(1700000000);
  tag.SetNodeType(CLinkTag::NODE_OBJECT);
  return tag;
}

std::unique_ptr<C3DObject> Box(std::uint32_t material) {
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  for (int i = 0; i < 8; ++i)
    points->Add(static_cast<float>(i & 1), static_cast<float>((i >> 1) & 1),
                static_cast<float>((i >> 2) & 1));
  auto faces = std::make_unique<C3DFaceList>();
  const std::uint32_t q[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                 {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  for (const auto& f : q) {
    faces->AddFace(f[0], f[1], f[2], material);
    faces->AddFace(f[0], f[2], f[3], material);
  }
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->SetFaceMode(kFaceModeTriangles);
  return object;
}

std::unique_ptr<C3DObject> Grid() {
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  auto faces = std::make_unique<C3DFaceList>();
  const int px = kGridX + 1;
  points->PreAllocate(px * (kGridY + 1));
  for (int y = 0; y <= kGridY; ++y)
    for (int x = 0; x <= kGridX; ++x)
      points->Add(static_cast<float>(x), static_cast<float>(y), 0.0f);
  faces->PreAllocate(2 * kGridX * kGridY);
  for (int y = 0; y < kGridY; ++y)
    for (int x = 0; x < kGridX; ++x) {
      const auto p = static_cast<std::uint32_t>(y * px + x);
      const auto r = static_cast<std::uint32_t>(px);
      const auto material = static_cast<std::uint32_t>(1 + (x / 100) % kMaterials);
      faces->AddFace(p, p + 1, p + r + 1, material);
      faces->AddFace(p, p + r + 1, p + r, material);
    }
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->SetFaceMode(kFaceModeTriangles);
  return object;
}

// The sender's side: the scene, its material transfer and its batches, plus the encoded bytes
// of each transfer for the merge.
struct Content {
  std::unique_ptr<C3DScene> scene;
  std::unique_ptr<C3DScene> materials;
  std::vector<CXArray<C3DSceneNode*>> batches;
  std::vector<CBitArray> without_object;
  std::vector<std::uint8_t> material_bytes;
  std::vector<std::vector<std::uint8_t>> batch_bytes;
  std::size_t node_count = 0;
  std::size_t bytes = 0;
};

const Content& BenchContent() {
  static const std::unique_ptr<Content> content = [] {
    auto c = std::make_unique<Content>();
    c->scene = std::make_unique<C3DScene>();
    c->materials = std::make_unique<C3DScene>();
    for (std::uint32_t m = 1; m <= kMaterials; ++m) {
      C3DMaterial* material = c->scene->CreateNewMaterial(m);
      material->SetName((L"Material " + std::to_wstring(m)).c_str());
      material->SetDiffuseColor(0, CRGBColor(static_cast<std::uint8_t>(20 * m), 100, 50));
      CLinkTag tag = Record(Guid(L"bench/material/" + std::to_wstring(m)), 0);
      ExchangerCallbacks::SetLinkTag(material, tag);
      *c->materials->CreateNewMaterial(m) = *material;
    }
    std::vector<std::unique_ptr<C3DObject>> components;
    for (int k = 0; k < kComponents; ++k)
      components.push_back(Box(static_cast<std::uint32_t>(1 + k % kMaterials)));
    for (int g = 0; g < kGroups; ++g) {
      const std::wstring groupPath = L"bench/group/" + std::to_wstring(g);
      auto group = std::make_unique<C3DSceneNode>(groupPath.c_str());
      group->SetObject(std::make_unique<C3DGroup>());
      ExchangerCallbacks::SetLinkTag(group.get(), Record(Guid(groupPath), 0));
      C3DSceneNode* parent = c->scene->AddNode(nullptr, std::move(group));
      for (int i = 0; i < kNodesPerGroup; ++i) {
        const std::wstring path = groupPath + L"/" + std::to_wstring(i);
        auto node = std::make_unique<C3DSceneNode>(path.c_str());
        CLinkTag tag = Record(Guid(path), Guid(groupPath));
        if (g == 0 && i == 0) {
          node->SetObject(Grid());
        } else {
          const int k = (g * kNodesPerGroup + i) % kComponents;
          node->SetObject(
              c->scene->CreateObjectInstance(components[static_cast<std::size_t>(k)].get()));
          tag.SetInstanceGuid(Guid(L"bench/component/" + std::to_wstring(k)));
        }
        node->SetObjectLocalTM(C4x4TMatrix<float>::Translation(static_cast<float>(i), 0, 0));
        ExchangerCallbacks::SetLinkTag(node.get(), tag);
        c->scene->AddNode(parent, std::move(node));
      }
    }
    // Batches as a sender cuts them: an instanced object travels with its first node only.
    std::unordered_set<std::uint32_t> sent;
    for (C3DSceneNode* n = c->scene->GetFirstNode(); n; n = c->scene->GetNextNode()) {
      if (c->batches.empty() || c->batches.back().GetSize() == kBatchNodes) {
        c->batches.emplace_back();
        c->without_object.emplace_back();
      }
      const C3DBaseObject* object = n->GetBaseObject();
      bool without = false;
      if (object && object->IsInstanciated()) without = !sent.insert(object->GetObjectID()).second;
      CBitArray& bits = c->without_object.back();
      const XIndex at = c->batches.back().Add(n);
      bits.SetAtGrow(at, without);
      ++c->node_count;
    }
    if (!SceneTransferCodec::EncodeScene(*c->materials, c->material_bytes)) std::abort();
    c->bytes = c->material_bytes.size();
    for (std::size_t b = 0; b < c->batches.size(); ++b) {
      c->batch_bytes.emplace_back();
      if (!SceneTransferCodec::EncodeNodes(c->batches[b], c->without_object[b],
                                           c->batch_bytes.back()))
        std::abort();
      c->bytes += c->batch_bytes.back().size();
    }
    return c;
  }();
  return *content;
}

// A server that decodes what arrives and keeps it, so that releasing it is not timed.
class TransferSink : public CDynServerSocket {
 public:
  ~TransferSink() override { StopListening(true); }

  bool ReceiveScene(C3DScene* scene, CCustomData*) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    scenes_.emplace_back(scene);
    cv_.notify_all();
    return true;
  }
  bool ReceiveNode(C3DSceneNode* node, CCustomData*) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.emplace_back(node);
    cv_.notify_all();
    return true;
  }
  bool ReceiveNodes(CXArray<C3DSceneNode*>& nodes, CCustomData*) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (C3DSceneNode* n : nodes) nodes_.emplace_back(n);
    cv_.notify_all();
    return true;
  }
  // Waits until `count` nodes and one scene arrived.
  bool Wait(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(120),
                        [&] { return nodes_.size() >= count && !scenes_.empty(); });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    nodes_.clear();
    scenes_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable std::vector<std::unique_ptr<C3DSceneNode>> nodes_;
  mutable std::vector<std::unique_ptr<C3DScene, CInstanciatedObjectReleaser>> scenes_;
};

// The connection the begin and end requests come from in the in-process merge; answers are
// dropped.
class NullSocket : public CXSocket {
 public:
  std::int64_t GetHandle() const override { return 7; }
  void CloseSocket() override {}
  bool SendCustomData(std::uint32_t, const CCustomData&) override { return true; }
};

void Message(const CLUSceneReceiver& receiver, NullSocket& socket, std::uint32_t code,
             const CLinkTag& record) {
  CCustomData payload;
  protocol::WritePayload(record, payload);
  receiver.ReceiveMessageData(&socket, code, nullptr, 0, &payload);
}

// One full exchange of `content`, decoded beforehand, merged into an emptied live scene: the
// begin request, the material scene, every batch and the end request. False when a transfer does
// not decode.
bool Merge(const Content& content, lumora::LiveReceiver& live, CLUSceneReceiver& merger,
           NullSocket& peer, const CLinkTag& begin, double& seconds) {
  std::unique_ptr<C3DScene> materials;
  if (!SceneTransferCodec::DecodeScene(content.material_bytes.data(), content.material_bytes.size(),
                                       materials)
           .ok())
    return false;
  std::vector<CXArray<C3DSceneNode*>> batches(content.batch_bytes.size());
  for (std::size_t b = 0; b < content.batch_bytes.size(); ++b) {
    CNodeTransfer decoded;
    if (!SceneTransferCodec::DecodeNodes(content.batch_bytes[b].data(),
                                         content.batch_bytes[b].size(), decoded)
             .ok())
      return false;
    for (auto& n : decoded.nodes) batches[b].Add(n.release());
  }
  live.ResetScene();

  const auto t0 = Clock::now();
  Message(merger, peer, protocol::kExchangeBegin, begin);
  C3DScene* scene = materials.release();
  if (!merger.ReceiveScene(scene, nullptr)) scene->Delete();
  for (CXArray<C3DSceneNode*>& batch : batches)
    if (!merger.ReceiveNodes(batch, nullptr))
      for (C3DSceneNode* n : batch) delete n;
  Message(merger, peer, protocol::kExchangeEnd, CLinkTag());
  seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return true;
}

void BM_ReceiverMergeAgainstTransfer(benchmark::State& state) {
  const Content& content = BenchContent();

  TransferSink sink;
  if (!sink.CreateServer(0, 4, true)) {
    state.SkipWithError("sink cannot listen");
    return;
  }
  CDynClientSocket client;
  if (!client.CreateClient(sink.GetPort(), false, nullptr)) {
    state.SkipWithError("cannot connect");
    return;
  }

  lumora::LiveReceiver live{lumora::LiveReceiver::Settings()};
  if (!live.InitReceiver(0)) {  // creates the receiver's maps; its own server stays idle
    state.SkipWithError("receiver cannot start");
    return;
  }
  CLUSceneReceiver merger(&live);
  NullSocket peer;
  CLinkTag begin;
  begin.SetDataType(CLinkTag::DATA_EXCHANGE);
  begin.SetDocumentGuid(kDocument);
  begin.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 20, 0);
  begin.SetSynchroMode(CLinkTag::SYNC_NEW);
  begin.SetUInt(link_tag_key::kCompatibleVersion, 1);

  double transferTotal = 0, mergeTotal = 0;
  for (auto _ : state) {
    // Transfer.
    const auto t0 = Clock::now();
    bool ok = client.SendScene(content.materials.get(), false, nullptr);
    for (std::size_t b = 0; ok && b < content.batches.size(); ++b)
      ok = client.SendNodes(nullptr, content.batches[b], content.without_object[b], nullptr);
    if (!ok || !sink.Wait(content.node_count)) {
      state.SkipWithError("transfer failed");
      break;
    }
    const double transfer = std::chrono::duration<double>(Clock::now() - t0).count();
    sink.Release();

    // Merge, from the same bytes decoded beforehand.
    double merge = 0;
    if (!Merge(content, live, merger, peer, begin, merge)) {
      state.SkipWithError("decode failed");
      break;
    }
    const std::size_t held =
        live.WithScene([](const lumora::LiveScene& s) { return s.NodeCount(); });
    if (held != content.node_count) {
      state.SkipWithError(("live scene holds " + std::to_string(held) + " nodes").c_str());
      break;
    }
    state.SetIterationTime(merge);
    transferTotal += transfer;
    mergeTotal += merge;
  }
  live.CloseReceiver();
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["transfer_ms"] = 1000.0 * transferTotal / n;
    state.counters["merge_ms"] = 1000.0 * mergeTotal / n;
    state.counters["merge_pct_of_transfer"] = 100.0 * mergeTotal / transferTotal;
    state.counters["nodes"] = static_cast<double>(content.node_count);
    state.counters["MB"] = static_cast<double>(content.bytes) / 1e6;
  }
}

BENCHMARK(BM_ReceiverMergeAgainstTransfer)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::AddCustomContext("allocator", lumora::AllocatorName());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
