/*
 * Turns the text of a hive file into lookup tables of keys and values. Load reads the bytes and
 * hands them to Parse, which cuts them into lines and feeds them to ParseLine, along with a
 * pointer to the section that value lines currently go into. Paths are stored as NormalizeKeyPath
 * returns them and value names in lower case, so look-ups compare exactly and callers must pass
 * the same form. Input that does not fit is dropped line by line and does not fail the whole hive.
 */
#include "platform/windows/hive_file.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/mesharo/core/files.h"
#include "platform/mesharo/core/xstring.h"

namespace winstub::internal {
namespace {

constexpr std::string_view kWhite = " \t";

std::string_view TrimWhite(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kWhite);
  return s.substr(first, last - first + 1);
}

// Only `a` is folded, and only A to Z, so `b` must already be in lower case.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto la = static_cast<char>(a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i]);
    if (la != b[i]) return false;
  }
  return true;
}

std::wstring Lower(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = mesharo::XToLower(c);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to `maxDigits` hexadecimal digits and nothing else.
std::optional<std::uint64_t> ParseHex(std::string_view text, std::size_t maxDigits) {
  // The length limit also keeps the shifts below from losing digits: 16 digits fill exactly 64
  // bits.
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Lowest byte first: 0x12345678 in 4 bytes gives 78 56 34 12.
std::vector<BYTE> LittleEndian(std::uint64_t value, std::size_t bytes) {
  std::vector<BYTE> out(bytes);
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
  return out;
}

std::vector<BYTE> WideBytes(const std::wstring& text) {
  std::vector<BYTE> out((text.size() + 1) * sizeof(WCHAR));
  std::memcpy(out.data(), text.c_str(), out.size());  // with the terminating zero
  return out;
}

// The data after "type:"; no value when it is malformed.
std::optional<HiveValue> ParseData(std::string_view type, std::string_view text) {
  // The type is compared without trimming, so "dword :1" matches none of the types and is refused.
  if (EqualsNoCase(type, "sz") || EqualsNoCase(type, "expand_sz"))
    return HiveValue{EqualsNoCase(type, "sz") ? DWORD{1} : DWORD{2},
                     WideBytes(mesharo::FromUtf8(text).str())};
  if (EqualsNoCase(type, "dword")) {
    const auto value = ParseHex(text, 8);
    if (!value) return std::nullopt;
    return HiveValue{4, LittleEndian(*value, 4)};
  }
  if (EqualsNoCase(type, "qword")) {
    const auto value = ParseHex(text, 16);
    if (!value) return std::nullopt;
    return HiveValue{11, LittleEndian(*value, 8)};
  }
  if (EqualsNoCase(type, "binary")) {
    HiveValue value{3, {}};
    // Empty data is a valid value of no bytes; ParseHex would refuse the empty text.
    if (text.empty()) return value;
    for (std::size_t pos = 0;;) {
      const std::size_t comma = text.find(',', pos);
      // Without a further comma the length runs past the end and substr takes the rest. "0a,ff"
      // gives the bytes 10 and 255; "0a," is refused for its empty last piece, and "0a, ff"
      // because the blank makes that piece three characters long.
      const auto byte = ParseHex(text.substr(pos, comma - pos), 2);
      if (!byte) return std::nullopt;
      value.data.push_back(static_cast<BYTE>(*byte));
      if (comma == std::string_view::npos) return value;
      pos = comma + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::wstring> Hive::NormalizeKeyPath(std::wstring_view path) {
  // Only one trailing '\' goes: "a\" becomes "a" and a lone "\" the root, while a second one
  // leaves an empty name that is refused below.
  if (!path.empty() && path.back() == L'\\') path.remove_suffix(1);
  if (path.empty()) return std::wstring();
  std::wstring out;
  for (std::size_t pos = 0;;) {
    const std::size_t sep = path.find(L'\\', pos);
    const std::wstring_view name = path.substr(pos, sep - pos);
    if (name.empty()) return std::nullopt;
    if (!out.empty()) out += L'\\';
    out += Lower(name);
    if (sep == std::wstring_view::npos) return out;
    pos = sep + 1;
  }
}

std::optional<std::wstring> Hive::JoinKeyPath(const std::wstring& base, std::wstring_view path) {
  auto relative = NormalizeKeyPath(path);
  if (!relative) return std::nullopt;
  // The root and an empty relative path are handled apart, so that no '\' ends up at the start or
  // end. `base` is used as given and must already be normalised.
  if (base.empty()) return relative;
  if (relative->empty()) return base;
  return base + L'\\' + *relative;
}

Hive Hive::Parse(std::string_view text) {
  Hive hive;
  // Skips a UTF-8 byte order mark, which would otherwise hide a '[' at the start of the first
  // line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  HiveValues* section = nullptr;  // where value lines go; null outside a valid section
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    // The last line may lack a newline; `pos` then becomes size + 1, which ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    hive.ParseLine(line, section);
    pos = end + 1;
  }
  return hive;
}

// `section` is both input and output: a header line redirects it for the lines that follow.
void Hive::ParseLine(std::string_view line, HiveValues*& section) {
  const std::string_view trimmed = TrimWhite(line);
  if (trimmed.empty() || trimmed.front() == ';' || trimmed.front() == '#') return;

  if (trimmed.front() == '[' && trimmed.back() == ']' && trimmed.size() >= 2) {
    const auto path =
        NormalizeKeyPath(mesharo::FromUtf8(trimmed.substr(1, trimmed.size() - 2)).view());
    section = nullptr;
    if (!path || path->empty()) return;  // a malformed section swallows its value lines
    // Creates the key even if no value follows, so HasKey finds it. A section named twice adds to
    // the same values.
    section = &keys_[*path];
    // Records each parent: "a\b\c" adds "a" and "a\b". HasKey is then true for them, though Values
    // gives null unless they have a section of their own.
    for (std::size_t sep = path->find(L'\\'); sep != std::wstring::npos;
         sep = path->find(L'\\', sep + 1))
      ancestors_.insert(path->substr(0, sep));
    return;
  }

  if (section == nullptr) return;
  // valuename '=' type ':' data, the name '@' or quoted.
  const std::size_t start = line.find_first_not_of(kWhite);
  // Cut from the untrimmed line, so blanks at the end stay part of a text value.
  std::string_view rest = line.substr(start);
  std::wstring name;
  // '@' leaves `name` empty, so the unnamed value is stored under "".
  if (rest.front() == '@') {
    rest.remove_prefix(1);
  } else if (rest.front() == '"') {
    // There are no escapes: the name ends at the next quote and so cannot contain one.
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return;
    name = Lower(mesharo::FromUtf8(rest.substr(1, close - 1)).view());
    rest.remove_prefix(close + 1);
  } else {
    return;
  }
  const std::size_t equals = rest.find_first_not_of(kWhite);
  if (equals == std::string_view::npos || rest[equals] != '=') return;
  rest.remove_prefix(equals + 1);
  // When only blanks are left the search gives npos; min turns that into the remaining length,
  // which remove_prefix requires.
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(kWhite)));
  // The first colon ends the type, so the data may hold more: "sz:C:\x" gives "C:\x".
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return;
  auto value = ParseData(rest.substr(0, colon), rest.substr(colon + 1));
  // A malformed value leaves an earlier one of the same name in place; a valid one replaces it.
  if (!value) return;
  (*section)[name] = std::move(*value);
}

Hive Hive::Load(const std::wstring& file) {
  if (file.empty()) return Hive();
  const std::filesystem::path native(mesharo::fileNativePath(file.c_str()));
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(native, ec);
  if (ec || size > kMaxFileBytes) return Hive();
  std::ifstream in(native, std::ios::binary);
  if (!in) return Hive();
  // Only the bytes the size promised: a file growing meanwhile is read as it was.
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Keeps only what was read, in case the file shrank after its size was taken.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return Parse(text);
}

bool Hive::HasKey(const std::wstring& path) const {
  return path.empty() || keys_.count(path) != 0 || ancestors_.count(path) != 0;
}

// The pointer leads into this Hive and must not outlive it.
const HiveValues* Hive::Values(const std::wstring& path) const {
  const auto it = keys_.find(path);
  return it == keys_.end() ? nullptr : &it->second;
}

}  // namespace winstub::internal
