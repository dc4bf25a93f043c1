/*
 * Stores values through a CXArchive into a CXMemFile, loads them back, and checks both the values
 * and the exact bytes. StoreEverything and Loaded::Load form a pair: the stream carries no field
 * names, so the two must name the same values in the same order. The round-trip test uses that
 * pair whole, and the truncation test cuts its output at each length. The remaining tests feed
 * hand-made bytes with false counts or lengths, and check which operations a file view and an
 * archive's mode refuse.
 */
#include "platform/mesharo/core/archive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/four_cc.h"
#include "tests/platform/mesharo/core/custom_data_samples.h"

namespace mesharo {
namespace {

using testing::EncodeToVector;
using testing::MakeEveryType;

// Runs the given writer against a storing archive and returns the bytes that reached the file.
// Close comes before Detach because Detach hands over only what the file holds at that moment and
// leaves the file empty.
std::vector<std::uint8_t> Store(const std::function<void(CXArchive&)>& write) {
  CXMemFile file(1, 1024);
  CXArchive ar(&file, CXArchive::store, 4096);
  write(ar);
  ar.Close();
  return file.Detach();
}

// A GUID-action list as the system archives it: an int count, then per entry a record's two
// stores and its action.
void StoreEverything(CXArchive& ar) {
  CXArray<std::uint64_t> guids;
  guids.Add(10);
  guids.Add(11);
  // The values sit where a wrong width, sign or text conversion would show: negatives, all bits
  // set, a NaN, an empty string, and a character that takes two UTF-16 units.
  ar << std::int32_t{-7} << std::uint32_t{0xFFFFFFFFu} << std::int64_t{-1} << std::uint64_t{1}
     << 0.1f << std::numeric_limits<double>::quiet_NaN() << true << false << CXString(L"")
     << CXString(L"caf\u00e9 \U0001F600");
  guids.Serialize(ar);
  CXArray<std::uint64_t>().Serialize(ar);
  ar << std::int32_t{2};
  // The two entries differ on purpose: the first has two filled containers and action 16, the
  // second two empty ones and action 1.
  CCustomData core = MakeEveryType(), runtime, empty;
  runtime.SetString(FourCC("TXPH"), L"C:\\textures\\");
  core.Serialize(ar);
  runtime.Serialize(ar);
  ar << std::uint32_t{16};
  empty.Serialize(ar);
  empty.Serialize(ar);
  ar << std::uint32_t{1};
}

// What StoreEverything wrote, loaded back.
struct Loaded {
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f = 0;
  double d = 0;
  // The flags start as the opposite of what is stored, so a load that skipped them would be
  // noticed.
  bool t = false, fl = true;
  CXString empty_text, text;
  CXArray<std::uint64_t> guids, none;
  std::int32_t entries = 0;
  CCustomData core, runtime, core2, runtime2;
  std::uint32_t action = 0, action2 = 0;

  // Mirrors StoreEverything step by step. A value added or moved there must change here at the
  // same place, or all later reads take the wrong bytes.
  void Load(CXArchive& ar) {
    ar >> i32 >> u32 >> i64 >> u64 >> f >> d >> t >> fl >> empty_text >> text;
    // The element put in first shows that loading an empty array clears the old content instead of
    // appending to it.
    none.Add(5);
    guids.Serialize(ar);
    none.Serialize(ar);
    ar >> entries;
    core.Serialize(ar);
    runtime.Serialize(ar);
    ar >> action;
    core2.Serialize(ar);
    runtime2.Serialize(ar);
    ar >> action2;
  }
};

TEST(CXArchiveTest, EveryValueRoundTripsInOrder) {
  const std::vector<std::uint8_t> bytes = Store(StoreEverything);
  CXMemFile file;
  file.Attach(bytes.data(), bytes.size());
  CXArchive ar(&file, CXArchive::load);
  Loaded l;
  l.core2.SetUInt(1, 1);  // loading replaces earlier content
  l.Load(ar);
  // Nothing may be left over: the load has to consume exactly the bytes that the store produced.
  EXPECT_EQ(ar.GetRemaining(), 0u);

  EXPECT_EQ(l.i32, -7);
  EXPECT_EQ(l.u32, 0xFFFFFFFFu);
  EXPECT_EQ(l.i64, -1);
  EXPECT_EQ(l.u64, 1u);
  EXPECT_EQ(l.f, 0.1f);
  // A NaN is unequal even to itself, so it can't be checked with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(l.d));
  EXPECT_TRUE(l.t);
  EXPECT_FALSE(l.fl);
  EXPECT_EQ(l.empty_text, L"");
  EXPECT_EQ(l.text, L"caf\u00e9 \U0001F600");
  EXPECT_EQ(l.guids.vector(), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_TRUE(l.none.IsEmpty());
  EXPECT_EQ(l.entries, 2);
  EXPECT_EQ(l.core, MakeEveryType());
  CXString path;
  EXPECT_TRUE(l.runtime.GetString(FourCC("TXPH"), path));
  EXPECT_EQ(path, L"C:\\textures\\");
  EXPECT_EQ(l.action, 16u);
  EXPECT_EQ(l.core2.GetIDCount(), 0);
  EXPECT_EQ(l.runtime2.GetIDCount(), 0);
  EXPECT_EQ(l.action2, 1u);
}

TEST(CXArchiveTest, ValuesAreLittleEndianAndStringsUtf16) {
  CCustomData c;
  c.SetBool(1, true);
  const std::vector<std::uint8_t> container = EncodeToVector(c);
  const std::vector<std::uint8_t> bytes = Store([&](CXArchive& ar) {
    // U+1F600 lies beyond 16 bits and becomes the pair D83D DE00, so with the 'A' the stored count
    // is 3 units, not 2 characters.
    ar << std::uint32_t{0x01020304u} << std::int32_t{-2} << true << 1.0 << CXString(L"A\U0001F600");
    ar.WriteCount(3);
    c.Serialize(ar);
  });
  std::vector<std::uint8_t> expected = {
      0x04, 0x03, 0x02, 0x01,                                  // u32
      0xFE, 0xFF, 0xFF, 0xFF,                                  // i32 -2
      0x01,                                                    // bool
      0,    0,    0,    0,    0,   0, 0xF0, 0x3F,              // double 1.0
      0x03, 0,    0,    0,    'A', 0, 0x3D, 0xD8, 0x00, 0xDE,  // 3 UTF-16 units
      0x03, 0,    0,    0,                                     // count
  };
  // A container is stored as an eight-byte length, lowest byte first, followed by the same bytes
  // that SerializeToData gives.
  const std::uint64_t length = container.size();
  for (int i = 0; i < 8; ++i) expected.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  expected.insert(expected.end(), container.begin(), container.end());
  EXPECT_EQ(bytes, expected);
}

TEST(CXArchiveTest, LoadingPastTheEndThrowsAtEveryTruncation) {
  const std::vector<std::uint8_t> bytes = Store(StoreEverything);
  // Stops one short of the full size, since the complete buffer loads without throwing.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    // The prefix gets a vector of its own, so the bytes cut off don't simply follow it in memory.
    const std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
    CXMemFile file;
    file.Attach(prefix.data(), prefix.size());
    CXArchive ar(&file, CXArchive::load);
    Loaded l;
    EXPECT_THROW(l.Load(ar), CXArchiveException);
  }
}

// Puts an eight-byte little-endian length before the tail without checking that the two agree, so
// a test can claim more or fewer bytes than follow.
std::vector<std::uint8_t> WithLength(std::uint64_t length, const std::vector<std::uint8_t>& tail) {
  std::vector<std::uint8_t> b;
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(CXArchiveTest, HostileCountsAndLengthsThrowWithoutAllocating) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::function<void(CXArchive&)> load;
  };
  // Each count is checked against the bytes left. In the second case two elements of 8 bytes need
  // 16, but only 15 follow the count; in the third, 0x3E8 announces 1000 elements and 8 bytes
  // follow.
  const Case cases[] = {
      {"count of 4 Gi in 7 bytes",
       {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0},
       [](CXArchive& ar) { ar.ReadCount(); }},
      {"two 8-byte elements in 15 bytes",
       {2, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       [](CXArchive& ar) { ar.ReadCount(8); }},
      {"array of 1000 elements with one present",
       {0xE8, 0x03, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
       [](CXArchive& ar) {
         CXArray<std::uint64_t> a;
         a.Serialize(ar);
       }},
      {"string of 4 Gi units",
       {0xFF, 0xFF, 0xFF, 0xFF, 'A', 0},
       [](CXArchive& ar) {
         CXString s;
         ar >> s;
       }},
      {"boolean byte 2",
       {2},
       [](CXArchive& ar) {
         bool b;
         ar >> b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CXMemFile file;
    file.Attach(c.bytes.data(), c.bytes.size());
    CXArchive ar(&file, CXArchive::load);
    EXPECT_THROW(c.load(ar), CXArchiveException);
  }

  // Containers: a length beyond the bytes left, and bytes that do not decode (type tag 42).
  const std::vector<std::uint8_t> empty_container = {'C', 'D', 'A', 'T', 1, 0, 0, 0, 0, 0};
  const std::vector<std::uint8_t> bad_tag = {'C', 'D', 'A', 'T', 1,  0, 1, 0, 0, 0,
                                             1,   0,   0,   0,   42, 0, 0, 0, 0};
  // The first length is 4 GiB with ten bytes behind it. The second is right, so the failure comes
  // from decoding the tag. The third gives the decoder 9 of the 10 bytes, which cuts the entry
  // count short.
  for (const auto& bytes :
       {WithLength(4ull << 30, empty_container), WithLength(bad_tag.size(), bad_tag),
        WithLength(empty_container.size() - 1, empty_container)}) {
    CXMemFile file;
    file.Attach(bytes.data(), bytes.size());
    CXArchive ar(&file, CXArchive::load);
    CCustomData container;
    // The entry set beforehand shows that a failed load leaves the container empty rather than
    // with its old content.
    container.SetUInt(1, 1);
    EXPECT_THROW(container.Serialize(ar), CXArchiveException);
    EXPECT_EQ(container.GetIDCount(), 0);
  }
}

TEST(CXArchiveTest, MemFileViewsAreReadOnlyAndArchivesKeepToTheirMode) {
  const std::uint8_t bytes[] = {1, 2, 3};
  CXMemFile view;
  view.Attach(bytes, sizeof(bytes));
  EXPECT_THROW(view.Write(bytes, 1), CXArchiveException);
  // Building a storing archive on a read-only view is accepted; the refusal comes when a value is
  // stored.
  CXArchive storing_on_view(&view, CXArchive::store);
  EXPECT_THROW(storing_on_view << std::uint32_t{1}, CXArchiveException);
  std::uint8_t b = 0;
  EXPECT_THROW(storing_on_view.Read(&b, 1), CXArchiveException);
  CXArchive loading(&view, CXArchive::load);
  EXPECT_THROW(loading.Write(&b, 1), CXArchiveException);
  EXPECT_EQ(view.Detach(), (std::vector<std::uint8_t>{1, 2, 3}));  // a view detaches as a copy
  EXPECT_EQ(view.GetLength(), 0u);

  CXMemFile file(1, 2);
  file.Write(bytes, 3);
  file.SeekToBegin();
  file.Write(bytes + 2, 1);  // writes overwrite at the position
  file.Seek(3);
  file.Write(bytes, 1);
  // The file holds four bytes here. Seeking to the end is allowed, as Seek(3) on three bytes
  // showed, but 5 lies past it.
  EXPECT_THROW(file.Seek(5), CXArchiveException);
  EXPECT_EQ(file.Detach(), (std::vector<std::uint8_t>{3, 2, 3, 1}));
  EXPECT_EQ(file.GetLength(), 0u);
}

}  // namespace
}  // namespace mesharo
