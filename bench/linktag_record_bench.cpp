// Tagging speed: every node of a scene gets a freshly filled record written into its custom data,
// and every record is read back, once per send; the sender checksums every node's object.
// Goal: under 2 microseconds per node each way.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "linktag/linktag.h"
#include "platform/mesharo/mesharo.h"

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

// The content checksum the sender computes for every node with an object: a two-triangle square
// whose faces use one material of the scene, which carries a record.
class ChecksumRecord : public CLinkTag {
 public:
  using CLinkTag::GetChecksum;
  using CLinkTag::SetChecksum;
};

void BM_NodeChecksum(benchmark::State& state) {
  mesharo::C3DScene scene;
  mesharo::C3DMaterial* material = scene.CreateNewMaterial(1);
  CLinkTag materialTag;
  materialTag.SetObjectGuid(77);
  ExchangerCallbacks::SetLinkTag(material, materialTag);
  auto object = std::make_unique<mesharo::C3DObject>();
  auto points = std::make_unique<mesharo::C3DPointList>();
  points->Add(0, 0, 0);
  points->Add(1, 0, 0);
  points->Add(1, 1, 0);
  points->Add(0, 1, 0);
  auto faces = std::make_unique<mesharo::C3DFaceList>();
  faces->AddFace(0, 1, 2, 1);
  faces->AddFace(0, 2, 3, 1);
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  auto node = std::make_unique<C3DSceneNode>(L"square");
  node->SetObject(std::move(object));
  C3DSceneNode* added = scene.AddNode(nullptr, std::move(node));
  ChecksumRecord record;  // reused, as the sender does
  for (auto _ : state) {
    record.SetChecksum(added->GetBaseObject(0));
    benchmark::DoNotOptimize(record.GetChecksum());
  }
}
BENCHMARK(BM_NodeChecksum);

}  // namespace

BENCHMARK_MAIN();
