// The message codes and the payload helpers: codes are the 16 distinct four-character values,
// a record survives a payload round trip (also through its encoded bytes), and a missing or
// record-less payload reads as an empty record.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "linktag/protocol/message_codes.h"
#include "linktag/protocol/message_payload.h"

namespace mesharo {
namespace {

TEST(ProtocolTest, SixteenDistinctCodesAllRecognised) {
  std::set<std::uint32_t> codes(std::begin(protocol::kAllMessageCodes),
                                std::end(protocol::kAllMessageCodes));
  EXPECT_EQ(codes.size(), 16u);
  for (std::uint32_t c : codes) EXPECT_TRUE(protocol::IsMessageCode(c));
  EXPECT_EQ(protocol::kCheckExchange, 0x434B4858u);
  EXPECT_EQ(protocol::kDeleteNodes, 0x4E53444Cu);
  EXPECT_FALSE(protocol::IsMessageCode(FourCC("XXXX")));
  EXPECT_FALSE(protocol::IsMessageCode(0));
}

TEST(ProtocolTest, RecordRoundTripsThroughAPayloadAndItsBytes) {
  CLinkTag sent;
  sent.SetExchangeStatus(CLinkTag::EXCHANGE_BUSY);
  sent.SetObjectGuid(0x1122334455667788ull);
  CXArray<std::uint64_t> guids;
  guids.Add(5);
  guids.Add(9);
  sent.SetGuids(guids);

  CCustomData payload;
  payload.SetUInt(FourCC("JUNK"), 1);  // emptied first
  ASSERT_TRUE(protocol::WritePayload(sent, payload));
  EXPECT_FALSE(payload.HasData(FourCC("JUNK")));

  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(payload.AppendEncoded(bytes));
  CCustomData arrived;
  ASSERT_TRUE(arrived.SerializeFromData(bytes.data(), bytes.size()));

  CLinkTag got;
  got.SetObjectGuid(42);  // replaced
  ASSERT_TRUE(protocol::ReadPayload(&arrived, got));
  EXPECT_EQ(got.GetExchangeStatus(), CLinkTag::EXCHANGE_BUSY);
  EXPECT_EQ(got.GetObjectGuid(), 0x1122334455667788ull);
  CXArray<std::uint64_t> gotGuids;
  EXPECT_EQ(got.GetGuids(gotGuids), 2);
  EXPECT_EQ(gotGuids[1], 9u);
}

TEST(ProtocolTest, MissingOrRecordlessPayloadReadsAsAnEmptyRecord) {
  CLinkTag record;
  record.SetObjectGuid(7);
  EXPECT_FALSE(protocol::ReadPayload(nullptr, record));
  EXPECT_EQ(record.GetObjectGuid(), 0u);

  record.SetObjectGuid(7);
  CCustomData unrelated;
  unrelated.SetUInt(FourCC("ABCD"), 3);
  EXPECT_FALSE(protocol::ReadPayload(&unrelated, record));
  EXPECT_EQ(record.GetObjectGuid(), 0u);
  // An empty record still makes a payload the other side can read.
  CCustomData payload;
  ASSERT_TRUE(protocol::WritePayload(CLinkTag(), payload));
  CLinkTag back;
  EXPECT_TRUE(protocol::ReadPayload(&payload, back));
  EXPECT_EQ(back.GetExchangeStatus(), CLinkTag::EXCHANGE_READY);  // documented default
}

}  // namespace
}  // namespace mesharo
