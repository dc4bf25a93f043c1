/*
 * Reads the process table once, in CreateToolhelp32Snapshot, and keeps the result as a fixed list
 * in a SnapshotObject behind a handle. Process32FirstW and Process32NextW both go through Walk,
 * which finds that object and has it copy out one entry. The position of the walk lives in the
 * snapshot, not with the caller, so everyone using the same handle shares it.
 */
#include "platform/windows/tool_help.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mesharo/core/xstring.h"
#include "platform/windows/handle_table.h"
#include "platform/windows/proc_table.h"

namespace {

class SnapshotObject : public winstub::internal::KernelObject {
 public:
  explicit SnapshotObject(std::vector<PROCESSENTRY32W> entries) : entries_(std::move(entries)) {}

  // Copies the entry at the walk's position (the first one when `first`) and moves on.
  BOOL Next(PROCESSENTRY32W* entry, bool first) {
    // Checked before anything is written, since the copy below fills a whole PROCESSENTRY32W.
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
      SetLastError(ERROR_BAD_LENGTH);
      return FALSE;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (first) next_ = 0;
    // The position stays at the end, so further calls keep failing until a walk restarts with
    // `first`.
    if (next_ >= entries_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    // The copy overwrites dwSize, so the caller's own value is put back; it may be larger than the
    // structure.
    const DWORD size = entry->dwSize;
    *entry = entries_[next_++];
    entry->dwSize = size;
    return TRUE;
  }

 private:
  std::mutex mutex_;
  const std::vector<PROCESSENTRY32W> entries_;
  std::size_t next_ = 0;
};

BOOL Walk(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  const auto object =
      winstub::internal::FindHandleOf<SnapshotObject>(reinterpret_cast<std::uintptr_t>(snapshot));
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->Next(entry, first);
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD /*processId*/) {
  std::vector<PROCESSENTRY32W> entries;
  if ((flags & TH32CS_SNAPPROCESS) != 0) {
    const std::vector<pid_t> pids = winstub::internal::ListProcesses();
    if (pids.empty()) {  // not even this process: no process table to read
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    for (const pid_t pid : pids) {
      const auto stat = winstub::internal::ReadStat(pid);
      if (!stat) continue;  // ended meanwhile
      // Zeroed first, so the fields not set below read as 0.
      PROCESSENTRY32W entry{};
      entry.dwSize = sizeof(entry);
      entry.th32ProcessID = static_cast<DWORD>(pid);
      entry.cntThreads = stat->threads;
      entry.th32ParentProcessID = static_cast<DWORD>(stat->parent);
      entry.pcPriClassBase = 8;
      const std::wstring name = mesharo::FromUtf8(winstub::internal::ReadExecutableName(pid)).str();
      // Leaves room for the zero: a name of 300 characters is cut to 259 and the zero goes to
      // index 259, the last one.
      const std::size_t length = std::min<std::size_t>(name.size(), MAX_PATH - 1);
      name.copy(entry.szExeFile, length);
      entry.szExeFile[length] = L'\0';
      entries.push_back(entry);
    }
  }
  const std::uintptr_t handle =
      winstub::internal::AddHandle(std::make_shared<SnapshotObject>(std::move(entries)));
  if (handle == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(handle);
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return Walk(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  return Walk(snapshot, entry, false);
}
