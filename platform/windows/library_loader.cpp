/*
 * Imitates run-time library loading with a fixed table of libraries and their functions.
 * LoadLibraryW finds a table entry by name, raises its load count and returns the entry's address
 * as the module handle. GetProcAddress and FreeLibrary turn that handle back into an entry through
 * Loaded, which accepts it only while the count is above zero. One mutex guards the counts.
 */
#include "platform/windows/library_loader.h"

#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/mesharo/core/xstring.h"
#include "platform/windows/shell_folders.h"

namespace {

struct Export {
  const char* name;
  FARPROC proc;
};

struct Library {
  const wchar_t* fileName;  // lower case, with ".dll"
  const Export* exports;
  std::size_t exportCount;
  int loads = 0;  // guarded by LoaderMutex
};

const Export kShellFolderExports[] = {
    {"SHGetFolderPathW", reinterpret_cast<FARPROC>(&SHGetFolderPathW)},
};

Library kLibraries[] = {
    {L"shfolder.dll", kShellFolderExports, std::size(kShellFolderExports)},
    {L"shell32.dll", kShellFolderExports, std::size(kShellFolderExports)},
};

std::mutex& LoaderMutex() {
  static std::mutex mutex;
  return mutex;
}

// The loaded library behind `module`, or null. Call with LoaderMutex held.
Library* Loaded(HMODULE module) {
  // Compares addresses only and never follows `module`, so an arbitrary value just gives null.
  for (Library& library : kLibraries)
    if (reinterpret_cast<HMODULE>(&library) == module && library.loads > 0) return &library;
  return nullptr;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
  std::wstring name(fileName ? fileName : L"");
  for (wchar_t& c : name) c = mesharo::XToLower(c);
  // Any dot prevents the suffix: "shell32" becomes "shell32.dll", but "shell32." stays as it is
  // and is not found.
  if (name.find(L'.') == std::wstring::npos) name += L".dll";
  std::lock_guard<std::mutex> lock(LoaderMutex());
  for (Library& library : kLibraries) {
    if (name == library.fileName) {
      ++library.loads;
      return reinterpret_cast<HMODULE>(&library);
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  std::lock_guard<std::mutex> lock(LoaderMutex());
  const Library* library = Loaded(module);
  if (library == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Values below 0x10000 are ordinals, which the stand-in's libraries do not number.
  if (reinterpret_cast<std::uintptr_t>(name) >= 0x10000) {
    // strcmp may run only after the check above, since an ordinal or a null name does not point to
    // text.
    for (std::size_t i = 0; i < library->exportCount; ++i)
      if (std::strcmp(library->exports[i].name, name) == 0) return library->exports[i].proc;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

BOOL FreeLibrary(HMODULE module) {
  std::lock_guard<std::mutex> lock(LoaderMutex());
  Library* library = Loaded(module);
  if (library == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // At zero the handle is refused until the library is loaded again, which gives the same handle
  // value.
  --library->loads;
  return TRUE;
}
