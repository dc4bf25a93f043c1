/*
 * Exercises the registry calls against text hive files, and checks the paths those files are
 * looked up at. Each registry test builds a StandInFolder, which redirects the lookup for as long
 * as it lives, writes a hive file into it, and then opens keys and reads values through the public
 * functions. The hive has to be written before the key is opened, because an open key keeps the
 * values read at that time. The last test uses no folder and compares the default paths with the
 * user database.
 */
#include "platform/windows/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/windows/hive_file.h"
#include "platform/windows/locations.h"
#include "tests/platform/windows/windows_test_util.h"

namespace {

using winstub_test::StandInFolder;
using winstub_test::WriteFile;

struct QueryResult {
  LONG status;
  DWORD type = 0;
  std::vector<BYTE> data;
};

// Opens root\path, reads `name` in two calls (size, then data) as callers do, and closes the key.
QueryResult Query(HKEY root, const wchar_t* path, const wchar_t* name) {
  HKEY key = nullptr;
  LONG status = RegOpenKeyExW(root, path, 0, KEY_READ, &key);
  // A missing key and a missing value both come back as ERROR_FILE_NOT_FOUND, so a test that needs
  // to tell them apart must also show that the key opens.
  if (status != ERROR_SUCCESS) return {status, 0, {}};
  QueryResult result{ERROR_SUCCESS, 0, {}};
  DWORD size = 0;
  status = RegQueryValueExW(key, name, nullptr, &result.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    result.data.resize(size);
    // Here size goes in as the capacity found by the first call. For a value of no bytes it is 0
    // and data() may be null, and the call is still expected to succeed.
    status = RegQueryValueExW(key, name, nullptr, nullptr, result.data.data(), &size);
  }
  result.status = status;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and cannot be
  // used in a function that returns a result.
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  return result;
}

// Gives the bytes a string value is stored as, terminator included: L"abc" becomes 4 units and L""
// becomes 1, not 0. The length is counted in WCHAR but copied from wchar_t, so the two must have
// the same width.
std::vector<BYTE> Wide(const std::wstring& text) {
  std::vector<BYTE> bytes((text.size() + 1) * sizeof(WCHAR));
  std::memcpy(bytes.data(), text.c_str(), bytes.size());
  return bytes;
}

// Mixes a byte order mark, both comment styles, CRLF endings and blanks around a name in one valid
// hive. A \x escape takes in every hex digit that follows, so the character after \xBF or \xA9
// must not be one.
constexpr char kUserHive[] =
    "\xEF\xBB\xBF; per-user settings\r\n"
    "# another comment\r\n"
    "[Software\\Maker\\Tool]\r\n"
    "@=sz:C:\\Program Files\\Tool\\tool.exe\r\n"
    "\"Plain\"=sz:  two spaces kept, \"quotes\" and = too  \r\n"
    "  \"Expand\" = expand_sz:%ProgramData%\\x\r\n"
    "\"Count\"=dword:0000002a\r\n"
    "\"Big\"=qword:0123456789abcdef\r\n"
    "\"Bytes\"=binary:00,7f,FF\r\n"
    "\"NoBytes\"=binary:\r\n"
    "\"Empty\"=sz:\r\n"
    "\"Unicode\"=sz:caf\xC3\xA9 \xF0\x9F\x98\x80\r\n"
    "\"Count\"=dword:7\r\n";  // a repeated name replaces the earlier value

TEST(Registry, HiveValuesKeepTheirTypesAndBytes) {
  // Its destructor restores the system locations even when an ASSERT leaves the test early.
  StandInFolder folder;
  WriteFile(folder.native(L"current_user.hive"), kUserHive);
  struct Case {
    const wchar_t* name;
    DWORD type;
    std::vector<BYTE> data;
  };
  // Null and the empty name both mean the "@" value, and names match in any case. Numbers are
  // expected lowest byte first, so qword 0123456789abcdef starts with 0xef. Count is 7 because the
  // later line replaces 0x2a.
  const Case cases[] = {
      {nullptr, REG_SZ, Wide(L"C:\\Program Files\\Tool\\tool.exe")},
      {L"", REG_SZ, Wide(L"C:\\Program Files\\Tool\\tool.exe")},
      {L"plain", REG_SZ, Wide(L"  two spaces kept, \"quotes\" and = too  ")},
      {L"EXPAND", REG_EXPAND_SZ, Wide(L"%ProgramData%\\x")},
      {L"Count", REG_DWORD, {7, 0, 0, 0}},
      {L"Big", REG_QWORD, {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}},
      {L"Bytes", REG_BINARY, {0x00, 0x7f, 0xff}},
      {L"NoBytes", REG_BINARY, {}},
      {L"Empty", REG_SZ, Wide(L"")},
      {L"Unicode", REG_SZ, Wide(L"caf\u00e9 \U0001F600")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : L"(null)");
    const QueryResult r = Query(HKEY_CURRENT_USER, L"software\\MAKER\\tool", c.name);
    ASSERT_EQ(r.status, ERROR_SUCCESS);
    EXPECT_EQ(r.type, c.type);
    EXPECT_EQ(r.data, c.data);
  }
  EXPECT_EQ(Query(HKEY_CURRENT_USER, L"Software\\Maker\\Tool", L"Missing").status,
            ERROR_FILE_NOT_FOUND);
  // The machine hive is its own file, absent here.
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, L"Software\\Maker\\Tool", nullptr).status,
            ERROR_FILE_NOT_FOUND);
}

TEST(Registry, MalformedLinesAreSkipped) {
  StandInFolder folder;
  // Each bad line breaks one rule: nine digits are too many for a dword, and 100 does not fit a
  // byte in a binary list. The header that reads [A\\B] in the file has an empty key name in its
  // middle, so the value below it must not fall back into the preceding section A.
  WriteFile(folder.native(L"local_machine.hive"),
            "@=sz:before any section\n"
            "[A]\n"
            "\"Unquoted=sz:x\n"
            "Bare=sz:x\n"
            "\"NoEquals\" sz:x\n"
            "\"NoType\"=x\n"
            "\"Unknown\"=multi_sz:x\n"
            "\"LongDword\"=dword:123456789\n"
            "\"HexDword\"=dword:0x1\n"
            "\"BadBinary\"=binary:1,,2\n"
            "\"WideBinary\"=binary:100\n"
            "\"Good\"=dword:1\n"
            "[A\\\\B]\n"
            "\"Lost\"=dword:2\n"
            "[]\n"
            "\"AlsoLost\"=dword:3\n"
            "[A\\C]\n"
            "\"Kept\"=dword:4");  // no line break at the end
  for (const wchar_t* name : {L"Unquoted", L"Bare", L"NoEquals", L"NoType", L"Unknown",
                              L"LongDword", L"HexDword", L"BadBinary", L"WideBinary"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, L"A", name).status, ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, L"A", nullptr).status, ERROR_FILE_NOT_FOUND);
  // Proves that key A exists, so the failures above mean the values were dropped, not that the key
  // was missing.
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, L"A", L"Good").status, ERROR_SUCCESS);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, L"A", L"Lost").status, ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, L"A\\B", L"Lost").status, ERROR_FILE_NOT_FOUND);
  // Reading resumes at the next valid header, and the last line counts without a line break.
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, L"A\\C", L"Kept").data, (std::vector<BYTE>{4, 0, 0, 0}));
}

TEST(Registry, KeysOpenByPathIgnoringCase) {
  StandInFolder folder;
  WriteFile(folder.native(L"current_user.hive"), "[Software\\Maker\\Tool]\n@=sz:x\n");
  struct Case {
    const wchar_t* path;
    LONG status;
  } const cases[] = {
      {L"Software\\Maker\\Tool", ERROR_SUCCESS},
      {L"SOFTWARE\\maker\\TOOL\\", ERROR_SUCCESS},  // a trailing separator is allowed
      {L"Software\\Maker", ERROR_SUCCESS},          // keys above a section exist
      {L"Software", ERROR_SUCCESS},
      {L"", ERROR_SUCCESS},
      {nullptr, ERROR_SUCCESS},
      {L"Software\\Mak", ERROR_FILE_NOT_FOUND},
      {L"Software\\Maker\\Tool\\Sub", ERROR_FILE_NOT_FOUND},
      {L"\\Software", ERROR_FILE_NOT_FOUND},
      {L"Software\\\\Maker", ERROR_FILE_NOT_FOUND},
      {L"Software/Maker/Tool", ERROR_FILE_NOT_FOUND},  // '/' is part of a key name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path ? c.path : L"(null)");
    // Starts as a non-null dummy, so finding nullptr after a failed open proves that the call
    // cleared it.
    HKEY key = reinterpret_cast<HKEY>(std::uintptr_t{1});
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, c.path, 0, KEY_READ, &key), c.status);
    if (c.status == ERROR_SUCCESS)
      EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    else
      EXPECT_EQ(key, nullptr);
  }

  // Relative to an open key; the values are those of the key reached.
  HKEY maker = nullptr, tool = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Maker", 0, KEY_READ, &maker),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(maker, L"Tool", 0, KEY_READ, &tool), ERROR_SUCCESS);
  DWORD size = 0;
  // Maker exists only as a parent of the section, so it opens but has no default value of its own.
  EXPECT_EQ(RegQueryValueExW(maker, nullptr, nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(tool, nullptr, nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 2 * sizeof(WCHAR));
  EXPECT_EQ(RegCloseKey(tool), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(maker), ERROR_SUCCESS);

  // Keys of a hive that is not kept, and a missing hive file.
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"x", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST(Registry, QueryReportsSizesAndRefusesShortBuffers) {
  StandInFolder folder;
  WriteFile(folder.native(L"current_user.hive"), "[K]\n@=sz:abc\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"K", 0, KEY_READ, &key), ERROR_SUCCESS);
  // The value stays as it was read at open.
  WriteFile(folder.native(L"current_user.hive"), "[K]\n@=sz:changed\n");

  DWORD type = 0, size = 0;
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 4 * sizeof(WCHAR));
  // The filler shows whether a refused read touched the buffer. The value needs 4 units and only 3
  // are offered, so the call must report 4 and leave the '?' in place.
  WCHAR buffer[8] = {L'?', L'?', L'?', L'?', L'?', L'?', L'?', L'?'};
  size = 3 * sizeof(WCHAR);
  EXPECT_EQ(
      RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size),
      ERROR_MORE_DATA);
  EXPECT_EQ(size, 4 * sizeof(WCHAR));
  EXPECT_EQ(buffer[0], L'?');
  // The previous call overwrote size with the needed length, so the capacity has to be set again.
  size = sizeof(buffer);
  EXPECT_EQ(
      RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(size, 4 * sizeof(WCHAR));
  EXPECT_STREQ(buffer, L"abc");

  DWORD reserved = 0;
  EXPECT_EQ(RegQueryValueExW(key, nullptr, &reserved, nullptr, nullptr, &size),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), nullptr),
      ERROR_INVALID_PARAMETER);
  // A predefined root can be queried without opening it; the answer is a missing value, not a bad
  // handle.
  EXPECT_EQ(RegQueryValueExW(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);

  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(key, nullptr, nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
  // Unlike an opened key, a predefined root may be closed without having been opened.
  EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

TEST(Registry, OversizedHiveHoldsNoKeys) {
  StandInFolder folder;
  std::string text = "[K]\n@=sz:x\n";
  // Padding with blank lines changes nothing but the length. One byte over the limit hides the
  // whole hive, while exactly the limit is still read.
  text.resize(winstub::internal::Hive::kMaxFileBytes + 1, '\n');
  WriteFile(folder.native(L"current_user.hive"), text);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, L"K", nullptr).status, ERROR_FILE_NOT_FOUND);
  text.resize(winstub::internal::Hive::kMaxFileBytes);
  WriteFile(folder.native(L"current_user.hive"), text);
  EXPECT_EQ(Query(HKEY_CURRENT_USER, L"K", nullptr).status, ERROR_SUCCESS);
}

TEST(Locations, SystemLocationsFollowTheUserDatabase) {
  const winstub::Locations system = winstub::SystemLocations();
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  // The home directory comes from the user database entry, and a slash is added if needed:
  // /home/me gives /home/me/.config/winstub/current_user.hive.
  EXPECT_EQ(system.currentUserHive,
            (mesharo::fileSlashTerminate(mesharo::fileFromNativePath(user->pw_dir)) +
             L".config/winstub/current_user.hive")
                .str());
  EXPECT_EQ(system.localMachineHive, L"/etc/winstub/local_machine.hive");
  EXPECT_EQ(system.commonAppData, L"/var/lib/winstub/ProgramData");

  winstub::UseFolder(L"/some/where");
  EXPECT_EQ(winstub::GetLocations().localMachineHive, L"/some/where/local_machine.hive");
  // The chosen folder would otherwise stay in force after this test, as no StandInFolder is here
  // to reset it.
  winstub::ResetLocations();
  EXPECT_EQ(winstub::GetLocations().currentUserHive, system.currentUserHive);
}

}  // namespace
