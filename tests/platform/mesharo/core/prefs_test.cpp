/*
 * Checks that CCustomData objects survive being saved to and loaded from tagged sections of a
 * preferences file, and that CPrefsFile turns such a file into bytes and back. The PrefsTest tests
 * use real files in a folder of their own: the code under test gets wide paths with backslashes,
 * while the fixture reads and writes the raw bytes through standard streams. The CPrefsFileTest
 * tests stay in memory and build their images by hand from Header, Le32 and operator+, with Sealed
 * adding the checksum last. A format change therefore fails here even when Encode and Decode still
 * agree with each other.
 */
#include "platform/mesharo/core/prefs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/four_cc.h"
#include "platform/mesharo/core/xstring.h"
#include "tests/platform/mesharo/core/custom_data_samples.h"

namespace mesharo {
namespace {

namespace fs = std::filesystem;
using testing::EncodeToVector;
using testing::MakeEveryType;

constexpr std::uint32_t kFile = FourCC("PRFS");
// The encoding test expects the kLink section before kOther, so kLink must remain the smaller tag.
constexpr std::uint32_t kLink = FourCC("LINK");
constexpr std::uint32_t kOther = FourCC("OTHR");

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps parallel test runs apart, and the counter keeps apart the tests within
    // one process.
    folder_ = fs::temp_directory_path() /
              ("prefs_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The path of `name` inside the test folder, as the system passes paths: wide, with
  // backslashes.
  CXString WidePath(const std::string& name) const {
    CXString path = FromUtf8((folder_ / name).string());
    path.Replace(L'/', L'\\');
    return path;
  }
  std::vector<std::uint8_t> ReadBytes(const std::string& name) const {
    // A file that cannot be opened reads as an empty vector, the same as an empty file.
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  void WriteBytes(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    std::ofstream out(folder_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  // The order of directory_iterator is unspecified, so compare the whole list only when one name
  // is expected, and the size otherwise.
  std::vector<std::string> FolderContents() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
    return names;
  }

  fs::path folder_;
};

TEST_F(PrefsTest, EveryValueTypeRoundTripsThroughAFile) {
  const CXString path = WidePath("Lumora.prefs");
  ASSERT_TRUE(MakeEveryType().SaveToPrefs(path, kFile, kLink));
  CCustomData loaded;
  loaded.SetUInt(1, 1);
  ASSERT_TRUE(loaded.LoadFromPrefs(path, kFile, kLink));
  EXPECT_EQ(loaded, MakeEveryType());
  EXPECT_EQ(FolderContents(), std::vector<std::string>{"Lumora.prefs"});  // no temporary left
}

TEST_F(PrefsTest, SectionsStayApartAndSavingOneKeepsTheOthers) {
  const CXString path = WidePath("Lumora.prefs");
  CCustomData link, other, link2;
  link.SetBool(FourCC("LUMT"), false);
  other.SetString(FourCC("NAME"), L"other section");
  link2.SetInt(FourCC("SOCT"), 5000);
  ASSERT_TRUE(link.SaveToPrefs(path, kFile, kLink));
  ASSERT_TRUE(other.SaveToPrefs(path, kFile, kOther));
  ASSERT_TRUE(link2.SaveToPrefs(path, kFile, kLink));  // replaces LINK only

  CCustomData loaded;
  ASSERT_TRUE(loaded.LoadFromPrefs(path, kFile, kLink));
  // Equality with link2 shows that the old section was replaced and not merged: LUMT from the
  // first save is gone.
  EXPECT_EQ(loaded, link2);
  ASSERT_TRUE(loaded.LoadFromPrefs(path, kFile, kOther));
  EXPECT_EQ(loaded, other);
  // A failed load also empties the object, which held the other section until now.
  EXPECT_FALSE(loaded.LoadFromPrefs(path, kFile, FourCC("NONE")));
  EXPECT_EQ(loaded.GetIDCount(), 0);
  EXPECT_FALSE(loaded.LoadFromPrefs(path, FourCC("XXXX"), kLink));  // another file tag
  EXPECT_EQ(loaded.GetIDCount(), 0);
}

TEST_F(PrefsTest, MissingOrCorruptFilesLoadEmptyAndSavingReplacesThem) {
  CCustomData valid;
  valid.SetUInt(FourCC("CLPS"), 2);
  ASSERT_TRUE(valid.SaveToPrefs(WidePath("valid.prefs"), kFile, kLink));
  const std::vector<std::uint8_t> good = ReadBytes("valid.prefs");

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // creates (or not) the file
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}},
      {"empty", [&](const std::string& n) { WriteBytes(n, {}); }},
      {"text",
       [&](const std::string& n) {
         WriteBytes(n, {'h', 'e', 'l', 'l', 'o', '\n'});
       }},
      {"last byte cut",
       [&](const std::string& n) {
         // The checksum fills the last four bytes, so this cut damages the checksum and leaves the
         // body whole.
         WriteBytes(n, std::vector<std::uint8_t>(good.begin(), good.end() - 1));
       }},
      {"byte flipped",
       [&](const std::string& n) {
         // Works on a copy, because later cases start from the undamaged bytes too. One flipped
         // bit leaves the size unchanged, so a length check alone would miss it.
         std::vector<std::uint8_t> b = good;
         b[b.size() / 2] ^= 0x40;
         WriteBytes(n, b);
       }},
      {"section that does not decode",
       [&](const std::string& n) {
         // CPrefsFile writes this file itself, so the container is well formed and only the
         // content of the section is refused.
         CPrefsFile file(kFile);
         file.SetSection(kLink, {'C', 'D', 'A', 'T', 1, 0, 9});
         ASSERT_TRUE(file.WriteAtomically(WidePath(n)));
       }},
      {"future version",
       [&](const std::string& n) {
         std::vector<std::uint8_t> b = good;
         b[4] = 2;
         WriteBytes(n, b);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".prefs";
    c.make(name);
    CCustomData loaded;
    // Gives the object something to lose, so that a count of 0 below proves the failed load
    // cleared it.
    loaded.SetUInt(1, 1);
    EXPECT_FALSE(loaded.LoadFromPrefs(WidePath(name), kFile, kLink));
    EXPECT_EQ(loaded.GetIDCount(), 0);
    // A damaged file does not block saving: it is replaced by a new one. A readable file with
    // another tag is refused instead, as the next test shows.
    EXPECT_TRUE(valid.SaveToPrefs(WidePath(name), kFile, kLink));
    EXPECT_TRUE(loaded.LoadFromPrefs(WidePath(name), kFile, kLink));
    EXPECT_EQ(loaded, valid);
  }
}

TEST_F(PrefsTest, SavingRefusesFilesItCannotSafelyReplace) {
  CCustomData c;
  c.SetUInt(1, 1);
  // Another program's preferences file (another file tag) is kept as it is.
  ASSERT_TRUE(c.SaveToPrefs(WidePath("theirs.prefs"), FourCC("THRS"), kLink));
  // The bytes are compared before and after, since a refused save must not touch the file at all.
  const std::vector<std::uint8_t> theirs = ReadBytes("theirs.prefs");
  EXPECT_FALSE(c.SaveToPrefs(WidePath("theirs.prefs"), kFile, kLink));
  EXPECT_EQ(ReadBytes("theirs.prefs"), theirs);
  // A folder in the way, a missing folder, no path at all.
  fs::create_directories(folder_ / "dir.prefs");
  EXPECT_FALSE(c.SaveToPrefs(WidePath("dir.prefs"), kFile, kLink));
  // Saving does not create missing parent folders.
  EXPECT_FALSE(c.SaveToPrefs(WidePath("missing/Lumora.prefs"), kFile, kLink));
  EXPECT_FALSE(c.SaveToPrefs(L"", kFile, kLink));
  EXPECT_FALSE(c.SaveToPrefs(nullptr, kFile, kLink));
  EXPECT_FALSE(c.LoadFromPrefs(nullptr, kFile, kLink));
  EXPECT_EQ(FolderContents().size(), 2u);  // theirs.prefs and dir.prefs, no temporaries
}

TEST_F(PrefsTest, ConcurrentSavesOfDifferentSectionsKeepBoth) {
  const CXString path = WidePath("Lumora.prefs");
  // A save has to carry the other section over from the existing file. If two saves overlapped
  // between reading and writing, one could put back an old copy of the other's section, or drop
  // it. Forty rounds on each thread give that a chance to happen.
  auto saver = [&](std::uint32_t section) {
    CCustomData c;
    for (std::uint32_t i = 0; i < 40; ++i) {
      c.SetUInt(FourCC("ITER"), i);
      EXPECT_TRUE(c.SaveToPrefs(path, kFile, section));
    }
  };
  std::thread a(saver, kLink), b(saver, kOther);
  a.join();
  b.join();
  for (std::uint32_t section : {kLink, kOther}) {
    CCustomData loaded;
    ASSERT_TRUE(loaded.LoadFromPrefs(path, kFile, section));
    std::uint32_t iteration = 0;
    EXPECT_TRUE(loaded.GetUInt(FourCC("ITER"), iteration));
    // The loop ends at 39, so a smaller number would mean that a stale copy was written over the
    // last save.
    EXPECT_EQ(iteration, 39u);
  }
}

// ---- The byte form, without files.

std::uint32_t Fnv1a32(const std::vector<std::uint8_t>& b) {
  // FNV-1a in 32 bits: xor first, then multiply, with the product wrapping modulo 2^32. Computed
  // here apart from the code under test, so that a changed checksum is noticed.
  std::uint32_t h = 2166136261u;
  for (std::uint8_t x : b) h = (h ^ x) * 16777619u;
  return h;
}

// A file image with a correct checksum over whatever `body` holds.
std::vector<std::uint8_t> Sealed(std::vector<std::uint8_t> body) {
  // The sum is taken before anything is appended, so it does not cover itself. It goes in low byte
  // first: 0x11223344 is stored as 44 33 22 11.
  const std::uint32_t sum = Fnv1a32(body);
  for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(sum >> (8 * i)));
  return body;
}

// Four bytes for each value, lowest first: {1, 2} gives 01 00 00 00 02 00 00 00.
std::vector<std::uint8_t> Le32(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : values)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Builds 14 bytes: four of magic, then 1 and 0, the file tag and the section count. The count is
// written as given, so a test can claim more sections than follow.
std::vector<std::uint8_t> Header(std::uint32_t count) {
  std::vector<std::uint8_t> b = {'P', 'R', 'E', 'F', 1, 0};
  const std::vector<std::uint8_t> rest = Le32({kFile, count});
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// The left side is taken by value, so the temporary results of a chain are moved along and not
// copied.
std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a,
                                    const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CPrefsFileTest, EncodingIsSortedAndDecodesBack) {
  CPrefsFile file(kFile);
  const std::vector<std::uint8_t> section = EncodeToVector(MakeEveryType());
  // kOther is set first and then again: the later {3} replaces {1, 2}, and the section still comes
  // after kLink in the bytes.
  file.SetSection(kOther, {1, 2});
  file.SetSection(kLink, section);
  file.SetSection(kOther, {3});
  const std::vector<std::uint8_t> bytes = file.Encode();
  EXPECT_EQ(bytes, Sealed(Header(2) + Le32({kLink, static_cast<std::uint32_t>(section.size())}) +
                          section + Le32({kOther, 1}) + std::vector<std::uint8_t>{3}));

  CPrefsFile decoded;
  ASSERT_EQ(CPrefsFile::Decode(bytes.data(), bytes.size(), decoded), PrefsStatus::kOk);
  EXPECT_EQ(decoded.GetFileTag(), kFile);
  EXPECT_EQ(decoded.GetSectionCount(), 2u);
  ASSERT_NE(decoded.FindSection(kLink), nullptr);
  EXPECT_EQ(*decoded.FindSection(kLink), section);
  EXPECT_TRUE(decoded.RemoveSection(kOther));
  EXPECT_FALSE(decoded.RemoveSection(kOther));
  EXPECT_EQ(decoded.FindSection(kOther), nullptr);

  // Tries each proper prefix, from no bytes to all but the last. decoded still holds the kLink
  // section at the start, so the first round also shows that a failed decode empties its target.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_NE(CPrefsFile::Decode(bytes.data(), n, decoded), PrefsStatus::kOk);
    EXPECT_EQ(decoded.GetSectionCount(), 0u);
  }
}

TEST(CPrefsFileTest, StructuralFaultsBehindAValidChecksumAreNamed) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PrefsStatus status;
  };
  // Each image is sealed after it is built, so the checksum matches and Decode has to find the
  // fault in the structure. The bad magic image has the same 14 bytes as an empty file, so its
  // length is not to blame. A length of 0xFFFFFFFF after the 22 bytes before the data would wrap
  // to an end of 21 in 32-bit arithmetic and seem to fit. Two equal tags count as an order error.
  const Case cases[] = {
      {"no sections", Sealed(Header(0)), PrefsStatus::kOk},
      {"bad magic", Sealed({'P', 'R', 'E', 'G', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       PrefsStatus::kBadMagic},
      {"4 Gi sections", Sealed(Header(0xFFFFFFFFu) + Le32({kLink, 0})), PrefsStatus::kTruncated},
      {"section longer than the file", Sealed(Header(1) + Le32({kLink, 0xFFFFFFFFu, 0})),
       PrefsStatus::kTruncated},
      {"duplicate section", Sealed(Header(2) + Le32({kLink, 0, kLink, 0})),
       PrefsStatus::kSectionOrder},
      {"bytes after the sections",
       Sealed(Header(1) + Le32({kLink, 0}) + std::vector<std::uint8_t>{7}),
       PrefsStatus::kTrailingBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPrefsFile out;
    // The second Decode runs only when the check fails, to print the status by name.
    EXPECT_EQ(CPrefsFile::Decode(c.bytes.data(), c.bytes.size(), out), c.status)
        << PrefsStatusName(CPrefsFile::Decode(c.bytes.data(), c.bytes.size(), out));
  }
}

}  // namespace
}  // namespace mesharo
