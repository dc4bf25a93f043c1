/*
 * Answers requests for the one folder it keeps from the configured locations, trimming the path
 * and creating the folder on request before copying it out.
 */
#include "platform/windows/shell_folders.h"

#include <string>

#include "platform/mesharo/core/files.h"
#include "platform/windows/locations.h"

HRESULT SHGetFolderPathW(HWND /*window*/, int folder, HANDLE /*token*/, DWORD /*flags*/,
                         LPWSTR path) {
  if (path == nullptr) return E_INVALIDARG;
  path[0] = L'\0';
  // Flags are masked off first: 0x8023 leaves 0x23.
  if ((folder & ~CSIDL_FLAG_MASK) != CSIDL_COMMON_APPDATA) return E_INVALIDARG;
  std::wstring found = winstub::GetLocations().commonAppData;
  while (found.size() > 1 && (found.back() == L'/' || found.back() == L'\\')) found.pop_back();
  // At most 259 characters pass, leaving room for the zero.
  if (found.empty() || found.size() >= static_cast<std::size_t>(MAX_PATH)) return E_FAIL;
  if ((folder & CSIDL_FLAG_CREATE) != 0 && !mesharo::fileCreateDirectory(found.c_str(), true))
    return E_FAIL;
  found.copy(path, found.size());
  path[found.size()] = L'\0';
  return S_OK;
}
