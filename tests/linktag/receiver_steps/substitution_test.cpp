// Substitution files: parsing, the files read per software, and lookups.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/mesharo/core/files.h"
#include "tests/linktag/receiver_steps/steps_receiver.h"

namespace mesharo::test {
namespace {

// Checks how substitution files become key-to-target entries and how lookups choose among them. A
// test writes its files, registers their paths in rx_.files and calls Begin, which starts the
// server and announces the sending software. Lookup then puts a key and a type in a fresh record
// and asks the receiver. Paths must be registered before Begin, because the files are read when
// the server starts.
constexpr auto kSketchUp = CLinkTag::SOFTWARE_SKETCHUP;
// A software for which no test here registers a file.
const auto kOther = static_cast<CLinkTag::SoftwareID>(4);

class SubstitutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One directory for each test name, so tests cannot overwrite each other's files.
    dir_ = ::testing::TempDir() + "substitution_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fileCreateDirectory(FromUtf8(dir_).c_str());
  }
  std::wstring Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    // Binary mode keeps "\r\n" exactly as given. The temporary stream closes at the end of the
    // statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return FromUtf8(path).str();
  }
  // Starts the server (reading the files) and opens an exchange as `software`.
  void Begin(CLinkTag::SoftwareID software) {
    ASSERT_TRUE(rx_.InitReceiver(0));
    // The event is raised directly, without a connected sender; slot 0 carries the software and
    // slot 4 the sync mode.
    std::uint32_t values[6] = {software, 0, 0, 0, CLinkTag::SYNC_FULL, 0};
    rx_.SendSyncEvent(ReceiverCallbacks::SyncBegun, values);
  }
  CLinkTag::SubstitutionType Lookup(const wchar_t* key, CLinkTag::SubstitutionType type,
                                    std::wstring* name = nullptr,
                                    std::vector<std::wstring>* words = nullptr) {
    CLinkTag tag;
    // The result is not checked: an empty key stores nothing, and the lookup then has to answer
    // SUBSTITUTE_NONE.
    tag.SetRuntimeSubstitutionKey(CXString(key), type);
    CXString n;
    // May stay null when there are no words; otherwise the words are copied out below and the
    // array is not freed here.
    const CXArray<CXString>* w = nullptr;
    const auto result = rx_.IsSubstituted(tag, n, w);
    if (name) *name = n.str();
    if (words) {
      words->clear();
      if (w)
        for (XIndex i = 0; i < w->GetSize(); ++i) words->push_back((*w)[i].str());
    }
    return result;
  }

  std::string dir_;
  StepsReceiver rx_;
};

TEST_F(SubstitutionTest, EntriesSectionsAndLookups) {
  // Registered as vegetation, so "brick", which stands above any header, becomes a vegetation
  // entry.
  rx_.files[{kSketchUp, CLinkTag::SUBSTITUTE_VEGETATION}] =
      Write("objects.txt",
            "brick <=> stone\n"  // before any header: the type the file was named for
            "[VEGETATIONS]\n"
            "   Big OAK <=>  Library Tree   \r\n"
            "<=> nothing before\n"
            "nothing after <=>   \n"
            "just some text\n"
            "; a comment <= > \n"
            "[VEHICULES]\n"
            "Car <=> Sedan || Red  Fast\n"
            "car <=> coupe\n"  // a later equal key replaces the target
            "van <=> Minibus ||\n"
            "[CHARACTERS]\n"
            "walker <=> pedestrian\n");
  Begin(kSketchUp);

  struct Case {
    const wchar_t* key;
    CLinkTag::SubstitutionType type;
    CLinkTag::SubstitutionType result;
    const wchar_t* name;
    std::vector<std::wstring> words;
  };
  // Key and file text are both trimmed and lowercased, so "  big oak " finds "Big OAK". A specific
  // type sees only its own section, while SUBSTITUTE_ANY_OBJECT finds both "car" and "walker" and
  // is itself returned, not the section's type. "car" has no words because the later line replaces
  // the whole entry, Red and Fast included.
  const Case cases[] = {
      {L"  big oak ",
       CLinkTag::SUBSTITUTE_VEGETATION,
       CLinkTag::SUBSTITUTE_VEGETATION,
       L"library tree",
       {}},
      {L"brick", CLinkTag::SUBSTITUTE_VEGETATION, CLinkTag::SUBSTITUTE_VEGETATION, L"stone", {}},
      {L"big oak", CLinkTag::SUBSTITUTE_VEHICLE, CLinkTag::SUBSTITUTE_NONE, L"", {}},
      {L"car", CLinkTag::SUBSTITUTE_VEHICLE, CLinkTag::SUBSTITUTE_VEHICLE, L"coupe", {}},
      {L"van", CLinkTag::SUBSTITUTE_VEHICLE, CLinkTag::SUBSTITUTE_VEHICLE, L"minibus", {}},
      {L"car", CLinkTag::SUBSTITUTE_ANY_OBJECT, CLinkTag::SUBSTITUTE_ANY_OBJECT, L"coupe", {}},
      {L"walker",
       CLinkTag::SUBSTITUTE_ANY_OBJECT,
       CLinkTag::SUBSTITUTE_ANY_OBJECT,
       L"pedestrian",
       {}},
      {L"nothing after", CLinkTag::SUBSTITUTE_VEGETATION, CLinkTag::SUBSTITUTE_NONE, L"", {}},
      {L"", CLinkTag::SUBSTITUTE_VEGETATION, CLinkTag::SUBSTITUTE_NONE, L"", {}},
      {L"just some text", CLinkTag::SUBSTITUTE_VEGETATION, CLinkTag::SUBSTITUTE_NONE, L"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToUtf8(c.key) + " type " + std::to_string(c.type));
    std::wstring name;
    std::vector<std::wstring> words;
    EXPECT_EQ(Lookup(c.key, c.type, &name, &words), c.result);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(words, c.words);
  }
}

TEST_F(SubstitutionTest, WordsAfterTheBarsKeepTheirCase) {
  // The target is lowercased to "sedan" but the words are not, and the double space between them
  // yields no empty word.
  rx_.files[{kSketchUp, CLinkTag::SUBSTITUTE_VEHICLE}] =
      Write("cars.txt", "[VEHICULES]\nCar <=> Sedan || Red  Fast\n");
  Begin(kSketchUp);
  std::wstring name;
  std::vector<std::wstring> words;
  EXPECT_EQ(Lookup(L"car", CLinkTag::SUBSTITUTE_ANY_OBJECT, &name, &words),
            CLinkTag::SUBSTITUTE_ANY_OBJECT);
  EXPECT_EQ(name, L"sedan");
  EXPECT_EQ(words, (std::vector<std::wstring>{L"Red", L"Fast"}));
}

TEST_F(SubstitutionTest, OneFileForSeveralTypesIsReadOnceFromTheFirstType) {
  // The line has no header, so its type comes from the request that reads the file. Material is
  // asked first and gets the entry; the same path for characters adds nothing, so that lookup
  // finds none.
  const std::wstring shared = Write("shared.txt", "marble <=> library marble\n");
  rx_.files[{kSketchUp, CLinkTag::SUBSTITUTE_MATERIAL}] = shared;
  rx_.files[{kSketchUp, CLinkTag::SUBSTITUTE_CHARACTER}] = shared;
  // The subdirectory does not exist, so the stream cannot open and no file is created, yet Write
  // still returns the path.
  rx_.files[{kSketchUp, CLinkTag::SUBSTITUTE_VEHICLE}] = Write("missing-dir/none.txt", "");
  rx_.files[{kSketchUp, CLinkTag::SUBSTITUTE_VEGETATION}] = Write("veg.txt", "fir <=> pine\n");
  Begin(kSketchUp);
  EXPECT_EQ(Lookup(L"marble", CLinkTag::SUBSTITUTE_MATERIAL), CLinkTag::SUBSTITUTE_MATERIAL);
  EXPECT_EQ(Lookup(L"marble", CLinkTag::SUBSTITUTE_CHARACTER), CLinkTag::SUBSTITUTE_NONE);
  // The missing file is skipped; the file after it is still read.
  EXPECT_EQ(Lookup(L"fir", CLinkTag::SUBSTITUTE_VEGETATION), CLinkTag::SUBSTITUTE_VEGETATION);
  // Types asked in the order 1, 3, 2, 4 for each software 1 to 4.
  ASSERT_EQ(rx_.file_requests.size(), 16u);
  // Four requests for each software put the first one for software 3 at index 2 * 4 = 8.
  EXPECT_EQ(rx_.file_requests[8], (std::pair<std::uint32_t, std::uint32_t>{3, 1}));
  EXPECT_EQ(rx_.file_requests[9], (std::pair<std::uint32_t, std::uint32_t>{3, 3}));
  EXPECT_EQ(rx_.file_requests[10], (std::pair<std::uint32_t, std::uint32_t>{3, 2}));
}

TEST_F(SubstitutionTest, EntriesApplyOnlyToTheirSoftware) {
  rx_.files[{kSketchUp, CLinkTag::SUBSTITUTE_VEGETATION}] = Write("v.txt", "oak <=> tree\n");
  Begin(kOther);
  EXPECT_EQ(Lookup(L"oak", CLinkTag::SUBSTITUTE_VEGETATION), CLinkTag::SUBSTITUTE_NONE);
  // Raised directly because Begin would start the server again. The entries were loaded at the
  // start, so announcing the other software is enough to make them apply.
  std::uint32_t values[6] = {kSketchUp, 0, 0, 0, CLinkTag::SYNC_FULL, 0};
  rx_.SendSyncEvent(ReceiverCallbacks::SyncBegun, values);
  EXPECT_EQ(Lookup(L"oak", CLinkTag::SUBSTITUTE_VEGETATION), CLinkTag::SUBSTITUTE_VEGETATION);
}

}  // namespace
}  // namespace mesharo::test
