/*
 * Keeps the process-wide choice of hive files and application-data folder. An optional behind a
 * mutex holds the configured set; while it is empty, GetLocations works out the system defaults on
 * each call. SetLocations and UseFolder fill it, and ResetLocations empties it again.
 */
#include "platform/windows/locations.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/mesharo/core/files.h"

namespace winstub {
namespace {

std::mutex& LocationsMutex() {
  static std::mutex mutex;
  return mutex;
}

// Empty until SetLocations; SystemLocations is then computed on each read, so that a test that
// never configures anything sees the user's own files.
std::optional<Locations>& Configured() {
  static std::optional<Locations> configured;
  return configured;
}

// The current user's home folder from the user database (never from the environment).
std::wstring HomeFolder() {
  // sysconf gives -1 when it knows no limit; 16384 bytes is then the starting size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small. It doubles until it reaches 1 MiB, six times from
  // 16384; if that is still too small, `found` stays null and the result is empty.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return {};
  return mesharo::fileFromNativePath(found->pw_dir).str();
}

std::wstring Join(const std::wstring& folder, const wchar_t* name) {
  return (mesharo::fileSlashTerminate(folder.c_str()) + name).str();
}

}  // namespace

Locations SystemLocations() {
  Locations locations;
  const std::wstring home = HomeFolder();
  if (!home.empty()) locations.currentUserHive = Join(home, L".config/winstub/current_user.hive");
  locations.localMachineHive = L"/etc/winstub/local_machine.hive";
  locations.commonAppData = L"/var/lib/winstub/ProgramData";
  return locations;
}

Locations GetLocations() {
  {
    // The lock covers only the copy; it is released before SystemLocations queries the user
    // database.
    std::lock_guard<std::mutex> lock(LocationsMutex());
    if (Configured()) return *Configured();
  }
  return SystemLocations();
}

void SetLocations(const Locations& locations) {
  std::lock_guard<std::mutex> lock(LocationsMutex());
  Configured() = locations;
}

void UseFolder(const std::wstring& folder) {
  SetLocations(Locations{Join(folder, L"current_user.hive"), Join(folder, L"local_machine.hive"),
                         Join(folder, L"ProgramData")});
}

void ResetLocations() {
  std::lock_guard<std::mutex> lock(LocationsMutex());
  Configured().reset();
}

}  // namespace winstub
