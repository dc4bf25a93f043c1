/*
 * Keeps one process-wide, mutex-guarded map from numeric handles to shared objects, with
 * CloseHandle and a per-thread last error on top. Lookups return a shared_ptr, so an object in use
 * by one thread survives removal of its handle by another.
 */
#include "platform/windows/handle_table.h"

#include <mutex>
#include <unordered_map>

#include "platform/windows/win_types.h"

namespace winstub::internal {
namespace {

constexpr std::uintptr_t kFirstHandle = 0x1000;
constexpr std::uintptr_t kHandleLimit = 0x80000000;

struct Table {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<HandleObject>> objects;
  std::uintptr_t next = kFirstHandle;
};

Table& TheTable() {
  static Table* table = new Table;  // outlives every static that may still close handles
  return *table;
}

}  // namespace

std::uintptr_t AddHandle(std::shared_ptr<HandleObject> object) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Values run 0x1000, 0x1004 and so on and are not reused after removal, so a stale handle cannot
  // reach a newer object. At the limit nothing is stored and 0 is returned.
  if (table.next >= kHandleLimit) return 0;
  const std::uintptr_t handle = table.next;
  table.next += 4;
  table.objects.emplace(handle, std::move(object));
  return handle;
}

std::shared_ptr<HandleObject> FindHandle(std::uintptr_t handle) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto it = table.objects.find(handle);
  return it == table.objects.end() ? nullptr : it->second;
}

bool RemoveHandleIf(std::uintptr_t handle, bool (*matches)(const HandleObject&)) {
  std::shared_ptr<HandleObject> removed;  // released after the lock
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto it = table.objects.find(handle);
  // The predicate runs under the non-recursive mutex, so it must not call back into the table.
  // Checking and erasing under one lock lets only one of two racing closers succeed.
  if (it == table.objects.end() || !matches(*it->second)) return false;
  removed = std::move(it->second);
  table.objects.erase(it);
  return true;
}

}  // namespace winstub::internal

namespace {
thread_local DWORD lastError = 0;
}  // namespace

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) { lastError = error; }

BOOL CloseHandle(HANDLE handle) {
  using winstub::internal::KernelObject;
  if (winstub::internal::RemoveHandleOf<KernelObject>(reinterpret_cast<std::uintptr_t>(handle)))
    return TRUE;
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}
