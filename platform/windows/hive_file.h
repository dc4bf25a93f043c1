// A registry hive read from its text file (grammar in docs/formats.md): keys by path, each with
// its values. Parsing works on bytes and does no I/O; malformed lines are skipped. Internal to
// platform/windows (tests include it). A Hive is an immutable value once built; not thread-safe
// to build, safe to read from many threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/windows/win_types.h"

namespace winstub::internal {

struct HiveValue {
  DWORD type = 0;
  std::vector<BYTE> data;  // as RegQueryValueExW hands it out
};

// Value names in lower case mapped to their values.
using HiveValues = std::unordered_map<std::wstring, HiveValue>;

class Hive {
 public:
  // A hive file larger than this is not read (the hive is then empty).
  static constexpr std::uintmax_t kMaxFileBytes = 16u << 20;

  static Hive Parse(std::string_view text);
  // The hive in `file`; empty when the path is empty or the file is missing, unreadable or too
  // large.
  static Hive Load(const std::wstring& file);

  // True for a key named by a section or lying above one ("" is the root and always exists).
  // `path` must be in the form NormalizeKeyPath returns.
  bool HasKey(const std::wstring& path) const;
  // The values of a key; null when no section names it.
  const HiveValues* Values(const std::wstring& path) const;

  // A key path in lower case with its names joined by single '\'; a trailing '\' is dropped.
  // Empty input gives "". No value for a path with an empty name ("a\\b", "\a").
  static std::optional<std::wstring> NormalizeKeyPath(std::wstring_view path);
  // `base` followed by the relative `path`, both normalised; no value when `path` is invalid.
  static std::optional<std::wstring> JoinKeyPath(const std::wstring& base, std::wstring_view path);

 private:
  void ParseLine(std::string_view line, HiveValues*& section);

  std::unordered_map<std::wstring, HiveValues> keys_;
  std::unordered_set<std::wstring> ancestors_;
};

}  // namespace winstub::internal
