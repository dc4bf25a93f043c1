// StepsTest: a StepsReceiver listening on a free loopback port and a RawSender connected to it,
// with builders for tagged nodes and materials.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <tuple>
#include <vector>

#include "tests/linktag/receiver/raw_sender.h"
#include "tests/linktag/receiver_steps/steps_receiver.h"
#include "tests/platform/mesharo/optimize/mesh_samples.h"

namespace mesharo::test {

// Puts a receiver and a raw sender in one process, joined by a loopback connection, so a test can
// send tagged objects and inspect what the receiver's hooks recorded. A test configures rx_, then
// calls Start, then Open, and only then sends. The builders attach a record to each object they
// make, and Sorted lets GUID lists be compared whatever their order.
inline std::vector<std::uint64_t> Sorted(const CXArray<std::uint64_t>& guids) {
  std::vector<std::uint64_t> v(guids.GetData(), guids.GetData() + guids.GetSize());
  std::sort(v.begin(), v.end());
  return v;
}

class StepsTest : public ::testing::Test {
 protected:
  // Starts the server (after the test configured the receiver) and connects.
  void Start() {
    // Port 0 lets the system choose, so the real port can be read only after InitReceiver
    // succeeds.
    ASSERT_TRUE(rx_.InitReceiver(0));
    ASSERT_TRUE(tx_.Connect(rx_.GetSocketPort()));
  }
  void Open(std::uint32_t mode, CLinkTag::CollapseMode collapse) {
    const CLinkTag answer = tx_.Begin(mode, collapse);
    // Only the low 16 bits decide: an answer of 0x10000 would still count as refused.
    ASSERT_NE(answer.GetSynchroMode() & 0xFFFFu, 0u) << "begin refused";
    // Drops what the begin exchange itself recorded; stored records and file requests stay.
    rx_.Clear();
  }

  // Sends materials (ID, GUID, name) as one scene.
  void SendMaterials(
      const std::vector<std::tuple<std::uint32_t, std::uint64_t, const wchar_t*>>& ms) {
    auto scene = std::make_unique<C3DScene>();
    for (const auto& [id, guid, name] : ms) {
      C3DMaterial* m = scene->CreateNewMaterial(id);
      m->SetName(name);
      CLinkTag tag;
      tag.SetDataType(CLinkTag::DATA_MATERIAL);
      tag.SetObjectGuid(guid);
      tag.SetModifiedTime(1000);
      ExchangerCallbacks::SetLinkTag(m, tag);
    }
    ASSERT_TRUE(tx_.SendScene(std::move(scene)));
  }

  static CLinkTag Keyed(std::uint64_t guid, std::uint64_t parent, const wchar_t* key) {
    CLinkTag tag = NodeTag(guid, parent);
    // A null key leaves the record without any collapse key.
    if (key) tag.SetCollapseKey(CXString(key), 0);
    return tag;
  }

  static std::unique_ptr<C3DSceneNode> Node(const CLinkTag& tag,
                                            std::unique_ptr<C3DBaseObject> object,
                                            C3DTPoint<float> at = {}) {
    auto node = std::make_unique<C3DSceneNode>(L"node");
    node->SetObject(std::move(object));
    // A zero offset leaves the node's object matrix untouched.
    if (!(at == C3DTPoint<float>{}))
      node->SetObjectLocalTM(C4x4TMatrix<float>::Translation(at.x, at.y, at.z));
    ExchangerCallbacks::SetLinkTag(node.get(), tag);
    return node;
  }

  // Declared before tx_, so the sender is destroyed first and the receiver closes after it.
  StepsReceiver rx_;
  RawSender tx_;
};

}  // namespace mesharo::test
