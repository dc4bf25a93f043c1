/*
 * Serves registry reads out of hive files. RegOpenKeyExW loads the hive of the key's root, copies
 * that one key's values into a KeyObject and hands out its handle-table number as an HKEY.
 * RegQueryValueExW looks only at that copy, so it reads no file, and a later change to the hive
 * shows only once the key is opened again. Both calls first pass their HKEY through Locate, which
 * accepts a predefined root as well as an open key.
 */
#include "platform/windows/registry.h"

#include <cstring>
#include <memory>

#include "platform/mesharo/core/xstring.h"
#include "platform/windows/handle_table.h"
#include "platform/windows/hive_file.h"
#include "platform/windows/locations.h"

namespace {

using winstub::internal::Hive;
using winstub::internal::HiveValues;

enum class Root { kCurrentUser, kLocalMachine };

// An open key: its root, its normalised path and the values read when it was opened.
class KeyObject : public winstub::internal::HandleObject {
 public:
  KeyObject(Root root, std::wstring path, HiveValues values)
      : root_(root), path_(std::move(path)), values_(std::move(values)) {}
  Root root() const { return root_; }
  const std::wstring& path() const { return path_; }
  const HiveValues& values() const { return values_; }

 private:
  Root root_;
  std::wstring path_;
  // Never changed after construction, so threads sharing a key can read it without a lock.
  HiveValues values_;
};

std::wstring HiveFile(Root root) {
  const winstub::Locations locations = winstub::GetLocations();
  return root == Root::kCurrentUser ? locations.currentUserHive : locations.localMachineHive;
}

std::uintptr_t HandleValue(HKEY key) { return reinterpret_cast<std::uintptr_t>(key); }

// The root and path of `key`, a predefined root or an open key; null when it is neither.
struct KeyPlace {
  Root root;
  std::wstring path;
  std::shared_ptr<KeyObject> object;  // null for a predefined root
};

std::unique_ptr<KeyPlace> Locate(HKEY key) {
  if (key == HKEY_CURRENT_USER)
    return std::make_unique<KeyPlace>(KeyPlace{Root::kCurrentUser, std::wstring(), nullptr});
  if (key == HKEY_LOCAL_MACHINE)
    return std::make_unique<KeyPlace>(KeyPlace{Root::kLocalMachine, std::wstring(), nullptr});
  auto object = winstub::internal::FindHandleOf<KeyObject>(HandleValue(key));
  if (!object) return nullptr;
  // Carrying the shared pointer along keeps the values alive for the caller even if another thread
  // closes the key meanwhile.
  return std::make_unique<KeyPlace>(KeyPlace{object->root(), object->path(), object});
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM /*access*/, PHKEY result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  const auto place = Locate(key);
  if (!place) return ERROR_INVALID_HANDLE;
  const auto path = Hive::JoinKeyPath(place->path, subKey ? subKey : L"");
  if (!path) return ERROR_FILE_NOT_FOUND;
  const Hive hive = Hive::Load(HiveFile(place->root));
  if (!hive.HasKey(*path)) return ERROR_FILE_NOT_FOUND;
  // A null result stands for a key without values and becomes an empty set. The set is copied
  // because the loaded hive ends with this call.
  const HiveValues* values = hive.Values(*path);
  const std::uintptr_t handle = winstub::internal::AddHandle(
      std::make_shared<KeyObject>(place->root, *path, values ? *values : HiveValues()));
  if (handle == 0) return ERROR_NOT_ENOUGH_MEMORY;
  *result = reinterpret_cast<HKEY>(handle);
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD dataSize) {
  if (reserved != nullptr || (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  const auto place = Locate(key);
  if (!place) return ERROR_INVALID_HANDLE;
  // The roots themselves carry no values.
  if (!place->object) return ERROR_FILE_NOT_FOUND;
  std::wstring lowerName(name ? name : L"");
  for (wchar_t& c : lowerName) c = mesharo::XToLower(c);
  const auto it = place->object->values().find(lowerName);
  if (it == place->object->values().end()) return ERROR_FILE_NOT_FOUND;
  const auto& value = it->second;
  const auto size = static_cast<DWORD>(value.data.size());
  // Stored before the size check, so the caller learns the type even when the answer is
  // ERROR_MORE_DATA.
  if (type != nullptr) *type = value.type;
  if (data != nullptr) {
    // For example, the string "abc" takes (3 + 1) * 4 = 16 bytes: a buffer of 8 is left untouched
    // and *dataSize becomes 16, enough for a second try.
    if (*dataSize < size) {
      *dataSize = size;
      return ERROR_MORE_DATA;
    }
    if (size != 0) std::memcpy(data, value.data.data(), size);
  }
  if (dataSize != nullptr) *dataSize = size;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  const std::uintptr_t value = HandleValue(key);
  // Covers all four predefined roots, including the two that Locate does not recognise, so none of
  // them reaches the handle table.
  if (value >= 0x80000000 && value <= 0x80000003) return ERROR_SUCCESS;
  return winstub::internal::RemoveHandleOf<KeyObject>(value) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}
