/*
 * Checks the helpers that split, join, convert and name paths, and those that create, count,
 * compare and delete real files. The path tests work on strings alone, apart from one look at the
 * current folder, and the GetUniqueName tests on an in-memory table. The FilesTest fixture gives
 * its tests a new temporary folder, and root_ ends with a separator so that names can be appended
 * directly. The fixture relies on the code under test: fileCreateTmpFolder makes the folder and
 * fileRemoveDirectory clears it, so a fault in either shows up in unrelated tests too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/mesharo/core/files.h"

namespace mesharo {
namespace {

std::string Narrow(const CXString& s) { return ToUtf8(s.view()); }

TEST(FilePathTest, SplitsPathsWithEitherSeparator) {
  // In each row folder + name gives back path, and stem + extension gives back name:
  // "/home/u/b.tar.gz" splits into "/home/u/" and "b.tar.gz", and that into "b.tar" and ".gz". New
  // rows should keep both sums.
  struct Case {
    const wchar_t* path;
    const wchar_t* folder;     // fileStripName
    const wchar_t* name;       // fileStripPath
    const wchar_t* stem;       // fileStripPathAndExtension
    const wchar_t* extension;  // fileGetExtension
  };
  // The last separator of either kind ends the folder, and the last dot after it starts the
  // extension. So the dot in "dir.v2\\file" does not count, ".hidden" is all extension with an
  // empty stem, and "y." has the extension ".".
  const Case cases[] = {
      {L"C:\\a\\b.txt", L"C:\\a\\", L"b.txt", L"b", L".txt"},
      {L"/home/u/b.tar.gz", L"/home/u/", L"b.tar.gz", L"b.tar", L".gz"},
      {L"a/b\\c.D", L"a/b\\", L"c.D", L"c", L".D"},
      {L"dir.v2\\file", L"dir.v2\\", L"file", L"file", L""},
      {L"name", L"", L"name", L"name", L""},
      {L"folder\\", L"folder\\", L"", L"", L""},
      {L".hidden", L"", L".hidden", L"", L".hidden"},
      {L"x/y.", L"x/", L"y.", L"y", L"."},
      {L"", L"", L"", L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(fileStripName(c.path), c.folder);
    EXPECT_EQ(fileStripPath(c.path), c.name);
    EXPECT_EQ(fileStripPathAndExtension(c.path), c.stem);
    EXPECT_EQ(fileGetExtension(c.path), c.extension);
  }
  EXPECT_EQ(fileStripPath(nullptr), L"");
}

TEST(FilePathTest, SlashTerminateKeepsThePathsSeparatorStyle) {
  // The last separator in the path decides which one is appended, so "/t\\x" gets a backslash; a
  // path without any gets a backslash as well. An empty path stays empty, since a lone separator
  // would name the root.
  const std::pair<const wchar_t*, const wchar_t*> cases[] = {
      {L"", L""},     {L"a", L"a\\"},   {L"a/b", L"a/b/"},      {L"C:\\a", L"C:\\a\\"},
      {L"a/", L"a/"}, {L"a\\", L"a\\"}, {L"/t\\x", L"/t\\x\\"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fileSlashTerminate(in), out) << Narrow(in);
}

TEST(FilePathTest, NativePathUsesSlashesAndUtf8) {
  EXPECT_EQ(fileNativePath(L"C:\\a/b\\c"), "C:/a/b/c");
  // U+00E9 takes two bytes in UTF-8 and U+1F600 takes four, and the backslash after them is still
  // converted.
  EXPECT_EQ(fileNativePath(L"\u00E9\U0001F600\\x"), "\xC3\xA9\xF0\x9F\x98\x80/x");
  EXPECT_EQ(fileNativePath(nullptr), "");
  EXPECT_EQ(fileFromNativePath("\xC3\xA9/\xF0\x9F\x98\x80"), L"\u00E9/\U0001F600");
}

TEST(FilePathTest, MakeAbsolutePathJoinsAndResolvesDots) {
  struct Case {
    const wchar_t* path;
    const wchar_t* base;
    const wchar_t* expected;
  };
  // A path that starts with either separator ignores the base. Otherwise the two are joined and
  // the dots resolved: "../up" on "/base/dir" is "/base/dir/../up", hence "/base/up". A trailing
  // separator is kept, and an empty path stays empty instead of turning into the base.
  const Case cases[] = {
      {L"/a/b/../c", L"", L"/a/c"},          {L"\\a\\.\\b", L"/ignored", L"/a/b"},
      {L"x\\y", L"/base", L"/base/x/y"},     {L"x/./y/", L"\\base\\dir\\", L"/base/dir/x/y/"},
      {L"../up", L"/base/dir", L"/base/up"}, {L"", L"/base", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.path));
    EXPECT_EQ(fileMakeAbsolutePath(c.path, c.base), c.expected);
  }
  // With an empty base, a relative path is resolved against the current folder of the process.
  const CXString cwd = fileFromNativePath(std::filesystem::current_path().string());
  EXPECT_EQ(fileMakeAbsolutePath(L"rel\\f.txt", L""), cwd + L"/rel/f.txt");
}

TEST(GetUniqueNameTest, PicksTheFirstFreeSuffix) {
  CHashTable<CXString> used;
  for (const wchar_t* n : {L"wood.jpg", L"Stone", L"stone_1", L"abcd"}) used.Add(n);
  struct Case {
    const wchar_t* base;
    // -1 sets no limit; otherwise the result, suffix included, has at most this many characters.
    int max_length;
    bool case_sensitive;
    const wchar_t* expected;
  };
  // The suffix goes after the whole base name, so "STONE_1" becomes "STONE_1_1" and its own number
  // is not counted up.
  const Case cases[] = {
      {L"Brick", -1, false, L"Brick"},
      {L"stone", -1, false, L"stone_2"},  // "Stone" and "stone_1" taken, ignoring case
      {L"stone", -1, true, L"stone"},
      {L"STONE_1", -1, false, L"STONE_1_1"},
      {L"wood", -1, false, L"wood_1"},  // a used "wood.jpg" takes the stem "wood"
      {L"abcdef", 4, false, L"ab_1"},   // cut to "abcd", taken; the suffix must fit too
      {L"xyzuvw", 4, false, L"xyzu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.base));
    EXPECT_EQ(GetUniqueName(used, c.base, c.max_length, c.case_sensitive), c.expected);
  }
}

// File names are built as unique stem + extension while the full names are remembered: each
// texture with the same base name must get its own file.
TEST(GetUniqueNameTest, StemsGivenAnExtensionNeverRepeatAUsedFileName) {
  CHashTable<CXString> used;
  // The rounds give wood.jpg, wood_1.jpg, wood_2.jpg and wood_3.jpg. If stems were compared with
  // the full used names, "wood" would look free in the second round and Add would return false.
  for (int i = 0; i < 4; ++i) {
    const CXString name = GetUniqueName(used, L"wood", -1, false) + L".jpg";
    EXPECT_TRUE(used.Add(name)) << Narrow(name);
  }
  EXPECT_TRUE(used.Contains(L"wood_3.jpg"));
}

// Real files in a fresh temporary folder, removed afterwards.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The second argument asks for the trailing separator. If this fails, the assertion below
    // keeps the test body from running with an empty root_, where names would land in the current
    // folder.
    root_ = fileCreateTmpFolder(L"files_test", true);
    ASSERT_FALSE(root_.IsEmpty());
  }
  void TearDown() override {
    EXPECT_TRUE(fileRemoveDirectory(root_, true, true));
    EXPECT_FALSE(fileExists(root_));
  }
  void WriteFile(const CXString& path, const std::string& content = "x") {
    // The parent folder must exist already, because ofstream creates none.
    std::ofstream(fileNativePath(path), std::ios::binary) << content;
  }

  CXString root_;  // ends with a separator
};

TEST_F(FilesTest, CreatesFoldersAndCountsAndDeletesFilesThroughBackslashPaths) {
  const CXString sub = root_ + L"a\\b\\c";
  EXPECT_FALSE(fileCreateDirectory(sub, false));  // parents missing
  EXPECT_TRUE(fileCreateDirectory(sub + L"\\", true));
  EXPECT_TRUE(fileIsDirectory(root_ + L"a/b/c"));
  EXPECT_TRUE(fileCreateDirectory(sub, true));  // already there
  WriteFile(root_ + L"a\\one.txt");
  WriteFile(root_ + L"a\\b\\two.txt");
  WriteFile(sub + L"\\\u00E9t\u00E9.txt");
  EXPECT_TRUE(fileExists(root_ + L"a\\b\\two.txt"));
  EXPECT_FALSE(fileIsDirectory(root_ + L"a\\b\\two.txt"));
  // Only files are counted: "a" holds one.txt and the folder b. The recursive count below adds
  // two.txt and the accented file, which makes 3.
  EXPECT_EQ(fileGetFileCount(root_ + L"a", false), 1);
  EXPECT_EQ(fileGetFileCount(root_ + L"a\\", true), 3);
  EXPECT_EQ(fileGetFileCount(root_ + L"missing", true), 0);

  EXPECT_FALSE(fileDelete(root_ + L"a\\b"));  // a folder is not a file
  EXPECT_TRUE(fileDelete(root_ + L"a\\b\\two.txt"));
  EXPECT_FALSE(fileDelete(root_ + L"a\\b\\two.txt"));
  EXPECT_FALSE(fileExists(root_ + L"a\\b\\two.txt"));
  EXPECT_FALSE(fileExists(L""));
}

TEST_F(FilesTest, RemoveDirectoryHonoursItsFlags) {
  const CXString dir = root_ + L"d";
  ASSERT_TRUE(fileCreateDirectory(dir + L"\\inner", true));
  WriteFile(dir + L"\\f1");
  WriteFile(dir + L"\\f2");

  EXPECT_FALSE(fileRemoveDirectory(dir, false, false));  // not empty: stays
  EXPECT_EQ(fileGetFileCount(dir, false), 2);
  // False means that the folder itself is still there, not that nothing changed: f1 and f2 are
  // gone after this call.
  EXPECT_FALSE(fileRemoveDirectory(dir, true, false));  // files go, the sub-folder keeps it
  EXPECT_EQ(fileGetFileCount(dir, false), 0);
  EXPECT_TRUE(fileIsDirectory(dir + L"\\inner"));
  EXPECT_TRUE(fileRemoveDirectory(dir + L"\\inner\\", false, false));  // empty
  EXPECT_TRUE(fileRemoveDirectory(dir, false, false));
  EXPECT_FALSE(fileRemoveDirectory(dir, false, true));  // nothing left to remove
  WriteFile(root_ + L"plain");
  EXPECT_FALSE(fileRemoveDirectory(root_ + L"plain", true, true));  // not a folder
  EXPECT_TRUE(fileExists(root_ + L"plain"));
}

TEST_F(FilesTest, RecursiveRemovalDoesNotFollowLinksOutOfTheTree) {
  const CXString outside = root_ + L"outside";
  ASSERT_TRUE(fileCreateDirectory(outside, true));
  WriteFile(outside + L"/keep.txt");
  const CXString tree = root_ + L"tree";
  ASSERT_TRUE(fileCreateDirectory(tree + L"/deep", true));
  std::filesystem::create_directory_symlink(fileNativePath(outside),
                                            fileNativePath(tree + L"/deep/link"));
  EXPECT_EQ(fileGetFileCount(tree, true), 1);  // the link itself, not what it points at

  // The link goes as an entry of its own folder. Following it would have deleted keep.txt.
  EXPECT_TRUE(fileRemoveDirectory(tree, false, true));
  EXPECT_FALSE(fileExists(tree));
  EXPECT_TRUE(fileExists(outside + L"/keep.txt"));
}

TEST_F(FilesTest, TemporaryFoldersAreNewPrivateAndDistinct) {
  const CXString temp = fileGetTempFolder();
  ASSERT_FALSE(temp.IsEmpty());
  EXPECT_EQ(temp.Right(1), L"/");
  EXPECT_EQ(root_.Left(temp.GetLength()), temp);
  // The trailing separator is cut off first, because fileStripPath returns an empty name for a
  // path that ends with one.
  EXPECT_EQ(fileStripPath(root_.Left(root_.GetLength() - 1)).Left(10), L"files_test");

  const CXString a = fileCreateTmpFolder(L"Skp2Lu", false);
  const CXString b = fileCreateTmpFolder(L"Skp2Lu", false);
  ASSERT_FALSE(a.IsEmpty());
  ASSERT_FALSE(b.IsEmpty());
  EXPECT_NE(a, b);
  EXPECT_NE(a.Right(1), L"/");
  struct stat st {};
  ASSERT_EQ(::stat(fileNativePath(a).c_str(), &st), 0);
  // The mask drops the file type bits; 0700 leaves access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A base name with separators still makes one folder directly inside the temporary folder.
  const CXString c = fileCreateTmpFolder(L"..\\x/y", true);
  ASSERT_FALSE(c.IsEmpty());
  EXPECT_EQ(fileStripName(c.Left(c.GetLength() - 1)), temp);
  for (const CXString& f : {a, b, c}) EXPECT_TRUE(fileRemoveDirectory(f, true, true));
}

TEST_F(FilesTest, TemporaryNamesKeepTheExtensionAndDoNotExist) {
  const CXString a = fileCreateTmpName(L"LumoraTmp.skp");
  const CXString b = fileCreateTmpName(L"C:\\some\\where\\LumoraTmp.skp", 0);
  ASSERT_FALSE(a.IsEmpty());
  // The first name was not created on disk, so the second has to differ without finding a file in
  // its way.
  EXPECT_NE(a, b);
  for (const CXString& n : {a, b}) {
    SCOPED_TRACE(Narrow(n));
    EXPECT_EQ(fileStripName(n), fileGetTempFolder());
    EXPECT_EQ(fileGetExtension(n), L".skp");
    EXPECT_EQ(fileStripPath(n).Left(10), L"LumoraTmp_");
    EXPECT_FALSE(fileExists(n));
  }
  EXPECT_EQ(fileGetExtension(fileCreateTmpName(L"noext")), L"");
}

TEST_F(FilesTest, SameFileByIdentityOrByName) {
  WriteFile(root_ + L"f.txt");
  WriteFile(root_ + L"g.txt");
  ASSERT_TRUE(fileCreateDirectory(root_ + L"sub", true));
  // The spellings differ but lead to one file. The folder "sub" has to exist for "sub\\.." to
  // resolve on disk.
  EXPECT_TRUE(fileIsSameFile(root_ + L"f.txt", root_ + L"sub\\..\\f.txt"));
  EXPECT_FALSE(fileIsSameFile(root_ + L"f.txt", root_ + L"g.txt"));
  EXPECT_FALSE(fileIsSameFile(root_ + L"f.txt", root_ + L"g.txt", true));  // both exist
  const CXString missing = root_ + L"Missing.TXT";
  // A missing file has no identity to compare, so the answer is false unless the third argument
  // allows names to decide. Names are then compared with dots resolved and case ignored.
  EXPECT_FALSE(fileIsSameFile(missing, root_ + L"sub\\..\\missing.txt"));
  EXPECT_TRUE(fileIsSameFile(missing, root_ + L"sub\\..\\missing.txt", true));
}

}  // namespace
}  // namespace mesharo
