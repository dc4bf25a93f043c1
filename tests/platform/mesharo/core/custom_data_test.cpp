/*
 * Checks CCustomData, a map from 32-bit keys to typed values that may hold further containers, and
 * the byte format it is saved in. Most tests start from MakeEveryType, turn it into bytes with
 * EncodeToVector and compare whole containers or whole buffers; the Bytes builder writes buffers
 * by hand where the exact layout or a fault in it matters. Decoding replaces the target's content,
 * and a refused buffer leaves the target empty. The last tests share containers between threads,
 * where the lock inside the container has to keep content and borrowed pointers consistent.
 */
#include "platform/mesharo/core/custom_data.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/mesharo/core/custom_data_codec.h"
#include "platform/mesharo/core/four_cc.h"
#include "platform/mesharo/core/memory.h"
#include "tests/platform/mesharo/core/custom_data_samples.h"

namespace mesharo {
namespace {

using testing::EncodeToVector;
using testing::MakeEveryType;

// Little-endian byte builder for hand-made buffers.
struct Bytes {
  // The bytes so far. The append methods return the builder itself, so a buffer reads as one chain
  // ending in .v.
  std::vector<std::uint8_t> v;
  Bytes& u8(std::uint8_t x) {
    v.push_back(x);
    return *this;
  }
  Bytes& u16(std::uint16_t x) {
    return u8(static_cast<std::uint8_t>(x)).u8(static_cast<std::uint8_t>(x >> 8));
  }
  Bytes& u32(std::uint32_t x) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& u64(std::uint64_t x) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(x >> (8 * i)));
    return *this;
  }
  // Writes the four magic letters and the version, six bytes in all. The entry count is not part
  // of it and has to follow as a u32.
  Bytes& header(std::uint16_t version = 1) { return u8('C').u8('D').u8('A').u8('T').u16(version); }
  // An entry's key and type tag.
  Bytes& entry(std::uint32_t key, std::uint8_t tag) { return u32(key).u8(tag); }
};

// A separate FNV-1a to hold the library's checksum against: each byte is XORed in before the
// multiplication, and the product wraps at 32 bits. For no bytes the result is the starting value.
std::uint32_t Fnv1a32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t h = 2166136261u;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

TEST(CCustomDataTest, EveryValueTypeRoundTripsThroughBytes) {
  const CCustomData original = MakeEveryType();
  const std::vector<std::uint8_t> bytes = EncodeToVector(original);
  ASSERT_FALSE(bytes.empty());

  CCustomData decoded;
  decoded.SetString(FourCC("OLD "), L"replaced by the load");
  ASSERT_TRUE(decoded.SerializeFromData(bytes.data(), bytes.size()));
  EXPECT_EQ(decoded, original);
  EXPECT_FALSE(decoded.HasData(FourCC("OLD ")));
  EXPECT_EQ(EncodeToVector(decoded), bytes);  // decoding and encoding again is the identity

  // Spot checks through the getters, for the values the equality above could hide in a bug.
  CXString text;
  EXPECT_TRUE(decoded.GetString(FourCC("STR "), text));
  EXPECT_EQ(text, L"h\u00e9llo \U0001F600");
  // A stored empty string counts as present, so the default "x" must not take its place.
  EXPECT_TRUE(decoded.GetString(FourCC("STR0"), text, L"x"));
  EXPECT_EQ(text, L"");
  CXArray<std::uint64_t> guids;
  EXPECT_TRUE(decoded.GetArray(FourCC("ARR "), guids));
  EXPECT_EQ(guids.vector(), (std::vector<std::uint64_t>{1, 0x8000000000000000ull}));
  // The array still holds two elements from the read above, so being empty afterwards shows that
  // the getter replaces content.
  EXPECT_TRUE(decoded.GetArray(FourCC("ARR0"), guids));
  EXPECT_TRUE(guids.IsEmpty());
  std::vector<std::uint8_t> data{9};
  EXPECT_TRUE(decoded.GetData(FourCC("BIN0"), data));
  EXPECT_TRUE(data.empty());
  CCustomData nested, inner, empty;
  EXPECT_TRUE(decoded.GetCustom(FourCC("YSNC"), nested));
  EXPECT_TRUE(nested.GetCustom(FourCC("DEEP"), inner));
  EXPECT_TRUE(inner.GetCustom(2, empty));
  EXPECT_EQ(empty.GetIDCount(), 0);
  EXPECT_EQ(decoded.GetDataType(FourCC("EMPT")), CustomDataType::kCustom);
}

TEST(CCustomDataTest, EncodingIsLittleEndianUtf16AndInKeyOrder) {
  CCustomData c;
  c.SetString(FourCC("GUID"), L"A\U0001F600");  // inserted first, encoded second
  // Entries are encoded in ascending numeric key order. This key begins with 0x01 and so sorts
  // before the one made of letters, though it is set second.
  c.SetUInt(0x01020304u, 0x0A0B0C0Du);
  const std::vector<std::uint8_t> expected = Bytes()
                                                 .header()
                                                 .u32(2)
                                                 .entry(0x01020304u, 1)
                                                 .u32(0x0A0B0C0Du)
                                                 .entry(FourCC("GUID"), 7)
                                                 .u32(3)
                                                 .u16(u'A')
                                                 .u16(0xD83D)
                                                 .u16(0xDE00)
                                                 .v;
  EXPECT_EQ(EncodeToVector(c), expected);

  CCustomData reversed;
  reversed.SetUInt(0x01020304u, 0x0A0B0C0Du);
  reversed.SetString(FourCC("GUID"), L"A\U0001F600");
  EXPECT_EQ(EncodeToVector(reversed), expected);  // equal content, equal bytes
  // An empty container still has its header and a count of 0, ten bytes in all.
  EXPECT_EQ(EncodeToVector(CCustomData()), Bytes().header().u32(0).v);

  // Text that is not Unicode (a lone surrogate, a value beyond U+10FFFF) travels as U+FFFD.
  CCustomData invalid;
  // Needs a wchar_t wider than 16 bits: in a 16-bit one, 0x110000 would become 0 and end the
  // string early.
  const wchar_t bad[] = {L'a', static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0x110000), 0};
  invalid.SetString(1, bad);
  const std::vector<std::uint8_t> bytes = EncodeToVector(invalid);
  EXPECT_EQ(bytes, Bytes().header().u32(1).entry(1, 7).u32(3).u16(u'a').u16(0xFFFD).u16(0xFFFD).v);
  CXString text;
  // The container reloads its own encoding, so from here on it holds the replacement characters
  // instead of the text that was set.
  ASSERT_TRUE(invalid.SerializeFromData(bytes.data(), bytes.size()));
  EXPECT_TRUE(invalid.GetString(1, text));
  EXPECT_EQ(text, L"a\uFFFD\uFFFD");
}

TEST(CCustomDataTest, GettersGiveTheDefaultAndFalseForAbsentKeysAndOtherTypes) {
  CCustomData c;
  c.SetUInt(1, 42);
  c.SetString(2, L"text");
  // Key 1 holds an unsigned integer, key 2 a string, and key 99 nothing. Each getter therefore
  // meets both a missing key and a value of another type, and must treat them alike, without
  // converting: GetUInt64 refuses the 32-bit value under key 1.
  for (std::uint32_t key : {1u, 2u, 99u}) {
    SCOPED_TRACE(key);
    std::uint32_t u32 = 0;
    EXPECT_EQ(c.GetUInt(key, u32, 7), key == 1);
    EXPECT_EQ(u32, key == 1 ? 42u : 7u);
    std::uint64_t u64 = 0;
    EXPECT_FALSE(c.GetUInt64(key, u64, 8));
    EXPECT_EQ(u64, 8u);
    std::int32_t i32 = 0;
    EXPECT_FALSE(c.GetInt(key, i32, -9));
    EXPECT_EQ(i32, -9);
    float f = 0;
    EXPECT_FALSE(c.GetFloat(key, f, 0.5f));
    EXPECT_EQ(f, 0.5f);
    double d = 0;
    EXPECT_FALSE(c.GetDouble(key, d, 1.0));
    EXPECT_EQ(d, 1.0);
    bool b = false;
    EXPECT_FALSE(c.GetBool(key, b, true));
    EXPECT_TRUE(b);
    CXString s;
    EXPECT_EQ(c.GetString(key, s, L"dflt"), key == 2);
    EXPECT_EQ(s, key == 2 ? L"text" : L"dflt");
    // The targets from here on are filled first, because getters without a default argument must
    // empty them on failure.
    std::vector<std::uint8_t> data{1, 2};
    EXPECT_FALSE(c.GetData(key, data));
    EXPECT_TRUE(data.empty());
    CCustomData nested;
    nested.SetUInt(5, 5);
    EXPECT_FALSE(c.GetCustom(key, nested));
    EXPECT_EQ(nested.GetIDCount(), 0);
    CXArray<std::uint32_t> array(16);
    array.Add(3);
    EXPECT_FALSE(c.GetArray(key, array));
    EXPECT_TRUE(array.IsEmpty());
    // Only the elements go; the growth setting belongs to the caller's array and stays.
    EXPECT_EQ(array.GetGrowBy(), 16);
  }
  CXSingleLock lock = c.MakeLock();
  // Any non-null address will do: the pointer and size start with other values so that their reset
  // can be seen.
  const std::uint8_t* p = reinterpret_cast<const std::uint8_t*>(&c);
  std::size_t size = 5;
  EXPECT_FALSE(c.GetDataPointer(1, lock, p, size));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(size, 0u);

  // An array is only handed out as elements of its own size.
  c.SetArray(3, CXArray<std::uint64_t>());
  CXArray<std::uint32_t> narrow;
  // The array has no elements, yet its element size of 8 is kept with it and a read as 4-byte
  // elements fails.
  EXPECT_FALSE(c.GetArray(3, narrow));
}

TEST(CCustomDataTest, KeyOperations) {
  CCustomData source = MakeEveryType();
  CCustomData c;
  c.SetString(FourCC("YSNC"), L"other type, replaced");
  c.SetUInt(FourCC("GONE"), 1);

  // Copies one entry under the same key and replaces whatever was there, here a string by a
  // container.
  EXPECT_TRUE(c.CopyID(source, FourCC("YSNC")));
  EXPECT_FALSE(c.CopyID(source, FourCC("GONE")));  // absent in the source: removed here
  EXPECT_FALSE(c.HasData(FourCC("GONE")));
  EXPECT_EQ(c.GetDataType(FourCC("YSNC")), CustomDataType::kCustom);
  source.SetUInt(FourCC("YSNC"), 0);  // the copy is deep
  CCustomData nested;
  EXPECT_TRUE(c.GetCustom(FourCC("YSNC"), nested));
  EXPECT_TRUE(nested.HasData(FourCC("DEEP")));

  c.SetUInt(3, 1);
  c.SetDouble(3, 2.0);  // a setter replaces a value of any type
  EXPECT_EQ(c.GetDataType(3), CustomDataType::kDouble);
  EXPECT_EQ(c.GetIDCount(), 2);
  // Keys are listed in ascending numeric order, not in the order they were set.
  EXPECT_EQ(c.GetIDs(), (std::vector<std::uint32_t>{3, FourCC("YSNC")}));
  EXPECT_TRUE(c.RemoveCustom(3));
  EXPECT_FALSE(c.RemoveCustom(3));
  EXPECT_EQ(c.GetDataType(3), CustomDataType::kNone);
  EXPECT_EQ(c.GetIDCount(), 1);
  c.RemoveAll();
  EXPECT_EQ(c.GetIDCount(), 0);
}

TEST(CCustomDataTest, CopiesAreDeepAndMovesEmptyTheSource) {
  CCustomData a = MakeEveryType();
  CCustomData b(a);
  // Changes the copy only; the nested container in the original has to keep its entries.
  b.SetCustom(FourCC("YSNC"), CCustomData());
  EXPECT_NE(a, b);
  CCustomData nested;
  a.GetCustom(FourCC("YSNC"), nested);
  EXPECT_TRUE(nested.HasData(FourCC("GUID")));
  // A nested container read out and changed leaves the one it was read from as it was.
  nested.SetUInt(FourCC("GUID"), 99);
  nested.RemoveCustom(FourCC("DEEP"));
  CCustomData again;
  ASSERT_TRUE(a.GetCustomInto(FourCC("YSNC"), again));
  std::uint32_t guid = 0;
  EXPECT_TRUE(again.GetUInt(FourCC("GUID"), guid));
  EXPECT_EQ(guid, 7u);
  EXPECT_TRUE(again.HasData(FourCC("DEEP")));

  b = a;
  EXPECT_EQ(a, b);
  CCustomData& self = b;
  // Assigning a container to itself must not clear it before the copy is taken.
  b = self;
  EXPECT_EQ(a, b);
  CCustomData c(std::move(b));
  EXPECT_EQ(b.GetIDCount(), 0);  // NOLINT(bugprone-use-after-move): documented state
  EXPECT_EQ(c, a);
  b = std::move(c);
  EXPECT_EQ(b, a);
  EXPECT_EQ(c.GetIDCount(), 0);  // NOLINT(bugprone-use-after-move)

  // Equality is by bits for floating-point values, as the encoding is.
  CCustomData nan1, nan2, zero, negzero;
  nan1.SetDouble(1, std::numeric_limits<double>::quiet_NaN());
  nan2.SetDouble(1, std::numeric_limits<double>::quiet_NaN());
  zero.SetFloat(1, 0.0f);
  negzero.SetFloat(1, -0.0f);
  // Compared as numbers, the two NaNs would differ and the two zeros would be equal. Comparing
  // bits turns both results round, so containers are equal exactly when their encoded values are.
  EXPECT_EQ(nan1, nan2);
  EXPECT_NE(zero, negzero);
}

TEST(CCustomDataTest, ReadsAndWritesIntoReusedStorageMatchFreshCopies) {
  // Containers of different shapes read one after the other into one reused container, and
  // written over one nested container: every result equals a fresh copy.
  CCustomData small;
  small.SetUInt(FourCC("GUID"), 7);
  CCustomData deeper = MakeEveryType();
  deeper.SetCustom(FourCC("NEST"), MakeEveryType());
  CCustomData retyped;
  retyped.SetString(FourCC("GUID"), L"now a text");
  // The order makes the reused storage shrink, change the type under "GUID", grow again and shrink
  // once more, so entries left from the previous shape would show.
  const CCustomData* shapes[] = {&deeper, &small, &retyped, &deeper, &small};

  // Both live through the whole loop, while holder and fresh are new in each pass.
  CCustomData reused;
  CCustomData target;
  for (const CCustomData* shape : shapes) {
    CCustomData holder;
    holder.SetCustom(FourCC("YSNC"), *shape);
    ASSERT_TRUE(holder.GetCustomInto(FourCC("YSNC"), reused));
    EXPECT_EQ(reused, *shape);
    // Checked besides equality, so that a checksum remembered from the previous shape would be
    // noticed.
    EXPECT_EQ(reused.GetChecksum(), shape->GetChecksum());

    target.SetCustom(FourCC("YSNC"), *shape);  // overwrites the nested container in place
    CCustomData fresh;
    fresh.SetCustom(FourCC("YSNC"), *shape);
    EXPECT_EQ(target, fresh);
    EXPECT_EQ(EncodeToVector(target), EncodeToVector(fresh));
  }

  // An absent key, or one holding another type, empties the target and reports false.
  CCustomData holder;
  holder.SetUInt(FourCC("YSNC"), 1);
  EXPECT_FALSE(holder.GetCustomInto(FourCC("YSNC"), reused));
  EXPECT_EQ(reused.GetIDCount(), 0);
  // Filled again because the failed read above has already emptied it.
  reused = deeper;
  EXPECT_FALSE(holder.GetCustomInto(FourCC("NONE"), reused));
  EXPECT_EQ(reused.GetIDCount(), 0);

  // Reading a nested container into the container that holds it.
  CCustomData self;
  self.SetCustom(FourCC("NEST"), deeper);
  // The source lies inside the target, so it must not be destroyed before its content has been
  // taken over.
  ASSERT_TRUE(self.GetCustomInto(FourCC("NEST"), self));
  EXPECT_EQ(self, deeper);
}

TEST(CCustomDataTest, TruncatedBuffersAreRefusedAtEveryLength) {
  const std::vector<std::uint8_t> bytes = EncodeToVector(MakeEveryType());
  // Any shorter prefix must fail. Counts and lengths come before what they describe, so a cut
  // leaves either an incomplete field or fewer bytes than announced.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    CCustomData c;
    // Gives the target an entry, so that the empty state after a refusal is a real change.
    c.SetUInt(1, 1);
    EXPECT_FALSE(c.SerializeFromData(bytes.data(), n));
    EXPECT_EQ(c.GetIDCount(), 0);
  }
  std::vector<std::uint8_t> longer = bytes;
  // The end is checked too: one extra byte after a complete container is enough to refuse the
  // buffer.
  longer.push_back(0);
  CCustomData c;
  EXPECT_EQ(CustomDataCodec::Decode(longer.data(), longer.size(), c).status,
            CustomDataDecodeStatus::kTrailingBytes);
  // A null buffer is refused both with size 0 and with a size that claims bytes.
  EXPECT_FALSE(c.SerializeFromData(nullptr, 0));
  EXPECT_FALSE(c.SerializeFromData(nullptr, 64));
}

// A buffer nesting `depth` containers (the outermost counts as 1).
std::vector<std::uint8_t> Nested(int depth) {
  Bytes b;
  b.header();
  // Each pass writes a count of 1 and an entry with key 1 and the container tag 10, whose value is
  // the next level. For depth 3 there are two passes and then the count 0 of the innermost. Only
  // the outermost level has a header.
  for (int i = 1; i < depth; ++i) b.u32(1).entry(1, 10);
  b.u32(0);
  return b.v;
}

TEST(CCustomDataTest, HostileBuffersAreRefusedWithTheirFault) {
  using S = CustomDataDecodeStatus;
  // One malformed buffer and the status that Decode must report for it.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    S status;
  };
  const std::uint32_t k = FourCC("KEY ");
  // Lengths must be checked without overflow: 65536 times 2^50 is 2^66, which wraps to 0 in 64
  // bits and would seem to fit. In the sibling case the string claims 3 units, 6 bytes, and
  // exactly 6 are left, but they belong to the second outer entry: 4 for the key, 1 for the tag, 1
  // for the boolean. The depth of 100000 must be refused without recursing that far, which could
  // exhaust the stack.
  const Case cases[] = {
      {"bad magic", Bytes().u8('X').u8('D').u8('A').u8('T').u16(1).u32(0).v, S::kBadMagic},
      {"future version", Bytes().header(2).u32(0).v, S::kUnsupportedVersion},
      {"type tag 0", Bytes().header().u32(1).entry(k, 0).u8(0).v, S::kBadTypeTag},
      {"type tag 11", Bytes().header().u32(1).entry(k, 11).u32(0).v, S::kBadTypeTag},
      {"boolean 2", Bytes().header().u32(1).entry(k, 6).u8(2).v, S::kBadBool},
      {"duplicate key", Bytes().header().u32(2).entry(k, 6).u8(1).entry(k, 6).u8(0).v,
       S::kKeyOrder},
      {"descending keys", Bytes().header().u32(2).entry(k, 6).u8(1).entry(k - 1, 6).u8(0).v,
       S::kKeyOrder},
      {"element size 0", Bytes().header().u32(1).entry(k, 9).u32(0).u64(0).v, S::kBadElementSize},
      {"element size 65537", Bytes().header().u32(1).entry(k, 9).u32(65537).u64(0).v,
       S::kBadElementSize},
      {"string of 4 GiB units", Bytes().header().u32(1).entry(k, 7).u32(0xFFFFFFFFu).u16(0).v,
       S::kLengthExceedsInput},
      {"bytes of 2^64 - 1", Bytes().header().u32(1).entry(k, 8).u64(~0ull).u32(0).v,
       S::kLengthExceedsInput},
      {"array size overflowing", Bytes().header().u32(1).entry(k, 9).u32(65536).u64(1ull << 50).v,
       S::kLengthExceedsInput},
      {"4 Gi entries", Bytes().header().u32(0xFFFFFFFFu).entry(k, 6).u8(1).v,
       S::kLengthExceedsInput},
      // The nested container claims a string that fits the bytes left, but not beside the
      // second outer entry still to come.
      {"nested claim ignoring a sibling",
       Bytes().header().u32(2).entry(k, 10).u32(1).entry(1, 7).u32(3).entry(k + 1, 6).u8(1).v,
       S::kLengthExceedsInput},
      {"nesting beyond the limit", Nested(kCustomDataMaxDepth + 1), S::kTooDeep},
      {"nesting far beyond the limit", Nested(100000), S::kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CCustomData out;
    out.SetUInt(1, 1);
    const CustomDataDecodeResult r = CustomDataCodec::Decode(c.bytes.data(), c.bytes.size(), out);
    EXPECT_EQ(r.status, c.status) << CustomDataDecodeStatusName(r.status) << " at " << r.offset;
    EXPECT_EQ(out.GetIDCount(), 0);
    // Decode has just emptied the container, so it needs an entry again before the second way in
    // is tried.
    out.SetUInt(1, 1);
    EXPECT_FALSE(out.SerializeFromData(c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(out.GetIDCount(), 0);
  }
  // The limit itself is still accepted; only one level more is too deep.
  CCustomData at_limit;
  const std::vector<std::uint8_t> deepest = Nested(kCustomDataMaxDepth);
  EXPECT_TRUE(at_limit.SerializeFromData(deepest.data(), deepest.size()));
}

TEST(CCustomDataTest, ContentNestedBeyondTheLimitIsNotEncoded) {
  CCustomData c;
  // Starts from an empty container, which is depth 1, and wraps it once per pass, so it ends at
  // exactly kCustomDataMaxDepth levels. Moving the content hands the nest on instead of copying it
  // deeply each time.
  for (int depth = 1; depth < kCustomDataMaxDepth; ++depth) {
    CCustomData parent;
    parent.SetCustom(1, std::move(c));
    c = std::move(parent);
  }
  std::vector<std::uint8_t> bytes = EncodeToVector(c);
  EXPECT_EQ(bytes, Nested(kCustomDataMaxDepth));  // the deepest encodable content

  CCustomData deeper;
  deeper.SetCustom(1, c);
  // The starting value shows that a failed encoding sets the size to 0 and doesn't just leave it
  // alone.
  std::uint64_t size = 99;
  EXPECT_EQ(deeper.SerializeToData(size), nullptr);
  EXPECT_EQ(size, 0u);
  // The buffer already holds a valid encoding, and a refused append must not leave part of a new
  // one behind it.
  EXPECT_FALSE(deeper.AppendEncoded(bytes));
  EXPECT_EQ(bytes, Nested(kCustomDataMaxDepth));  // left unchanged
}

TEST(CCustomDataTest, DecodingFromItsOwnBytesIsSafe) {
  CCustomData c;
  const std::vector<std::uint8_t> inner = EncodeToVector(MakeEveryType());
  // Stores a complete encoding as plain bytes inside the container that will later decode it.
  c.SetData(1, inner.data(), inner.size());
  CXSingleLock lock = c.MakeLock();
  const std::uint8_t* p = nullptr;
  std::size_t size = 0;
  ASSERT_TRUE(c.GetDataPointer(1, lock, p, size));
  // The lock is still held by this thread, so any locking within the load has to be re-entrant.
  // Decoding must also be finished before the old content is let go, because p points into it.
  EXPECT_TRUE(c.SerializeFromData(p, size));  // the source bytes die with the old content
  EXPECT_EQ(c, MakeEveryType());
}

TEST(CCustomDataTest, ChecksumIsFnv1aOfTheEncodedBody) {
  for (const CCustomData& c : {CCustomData(), MakeEveryType()}) {
    const std::vector<std::uint8_t> bytes = EncodeToVector(c);
    // Skips the six bytes of magic and version; the sum starts at the entry count. For the empty
    // container that leaves the four zero bytes of the count.
    EXPECT_EQ(c.GetChecksum(), Fnv1a32(bytes.data() + 6, bytes.size() - 6));
  }
  // With exclusions it is the checksum of the content without those keys, at every level.
  const std::uint32_t excluded[] = {FourCC("GUID"), FourCC("U32 "), 0};
  // Built by hand to match the exclusion: "U32 " goes from the top level and "GUID" from the
  // container below it, which is read out, changed and written back. Key 0 stays in, so the 0 in
  // the list above is its end, not an excluded key.
  CCustomData expected = MakeEveryType();
  expected.RemoveCustom(FourCC("U32 "));
  CCustomData nested;
  expected.GetCustom(FourCC("YSNC"), nested);
  nested.RemoveCustom(FourCC("GUID"));
  expected.SetCustom(FourCC("YSNC"), nested);
  EXPECT_EQ(MakeEveryType().GetChecksum(excluded), expected.GetChecksum());
}

TEST(CCustomDataTest, ChecksumIgnoresExcludedKeysAndSeesEveryOtherChange) {
  // The closing 0 ends the list and excludes nothing, which is why removing key 0 further down
  // still changes the sum.
  const std::uint32_t excluded[] = {FourCC("YSNC"), FourCC("YRTS"), 0};
  CCustomData base = MakeEveryType();
  base.SetUInt(FourCC("YRTS"), 1);
  CCustomData nested;
  nested.SetUInt(FourCC("VALU"), 1);
  base.SetCustom(FourCC("NEST"), nested);
  const std::uint32_t sum = base.GetChecksum(excluded);

  // One edit to a copy of the base, and whether the checksum has to notice it.
  struct Change {
    const char* name;
    std::function<void(CCustomData&)> apply;
    bool changes_checksum;
  };
  const Change changes[] = {
      {"excluded container edited",
       [](CCustomData& c) { c.SetCustom(FourCC("YSNC"), CCustomData()); }, false},
      {"excluded key removed", [](CCustomData& c) { c.RemoveCustom(FourCC("YRTS")); }, false},
      {"excluded key added in a nested container",
       [&](CCustomData& c) {
         // Works on a copy, since nested is captured by reference and the later cases need it
         // unchanged.
         CCustomData n = nested;
         n.SetString(FourCC("YRTS"), L"x");
         c.SetCustom(FourCC("NEST"), n);
       },
       false},
      {"value changed", [](CCustomData& c) { c.SetUInt(FourCC("U32 "), 1); }, true},
      {"same bits, other type",
       [](CCustomData& c) { c.SetInt(FourCC("U32 "), static_cast<std::int32_t>(0xDEADBEEFu)); },
       true},
      {"key moved",
       [](CCustomData& c) {
         // The same value moves to another key, so the key itself must enter the sum.
         c.RemoveCustom(FourCC("BOOL"));
         c.SetBool(FourCC("BOOM"), true);
       },
       true},
      {"key removed", [](CCustomData& c) { c.RemoveCustom(0); }, true},
      {"key added", [](CCustomData& c) { c.SetBool(FourCC("NEW "), false); }, true},
      {"empty string added", [](CCustomData& c) { c.SetString(FourCC("NEW "), L""); }, true},
      {"nested value changed",
       [&](CCustomData& c) {
         CCustomData n = nested;
         n.SetUInt(FourCC("VALU"), 2);
         c.SetCustom(FourCC("NEST"), n);
       },
       true},
      {"array regrouped",
       [](CCustomData& c) {
         // The same six bytes as before, but as three elements of 2 instead of two of 3. Only the
         // element size and count tell them apart.
         const std::uint8_t b[6] = {1, 2, 3, 4, 5, 6};
         c.SetArray(FourCC("ARR3"), b, 2, 3);
       },
       true},
      {"string character",
       [](CCustomData& c) { c.SetString(FourCC("STR "), L"h\u00e9llo \U0001F601"); }, true},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    // A fresh copy for each case, so the edits don't add up.
    CCustomData c = base;
    change.apply(c);
    EXPECT_EQ(c.GetChecksum(excluded) != sum, change.changes_checksum);
  }
}

TEST(CCustomDataTest, ConcurrentWritersAndReadersSeeConsistentContent) {
  CCustomData c;
  constexpr int kWriters = 4;
  constexpr int kKeysEach = 300;
  std::atomic<bool> done{false};
  std::atomic<int> bad_decodes{0};
  std::thread reader([&] {
    // Encodes the container while it is being changed. Each snapshot has to decode, since a count
    // taken before an insertion and entries written after it would not match.
    while (!done) {
      const std::vector<std::uint8_t> bytes = EncodeToVector(c);
      CCustomData copy;
      if (!copy.SerializeFromData(bytes.data(), bytes.size())) ++bad_decodes;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&c, w] {
      for (int i = 0; i < kKeysEach; ++i) {
        // Gives each writer its own range of 300 keys: writer 1 uses 300 to 599. No insertion
        // hides another, so a lost one shows in the final count.
        const auto key = static_cast<std::uint32_t>(w * kKeysEach + i);
        c.SetUInt64(key, key);
        // For a third of the keys the integer is replaced by a string at once, so the reader also
        // meets entries whose type and size change.
        if (i % 3 == 0) c.SetString(key, L"s");
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after all writers have finished, so the reader keeps encoding for as long as they
  // run.
  done = true;
  reader.join();
  EXPECT_EQ(bad_decodes, 0);
  // Four writers with 300 keys each leave 1200; replacing a value by a string doesn't add a key.
  EXPECT_EQ(c.GetIDCount(), kWriters * kKeysEach);
}

TEST(CCustomDataTest, CrossAssignmentAndComparisonDoNotDeadlock) {
  CCustomData a = MakeEveryType();
  CCustomData b = MakeEveryType();
  // The two threads run this with the arguments swapped. If each took the lock of its left
  // container and then waited for the right one, both would wait for ever, and the join below
  // would never return.
  auto work = [](CCustomData& x, CCustomData& y) {
    for (int i = 0; i < 500; ++i) {
      x = y;
      static_cast<void>(x == y);  // takes both locks; the result varies with the timing
      x.CopyID(y, FourCC("YSNC"));
    }
  };
  std::thread t1(work, std::ref(a), std::ref(b));
  std::thread t2(work, std::ref(b), std::ref(a));
  t1.join();
  t2.join();
  // Both containers started with equal content and only ever received each other's, so the outcome
  // doesn't depend on how the threads interleaved.
  EXPECT_EQ(a, b);
}

TEST(CCustomDataTest, ArrayPointerStaysValidWhileTheLockIsHeld) {
  CCustomData c;
  const std::uint64_t before[3] = {1, 2, 3};
  c.SetArray(1, before, 8, 3);
  std::atomic<bool> written{false};
  // Declared outside the block so that it can be joined after the lock is gone.
  std::thread writer;
  {
    // Holds the container's lock to the end of this block. The pointer fetched below refers to the
    // container's own storage and may be used only that long.
    CXSingleLock lock = c.MakeLock();
    const void* data = nullptr;
    std::uint32_t element_size = 0;
    XIndex count = 0;
    ASSERT_TRUE(c.GetArrayData(1, lock, data, element_size, count));
    EXPECT_TRUE(lock.IsLocked());
    // Started while the lock is held, so its SetArray has to wait, and with it the replacement of
    // the three elements.
    writer = std::thread([&] {
      const std::uint64_t after[1] = {9};
      c.SetArray(1, after, 8, 1);
      written = true;
    });
    // Gives the writer time to get through if the lock failed to stop it; without the pause the
    // next check could pass merely because the thread hadn't started.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(written);  // the writer waits for the lock
    EXPECT_EQ(element_size, 8u);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(static_cast<const std::uint64_t*>(data)[2], 3u);
  }
  // Must come after the block: joining while the lock is held would wait for a thread that is
  // itself waiting for the lock.
  writer.join();
  CXArray<std::uint64_t> now;
  EXPECT_TRUE(c.GetArray(1, now));
  // The delayed write went through in full once the lock was free, replacing three elements by
  // one.
  EXPECT_EQ(now.vector(), std::vector<std::uint64_t>{9});
}

}  // namespace
}  // namespace mesharo
