// Where the Windows services stand-in keeps what Windows keeps in the registry and in the shell's
// known folders: one hive file per registry root and the folder given out as the machine-wide
// application-data folder. The locations are process-wide; reading and changing them is
// thread-safe, and every registry or folder call reads them afresh.
#pragma once

#include <string>

namespace winstub {

struct Locations {
  // Hive file of HKEY_CURRENT_USER (format in docs/formats.md). Empty: the hive has no keys.
  std::wstring currentUserHive;
  // Hive file of HKEY_LOCAL_MACHINE. Empty: the hive has no keys.
  std::wstring localMachineHive;
  // The folder SHGetFolderPathW gives for CSIDL_COMMON_APPDATA. Empty: the call fails.
  std::wstring commonAppData;
};

// Where Linux keeps such settings: "<home>/.config/winstub/current_user.hive" (home folder from
// the user database; no per-user hive when the user has none), "/etc/winstub/local_machine.hive"
// and "/var/lib/winstub/ProgramData". These are the locations until SetLocations is called.
Locations SystemLocations();

Locations GetLocations();
// Points the hives and the application-data folder elsewhere (tests use a temporary folder).
// Keys opened before keep the values they read.
void SetLocations(const Locations& locations);
// SetLocations with everything inside `folder`: "current_user.hive", "local_machine.hive" and
// the sub-folder "ProgramData" (not created here).
void UseFolder(const std::wstring& folder);
// Back to SystemLocations().
void ResetLocations();

}  // namespace winstub
