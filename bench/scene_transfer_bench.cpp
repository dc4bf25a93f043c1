// Scene transfer throughput: encoding and decoding a scene of 1,000,000 triangles (ten meshes of
// points, faces with back-face materials and two UV channels), each reported in MB/s beside a
// plain memcpy of the same number of bytes between two warm buffers, measured in the same run
// (counters MB, shown per second, memcpy_MBps and pct_of_memcpy, the percentage of memcpy speed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/mesharo/mesharo.h"

namespace mesharo {
namespace {

constexpr int kMeshes = 10;
constexpr int kQuadsX = 500;  // 500 x 100 quads, two triangles each: 100,000 triangles per mesh
constexpr int kQuadsY = 100;

std::unique_ptr<C3DObject> MakeGrid(int index) {
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  auto faces = std::make_unique<C3DFaceList>();
  auto front = std::make_unique<CUVWChannel>(kChannelFront);
  auto back = std::make_unique<CUVWChannel>(kChannelBack);
  const int px = kQuadsX + 1, py = kQuadsY + 1;
  points->PreAllocate(px * py);
  for (int y = 0; y < py; ++y)
    for (int x = 0; x < px; ++x) {
      points->Add(static_cast<float>(x), static_cast<float>(y), static_cast<float>(index));
      const float u = static_cast<float>(x) / kQuadsX, v = static_cast<float>(y) / kQuadsY;
      front->AddPoint({u, v, 0});
      back->AddPoint({1 - u, v, 0});
    }
  faces->PreAllocate(2 * kQuadsX * kQuadsY);
  for (int y = 0; y < kQuadsY; ++y)
    for (int x = 0; x < kQuadsX; ++x) {
      const auto p = static_cast<std::uint32_t>(y * px + x);
      const std::uint32_t q[4] = {p, p + 1, p + 1 + static_cast<std::uint32_t>(px),
                                  p + static_cast<std::uint32_t>(px)};
      const std::uint32_t material = static_cast<std::uint32_t>((x / 50) % 4);
      faces->AddFace(q[0], q[1], q[2], material);
      faces->AddFace(q[0], q[2], q[3], material, (x % 7 == 0) ? kFaceHidden : 0);
      for (CUVWChannel* c : {front.get(), back.get()}) {
        c->AddFace(q[0], q[1], q[2]);
        c->AddFace(q[0], q[2], q[3]);
      }
    }
  faces->SetBackFaceMaterial(0, 9);
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->AddUVWChannel(std::move(front));
  object->AddUVWChannel(std::move(back));
  object->SetFaceMode(kFaceModeTriangles);
  return object;
}

const C3DScene& BenchScene() {
  static const std::unique_ptr<C3DScene> scene = [] {
    auto s = std::make_unique<C3DScene>();
    for (std::uint32_t m = 0; m < 4; ++m) s->CreateNewMaterial(m)->SetName(L"Material");
    C3DSceneNode* group = s->AddNode(nullptr, std::make_unique<C3DSceneNode>(L"Model"));
    for (int i = 0; i < kMeshes; ++i) {
      auto node = std::make_unique<C3DSceneNode>(L"Mesh");
      node->SetObject(MakeGrid(i));
      node->GetCustomData().SetUInt64(FourCC("SHID"), 1000u + static_cast<std::uint64_t>(i));
      s->AddNode(group, std::move(node));
    }
    return s;
  }();
  return *scene;
}

const std::vector<std::uint8_t>& BenchBytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b;
    if (!SceneTransferCodec::EncodeScene(BenchScene(), b)) std::abort();
    return b;
  }();
  return bytes;
}

// Bytes per second of a memcpy of `size` bytes between two warm buffers: the best of a few runs.
double MemcpyBytesPerSecond(std::size_t size) {
  static double cached = 0;
  if (cached > 0) return cached;
  std::vector<std::uint8_t> from(size, 1), to(size, 0);
  double best = 1e30;
  for (int run = 0; run < 20; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), size);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  cached = static_cast<double>(size) / best;
  return cached;
}

// Speed of the measured operation against memcpy of the same bytes.
void ReportAgainstMemcpy(benchmark::State& state, std::size_t size) {
  const double memcpyRate = MemcpyBytesPerSecond(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["memcpy_MBps"] = memcpyRate / 1e6;
  state.counters["MB"] = benchmark::Counter(static_cast<double>(size) / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
  state.counters["pct_of_memcpy"] =
      benchmark::Counter(100.0 * static_cast<double>(size) / memcpyRate,
                         benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Memcpy(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = BenchBytes();
  std::vector<std::uint8_t> to(bytes.size(), 0);
  for (auto _ : state) {
    std::memcpy(to.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  ReportAgainstMemcpy(state, bytes.size());
}

// The same copy into memory freshly obtained from the allocator, as a decoder must fill: the
// difference to BM_Memcpy is what the kernel charges for new pages.
void BM_MemcpyIntoFreshMemory(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = BenchBytes();
  for (auto _ : state) {
    std::unique_ptr<std::uint8_t[]> to(new std::uint8_t[bytes.size()]);
    std::memcpy(to.get(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(to.get());
    benchmark::ClobberMemory();
  }
  ReportAgainstMemcpy(state, bytes.size());
}

void BM_EncodeScene(benchmark::State& state) {
  const C3DScene& scene = BenchScene();
  const std::size_t size = BenchBytes().size();
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    if (!SceneTransferCodec::EncodeScene(scene, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  ReportAgainstMemcpy(state, size);
}

// A sender that keeps its send buffer between transfers.
void BM_EncodeSceneIntoReusedBuffer(benchmark::State& state) {
  const C3DScene& scene = BenchScene();
  const std::size_t size = BenchBytes().size();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    if (!SceneTransferCodec::EncodeScene(scene, out)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  ReportAgainstMemcpy(state, size);
}

void BM_DecodeScene(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = BenchBytes();
  for (auto _ : state) {
    std::unique_ptr<C3DScene> scene;
    if (!SceneTransferCodec::DecodeScene(bytes.data(), bytes.size(), scene).ok())
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(scene.get());
    state.PauseTiming();  // releasing the scene is not part of decoding
    scene.reset();
    state.ResumeTiming();
  }
  ReportAgainstMemcpy(state, bytes.size());
}

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyIntoFreshMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeScene)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeSceneIntoReusedBuffer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeScene)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mesharo

BENCHMARK_MAIN();
