// Reduction of a 1,000,000-triangle mesh by our multiresolution object beside meshoptimizer's
// bare simplifier on the same mesh, to 10 % and to the 0.002 error tolerance, and the receiver's
// collapse of 100,000 small nodes by material (DoOptimization stands in for no step here).
#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <vector>

#include "platform/mesharo/mesharo.h"
#include "platform/mesharo/optimize/concatenate_filter.h"
#include "tests/platform/mesharo/optimize/mesh_samples.h"

namespace mesharo {
namespace {

// 708 x 708 squares: 1,002,528 triangles, a wavy surface so that the tolerance matters.
const C3DObject& Mesh() {
  static const std::unique_ptr<C3DObject> mesh = testing::MakeGrid(708, 1.0f, 0.05f);
  return *mesh;
}

std::vector<unsigned> Indices(const C3DObject& m) {
  std::vector<unsigned> out;
  for (const C3DFace& f : m.GetFaceList()->faces()) out.insert(out.end(), f.points, f.points + 3);
  return out;
}

void BareSimplify(benchmark::State& state, bool tolerance) {
  const C3DObject& m = Mesh();
  const std::vector<unsigned> indices = Indices(m);
  std::vector<unsigned> out(indices.size());
  const float* pos = reinterpret_cast<const float*>(m.GetPointList()->GetData());
  const std::size_t points = static_cast<std::size_t>(m.GetPointNbr());
  std::size_t count = 0;
  for (auto _ : state) {
    count = tolerance ? meshopt_simplify(out.data(), indices.data(), indices.size(), pos, points,
                                         12, 0, 0.002f, 0, nullptr)
                      : meshopt_simplify(out.data(), indices.data(), indices.size(), pos, points,
                                         12, indices.size() / 10, 1e9f, 0, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["faces"] = static_cast<double>(count / 3);
}

void Ours(benchmark::State& state, bool tolerance) {
  const C3DObject& m = Mesh();
  XIndex faces = 0;
  for (auto _ : state) {
    // The whole road of a reduction: the object keeps a copy of the full mesh, prepares the
    // reducer's vertices, reduces and rebuilds its lists.
    auto multi = CMultiresolutionObject::CreateFrom(m);
    if (tolerance)
      multi->ComputeAutoResolution(0.002, 0);
    else
      multi->SetResolution(0.1, kResolutionRatio);
    faces = multi->ApplyResolution().faces;
    benchmark::DoNotOptimize(multi.get());
  }
  state.counters["faces"] = static_cast<double>(faces);
}

void BM_BareSimplifyTenPercent(benchmark::State& s) { BareSimplify(s, false); }
void BM_OursTenPercent(benchmark::State& s) { Ours(s, false); }
void BM_BareSimplifyTolerance(benchmark::State& s) { BareSimplify(s, true); }
void BM_OursTolerance(benchmark::State& s) { Ours(s, true); }
BENCHMARK(BM_BareSimplifyTenPercent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTenPercent)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSimplifyTolerance)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursTolerance)->Unit(benchmark::kMillisecond);

// Concatenation by material of 100,000 boxes in 3 materials (the scene-library half of the
// receiver's collapse by material).
void BM_ConcatenateByMaterials100k(benchmark::State& state) {
  C3DScene scene;
  for (int i = 0; i < 100000; ++i) {
    auto node = std::make_unique<C3DSceneNode>(L"box");
    node->SetObject(testing::MakeBox({0, 0, 0}, 1, static_cast<std::uint32_t>(1 + i % 3)));
    node->SetObjectLocalTM(C4x4TMatrix<float>::Translation(static_cast<float>(i % 100) * 2, 0,
                                                           static_cast<float>(i / 100) * 2));
    scene.AddNode(nullptr, std::move(node));
  }
  for (auto _ : state) {
    C3DConcatenateFilter filter;
    std::vector<std::unique_ptr<C3DSceneNode>> results;
    scene.ConcatenateByMaterials(nullptr, 0, filter, results);
    benchmark::DoNotOptimize(results.data());
  }
}
BENCHMARK(BM_ConcatenateByMaterials100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mesharo
BENCHMARK_MAIN();
