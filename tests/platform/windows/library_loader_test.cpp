/*
 * Checks library loading by name, function lookup in a loaded library, and the folder function
 * found that way. The first test goes the whole way from LoadLibraryW through GetProcAddress to a
 * call of SHGetFolderPathW; the others cover failing lookups, the load count of a handle, and the
 * folder function called directly. The folder locations are shared settings that the last test
 * replaces step by step, so the order of its steps matters.
 */
#include "platform/windows/library_loader.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/windows/shell_folders.h"
#include "tests/platform/windows/windows_test_util.h"

namespace {

using winstub_test::StandInFolder;

// The machine-wide data folder found as the system finds it: through the library at run time.
TEST(LibraryLoader, ShellFolderEntryPointGivesTheConfiguredFolder) {
  StandInFolder folder;
  for (const wchar_t* name : {L"shfolder.dll", L"SHFOLDER.DLL", L"shfolder", L"shell32.dll"}) {
    SCOPED_TRACE(name);
    HMODULE library = LoadLibraryW(name);
    ASSERT_NE(library, nullptr);
    const auto getFolderPath =
        reinterpret_cast<PFNSHGETFOLDERPATHW>(GetProcAddress(library, "SHGetFolderPathW"));
    ASSERT_NE(getFolderPath, nullptr);
    WCHAR path[MAX_PATH];
    EXPECT_EQ(getFolderPath(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path),
              S_OK);
    EXPECT_EQ(std::wstring(path), folder.path() + L"ProgramData");  // no trailing separator
    // Library names are matched without regard to case, function names are not.
    EXPECT_EQ(GetProcAddress(library, "shgetfolderpathw"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // By Windows convention so small a pointer value is an ordinal number rather than a name;
    // looking up by ordinal gives nothing here.
    EXPECT_EQ(GetProcAddress(library, reinterpret_cast<LPCSTR>(std::uintptr_t{1})), nullptr);
    EXPECT_TRUE(FreeLibrary(library));
  }
}

TEST(LibraryLoader, UnknownLibrariesAndUnloadedHandlesFail) {
  EXPECT_EQ(LoadLibraryW(L"kernel33.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(LoadLibraryW(nullptr), nullptr);
  // Only the bare library name is known; the same name with a folder in front is refused.
  EXPECT_EQ(LoadLibraryW(L"C:\\Windows\\System32\\shfolder.dll"), nullptr);

  // Loaded twice: usable until the second FreeLibrary.
  HMODULE first = LoadLibraryW(L"shfolder.dll");
  HMODULE second = LoadLibraryW(L"shfolder.dll");
  ASSERT_EQ(first, second);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_NE(GetProcAddress(second, "SHGetFolderPathW"), nullptr);
  EXPECT_TRUE(FreeLibrary(second));
  EXPECT_EQ(GetProcAddress(second, "SHGetFolderPathW"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(FreeLibrary(second));
  EXPECT_FALSE(FreeLibrary(reinterpret_cast<HMODULE>(std::uintptr_t{0x1234})));
}

TEST(ShellFolders, CommonAppDataOnly) {
  StandInFolder folder;
  WCHAR path[MAX_PATH] = L"stale";
  EXPECT_EQ(SHGetFolderPathW(nullptr, 0x001a, nullptr, 0, path), E_INVALIDARG);  // per-user
  // The buffer held "stale" before the call, so a failure has to empty it.
  EXPECT_EQ(path[0], L'\0');
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, nullptr), E_INVALIDARG);

  // Given without creating it; created on request.
  const std::wstring expected = folder.path() + L"ProgramData";
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_FALSE(mesharo::fileIsDirectory(expected.c_str()));
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path),
            S_OK);
  EXPECT_EQ(std::wstring(path), expected);
  EXPECT_TRUE(mesharo::fileIsDirectory(expected.c_str()));

  // No folder, and a folder whose path would not fit MAX_PATH.
  winstub::Locations locations = winstub::GetLocations();
  locations.commonAppData.clear();
  winstub::SetLocations(locations);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), E_FAIL);
  // This path has MAX_PATH characters, so there is no room left for the terminating null.
  locations.commonAppData = L"/" + std::wstring(MAX_PATH - 1, L'x');
  winstub::SetLocations(locations);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), E_FAIL);
  // Again MAX_PATH characters, but the separator at the end is dropped. The remaining MAX_PATH - 1
  // fit together with the null, the longest path possible.
  locations.commonAppData = L"/" + std::wstring(MAX_PATH - 2, L'x') + L"/";
  winstub::SetLocations(locations);
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path), S_OK);
  EXPECT_EQ(std::wstring(path).size(), static_cast<std::size_t>(MAX_PATH - 1));
}

}  // namespace
