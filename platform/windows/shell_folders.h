// The shell's known folders in the Windows services stand-in. Only the machine-wide application
// data folder is kept; where it lies is set in locations.h. Thread-safe.
#pragma once

#include "platform/windows/win_types.h"

inline constexpr int CSIDL_COMMON_APPDATA = 0x0023;  // 35
// Flags or-ed into the folder number.
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;  // create the folder when it is missing
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;

inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// Writes the folder's path, without a trailing separator, into `path` (at least MAX_PATH WCHARs,
// owned by the caller). S_OK also when the folder does not exist, unless CSIDL_FLAG_CREATE asked
// for it and it could not be created (E_FAIL). E_INVALIDARG for another folder or a null `path`;
// E_FAIL when no folder is configured or its path has MAX_PATH characters or more. `path` is
// empty after a failure. `window`, `token` and `flags` are accepted and not used.
HRESULT SHGetFolderPathW(HWND window, int folder, HANDLE token, DWORD flags, LPWSTR path);

// The type of SHGetFolderPathW, for callers that look it up with GetProcAddress.
using PFNSHGETFOLDERPATHW = HRESULT (*)(HWND, int, HANDLE, DWORD, LPWSTR);
