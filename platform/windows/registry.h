// The registry of the Windows services stand-in: read access to the HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE hives, each kept as a text file (locations.h; format in docs/formats.md).
// An open key holds the values its hive file had when the key was opened. Thread-safe.
#pragma once

#include "platform/windows/win_types.h"

// Predefined roots; they are always open and closing them does nothing.
inline const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
inline const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});
inline const HKEY HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003});

// Access rights. Any combination is accepted; the stand-in has no call that writes.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_READ = 0x20019;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Opens `subKey` (key names separated by '\', compared ignoring case; null or empty opens `key`
// itself again) below `key`, a predefined root or a key opened before. ERROR_SUCCESS with the new
// key in *result (close it with RegCloseKey); ERROR_FILE_NOT_FOUND when no such key exists (an
// unreadable or missing hive file holds no keys); ERROR_INVALID_HANDLE for an unknown `key`
// (HKEY_CLASSES_ROOT and HKEY_USERS are not kept); ERROR_INVALID_PARAMETER without `result`.
// On failure *result is null. `options` and `access` are accepted and not checked.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY result);

// Reads the value `name` of `key` (null or empty: the key's default value). `reserved` must be
// null. With `type`, stores the value's type. Without `data`, stores the value's size in bytes in
// *dataSize (when given). With `data`, *dataSize is the buffer's size in bytes: when the value
// fits it is copied and *dataSize set to its size, otherwise ERROR_MORE_DATA with the size needed.
// String values count WCHARs (4 bytes each) including the terminating zero.
// ERROR_FILE_NOT_FOUND when the key has no such value.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize);

// Closes a key opened by RegOpenKeyExW. ERROR_INVALID_HANDLE for a key that is not open.
LONG RegCloseKey(HKEY key);
