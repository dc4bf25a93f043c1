// Process snapshots of the Windows services stand-in: the list of running processes taken from
// the operating system's process table at the moment of the snapshot. A snapshot is a HANDLE
// released with CloseHandle. Thread-safe; one snapshot's walk is meant for one thread at a time.
#pragma once

#include "platform/windows/win_types.h"

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32W {
  DWORD dwSize;    // set by the caller to sizeof(PROCESSENTRY32W)
  DWORD cntUsage;  // 0
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;  // 0
  DWORD th32ModuleID;           // 0
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;        // 8, normal priority
  DWORD dwFlags;              // 0
  WCHAR szExeFile[MAX_PATH];  // the executable's file name, without folder, cut to fit
};

// A snapshot of the processes when `flags` holds TH32CS_SNAPPROCESS (other lists are not kept,
// and a snapshot without that flag lists nothing); `processId` is ignored for process lists.
// INVALID_HANDLE_VALUE when the process table cannot be read.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// The first process of the snapshot into *entry (restarting the walk). FALSE with
// ERROR_NO_MORE_FILES when there is none, ERROR_BAD_LENGTH when entry->dwSize is too small,
// ERROR_INVALID_HANDLE for a handle that is no open snapshot.
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
// The next process of the walk; FALSE with ERROR_NO_MORE_FILES after the last.
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
