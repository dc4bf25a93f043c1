// Run-time loading of system libraries in the Windows services stand-in. No file is loaded: the
// stand-in knows the libraries whose entry points the system looks up at run time and hands out
// its own functions for them ("shfolder.dll" and "shell32.dll": SHGetFolderPathW). A library
// stays loaded while its load count is above zero. Thread-safe.
#pragma once

#include "platform/windows/win_types.h"

// Loads a known library by its file name (case ignored, ".dll" optional, no folder). Null with
// ERROR_MOD_NOT_FOUND for any other name.
HMODULE LoadLibraryW(LPCWSTR fileName);
// The entry point `name` of a loaded library; null with ERROR_PROC_NOT_FOUND when it has none
// (names are case-sensitive; ordinals are not supported) or ERROR_INVALID_HANDLE when `module` is
// not loaded. Cast the result to the entry point's own type before calling it.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
// Lowers the load count; FALSE with ERROR_INVALID_HANDLE when `module` is not loaded.
BOOL FreeLibrary(HMODULE module);
