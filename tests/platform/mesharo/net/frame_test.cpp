// Frame encoding, header checks, body decoding and the stream reader, without any socket.
#include "platform/mesharo/net/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/mesharo/core/byte_order.h"
#include "platform/mesharo/core/four_cc.h"
#include "platform/mesharo/scene/object.h"
#include "platform/mesharo/scene/point_list.h"

namespace mesharo {
namespace {

// The limit of 1 GiB applies to a whole frame, header included.
constexpr std::uint64_t kMax = std::uint64_t{1} << 30;

// NUMB comes back after decoding, so each test can tell which payload it received.
CCustomData Payload(std::uint32_t n) {
  CCustomData d;
  d.SetUInt(FourCC("NUMB"), n);
  d.SetString(FourCC("TEXT"), L"payload");
  return d;
}

std::unique_ptr<C3DSceneNode> MeshNode(const wchar_t* name, int points) {
  auto node = std::make_unique<C3DSceneNode>(name);
  auto object = std::make_unique<C3DObject>();
  auto list = std::make_unique<C3DPointList>();
  for (int i = 0; i < points; ++i) list->Add(static_cast<float>(i), 1.0f, 2.0f);
  // Ownership passes down the chain: the object takes the point list, then the node takes the
  // object, and the caller owns the node.
  object->SetPointList(std::move(list));
  node->SetObject(std::move(object));
  return node;
}

// Feeds `stream` to a reader `chunk` bytes at a time and collects every frame.
std::vector<DecodedFrame> ReadAll(const std::vector<std::uint8_t>& stream, std::size_t chunk,
                                  std::vector<FrameBytes>& keep) {
  FrameReader reader(kMax);
  std::vector<DecodedFrame> frames;
  std::size_t at = 0;
  while (at < stream.size()) {
    // The receive cycle is to ask for space, fill part of it, commit the number of bytes written,
    // then take out finished frames.
    FrameReader::Space space = reader.WritableSpace();
    // With no space offered, n would be 0 and the loop would never advance.
    EXPECT_GT(space.size, 0u);
    const std::size_t n = std::min({space.size, chunk, stream.size() - at});
    std::memcpy(space.data, stream.data() + at, n);
    reader.Commit(n);
    at += n;
    FrameHeader header;
    FrameBytes bytes;
    FrameStatus status;
    // One commit can complete several frames, so Next is called until it stops returning kOk. Any
    // final status other than kNeedMore means the reader rejected the stream.
    while ((status = reader.Next(header, bytes)) == FrameStatus::kOk) {
      DecodedFrame frame;
      EXPECT_TRUE(FrameCodec::DecodeBody(header, bytes.body(), bytes.bodySize(), frame).ok());
      frames.push_back(std::move(frame));
      // The frame stored just before may hold a pointer into these bytes, so moving them must
      // leave the body at the same address. The caller has to keep them as long as it uses the
      // frames.
      keep.push_back(std::move(bytes));  // raw data views point into these
    }
    EXPECT_EQ(status, FrameStatus::kNeedMore);
  }
  // The stream ends exactly at a frame boundary, so no bytes may be left over.
  EXPECT_FALSE(reader.HasPartialFrame());
  return frames;
}

TEST(FrameTest, FramesSurviveAnySplitOfTheStream) {
  std::vector<std::uint8_t> stream;
  const CCustomData p7 = Payload(7);
  const char raw[] = "raw block";
  ASSERT_TRUE(FrameCodec::EncodeMessage(FourCC("CKHX"), nullptr, 0, &p7, stream));
  // sizeof counts the terminating zero too, so the block has 10 bytes. Without a custom payload,
  // the decoded frame's custom must be null.
  ASSERT_TRUE(FrameCodec::EncodeMessage(FourCC("EXCE"), raw, sizeof raw, nullptr, stream));
  // A message long enough to be handed over in the receive buffer rather than copied out.
  std::vector<std::uint8_t> big(300 * 1024);
  // The pattern repeats only every 256 bytes, so data shifted by a smaller amount would not
  // compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(FrameCodec::EncodeMessage(FourCC("BIGM"), big.data(),
                                        static_cast<std::uint32_t>(big.size()), &p7, stream));
  C3DScene scene;
  scene.CreateNewMaterial(5)->SetName(L"Brick");
  scene.AddNode(nullptr, MeshNode(L"Wall", 10));
  ASSERT_TRUE(FrameCodec::EncodeScene(scene, nullptr, stream));
  CXArray<C3DSceneNode*> nodes;
  // These two own the nodes and must outlive the encoding, because the array holds plain pointers
  // to them.
  auto a = MeshNode(L"A", 3), b = MeshNode(L"B", 4);
  nodes.Add(a.get());
  nodes.Add(b.get());
  CBitArray bits;
  // Bit 1 belongs to the second node and makes it travel without its object. Bit 0 stays clear, so
  // node A arrives with its mesh and B arrives without one.
  bits.SetAtGrow(1, true);
  const CCustomData p9 = Payload(9);
  ASSERT_TRUE(FrameCodec::EncodeNodes(nodes, bits, &p9, stream));

  // Pieces of 5 bytes cut through the headers and 4096 through the larger bodies. The last size
  // offers all that remains, limited only by the space the reader gives.
  for (std::size_t chunk : {std::size_t{5}, std::size_t{4096}, stream.size()}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    // Declared before the frames and alive through the checks below, which read raw data out of
    // it.
    std::vector<FrameBytes> keep;
    std::vector<DecodedFrame> f = ReadAll(stream, chunk, keep);
    ASSERT_EQ(f.size(), 5u);
    std::uint32_t n = 0;
    EXPECT_EQ(f[0].kind, FrameKind::kMessage);
    EXPECT_EQ(f[0].code, FourCC("CKHX"));
    ASSERT_TRUE(f[0].custom);
    EXPECT_TRUE(f[0].custom->GetUInt(FourCC("NUMB"), n));
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(f[0].data, nullptr);
    EXPECT_EQ(f[1].custom, nullptr);
    // Stops the test on a wrong size, so that memcmp does not read beyond the received block.
    ASSERT_EQ(f[1].dataSize, sizeof raw);
    EXPECT_EQ(std::memcmp(f[1].data, raw, sizeof raw), 0);
    ASSERT_EQ(f[2].dataSize, big.size());
    EXPECT_EQ(std::memcmp(f[2].data, big.data(), big.size()), 0);
    EXPECT_EQ(f[3].kind, FrameKind::kScene);
    ASSERT_TRUE(f[3].scene);
    EXPECT_NE(f[3].scene->GetMaterialByID(5), nullptr);
    EXPECT_EQ(f[3].scene->GetChildCount(nullptr), 1);
    EXPECT_EQ(f[4].kind, FrameKind::kNodes);
    ASSERT_EQ(f[4].nodes.nodes.size(), 2u);
    EXPECT_NE(f[4].nodes.nodes[0]->GetBaseObject(), nullptr);
    EXPECT_EQ(f[4].nodes.nodes[1]->GetBaseObject(), nullptr);
    ASSERT_TRUE(f[4].custom);
    EXPECT_TRUE(f[4].custom->GetUInt(FourCC("NUMB"), n));
    EXPECT_EQ(n, 9u);
  }
}

// Writes the header fields by hand in little-endian order: magic at 0, version at 4, kind at 6,
// code at 8, custom size at 12 and data size at 16. Nothing is checked here, so it can also build
// headers that must be refused.
std::vector<std::uint8_t> Header(const char* magic, std::uint16_t version, std::uint16_t kind,
                                 std::uint32_t code, std::uint32_t custom, std::uint64_t data) {
  std::vector<std::uint8_t> h(FrameCodec::kHeaderBytes);
  std::memcpy(h.data(), magic, 4);
  StoreLE<std::uint16_t>(h.data() + 4, version);
  StoreLE<std::uint16_t>(h.data() + 6, kind);
  StoreLE<std::uint32_t>(h.data() + 8, code);
  StoreLE<std::uint32_t>(h.data() + 12, custom);
  StoreLE<std::uint64_t>(h.data() + 16, data);
  return h;
}

TEST(FrameTest, HeaderChecksNameWhatIsWrong) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    FrameStatus expected;
  };
  // Three wrong bytes are enough for kBadMagic, while a correct but short start asks for more.
  // Data of 1 << 32 bytes also exceeds kMax yet gives kBadHeader, so the rules for each kind are
  // applied before the size limit. A data size of kMax is too large because the header is added to
  // it; kMax less the header just fits.
  const Case cases[] = {
      {"valid message", Header("MNET", 1, 1, 5, 10, 3), FrameStatus::kOk},
      {"bad magic", Header("MNEX", 1, 1, 5, 0, 0), FrameStatus::kBadMagic},
      {"garbage seen before a whole header", {'G', 'E', 'T'}, FrameStatus::kBadMagic},
      {"short but plausible", {'M', 'N', 'E', 'T', 1}, FrameStatus::kNeedMore},
      {"version 2", Header("MNET", 2, 1, 5, 0, 0), FrameStatus::kUnsupportedVersion},
      {"kind 0", Header("MNET", 1, 0, 5, 0, 0), FrameStatus::kBadKind},
      {"kind 4", Header("MNET", 1, 4, 5, 0, 0), FrameStatus::kBadKind},
      {"message data beyond 32 bits", Header("MNET", 1, 1, 5, 0, std::uint64_t{1} << 32),
       FrameStatus::kBadHeader},
      {"scene with a code", Header("MNET", 1, 2, 5, 0, 100), FrameStatus::kBadHeader},
      {"empty node batch transfer", Header("MNET", 1, 3, 0, 0, 0), FrameStatus::kBadHeader},
      {"over the maximum", Header("MNET", 1, 2, 0, 0, kMax), FrameStatus::kTooLarge},
      {"at the maximum", Header("MNET", 1, 2, 0, 0, kMax - FrameCodec::kHeaderBytes),
       FrameStatus::kOk},
  };
  for (const Case& c : cases) {
    FrameHeader h;
    // Only header bytes are passed in. The valid message announces 13 body bytes that are not
    // there and is still accepted, since waiting for the body is the reader's task.
    EXPECT_EQ(FrameCodec::ParseHeader(c.bytes.data(), c.bytes.size(), kMax, h), c.expected)
        << c.name;
  }
}

TEST(FrameTest, BodiesThatDoNotDecodeAreRefusedWithTheirReason) {
  std::vector<std::uint8_t> frame;
  const CCustomData p = Payload(1);
  ASSERT_TRUE(FrameCodec::EncodeMessage(FourCC("CKHA"), nullptr, 0, &p, frame));
  FrameHeader h;
  // The header is parsed from the intact frame and used for the next two decodes, so whatever
  // fails there comes from the body.
  ASSERT_EQ(FrameCodec::ParseHeader(frame.data(), frame.size(), kMax, h), FrameStatus::kOk);
  DecodedFrame out;

  std::vector<std::uint8_t> corrupt = frame;
  // This message has no data block, so the payload starts directly after the header.
  corrupt[FrameCodec::kHeaderBytes] = 'X';  // the payload's own magic
  FrameDecodeResult r = FrameCodec::DecodeBody(h, corrupt.data() + FrameCodec::kHeaderBytes,
                                               corrupt.size() - FrameCodec::kHeaderBytes, out);
  EXPECT_EQ(r.status, FrameStatus::kBadCustomData);
  // The description must pass on the reason found inside the payload, not just the frame status.
  EXPECT_NE(r.Describe().find("bad magic"), std::string::npos) << r.Describe();
  EXPECT_EQ(out.custom, nullptr);

  // The bytes are intact, but 3 is fewer than the header announces, so the size check refuses
  // them.
  r = FrameCodec::DecodeBody(h, frame.data() + FrameCodec::kHeaderBytes, 3, out);
  EXPECT_EQ(r.status, FrameStatus::kWrongSize);

  // A scene frame whose transfer bytes are not a transfer.
  std::vector<std::uint8_t> scene = Header("MNET", 1, 2, 0, 0, 8);
  // The header promises 8 bytes and gets 8, so the size matches and the failure has to come from
  // decoding the transfer.
  scene.resize(scene.size() + 8, 0xAB);
  ASSERT_EQ(FrameCodec::ParseHeader(scene.data(), scene.size(), kMax, h), FrameStatus::kOk);
  r = FrameCodec::DecodeBody(h, scene.data() + FrameCodec::kHeaderBytes, 8, out);
  EXPECT_EQ(r.status, FrameStatus::kBadTransfer);
  EXPECT_EQ(out.scene, nullptr);
}

TEST(FrameTest, ReaderGrowsWithTheBytesNotWithTheAnnouncedLength) {
  // A header announcing a frame of almost 1 GiB, followed by a few bytes: the reader must not
  // set aside memory for the announced length.
  FrameReader reader(kMax);
  // Leaves room for the header below kMax, so the length is acceptable and the reader must wait
  // for the rest instead of refusing it.
  const std::vector<std::uint8_t> h = Header("MNET", 1, 2, 0, 0, kMax - 100);
  FrameReader::Space space = reader.WritableSpace();
  ASSERT_GE(space.size, h.size());
  std::memcpy(space.data, h.data(), h.size());
  reader.Commit(h.size());
  std::size_t offered = 0;
  for (int i = 0; i < 8; ++i) {
    space = reader.WritableSpace();
    offered = space.size;
    std::memset(space.data, 0, 1000);
    reader.Commit(1000);
  }
  // Only the last offer is checked: after the header and 7000 body bytes it must still be under 1
  // MiB.
  EXPECT_LT(offered, std::size_t{1} << 20);
  FrameHeader header;
  FrameBytes bytes;
  EXPECT_EQ(reader.Next(header, bytes), FrameStatus::kNeedMore);
  EXPECT_TRUE(reader.HasPartialFrame());
}

// A message encoded around its data block is the same frame once the block is put in place.
TEST(FrameTest, MessageEncodedAroundItsBlockIsTheSameFrame) {
  std::vector<std::uint8_t> block(70000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  const CCustomData p = Payload(4);
  // The cast gives both entries one pointer type, which the braced list needs to deduce its
  // element type.
  for (const CCustomData* custom : {static_cast<const CCustomData*>(nullptr), &p}) {
    std::vector<std::uint8_t> whole = {9}, around = {9};  // appended after what is there
    ASSERT_TRUE(FrameCodec::EncodeMessage(FourCC("BULK"), block.data(),
                                          static_cast<std::uint32_t>(block.size()), custom, whole));
    ASSERT_TRUE(FrameCodec::EncodeMessageAround(
        FourCC("BULK"), static_cast<std::uint32_t>(block.size()), custom, around));
    // Index 0 holds the 9 and the header follows, so the block goes in at 1 + kHeaderBytes, ahead
    // of any custom payload. The header was written from the size alone and must already match the
    // finished frame.
    around.insert(around.begin() + 1 + FrameCodec::kHeaderBytes, block.begin(), block.end());
    EXPECT_EQ(around, whole) << (custom ? "with payload" : "without payload");
  }
}

// After a large frame's memory is given back, the next large frame is received into it whole,
// also when a small frame arrived in the same read as the end of the first one.
TEST(FrameTest, ReaderReceivesTheNextLargeFrameIntoReturnedMemory) {
  // The seed sets the first byte, so the three blocks differ from the start and a mix-up would be
  // noticed.
  auto block = [](std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
    return b;
  };
  // The second block, at 600 KiB, fits in the memory that held the first 1 MiB one. The third
  // needs 3 MiB and cannot, so only the second is checked for reuse.
  const std::vector<std::uint8_t> first = block(1 << 20, 1), second = block(600 * 1024, 2),
                                  third = block(3 << 20, 3);
  std::vector<std::uint8_t> stream;
  for (const auto* b : {&first, &second, &third}) {
    ASSERT_TRUE(FrameCodec::EncodeMessage(FourCC("BIGM"), b->data(),
                                          static_cast<std::uint32_t>(b->size()), nullptr, stream));
    // Each small frame carries the size of the large one before it, which lets the loop check the
    // order of arrival.
    const CCustomData small = Payload(static_cast<std::uint32_t>(b->size()));
    ASSERT_TRUE(FrameCodec::EncodeMessage(FourCC("SMAL"), nullptr, 0, &small, stream));
  }

  FrameReader reader(kMax);
  std::size_t at = 0;
  // Kept only to compare addresses; it is not read through after the memory has been handed back.
  const std::uint8_t* firstBlock = nullptr;
  std::vector<const std::vector<std::uint8_t>*> expected = {&first, &second, &third};
  std::size_t bigSeen = 0, smallSeen = 0;
  while (at < stream.size()) {
    const FrameReader::Space space = reader.WritableSpace();
    ASSERT_GT(space.size, 0u);
    // One step of up to 100000 bytes can hold the end of a large frame, the whole small frame and
    // the start of the next large one.
    const std::size_t n = std::min({space.size, std::size_t{100000}, stream.size() - at});
    std::memcpy(space.data, stream.data() + at, n);
    reader.Commit(n);
    at += n;
    FrameHeader header;
    FrameBytes bytes;
    while (reader.Next(header, bytes) == FrameStatus::kOk) {
      DecodedFrame frame;
      ASSERT_TRUE(FrameCodec::DecodeBody(header, bytes.body(), bytes.bodySize(), frame).ok());
      if (frame.code == FourCC("SMAL")) {
        std::uint32_t size = 0;
        ASSERT_TRUE(frame.custom && frame.custom->GetUInt(FourCC("NUMB"), size));
        EXPECT_EQ(size, expected[smallSeen]->size());
        ++smallSeen;
        // Small frames are not handed back, so the spare memory comes from large frames alone.
        continue;
      }
      ASSERT_LT(bigSeen, expected.size());
      const std::vector<std::uint8_t>& want = *expected[bigSeen];
      ASSERT_EQ(frame.dataSize, want.size()) << bigSeen;
      EXPECT_EQ(std::memcmp(frame.data, want.data(), want.size()), 0) << bigSeen;
      // The address has to be noted before ReturnSpare takes the bytes away.
      if (bigSeen == 0) firstBlock = bytes.data();
      if (bigSeen == 1) {
        EXPECT_EQ(bytes.data(), firstBlock) << "not received into the spare";
      }
      ++bigSeen;
      // Comes after the last use of frame.data, which points into these bytes. The caller's object
      // must be left empty, as the next line checks.
      reader.ReturnSpare(std::move(bytes));
      EXPECT_EQ(bytes.size(), 0u);
    }
  }
  EXPECT_EQ(bigSeen, 3u);
  EXPECT_EQ(smallSeen, 3u);
  EXPECT_FALSE(reader.HasPartialFrame());
}

TEST(FrameTest, EncodersRefuseWhatCannotTravel) {
  // Starts with some content to show that a refused call leaves the output as it was, with no
  // half-written frame at its end.
  std::vector<std::uint8_t> out = {1, 2, 3};
  CXArray<C3DSceneNode*> nodes;
  // A null entry cannot be encoded, so the whole batch is refused.
  nodes.Add(nullptr);
  EXPECT_FALSE(FrameCodec::EncodeNodes(nodes, CBitArray(), nullptr, out));
  EXPECT_FALSE(FrameCodec::EncodeMessage(1, nullptr, 5, nullptr, out));  // size without data
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace mesharo
