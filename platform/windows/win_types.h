// The basic types, handles and error codes of the Windows services stand-in, with the layout and
// values the system's code expects of them. Text is WCHAR = wchar_t (UTF-32 on this platform), so
// sizes in bytes count 4 per character. The last-error value is kept per thread.
#pragma once

#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using BOOL = int;
using HRESULT = std::int32_t;
using REGSAM = DWORD;
using WCHAR = wchar_t;
using LPBYTE = BYTE*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using ULONG_PTR = std::uintptr_t;

// Kernel objects (process snapshots, processes, threads); released with CloseHandle.
using HANDLE = void*;
// Opaque handle kinds of their own, never mixed with HANDLE.
using HKEY = struct HKEY__*;
using HMODULE = struct HINSTANCE__*;
using HWND = struct HWND__*;
using PHKEY = HKEY*;
// An entry point found at run time, cast to its own type before the call (the form of function
// pointer that such casts may pass through without a warning).
using FARPROC = void (*)();

// Macros, as other C interfaces (the Ruby headers among them) define the same two names.
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
inline constexpr int MAX_PATH = 260;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~std::uintptr_t{0});

// Error codes, as returned by the registry calls and by GetLastError.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_BAD_FORMAT = 11;
inline constexpr LONG ERROR_NO_MORE_FILES = 18;
inline constexpr LONG ERROR_BAD_LENGTH = 24;
inline constexpr LONG ERROR_NOT_SUPPORTED = 50;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG ERROR_MOD_NOT_FOUND = 126;
inline constexpr LONG ERROR_PROC_NOT_FOUND = 127;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);

inline constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The calling thread's last error, set by the calls that report failure through BOOL or a handle.
DWORD GetLastError();
void SetLastError(DWORD error);

// Releases a snapshot, process or thread handle. FALSE with ERROR_INVALID_HANDLE for a handle that
// is not open (closing twice is an error, never a crash).
BOOL CloseHandle(HANDLE handle);
