#include "platform/mesharo/core/files.h"

#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <random>
#include <system_error>
#include <unordered_set>

namespace mesharo {

namespace fs = std::filesystem;

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Null-safe view of a wide path.
std::wstring_view View(const wchar_t* path) {
  return path ? std::wstring_view(path) : std::wstring_view();
}

fs::path NativePath(const wchar_t* path) { return fs::path(fileNativePath(path)); }

// Index of the last separator, or -1.
int LastSeparator(std::wstring_view path) {
  for (std::size_t i = path.size(); i > 0; --i)
    if (IsSeparator(path[i - 1])) return static_cast<int>(i - 1);
  return -1;
}

// The file-name part of a path: everything after the last separator.
std::wstring_view NamePart(std::wstring_view path) {
  return path.substr(static_cast<std::size_t>(LastSeparator(path) + 1));
}

// Index of the extension's '.' inside the file-name part, or npos.
std::size_t ExtensionDot(std::wstring_view name) { return name.rfind(L'.'); }

// A folder path without trailing separators (the root keeps its one), for the calls of the
// operating system that treat "a/b/" differently from "a/b".
fs::path FolderPath(const wchar_t* path) {
  std::string native = fileNativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  return fs::path(native);
}

bool IsRealDirectory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Random lower-case hexadecimal digits, unpredictable so that other processes cannot guess the
// names we are about to use.
std::string RandomHex(int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  while (static_cast<int>(out.size()) < digits) {
    unsigned int bits = device();
    for (int i = 0; i < 8 && static_cast<int>(out.size()) < digits; ++i, bits >>= 4)
      out += kHex[bits & 0xF];
  }
  return out;
}

}  // namespace

std::string fileNativePath(const wchar_t* path) {
  if (!path) return std::string();
  std::string native = ToUtf8(path);
  for (char& c : native)
    if (c == '\\') c = '/';
  return native;
}

CXString fileFromNativePath(const std::string& path) { return FromUtf8(path); }

bool fileExists(const wchar_t* path) {
  if (View(path).empty()) return false;
  std::error_code ec;
  return fs::exists(NativePath(path), ec);
}

bool fileIsDirectory(const wchar_t* path) {
  if (View(path).empty()) return false;
  std::error_code ec;
  return fs::is_directory(NativePath(path), ec);
}

bool fileDelete(const wchar_t* path) {
  if (View(path).empty()) return false;
  const fs::path p = NativePath(path);
  if (IsRealDirectory(p)) return false;
  std::error_code ec;
  return fs::remove(p, ec) && !ec;
}

bool fileCreateDirectory(const wchar_t* path, bool recursive) {
  if (View(path).empty()) return false;
  const fs::path p = FolderPath(path);
  std::error_code ec;
  if (recursive)
    fs::create_directories(p, ec);
  else
    fs::create_directory(p, ec);
  return fs::is_directory(p, ec);
}

bool fileRemoveDirectory(const wchar_t* path, bool deleteFiles, bool recursive,
                         const void* /*reserved*/) {
  if (View(path).empty()) return false;
  const fs::path p = FolderPath(path);
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return false;
  if (recursive) {
    // remove_all removes symbolic links themselves and never follows them out of the tree.
    fs::remove_all(p, ec);
  } else {
    if (deleteFiles) {
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (!IsRealDirectory(it->path())) fs::remove(it->path(), entry_ec);
      }
    }
    fs::remove(p, ec);  // fails, leaving the folder, when it is not empty
  }
  std::error_code exists_ec;
  return fs::symlink_status(p, exists_ec).type() == fs::file_type::not_found;
}

CXString fileGetTempFolder() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec || temp.empty()) temp = "/tmp";
  std::string native = temp.string();
  if (native.back() != '/') native += '/';
  return fileFromNativePath(native);
}

CXString fileCreateTmpFolder(const wchar_t* baseName, bool slashTerminate) {
  // The name must stay one path component inside the temporary folder.
  std::string base = fileNativePath(baseName);
  for (char& c : base)
    if (c == '/') c = '_';
  if (base.empty()) base = "mesharo";
  std::string pattern = fileNativePath(fileGetTempFolder()) + base + "XXXXXX";
  // mkdtemp picks the name and creates the folder (mode 0700) in one step, so no other process
  // can take the name between the choice and the creation.
  if (mkdtemp(pattern.data()) == nullptr) return CXString();
  if (slashTerminate) pattern += '/';
  return fileFromNativePath(pattern);
}

CXString fileCreateTmpName(const wchar_t* name, int /*flags*/) {
  const std::wstring_view file = NamePart(View(name));
  const std::size_t dot = ExtensionDot(file);
  std::wstring stem(file.substr(0, dot));
  const std::wstring extension(dot == std::wstring_view::npos ? std::wstring_view()
                                                              : file.substr(dot));
  if (stem.empty()) stem = L"tmp";
  const CXString folder = fileGetTempFolder();
  // 64 random bits make a collision with an existing name practically impossible; the check
  // below still skips one. The name is only reserved by whoever creates the file first.
  for (int attempt = 0; attempt < 100; ++attempt) {
    CXString candidate =
        folder + CXString(stem) + L"_" + FromUtf8(RandomHex(16)) + CXString(extension);
    std::error_code ec;
    if (fs::symlink_status(NativePath(candidate), ec).type() == fs::file_type::not_found)
      return candidate;
  }
  return CXString();
}

CXString fileStripName(const wchar_t* path) {
  const std::wstring_view p = View(path);
  return CXString(p.substr(0, static_cast<std::size_t>(LastSeparator(p) + 1)));
}

CXString fileStripPath(const wchar_t* path) { return CXString(NamePart(View(path))); }

CXString fileStripPathAndExtension(const wchar_t* path) {
  const std::wstring_view name = NamePart(View(path));
  return CXString(name.substr(0, ExtensionDot(name)));
}

CXString fileGetExtension(const wchar_t* path) {
  const std::wstring_view name = NamePart(View(path));
  const std::size_t dot = ExtensionDot(name);
  return dot == std::wstring_view::npos ? CXString() : CXString(name.substr(dot));
}

CXString fileSlashTerminate(const wchar_t* path) {
  const std::wstring_view p = View(path);
  if (p.empty() || IsSeparator(p.back())) return CXString(p);
  // Keep the path's own style; a path without separators gets the system's backslash.
  const int last = LastSeparator(p);
  const wchar_t separator = last >= 0 ? p[static_cast<std::size_t>(last)] : L'\\';
  return CXString(p) + separator;
}

CXString fileMakeAbsolutePath(const wchar_t* path, const wchar_t* baseDirectory) {
  if (View(path).empty()) return CXString();
  fs::path p = NativePath(path);
  if (!p.is_absolute()) {
    fs::path base;
    if (!View(baseDirectory).empty()) {
      base = NativePath(baseDirectory);
    } else {
      std::error_code ec;
      base = fs::current_path(ec);
    }
    if (!base.is_absolute()) {
      std::error_code ec;
      base = fs::absolute(base, ec);
    }
    p = base / p;
  }
  return fileFromNativePath(p.lexically_normal().string());
}

int fileGetFileCount(const wchar_t* folder, bool recursive) {
  if (View(folder).empty()) return 0;
  const fs::path p = FolderPath(folder);
  int count = 0;
  std::error_code ec;
  if (recursive) {
    // Symbolic links to folders are counted as entries, not followed, so a link cycle cannot
    // make the walk endless.
    for (fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (!IsRealDirectory(it->path())) ++count;
    }
  } else {
    for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec))
      if (!IsRealDirectory(it->path())) ++count;
  }
  return count;
}

bool fileIsSameFile(const wchar_t* a, const wchar_t* b, bool compareNames) {
  if (View(a).empty() || View(b).empty()) return false;
  const fs::path pa = NativePath(a), pb = NativePath(b);
  std::error_code ec;
  const bool both_exist = fs::exists(pa, ec) && fs::exists(pb, ec);
  if (both_exist) {
    const bool same = fs::equivalent(pa, pb, ec);
    return same && !ec;
  }
  if (!compareNames) return false;
  const CXString na = fileFromNativePath(pa.lexically_normal().string());
  const CXString nb = fileFromNativePath(pb.lexically_normal().string());
  return na.CompareNoCase(nb) == 0;
}

CXString GetUniqueName(const CHashTable<CXString>& used, const CXString& baseName, int maxLength,
                       bool caseSensitive) {
  // Every used name blocks itself and, when it carries an extension, its stem: callers build file
  // names as unique stem + extension while remembering the full file names, and a stem that
  // matched a remembered "stem.ext" would make two files share one path.
  std::unordered_set<std::wstring> taken;
  taken.reserve(static_cast<std::size_t>(used.GetCount()) * 2);
  auto fold = [caseSensitive](const CXString& s) {
    return caseSensitive ? s.str() : LowerCaseString(s).str();
  };
  for (const CXString& name : used) {
    std::wstring key = fold(name);
    const std::size_t dot = key.rfind(L'.');
    if (dot != std::wstring::npos) taken.insert(key.substr(0, dot));
    taken.insert(std::move(key));
  }

  auto fit = [maxLength](const CXString& base, const std::wstring& suffix) {
    if (maxLength < 0) return base + CXString(suffix);
    const int room = maxLength - static_cast<int>(suffix.size());
    return base.Left(room < 0 ? 0 : room) + CXString(suffix);
  };

  CXString candidate = fit(baseName, std::wstring());
  // Each used name blocks at most two candidates, so a free one turns up within this many tries.
  const long long limit = 2LL * used.GetCount() + 2;
  for (long long k = 1; taken.count(fold(candidate)) != 0 && k <= limit; ++k)
    candidate = fit(baseName, L"_" + std::to_wstring(k));
  return candidate;
}

}  // namespace mesharo
