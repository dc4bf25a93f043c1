// Client and server sockets on real loopback connections, ports picked by the system.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/mesharo/core/four_cc.h"
#include "platform/mesharo/net/dyn_client_socket.h"
#include "platform/mesharo/net/dyn_server_socket.h"
#include "platform/mesharo/net/frame.h"
#include "platform/mesharo/scene/object.h"
#include "platform/mesharo/scene/point_list.h"
#include "tests/platform/mesharo/net/net_fixture.h"

namespace mesharo {
namespace {

using mesharo::testing::LogCapture;
using mesharo::testing::RawSocket;
using mesharo::testing::WaitUntil;
using Clock = std::chrono::steady_clock;

// The number under this key travels through the server and back, so a test can tell lost, repeated
// or swapped messages by comparing it with its own counter.
constexpr std::uint32_t kKeyIndex = FourCC("INDX");
constexpr std::uint32_t kKeyText = FourCC("TEXT");
constexpr std::uint32_t kCodeEcho = FourCC("ECHO");  // the test server answers these
constexpr std::uint32_t kCodeSlow = FourCC("SLOW");  // delivery takes 300 ms

// A copy of one delivery, readable after the callback has returned. A message without payload
// keeps index 0, so hadPayload is what separates it from a message numbered 0.
struct Received {
  std::uint32_t code = 0;
  std::int64_t handle = -1;
  std::uint32_t index = 0;
  bool hadPayload = false;
  std::string raw;
};

// Records what arrives; answers kCodeEcho with the same payload, alternating between the
// connection socket and the server's own SendCustomData. Scenes and nodes are kept.
class RecordingServer : public CDynServerSocket {
 public:
  // Stops the server while this class's members still exist. Left to the base destructor, a
  // delivery could still be using the mutex and vectors after they were destroyed.
  ~RecordingServer() override { StopListening(true); }

  // Copies the message, then sleeps or answers if the code asks for it, and records it last.
  // MessageCount therefore counts an echo request only once its answer has been handed to the
  // layer, which AnswersLargerThanTheSocketBufferStayInOrder relies on.
  bool ReceiveMessageData(CXSocket* socket, std::uint32_t code, const void* data,
                          std::uint32_t size, CCustomData* customData) const override {
    Received r;
    r.code = code;
    r.handle = socket->GetHandle();
    r.hadPayload = customData != nullptr;
    if (customData) customData->GetUInt(kKeyIndex, r.index);
    // Built from pointer and length, so zero bytes inside the data survive. With size 0 the
    // pointer is not touched and raw stays empty.
    if (size) r.raw.assign(static_cast<const char*>(data), size);
    // slowStarted goes up before the sleep so that a test can act in the middle of the delivery;
    // slowDone goes up after it and shows whether the delivery was allowed to finish.
    if (code == kCodeSlow) {
      slowStarted = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      slowDone = true;
    }
    if (code == kCodeEcho) {
      const CCustomData empty;
      const CCustomData& answer = customData ? *customData : empty;
      // Picks the route by parity: index 3 is answered through the server, index 4 through the
      // connection socket. A request without payload counts as 0, so it takes the socket and is
      // answered with the empty container.
      const bool viaServer = (r.index % 2) == 1;
      // The receive operations are const but the server's SendCustomData is not, hence the cast.
      // It is well defined because the tests create their servers as non-const objects.
      auto* self = const_cast<RecordingServer*>(this);
      EXPECT_TRUE(viaServer ? self->SendCustomData(code, answer)
                            : socket->SendCustomData(code, answer));
    }
    // Locked only now, after the sleep and the send, so a test thread polling MessageCount is not
    // held up by a slow delivery.
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(r);
    return true;
  }
  // Returns true because the scene is kept here; SenderAwareServer keeps nothing and returns false
  // from the same operation.
  bool ReceiveScene(C3DScene* scene, CCustomData* customData) const override {
    std::lock_guard<std::mutex> lock(mutex);
    scenes.push_back(CXRef<C3DScene>::Adopt(scene));
    sceneHadPayload = customData != nullptr;
    return true;
  }
  // The unique_ptr becomes the node's owner, which goes with returning true; the node is deleted
  // together with the server object.
  bool ReceiveNode(C3DSceneNode* node, CCustomData*) const override {
    std::lock_guard<std::mutex> lock(mutex);
    single.emplace_back(node);
    return true;
  }
  bool ReceiveNodes(CXArray<C3DSceneNode*>& nodes, CCustomData*) const override {
    std::lock_guard<std::mutex> lock(mutex);
    // Noted before the refusal below, so a test can wait for a batch that is then turned down.
    batches.push_back(nodes.GetSize());
    if (!keepBatches) return false;  // the layer deletes them
    for (C3DSceneNode* n : nodes) batchNodes.emplace_back(n);
    return true;
  }

  // Takes the mutex itself, and that mutex is not recursive: a test must not call this while
  // holding server.mutex. The tests wait with it first and lock afterwards.
  std::size_t MessageCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return messages.size();
  }

  // Guards the containers below and sceneHadPayload, which deliveries write and tests read. These
  // members are mutable because the receive operations are const.
  mutable std::mutex mutex;
  mutable std::vector<Received> messages;
  mutable std::vector<CXRef<C3DScene>> scenes;
  mutable bool sceneHadPayload = false;
  mutable std::vector<std::unique_ptr<C3DSceneNode>> single;
  mutable std::vector<XIndex> batches;
  mutable std::vector<std::unique_ptr<C3DSceneNode>> batchNodes;
  // Set it before any client connects: tests write it without the mutex.
  bool keepBatches = true;
  // Atomic because tests read both flags without taking the mutex.
  mutable std::atomic<bool> slowStarted{false}, slowDone{false};
};

CCustomData Indexed(std::uint32_t i) {
  CCustomData d;
  d.SetUInt(kKeyIndex, i);
  d.SetString(kKeyText, L"message text long enough to matter");
  return d;
}

// Reads the next message, waiting through time-outs for at most ~10 s.
bool ReadNext(CDynClientSocket& client, std::uint32_t& code, CCustomData& data) {
  for (int i = 0; i < 100; ++i) {
    if (client.ReadCustomData(code, data, kReadModePolling)) return true;
    // Only a time-out is worth another try. Any other error ends the wait at once and stays in
    // GetSocketError for the caller to check.
    if (client.GetSocketError() != kSocketTimeout) return false;
  }
  return false;
}

// Gives each test its own listening server. Clients are locals of the test body, so they are
// destroyed before the server is.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
    // real number has to be asked for afterwards.
    ASSERT_TRUE(server.CreateServer(0, 4, true));
    port = server.GetPort();
    ASSERT_NE(port, 0);
  }
  // A failed ASSERT in a helper returns from the helper only. The test is marked as failed, but
  // its body runs on with an unconnected client.
  void Connect(CDynClientSocket& client) { ASSERT_TRUE(client.CreateClient(port, false, nullptr)); }

  RecordingServer server;
  std::uint16_t port = 0;
};

// Sends 400 numbered echo requests and one raw message over a single connection. Odd and even
// numbers are answered by different routes, so answers coming back as 0, 1, 2 and so on show that
// both routes share one order.
TEST_F(SocketTest, MessagesArriveWholeAndInOrderAndAreAnswered) {
  CDynClientSocket client;
  Connect(client);
  constexpr std::uint32_t kCount = 400;
  // Pipelined: every message is sent before any answer is read.
  for (std::uint32_t i = 0; i < kCount; ++i) {
    const CCustomData d = Indexed(i);
    ASSERT_TRUE(client.SendCustomData(kCodeEcho, d)) << i;
  }
  // Five bytes with a zero in the middle and no terminator: code that treated the data as a C
  // string would deliver only three.
  const char raw[] = {'r', 'a', 'w', '\0', 'x'};
  ASSERT_TRUE(client.SendMessageData(FourCC("RAWD"), raw, sizeof raw, nullptr));

  for (std::uint32_t i = 0; i < kCount; ++i) {
    // Starts at a value outside 0 to 399, so an answer that lacks the key cannot pass as a match.
    std::uint32_t code = 0, index = 99999;
    CCustomData answer;
    ASSERT_TRUE(ReadNext(client, code, answer)) << i << " error " << client.GetSocketError();
    EXPECT_EQ(code, kCodeEcho);
    EXPECT_TRUE(answer.GetUInt(kKeyIndex, index));
    EXPECT_EQ(index, i);
  }
  // Having read the last answer is not enough, since the server records a message after answering
  // it and the raw message gets no answer. The count to wait for is 401.
  ASSERT_TRUE(WaitUntil([&] { return server.MessageCount() == kCount + 1; }));
  std::lock_guard<std::mutex> lock(server.mutex);
  for (std::uint32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(server.messages[i].index, i);
    EXPECT_TRUE(server.messages[i].hadPayload);
    // One handle for all the messages shows that the connection keeps its identity between
    // deliveries.
    EXPECT_EQ(server.messages[i].handle, server.messages[0].handle);
  }
  const Received& last = server.messages.back();
  EXPECT_EQ(last.code, FourCC("RAWD"));
  EXPECT_FALSE(last.hadPayload);
  EXPECT_EQ(last.raw, std::string(raw, sizeof raw));
  EXPECT_NE(last.handle, -1);
}

// Each round's client is destroyed before the next one connects, which is when the system is free
// to hand out the same descriptor number again. A handle that was just the descriptor could then
// repeat.
TEST_F(SocketTest, ConnectionHandlesAreNeverReused) {
  std::vector<std::int64_t> handles;
  for (int round = 0; round < 3; ++round) {
    CDynClientSocket client;
    Connect(client);
    ASSERT_TRUE(client.SendCustomData(FourCC("HELO"), Indexed(0)));
    // The server's list grows by one per round while handles still has the old length: round 0
    // waits for 1 message, round 2 for 3.
    ASSERT_TRUE(WaitUntil([&] { return server.MessageCount() == handles.size() + 1; }));
    std::lock_guard<std::mutex> lock(server.mutex);
    handles.push_back(server.messages.back().handle);
  }
  EXPECT_NE(handles[0], handles[1]);
  EXPECT_NE(handles[1], handles[2]);
  EXPECT_NE(handles[0], handles[2]);
}

// 200 MB of points in one scene transfer; the scene is handed to the socket.
TEST_F(SocketTest, LargeSceneArrivesIntactAndTheSenderReleasesIt) {
  // At 12 bytes a point, three floats, this gives 16,666,666 points.
  constexpr XIndex kPoints = 200 * 1000 * 1000 / 12;
  auto* scene = new C3DScene();
  scene->CreateNewMaterial(3)->SetName(L"Stone");
  auto node = std::make_unique<C3DSceneNode>(L"Terrain");
  auto object = std::make_unique<C3DObject>();
  auto points = std::make_unique<C3DPointList>();
  points->SetSize(kPoints);
  // A fixed seed and unsigned arithmetic that wraps modulo 2^32 give the same points on every run.
  // The coordinates stay below 2^24 (the largest i is 16,666,665 against 16,777,216), so each
  // converts to float exactly.
  std::uint32_t x = 12345;
  C3DPointList::Point* p = points->GetData();
  for (XIndex i = 0; i < kPoints; ++i) {
    x = x * 1664525u + 1013904223u;
    p[i] = {static_cast<float>(x >> 8), static_cast<float>(i), static_cast<float>(x & 0xFFFF)};
  }
  object->SetPointList(std::move(points));
  node->SetObject(std::move(object));
  // Taken before AddNode, because the node is moved into the scene there and the local pointer is
  // empty afterwards.
  const std::uint32_t checksum = node->GetBaseObject()->GetChecksum(kChecksumPoints);
  scene->AddNode(nullptr, std::move(node));
  scene->AddRef();  // a second reference shows whether the socket released its own

  CDynClientSocket client;
  Connect(client);
  CCustomData tag = Indexed(77);
  ASSERT_TRUE(client.SendScene(scene, true, &tag));
  // The count was 2 after AddRef. Back at 1, the socket has dropped the reference it was given and
  // only the test's own is left, which Delete gives up.
  EXPECT_EQ(scene->GetRefCount(), 1);
  scene->Delete();

  // The scene and its payload flag are written under one lock, so once the scene is visible the
  // flag is valid too. The limit is 60 s instead of the default 10 because of the size of the
  // transfer.
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(server.mutex);
        return !server.scenes.empty();
      },
      std::chrono::seconds(60)));
  std::lock_guard<std::mutex> lock(server.mutex);
  C3DScene& got = *server.scenes[0];
  EXPECT_TRUE(server.sceneHadPayload);
  ASSERT_NE(got.GetMaterialByID(3), nullptr);
  C3DSceneNode* terrain = got.GetChildNode(nullptr);
  ASSERT_NE(terrain, nullptr);
  C3DGeomObject* geom = terrain->GetBaseObject()->AsGeomObject();
  ASSERT_NE(geom, nullptr);
  EXPECT_EQ(geom->GetPointList()->GetSize(), kPoints);
  EXPECT_EQ(geom->GetChecksum(kChecksumPoints), checksum);
}

// Sends a batch of three, a batch of one and an empty batch. The first and last reach ReceiveNodes
// with sizes 3 and 0, while the single node goes to ReceiveNode.
TEST_F(SocketTest, NodeBatchesKeepTheirBitsAndSingleNodesGoToReceiveNode) {
  std::vector<std::unique_ptr<C3DSceneNode>> owned;
  CXArray<C3DSceneNode*> nodes;
  for (int i = 0; i < 3; ++i) {
    auto n = std::make_unique<C3DSceneNode>(L"N");
    n->SetObject(std::make_unique<C3DObject>());
    n->GetCustomData().SetUInt(kKeyIndex, static_cast<std::uint32_t>(i));
    // The array holds bare pointers and owned keeps the nodes alive. SendNodes does not take them
    // over: node 0 is sent a second time further down.
    nodes.Add(n.get());
    owned.push_back(std::move(n));
  }
  CBitArray withoutObject;
  withoutObject.SetAtGrow(1, true);  // bit 2 missing: counts as clear

  CDynClientSocket client;
  Connect(client);
  ASSERT_TRUE(client.SendNodes(nullptr, nodes, withoutObject, nullptr));
  CXArray<C3DSceneNode*> one;
  one.Add(owned[0].get());
  // The same node 0 arrived with its object in the first batch, so a missing object this time can
  // only come from the set bit.
  ASSERT_TRUE(client.SendNodes(nullptr, one, CBitArray(1, true), nullptr));
  ASSERT_TRUE(client.SendNodes(nullptr, CXArray<C3DSceneNode*>(), CBitArray(), nullptr));

  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.batches.size() == 2 && server.single.size() == 1;
  }));
  std::lock_guard<std::mutex> lock(server.mutex);
  EXPECT_EQ(server.batches, (std::vector<XIndex>{3, 0}));
  ASSERT_EQ(server.batchNodes.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    std::uint32_t index = 99;
    server.batchNodes[i]->GetCustomData().GetUInt(kKeyIndex, index);
    EXPECT_EQ(index, i);
    // Compares two truth values: the object must be missing for node 1 and present for nodes 0 and
    // 2.
    EXPECT_EQ(server.batchNodes[i]->GetBaseObject() == nullptr, i == 1) << i;
  }
  EXPECT_EQ(server.single[0]->GetBaseObject(), nullptr);
}

// The nodes sent here stay with the test. What the layer has to delete are the ones it built on
// the receiving side, once ReceiveNodes has returned false.
TEST_F(SocketTest, RefusedBatchesAreDeletedByTheLayer) {
  server.keepBatches = false;  // leaks would show under the leak checker
  auto a = std::make_unique<C3DSceneNode>(L"A"), b = std::make_unique<C3DSceneNode>(L"B");
  a->SetObject(std::make_unique<C3DObject>());
  CXArray<C3DSceneNode*> nodes;
  nodes.Add(a.get());
  nodes.Add(b.get());
  CDynClientSocket client;
  Connect(client);
  ASSERT_TRUE(client.SendNodes(nullptr, nodes, CBitArray(), nullptr));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(server.mutex);
    return server.batches.size() == 1;
  }));
}

// Transfers carry no socket argument: GetDeliveringSocket names the connection that sent them,
// and answers on it reach that client only.
class SenderAwareServer : public CDynServerSocket {
 public:
  // As in RecordingServer, deliveries must have ended before the mutex and the list are destroyed.
  ~SenderAwareServer() override { StopListening(true); }
  bool ReceiveScene(C3DScene*, CCustomData* customData) const override {
    return Note(customData, FourCC("GOTS"));
  }
  bool ReceiveNodes(CXArray<C3DSceneNode*>&, CCustomData* customData) const override {
    Note(customData, FourCC("GOTN"));
    return false;
  }
  bool ReceiveMessageData(CXSocket* socket, std::uint32_t, const void*, std::uint32_t,
                          CCustomData*) const override {
    std::lock_guard<std::mutex> lock(mutex);
    // Starts true and stays false after the first mismatch, so one check at the end of the test
    // covers the messages delivered until then.
    messageSocketMatches = messageSocketMatches && socket == GetDeliveringSocket();
    return true;
  }

  mutable std::mutex mutex;
  mutable std::vector<std::pair<std::uint32_t, std::int64_t>> seen;  // sender's index, handle
  mutable bool messageSocketMatches = true;

 private:
  // Returns false on every path, so ReceiveScene can pass the result on to say that the scene was
  // not kept. In between it notes who sent the transfer and returns the payload to that sender
  // under answerCode.
  bool Note(CCustomData* customData, std::uint32_t answerCode) const {
    CXSocket* sender = GetDeliveringSocket();
    EXPECT_NE(sender, nullptr);
    // EXPECT_NE only records a failure and carries on, so a null sender still has to be stopped
    // here before it is used.
    if (sender == nullptr || customData == nullptr) return false;
    std::uint32_t index = 0;
    customData->GetUInt(kKeyIndex, index);
    {
      // Noted before the answer goes out: the test reads the list once it has every answer.
      std::lock_guard<std::mutex> lock(mutex);
      seen.emplace_back(index, sender->GetHandle());
    }
    EXPECT_TRUE(sender->SendCustomData(answerCode, *customData));
    return false;
  }
};

TEST(ServerSocketTest, DeliveringSocketNamesTheConnectionThatSentATransfer) {
  SenderAwareServer server;
  EXPECT_EQ(server.GetDeliveringSocket(), nullptr);  // not listening
  ASSERT_TRUE(server.CreateServer(0, 4, true));
  EXPECT_EQ(server.GetDeliveringSocket(), nullptr);  // not inside a receive operation

  CDynClientSocket clients[2];
  for (CDynClientSocket& c : clients) ASSERT_TRUE(c.CreateClient(server.GetPort(), false, nullptr));
  CXArray<C3DSceneNode*> nodes;
  C3DSceneNode a(L"A"), b(L"B");
  nodes.Add(&a);
  nodes.Add(&b);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const CCustomData tag = Indexed(i);
    // The new scene's only reference goes to the socket, so the test has nothing to release.
    ASSERT_TRUE(clients[i].SendScene(new C3DScene(), true, &tag));
    ASSERT_TRUE(clients[i].SendNodes(nullptr, nodes, CBitArray(), &tag));
    // Not answered by the server. It exercises the socket comparison in ReceiveMessageData, and
    // each client still expects exactly two answers.
    ASSERT_TRUE(clients[i].SendCustomData(FourCC("HELO"), tag));
  }
  // Each client gets the answers to its own transfers, in order, and nothing else.
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (std::uint32_t expected : {FourCC("GOTS"), FourCC("GOTN")}) {
      std::uint32_t code = 0, index = 99;
      CCustomData answer;
      ASSERT_TRUE(ReadNext(clients[i], code, answer)) << clients[i].GetSocketError();
      EXPECT_EQ(code, expected);
      EXPECT_TRUE(answer.GetUInt(kKeyIndex, index));
      EXPECT_EQ(index, i);
    }
  }
  std::lock_guard<std::mutex> lock(server.mutex);
  // Two clients with one scene and one batch each make four entries.
  ASSERT_EQ(server.seen.size(), 4u);
  std::int64_t handle[2] = {-1, -1};
  for (const auto& [index, h] : server.seen) {
    // Must be an ASSERT: index came over the wire and is used to address a two-element array on
    // the next line.
    ASSERT_LT(index, 2u);
    // The first entry of a client sets its handle, with -1 meaning none seen yet; later entries
    // must agree with it.
    if (handle[index] == -1) handle[index] = h;
    EXPECT_EQ(h, handle[index]) << "client " << index;
  }
  EXPECT_NE(handle[0], handle[1]);
  EXPECT_NE(handle[0], -1);
  EXPECT_TRUE(server.messageSocketMatches);
}

// Large frames back to back, of changing sizes, arrive intact while the memory of one frame is
// reused for the next.
TEST_F(SocketTest, LargeFramesBackToBackArriveIntact) {
  // The sizes go down as well as up, for example 5 MiB followed by 300 KiB, so bytes or a length
  // left over from a bigger frame would show.
  const std::size_t sizes[] = {3 << 20, 1 << 20, 5 << 20, 300 << 10, 2 << 20, 5 << 20};
  CDynClientSocket client;
  Connect(client);
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    std::vector<std::uint8_t> block(sizes[k]);
    // Mixing in k makes the byte at a given offset differ between any two frames, so data left
    // from an earlier frame cannot pass. The i >> 9 term changes every 512 bytes and exposes
    // shifted blocks.
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9) ^ k);
    const CCustomData tag = Indexed(static_cast<std::uint32_t>(k));
    ASSERT_TRUE(client.SendMessageData(FourCC("BLOB"), block.data(),
                                       static_cast<std::uint32_t>(block.size()), &tag));
  }
  ASSERT_TRUE(WaitUntil([&] { return server.MessageCount() == std::size(sizes); }));
  std::lock_guard<std::mutex> lock(server.mutex);
  for (std::size_t k = 0; k < std::size(sizes); ++k) {
    const Received& r = server.messages[k];
    EXPECT_EQ(r.index, k);
    ASSERT_EQ(r.raw.size(), sizes[k]) << k;
    // Mismatches are counted and checked once per frame; an EXPECT on each byte could print
    // millions of failures.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < r.raw.size(); ++i)
      wrong += static_cast<std::uint8_t>(r.raw[i]) !=
               static_cast<std::uint8_t>((i * 131) ^ (i >> 9) ^ k);
    EXPECT_EQ(wrong, 0u) << "frame " << k;
  }
}

// An answer too large for the socket to take at once is finished by the I/O thread; the answers
// given after it wait their turn instead of overtaking it.
TEST_F(SocketTest, AnswersLargerThanTheSocketBufferStayInOrder) {
  // The request numbered 0 carries 12 MiB and is echoed in full, followed by twenty small ones
  // whose answers alternate between the two routes.
  CDynClientSocket client;
  Connect(client);
  CCustomData big = Indexed(0);
  std::vector<std::uint8_t> blob(12 << 20);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 29);
  big.SetData(FourCC("BLOB"), blob.data(), blob.size());
  // Nothing is read until every request has been answered.
  ASSERT_TRUE(client.SendCustomData(kCodeEcho, big));
  for (std::uint32_t i = 1; i <= 20; ++i) ASSERT_TRUE(client.SendCustomData(kCodeEcho, Indexed(i)));
  // Reaches 21 only if answering does not wait for the client to read, since it has read nothing
  // yet. A send that blocked on the full connection would make this time out.
  ASSERT_TRUE(WaitUntil([&] { return server.MessageCount() == 21; }));

  for (std::uint32_t i = 0; i <= 20; ++i) {
    std::uint32_t code = 0, index = 99;
    CCustomData answer;
    ASSERT_TRUE(ReadNext(client, code, answer)) << i << " error " << client.GetSocketError();
    EXPECT_TRUE(answer.GetUInt(kKeyIndex, index));
    EXPECT_EQ(index, i);
    if (i == 0) {
      std::vector<std::uint8_t> got;
      EXPECT_TRUE(answer.GetData(FourCC("BLOB"), got));
      EXPECT_TRUE(got == blob);
    }
  }
}

// The client's read behaviour against a peer that writes frames by hand.
class ClientReadTest : public ::testing::Test {
 protected:
  // Everything runs on one thread: the system completes the connection from the listen queue, so
  // CreateClient can return before Accept is called.
  void SetUp() override {
    listener = RawSocket::Listen(port);
    ASSERT_TRUE(listener.valid());
    ASSERT_TRUE(client.CreateClient(port, false, L""));
    peer = listener.Accept();
    ASSERT_TRUE(peer.valid());
  }
  // Builds the bytes of a frame without sending them, so a test can cut or join frames. EXPECT is
  // used because ASSERT cannot stand in a function that returns a value.
  static std::vector<std::uint8_t> Frame(std::uint32_t code, std::uint32_t index) {
    std::vector<std::uint8_t> f;
    const CCustomData d = Indexed(index);
    EXPECT_TRUE(FrameCodec::EncodeMessage(code, nullptr, 0, &d, f));
    return f;
  }
  void ExpectFrame(std::uint32_t code, std::uint32_t index) {
    std::uint32_t got = 0, gotIndex = 0;
    CCustomData data;
    ASSERT_TRUE(ReadNext(client, got, data)) << "error " << client.GetSocketError();
    EXPECT_EQ(got, code);
    EXPECT_TRUE(data.GetUInt(kKeyIndex, gotIndex));
    EXPECT_EQ(gotIndex, index);
  }

  std::uint16_t port = 0;
  RawSocket listener, peer;
  CDynClientSocket client;
};

// The callback's result decides: true abandons the read with kSocketUserCancelled, false lets it
// wait on.
bool CancelAlways(void*) { return true; }
bool CountAndContinue(void* data) {
  // The argument is the pointer given to SetCallbackData, so it must point to a live int while
  // this callback is set.
  ++*static_cast<int*>(data);
  return false;
}

TEST_F(ClientReadTest, TimeOutsAndCancelsKeepTheFraming) {
  std::uint32_t code = 0;
  CCustomData data;
  int polls = 0;
  client.SetCallbackData(&polls);
  client.SetUserCancelCallback(&CountAndContinue);

  // Nothing arrives: error 12 after one read period, with the cancel callback asked meanwhile.
  for (int mode : {kReadModeBlocking, kReadModePolling}) {
    // Reset for each mode, so that the count below belongs to a single read.
    polls = 0;
    const auto start = Clock::now();
    EXPECT_FALSE(client.ReadCustomData(code, data, mode));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(client.GetSocketError(), kSocketTimeout);
    const int period = mode == kReadModePolling ? kReadPeriodMsPolling : kReadPeriodMsBlocking;
    EXPECT_GE(ms, period - 5) << "mode " << mode;
    EXPECT_LT(ms, period + 800) << "mode " << mode;
    // At least two calls within one period show that the wait is split into shorter ones; a cancel
    // is then noticed before the period is over.
    EXPECT_GE(polls, 2) << "mode " << mode;
  }

  // Half a frame, a time-out, then the rest: the frame arrives whole.
  const std::vector<std::uint8_t> f = Frame(FourCC("CKHA"), 1);
  ASSERT_TRUE(peer.Send(f.data(), f.size() / 2));
  // The bytes already received must be kept across this failed call. If they were dropped, the
  // second half would be taken for the start of a frame.
  EXPECT_FALSE(client.ReadCustomData(code, data, kReadModePolling));
  EXPECT_EQ(client.GetSocketError(), kSocketTimeout);

  // A cancel while waiting: error 11, and still nothing lost.
  client.SetUserCancelCallback(&CancelAlways);
  EXPECT_FALSE(client.ReadCustomData(code, data, kReadModeBlocking));
  EXPECT_EQ(client.GetSocketError(), kSocketUserCancelled);
  client.SetUserCancelCallback(nullptr);

  // Starts where the first half ended and also covers odd lengths: 7 bytes would be split into 3
  // and 4.
  ASSERT_TRUE(peer.Send(f.data() + f.size() / 2, f.size() - f.size() / 2));
  ExpectFrame(FourCC("CKHA"), 1);
  // A successful read clears the error left by the cancelled one.
  EXPECT_EQ(client.GetSocketError(), kSocketNoError);

  // A message without payload reads as an empty container.
  std::vector<std::uint8_t> bare;
  ASSERT_TRUE(FrameCodec::EncodeMessage(FourCC("EXBA"), nullptr, 0, nullptr, bare));
  ASSERT_TRUE(peer.Send(bare));
  // Puts in an old entry first, so its absence afterwards proves that the read replaced the
  // container's contents instead of adding to them.
  data.SetUInt(kKeyIndex, 5);
  ASSERT_TRUE(ReadNext(client, code, data));
  EXPECT_EQ(code, FourCC("EXBA"));
  EXPECT_FALSE(data.HasData(kKeyIndex));
}

TEST_F(ClientReadTest, FramesSentBeforeThePeerLeftAreReadThenTheConnectionIsBroken) {
  std::vector<std::uint8_t> both = Frame(FourCC("QGIA"), 1);
  const std::vector<std::uint8_t> second = Frame(FourCC("QYGA"), 2);
  // Joined into one send, so a single receive may return both frames. The client then has to keep
  // the second one for the next call.
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(peer.Send(both));
  peer.Close();
  ExpectFrame(FourCC("QGIA"), 1);
  ExpectFrame(FourCC("QYGA"), 2);
  std::uint32_t code = 0;
  CCustomData data;
  // The broken connection is reported once as closed by the peer and the handle becomes -1; the
  // read after that finds no connection at all.
  EXPECT_FALSE(ReadNext(client, code, data));
  EXPECT_EQ(client.GetSocketError(), kSocketClosedByPeer);
  EXPECT_EQ(client.GetHandle(), -1);
  EXPECT_FALSE(client.ReadCustomData(code, data, kReadModePolling));
  EXPECT_EQ(client.GetSocketError(), kSocketNotConnected);
}

// The peer stays open and sends nothing more, so the client has to reject these 20 bytes by their
// content. Waiting for further data would end in kSocketTimeout instead.
TEST_F(ClientReadTest, AFrameThatIsNotAFrameBreaksTheConnection) {
  const char garbage[] = "HTTP/1.1 200 OK\r\n\r\n";
  ASSERT_TRUE(peer.Send(garbage, sizeof garbage));
  std::uint32_t code = 0;
  CCustomData data;
  EXPECT_FALSE(ReadNext(client, code, data));
  EXPECT_EQ(client.GetSocketError(), kSocketBadFrame);
  EXPECT_EQ(client.GetHandle(), -1);
}

TEST(ClientSocketTest, ConnectFailuresAndUnconnectedUse) {
  // A port that was just free: listen, note it, close.
  std::uint16_t port = 0;
  { RawSocket l = RawSocket::Listen(port); }
  CDynClientSocket client;
  EXPECT_EQ(client.GetHandle(), -1);
  EXPECT_FALSE(client.CreateClient(port, false, nullptr));
  EXPECT_EQ(client.GetSocketError(), kSocketConnectFailed);
  EXPECT_EQ(client.GetHandle(), -1);
  // Names under .invalid are reserved and do not resolve. A failed lookup is reported with the
  // same error as a refused connection.
  EXPECT_FALSE(client.CreateClient(port, false, L"no-such-host.invalid"));
  EXPECT_EQ(client.GetSocketError(), kSocketConnectFailed);

  EXPECT_FALSE(client.SendCustomData(1, CCustomData()));
  EXPECT_EQ(client.GetSocketError(), kSocketNotConnected);
  std::uint32_t code = 0;
  CCustomData data;
  EXPECT_FALSE(client.ReadCustomData(code, data, kReadModeBlocking));
  EXPECT_EQ(client.GetSocketError(), kSocketNotConnected);

  // A scene handed over is released even when it cannot be sent.
  auto* scene = new C3DScene();
  scene->AddRef();
  // The count goes from 2 to 1 although nothing was sent, so a caller must not release a
  // handed-over scene again after a failure.
  EXPECT_FALSE(client.SendScene(scene, true, nullptr));
  EXPECT_EQ(scene->GetRefCount(), 1);
  scene->Delete();
}

TEST(ServerSocketTest, ListensOnLoopbackOnlyAndRefusesASecondListen) {
  RecordingServer server;
  EXPECT_EQ(server.GetHandle(), -1);
  EXPECT_EQ(server.GetPort(), 0);
  ASSERT_TRUE(server.CreateServer(0, 4, true));
  EXPECT_EQ(server.GetSocketError(), kSocketNoError);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(
      ::getsockname(static_cast<int>(server.GetHandle()), reinterpret_cast<sockaddr*>(&addr), &len),
      0);
  // The address is stored in network byte order while INADDR_LOOPBACK is in host order, hence the
  // conversion.
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(ntohs(addr.sin_port), server.GetPort());

  EXPECT_FALSE(server.CreateServer(0, 4, true));
  EXPECT_EQ(server.GetSocketError(), kSocketListenFailed);
  RecordingServer other;
  // This fails because the port is still taken, which also shows that the refused second
  // CreateServer left the first listener running.
  EXPECT_FALSE(other.CreateServer(server.GetPort(), 4, true));
  EXPECT_EQ(other.GetSocketError(), kSocketListenFailed);

  // Outside a delivery there is no connection to answer.
  EXPECT_FALSE(server.SendCustomData(1, CCustomData()));
  EXPECT_EQ(server.GetSocketError(), kSocketNotConnected);

  server.StopListening(true);
  EXPECT_EQ(server.GetHandle(), -1);
  server.StopListening(true);                    // idempotent
  ASSERT_TRUE(server.CreateServer(0, 4, true));  // and may listen again
  CDynClientSocket client;
  // Asks for the port again, since listening anew on port 0 may have given a different one.
  EXPECT_TRUE(client.CreateClient(server.GetPort(), false, L"localhost"));
}

// One misbehaving peer is dropped with one log line while a good client goes on.
TEST_F(SocketTest, BadPeersAreDroppedWithoutHarmingAnExchange) {
  // Lowers the limit to 1,048,576 bytes before any client connects; the good client's messages are
  // far smaller.
  server.SetMaxFrameSize(1 << 20);
  std::vector<std::uint8_t> good;
  const CCustomData payload = Indexed(3);
  ASSERT_TRUE(FrameCodec::EncodeMessage(FourCC("LYRS"), nullptr, 0, &payload, good));
  // Starts from a valid frame and changes one byte of the payload. The header stays correct, so
  // the frame gets past the header checks and fails only when decoded.
  std::vector<std::uint8_t> badPayload = good;
  badPayload[FrameCodec::kHeaderBytes + 1] ^= 0xFF;  // the payload's magic
  std::vector<std::uint8_t> oversized(FrameCodec::kHeaderBytes);
  std::memcpy(oversized.data(), good.data(), FrameCodec::kHeaderBytes);
  // The length is stored low byte first: 0x20 in the third byte is 0x20 << 16 = 2,097,152. Only
  // the header is sent, so the server must refuse it without waiting for the data.
  oversized[16] = 0;  // data length 2 MiB, over the 1 MiB maximum
  oversized[17] = 0;
  oversized[18] = 0x20;
  std::vector<std::uint8_t> garbage(3000);
  std::mt19937 rng(7);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(rng());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // True when the peer hangs up by itself, false when the server is expected to close the
    // connection.
    bool closeAfter;
    const char* logged;
  };
  const Case cases[] = {
      {"disconnect mid-frame", std::vector<std::uint8_t>(good.begin(), good.end() - 5), true,
       "middle of a frame"},
      {"garbage", garbage, false, "bad frame magic"},
      {"oversized header", oversized, false, "larger than the maximum"},
      {"payload that does not decode", badPayload, false, "payload does not decode"},
  };

  // The same connection serves all four cases, so damage done by one bad peer would also show in
  // the later ones.
  CDynClientSocket exchange;
  Connect(exchange);
  std::uint32_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so the check for exactly one line counts only what this peer
    // caused.
    LogCapture log;
    // The good client is mid-exchange: a request sent, its answer not read yet.
    ASSERT_TRUE(exchange.SendCustomData(kCodeEcho, Indexed(++index)));
    {
      RawSocket bad = RawSocket::Connect(port);
      ASSERT_TRUE(bad.valid());
      // A finished connect does not mean that the server has registered the peer yet. Two is the
      // good client plus this one.
      ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 2; }));
      bad.Send(c.bytes);
      if (c.closeAfter) {
        ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bad.Close();
      } else {
        // WaitForClose also accepts a reset, which can happen when the server closes with some of
        // the peer's bytes unread.
        EXPECT_TRUE(bad.WaitForClose());  // the server hangs up on it
      }
      ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }));
    }
    std::uint32_t code = 0, got = 0;
    CCustomData answer;
    ASSERT_TRUE(ReadNext(exchange, code, answer)) << exchange.GetSocketError();
    EXPECT_TRUE(answer.GetUInt(kKeyIndex, got));
    EXPECT_EQ(got, index);
    // The answer above belonged to a request sent before the bad peer appeared; this second round
    // trip shows that the connection still works after the peer was dropped.
    ASSERT_TRUE(exchange.SendCustomData(kCodeEcho, Indexed(++index)));
    ASSERT_TRUE(ReadNext(exchange, code, answer));
    EXPECT_TRUE(answer.GetUInt(kKeyIndex, got));
    EXPECT_EQ(got, index);

    // The log line may come later than the drop in the connection count, so it is waited for
    // separately.
    ASSERT_TRUE(WaitUntil([&] { return !log.Lines().empty(); }));
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
  }
  // Nothing from the bad peers was delivered.
  std::lock_guard<std::mutex> lock(server.mutex);
  for (const Received& r : server.messages) EXPECT_EQ(r.code, kCodeEcho);
}

// Stops the server while one client is idle but for a slow delivery and three others keep sending
// 4 MiB blocks.
TEST_F(SocketTest, StopListeningIsPromptWithConnectedAndSendingClients) {
  CDynClientSocket idle;
  Connect(idle);
  std::atomic<bool> go{true};
  std::vector<std::thread> senders;
  std::atomic<int> sending{0};
  for (int t = 0; t < 3; ++t) {
    senders.emplace_back([&] {
      CDynClientSocket client;
      if (!client.CreateClient(port, false, nullptr)) return;
      std::vector<std::uint8_t> block(4 << 20, 0x5A);
      ++sending;
      // Ends when a send fails or go is cleared. The flag is cleared only after the stop, so the
      // server is shut down under full traffic.
      while (go && client.SendMessageData(FourCC("BULK"), block.data(),
                                          static_cast<std::uint32_t>(block.size()), nullptr)) {
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return sending == 3 && server.MessageCount() >= 3; }));
  // A delivery in progress completes before StopListening returns.
  ASSERT_TRUE(idle.SendCustomData(kCodeSlow, Indexed(0)));
  // From here the delivery has up to 300 ms of sleep left, so StopListening is called while it is
  // still running.
  ASSERT_TRUE(WaitUntil([&] { return server.slowStarted.load(); }));

  const auto start = Clock::now();
  server.StopListening(true);
  const auto elapsed = Clock::now() - start;
  // The bound includes the rest of the slow delivery, which must be waited for, but leaves no room
  // for draining the senders' blocks at length.
  EXPECT_LT(elapsed, std::chrono::seconds(1));
  EXPECT_TRUE(server.slowDone);
  EXPECT_EQ(server.GetConnectionCount(), 0u);
  go = false;
  for (std::thread& t : senders) t.join();  // their sends fail once the server is gone
}

}  // namespace
}  // namespace mesharo
