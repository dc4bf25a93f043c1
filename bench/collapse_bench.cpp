// The receiver's collapse step (CLUSceneReceiver::DoCollapse) by material over 100,000 small
// tagged boxes in 3 materials, the records built as the first node pass builds them.
#include <benchmark/benchmark.h>

#include <memory>

#include "linktag/receiver/scene_receiver.h"
#include "tests/linktag/receiver_steps/steps_receiver.h"
#include "tests/platform/mesharo/optimize/mesh_samples.h"

namespace mesharo {
namespace {

void BM_DoCollapseByMaterial100k(benchmark::State& state) {
  test::StepsReceiver owner;
  std::uint32_t begun[6] = {CLinkTag::SOFTWARE_SKETCHUP,   0, 0, 0, CLinkTag::SYNC_FULL,
                            CLinkTag::COLLAPSE_BY_MATERIAL};
  // Sent before the receiver under test is built on this owner; the last value of the event
  // selects collapsing by material.
  owner.SendSyncEvent(ReceiverCallbacks::SyncBegun, begun);
  CLUSceneReceiver receiver(&owner);
  std::size_t merged = 0;
  for (auto _ : state) {
    // Every iteration collapses a freshly built scene and map, and building them is kept out of
    // the measured time.
    state.PauseTiming();
    C3DScene scene;
    CLUSceneReceiver::NodeMap nodes;
    for (int i = 0; i < 100000; ++i) {
      auto node = std::make_unique<C3DSceneNode>(L"box");
      node->SetObject(testing::MakeBox({0, 0, 0}, 1, static_cast<std::uint32_t>(i % 3)));
      // Lays the boxes out in rows of 100, two units apart: i = 12345 lands at x = 90 and z = 246,
      // so no two share a position.
      node->SetObjectLocalTM(C4x4TMatrix<float>::Translation(static_cast<float>(i % 100) * 2, 0,
                                                             static_cast<float>(i / 100) * 2));
      CLinkTag tag;
      tag.SetDataType(CLinkTag::DATA_NODE);
      // Counting from 1 gives every box its own nonzero GUID.
      tag.SetObjectGuid(static_cast<std::uint64_t>(i + 1));
      tag.SetCollapseKey(CXString(L"Mat"), 0);
      C3DSceneNode* added = scene.AddNode(nullptr, std::move(node));
      // The map is keyed by the pointer AddNode returns, because node gave up its ownership in the
      // call above.
      nodes.SetAt(added, std::make_unique<CLUSceneReceiver::SyncEvent>(9, tag));
    }
    state.ResumeTiming();
    receiver.DoCollapse(&scene, nodes);
    // Map entries left after the collapse; the counter reports the last iteration's value.
    merged = static_cast<std::size_t>(nodes.GetCount());
  }
  state.counters["merged_nodes"] = static_cast<double>(merged);
}
BENCHMARK(BM_DoCollapseByMaterial100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mesharo

BENCHMARK_MAIN();
