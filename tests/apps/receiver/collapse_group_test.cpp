// The live receiver's collapse groups after a real merge by key: a merged node under a container
// carries a GUID combined with the container's, and is still found by its collapse key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "apps/receiver/live_receiver.h"
#include "linktag/protocol/message_codes.h"
#include "linktag/protocol/message_payload.h"
#include "linktag/receiver/collapse_filters.h"
#include "linktag/receiver/scene_receiver.h"
#include "linktag/record/exchanger_callbacks.h"
#include "linktag/record/link_tag_keys.h"
#include "platform/mesharo/mesharo.h"

namespace lumora {
namespace {

using namespace mesharo;

// The connection begin and end requests come from; answers are dropped.
class NullSocket : public CXSocket {
 public:
  std::int64_t GetHandle() const override { return 3; }
  void CloseSocket() override {}
  // Reports success without looking at the data, so the receiver sees each of its answers as
  // delivered.
  bool SendCustomData(std::uint32_t, const CCustomData&) override { return true; }
};

// Shared by the begin record and each node's tag, so the nodes name the same document as the
// exchange that carries them.
constexpr std::uint64_t kDocument = 0xD0C;

// Builds a node the way it arrives from a sender: the object first, then a tag attached to the
// node itself, since ReceiveNodes gets the nodes alone and no separate records. A null key leaves
// the collapse key unset, as for the container.
std::unique_ptr<C3DSceneNode> Node(const wchar_t* name, std::uint64_t guid, std::uint64_t parent,
                                   const wchar_t* key, std::unique_ptr<C3DBaseObject> object) {
  auto node = std::make_unique<C3DSceneNode>(name);
  node->SetObject(std::move(object));
  CLinkTag tag;
  tag.SetObjectGuid(guid);
  // The flag is true just for parent 0, the top level: kTop gives (0, true), kInside1 gives (500,
  // false).
  tag.SetParentGuid(parent, parent == 0);
  tag.SetDocumentGuid(kDocument);
  tag.SetNodeType(CLinkTag::NODE_OBJECT);
  if (key) tag.SetCollapseKey(CXString(key), 0);
  ExchangerCallbacks::SetLinkTag(node.get(), tag);
  return node;
}

std::unique_ptr<C3DObject> Triangle() {
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  points->Add(0, 0, 0);
  points->Add(1, 0, 0);
  points->Add(0, 1, 0);
  auto faces = std::make_unique<C3DFaceList>();
  faces->AddFace(0, 1, 2, 0);
  object->SetPointList(std::move(points));
  object->SetFaceList(std::move(faces));
  object->SetFaceMode(kFaceModeTriangles);
  return object;
}

// Writes the record into a payload and passes that on, so the receiver has to decode it as it
// would a real message; the raw data arguments stay null and 0.
void Send(const CLUSceneReceiver& receiver, NullSocket& socket, std::uint32_t code,
          const CLinkTag& record) {
  CCustomData payload;
  protocol::WritePayload(record, payload);
  receiver.ReceiveMessageData(&socket, code, nullptr, 0, &payload);
}

// A hash table has no dependable iteration order, so its content is sorted before it is compared
// with a literal list.
std::vector<std::uint64_t> Sorted(const CHashTable<std::uint64_t>& set) {
  std::vector<std::uint64_t> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LiveCollapseGroupTest, KeyFindsTheMergedNodesUnderAContainerAndAtTheRoot) {
  LiveReceiver::Settings settings;
  settings.collapse = CLinkTag::COLLAPSE_BY_KEY;
  LiveReceiver live(settings);
  // The merger is given a pointer to live, so live is declared first and is destroyed last.
  CLUSceneReceiver merger(&live);
  NullSocket peer;

  CLinkTag begin;
  begin.SetDataType(CLinkTag::DATA_EXCHANGE);
  begin.SetDocumentGuid(kDocument);
  begin.SetSoftware(CLinkTag::SOFTWARE_SKETCHUP, 20, 0);
  begin.SetSynchroMode(CLinkTag::SYNC_NEW);
  begin.SetCollapseMode(CLinkTag::COLLAPSE_BY_KEY, 0);
  begin.SetUInt(link_tag_key::kCompatibleVersion, 1);
  Send(merger, peer, protocol::kExchangeBegin, begin);
  ASSERT_EQ(live.GetCollapseMode(), CLinkTag::COLLAPSE_BY_KEY);

  // A container (no key) holding two "Bolt" nodes, and one "Bolt" node at the top level.
  constexpr std::uint64_t kContainer = 500, kInside1 = 501, kInside2 = 502, kTop = 600;
  // The array holds raw pointers; release() takes each node away from its unique_ptr, which would
  // otherwise delete it at the end of the statement.
  CXArray<C3DSceneNode*> batch;
  batch.Add(Node(L"Frame", kContainer, 0, nullptr, std::make_unique<C3DGroup>()).release());
  batch.Add(Node(L"b1", kInside1, kContainer, L"Bolt", Triangle()).release());
  batch.Add(Node(L"b2", kInside2, kContainer, L"Bolt", Triangle()).release());
  batch.Add(Node(L"b3", kTop, 0, L"Bolt", Triangle()).release());
  ASSERT_TRUE(merger.ReceiveNodes(batch, nullptr));
  Send(merger, peer, protocol::kExchangeEnd, CLinkTag());

  // A merged node at the root has the hashed key text as its GUID; one inside a container has
  // CollapseHash(key + CollapseHash(500)). Equal keys under different parents therefore give
  // separate merged nodes.
  const std::uint64_t key = CLinkTag::CreateGuid(L"Bolt");
  const std::uint64_t inside = CollapseHash(key + CollapseHash(kContainer));
  // A failed ASSERT in here returns from the lambda only, so the checks after WithScene still run.
  live.WithScene([&](const LiveScene& scene) {
    ASSERT_NE(scene.FindCollapsedNode(inside), nullptr) << "merged node under the container";
    EXPECT_EQ(scene.FindCollapsedNode(inside)->key, key);
    ASSERT_NE(scene.FindCollapsedNode(key), nullptr) << "merged node at the root";
    // This list is compared unsorted, so its order counts too: the container's group, then the
    // root's.
    EXPECT_EQ(scene.CollapsedNodesOfKey(key), (std::vector<std::uint64_t>{inside, key}));
  });

  CHashTable<std::uint64_t> members;
  // The third argument sets what is collected: 2 gives the source nodes behind the key (501, 502,
  // 600), while 1, used below, gives the merged nodes' own GUIDs.
  EXPECT_TRUE(live.CollectCollapseGroup(key, members, 2, false));
  EXPECT_EQ(Sorted(members), (std::vector<std::uint64_t>{kInside1, kInside2, kTop}));
  CHashTable<std::uint64_t> groups;
  EXPECT_TRUE(live.CollectCollapseGroup(key, groups, 1, false));
  EXPECT_EQ(Sorted(groups), (std::vector<std::uint64_t>{inside, key}));

  // A member still finds its own group; once that group is gone the key no longer finds it.
  CHashTable<std::uint64_t> own;
  // Starting from member 502 instead of the key yields just the group that holds it, not the root
  // group with the same key.
  EXPECT_TRUE(live.CollectCollapseGroup(kInside2, own, 1, false));
  EXPECT_EQ(Sorted(own), (std::vector<std::uint64_t>{inside}));
  // Taking out one of its two members is enough to end the group, although 501 was not removed.
  live.RemoveFromCollapse(kInside2);
  CHashTable<std::uint64_t> left;
  EXPECT_TRUE(live.CollectCollapseGroup(key, left, 1, false));
  EXPECT_EQ(Sorted(left), (std::vector<std::uint64_t>{key}));
}

}  // namespace
}  // namespace lumora
