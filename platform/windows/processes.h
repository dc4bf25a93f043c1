// Processes in the Windows services stand-in: opening a running process to read the path of its
// executable, and starting an executable as a process of its own. Process and thread handles are
// HANDLEs released with CloseHandle; a handle names one process even after its id is reused.
// Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "platform/windows/win_types.h"

inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

inline constexpr LONG ERROR_DIRECTORY = 267;
inline constexpr LONG ERROR_BAD_EXE_FORMAT = 193;
inline constexpr LONG ERROR_PARTIAL_COPY = 299;

// Creation flags. Priority classes and console or window flags are accepted and have no effect.
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;  // not supported
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Start-up settings of a new process; only the size is read (no window or standard handles are
// passed on). 104 bytes, as on 64-bit Windows.
struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;
static_assert(sizeof(STARTUPINFOW) == 104);

struct PROCESS_INFORMATION {
  HANDLE hProcess;  // owned by the caller: CloseHandle
  HANDLE hThread;   // owned by the caller: CloseHandle
  DWORD dwProcessId;
  DWORD dwThreadId;  // the process id: the new process's first thread
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Opens the running process `processId`. With PROCESS_VM_READ or PROCESS_QUERY_INFORMATION in
// `access`, the caller must be allowed to read the process's executable (ERROR_ACCESS_DENIED
// otherwise). ERROR_INVALID_PARAMETER when there is no such process. `inheritHandle` is ignored.
HANDLE OpenProcess(DWORD access, BOOL inheritHandle, DWORD processId);

// Writes the full path of the process's executable (`module` must be null: the main module) into
// `fileName`, `size` WCHARs owned by the caller, cut to size - 1 characters when longer, always
// zero-terminated. Returns the number of characters written without the zero; 0 on failure:
// ERROR_INVALID_HANDLE for a handle that is not an open process, ERROR_PARTIAL_COPY when the
// process has ended or runs no file, ERROR_INSUFFICIENT_BUFFER when `size` is 0.
DWORD K32GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size);

// Starts an executable as a detached process: it gets a session of its own, outlives the caller,
// inherits no open descriptor (standard input, output and error read and write /dev/null) and no
// signal mask or ignored signals, and is never the caller's child, so it never remains as a
// zombie of the caller. `applicationName` is the executable's path ('/' or '\', relative to the
// caller's current folder); when null, the first argument of `commandLine` is. `commandLine`, when
// given, is split into arguments by the Windows rules (spaces and tabs separate, double quotes
// group, backslashes escape only before a quote) and its first argument becomes the new process's
// argv[0]; otherwise argv[0] is `applicationName`. `environment` null passes the caller's
// environment on; otherwise it is a block of "name=value" strings ending with an empty one, wide
// with CREATE_UNICODE_ENVIRONMENT, else narrow UTF-8. `currentDirectory` null keeps the caller's.
// `inheritHandles`, the security attributes and the start-up settings are not used, but
// `startupInfo` and `processInformation` must be given. The call returns once the executable
// runs; a failure to start it is reported here: FALSE with ERROR_FILE_NOT_FOUND (no such file),
// ERROR_ACCESS_DENIED (a folder, or not executable), ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY (bad
// `currentDirectory`), ERROR_NOT_SUPPORTED (CREATE_SUSPENDED) or ERROR_INVALID_PARAMETER.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

namespace winstub {

// The arguments of a Windows command line (the first one by the rules for a program name). Pure;
// exposed for tests.
std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine);

}  // namespace winstub
