// Finding, starting and waiting for the receiving application: its "App Paths" registration, the
// application launcher's install manifest, the process list, and the wait until it answers a
// status check. Everything runs on the sender's thread and blocks it.
#include <climits>
#include <vector>

#include "linktag/sender/message_sender.h"
#include "linktag/sender/sender_callbacks.h"
#include "platform/mesharo/core/files.h"
#include "platform/mesharo/core/stdio_file_ex.h"
#include "platform/mesharo/core/thread.h"
#include "platform/windows/windows.h"

namespace mesharo {
namespace {

// Where the receiving application is registered, per user and per machine.
constexpr const wchar_t* kAppPathsKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Lumora2020.1.exe";
// The launcher's install manifest, below the machine-wide application-data folder.
constexpr const wchar_t* kLauncherManifest = L"Zentor\\CorvaneLauncher\\LauncherInstalled.dat";
// The executable in an install location, and the manifest entry it belongs to.
constexpr const wchar_t* kExecutableName = L"Lumora.exe";
constexpr const wchar_t* kLauncherAppName = L"wombex";
constexpr int kLauncherAppVersion = 2020;

// Without a progress callback the wait gives up after this many passes (about 30 seconds).
constexpr int kLaunchWaitPasses = 300;
constexpr int kLaunchWaitPauseMs = 100;

constexpr DWORD kProcessQueryAndRead = PROCESS_QUERY_INFORMATION | PROCESS_VM_READ;  // 0x410
constexpr DWORD kModulePathChars = 260;

// A file, not a folder, exists at `path`.
bool IsExistingFile(const CXString& path) {
  return !path.IsEmpty() && fileExists(path) && !fileIsDirectory(path);
}

// The default value of `key` when it is a string; false for any other type or a failed read.
bool ReadDefaultString(HKEY key, CXString& value) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  // One character more than the value's size, zeroed: a string stored without its terminating
  // zero still ends inside the buffer.
  std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, L'\0');
  DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(WCHAR));
  if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(buffer.data()),
                       &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return false;
  value = buffer.data();
  return true;
}

// The machine-wide application-data folder ending with a separator, through the shell folder
// library loaded at run time; empty when the library, its entry point or the call fails.
CXString CommonAppDataFolder() {
  CXString folder;
  HMODULE library = LoadLibraryW(L"shfolder.dll");
  if (library == nullptr) return folder;
  const auto getFolderPath =
      reinterpret_cast<PFNSHGETFOLDERPATHW>(GetProcAddress(library, "SHGetFolderPathW"));
  if (getFolderPath != nullptr) {
    WCHAR path[MAX_PATH] = {};
    if (getFolderPath(nullptr, CSIDL_COMMON_APPDATA, nullptr, 0, path) == S_OK)
      folder = fileSlashTerminate(path);
  }
  FreeLibrary(library);
  return folder;
}

// The number "%d" reads at the start of `text` (leading white space, an optional sign, digits);
// false when there is none, or when it does not fit an int (for which "%d" is undefined).
bool ScanDecimal(const CXString& text, int& value) {
  int i = 0;
  while (text.GetAt(i) == L' ' || (text.GetAt(i) >= L'\t' && text.GetAt(i) <= L'\r')) ++i;
  const bool negative = text.GetAt(i) == L'-';
  if (negative || text.GetAt(i) == L'+') ++i;
  if (text.GetAt(i) < L'0' || text.GetAt(i) > L'9') return false;
  long long number = 0;
  for (; text.GetAt(i) >= L'0' && text.GetAt(i) <= L'9'; ++i) {
    number = number * 10 + (text.GetAt(i) - L'0');
    if (number > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) number = -number;
  if (number > INT_MAX) return false;
  value = static_cast<int>(number);
  return true;
}

// Reads the launcher's install manifest line by line (it is not parsed as JSON) for the install
// location of the launcher entry named kLauncherAppName with version kLauncherAppVersion. True
// with the executable in `executable`; false with `executable` emptied.
bool FindInLauncherManifest(const CXString& manifest, CXString& executable) {
  CStdioFileEx file;
  if (!file.Open(manifest, CStdioFileEx::kReadText)) {
    executable.Empty();
    return false;
  }
  static constexpr const wchar_t* kInstallLocation = L"\"installlocation\":";
  const int installLocationLength = CXString(kInstallLocation).GetLength();

  CXString candidate;  // the install location of the entry being read
  bool found = false;  // never cleared: a later version line may still complete an entry
  int version = 0;
  CXString line;
  while (file.ReadString(line)) {
    const CXString lower = LowerCaseString(line);
    if (lower.Find(L"}") != CXString::npos) {
      candidate.Empty();
    } else if (const int at = lower.Find(kInstallLocation); at != CXString::npos) {
      // Lower-casing keeps every character in place, so the position holds in the line as read.
      candidate = line.Mid(at + installLocationLength);
      candidate.Remove(L',');
      candidate.Remove(L'"');
      candidate.Remove(L'\t');
      candidate.Trim();
    } else if (lower.Find(L"appname") != CXString::npos &&
               lower.Find(kLauncherAppName) != CXString::npos) {
      // An entry without a location names no folder; its executable is not looked for in the
      // current folder or the root.
      if (!candidate.IsEmpty()) {
        const CXString path = fileSlashTerminate(candidate) + kExecutableName;
        if (IsExistingFile(path)) {
          executable = path;
          found = true;
        }
      }
    } else if (lower.Find(L"appversion") != CXString::npos) {
      const int underscore = lower.ReverseFind(L'_');
      if (underscore == CXString::npos) continue;
      const int dot = lower.Find(L'.', underscore + 1);
      if (dot == CXString::npos) continue;
      ScanDecimal(lower.Mid(underscore + 1, dot - underscore - 1), version);
    }
    if (found && version == kLauncherAppVersion) return true;
  }
  executable.Empty();
  return false;
}

// Whether two executable paths name the same file: by identity when both exist, so that
// separators written twice, either separator style and links do not hide a running copy;
// otherwise by their normalised text, ignoring case.
bool IsSameExecutable(const CXString& a, const CXString& b) { return fileIsSameFile(a, b, true); }

}  // namespace

bool SenderCallbacks::IsReceiverSetup(CXTString<wchar_t>& executable) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kAppPathsKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kAppPathsKey, 0, KEY_READ, &key);
  if (key != nullptr) {
    // The per-user key, once open, decides the registration: a missing file there sends the
    // search to the manifest, not to the machine key.
    if (ReadDefaultString(key, executable) && IsExistingFile(executable)) {
      RegCloseKey(key);
      return true;
    }
    RegCloseKey(key);
  }

  // The manifest lies in the machine-wide data folder; without that folder there is no manifest
  // to read (a relative path would read whatever the current folder holds).
  const CXString folder = CommonAppDataFolder();
  if (!folder.IsEmpty() && FindInLauncherManifest(folder + kLauncherManifest, executable))
    return true;
  executable.Empty();
  return false;
}

bool SenderCallbacks::IsReceiverRunning(const CXTString<wchar_t>& executable) {
  const CXString fileName = fileStripPath(executable);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  bool running = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !running;
       more = Process32NextW(snapshot, &entry)) {
    if (fileName.CompareNoCase(entry.szExeFile) != 0) continue;
    HANDLE process = OpenProcess(kProcessQueryAndRead, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    WCHAR path[kModulePathChars] = {};
    if (K32GetModuleFileNameExW(process, nullptr, path, kModulePathChars) > 0 &&
        IsSameExecutable(path, executable))
      running = true;
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return running;
}

SenderCallbacks::SenderError SenderCallbacks::LaunchReceiver() {
  CXString executable;
  if (!IsReceiverSetup(executable)) return ReceiverNotInstalled;

  // A receiving application already running is waited for, not started again.
  if (!IsReceiverRunning(executable)) {
    if (message_socket_ != nullptr) message_socket_->CloseSocket();
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(executable, nullptr, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &process))
      return ReceiverLaunchFailed;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }

  // Ready once it answers a status check on a connection of its own. With a callback only the
  // callback ends the wait early; without one, 302 checks with 301 pauses between them.
  for (int passes = 0; CheckExchangeStatus(false, true, nullptr) != NoError; ++passes) {
    if (progress_callback_ != nullptr) {
      if (UpdateProgress(ProgressLaunch, kNoProgressFigure)) return ReceiverStarting;
    } else if (passes > kLaunchWaitPasses) {
      return ReceiverStarting;
    }
    CXThread::SleepCurrentThread(kLaunchWaitPauseMs);
  }

  // Without a message socket (a status check launching before InitSender) there is nothing to
  // connect; the receiver has answered.
  if (message_socket_ == nullptr) return NoError;
  return message_socket_->CreateClient(GetSocketPort(), false, host_) ? NoError : ConnectionFailed;
}

}  // namespace mesharo
