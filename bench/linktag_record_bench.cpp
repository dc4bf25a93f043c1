// Tagging speed: every node of a scene gets a freshly filled record written into its custom data,
// and every record is read back, once per send. Goal: under 2 microseconds per node each way.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "linktag/linktag.h"
#include "platform/mesharo/scene/scene_node.h"

namespace {

using mesharo::C3DSceneNode;
using mesharo::CLinkTag;
using mesharo::ExchangerCallbacks;

constexpr int kNodes = 100000;

std::vector<std::unique_ptr<C3DSceneNode>> MakeNodes() {
  std::vector<std::unique_ptr<C3DSceneNode>> nodes;
  nodes.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) nodes.push_back(std::make_unique<C3DSceneNode>(L"node"));
  return nodes;
}

// The record the host writes on a node of a full send.
void TagNode(C3DSceneNode* node, std::uint64_t guid, std::uint64_t time) {
  CLinkTag tag;
  tag.SetParentGuid(guid / 2, guid % 7 == 0);
  tag.SetObjectGuid(guid);
  tag.SetModifiedTime(time);
  tag.SetOptimisationMethod(CLinkTag::OPTIMIZE_AUTO_2, 1.0);
  if (guid % 3 == 0) tag.SetInstanceGuid(guid - 1);
  tag.SetRuntimeGuidFlags(tag.GetRuntimeGuidFlags() | 1);
  tag.SetDataType(CLinkTag::DATA_NODE);
  tag.SetNodeType(CLinkTag::NODE_OBJECT);
  ExchangerCallbacks::SetLinkTag(node, tag);
}

void SetPerNode(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.counters["per_node"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kNodes,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FillAndTagNodes(benchmark::State& state) {
  auto nodes = MakeNodes();
  for (auto _ : state) {
    for (int i = 0; i < kNodes; ++i)
      TagNode(nodes[i].get(), 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(i + 1),
              1600000000u + static_cast<std::uint64_t>(i));
  }
  SetPerNode(state);
}
BENCHMARK(BM_FillAndTagNodes)->Unit(benchmark::kMillisecond);

void BM_ReadNodeTags(benchmark::State& state) {
  auto nodes = MakeNodes();
  for (int i = 0; i < kNodes; ++i)
    TagNode(nodes[i].get(), static_cast<std::uint64_t>(i) + 1, 1600000000u);
  CLinkTag read;  // one record reused for every node, as the sender and receiver do
  std::uint64_t sum = 0;
  for (auto _ : state) {
    for (int i = 0; i < kNodes; ++i) {
      ExchangerCallbacks::GetLinkTag(nodes[i].get(), read);
      sum += read.GetObjectGuid();
    }
  }
  benchmark::DoNotOptimize(sum);
  SetPerNode(state);
}
BENCHMARK(BM_ReadNodeTags)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
