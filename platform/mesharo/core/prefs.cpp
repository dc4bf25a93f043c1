/*
 * Keeps tagged sections of bytes in one checksummed file. Loading goes from Read, which pulls in
 * the whole file, to Decode, which checks it and splits it into sections; saving goes from Encode
 * to WriteAtomically, which swaps the finished file in by rename. CCustomData sits on top:
 * LoadFromPrefs hands one section to its own decoder, and SaveToPrefs reads the existing file,
 * replaces one section and writes the result back under a process-wide mutex. The section list
 * must stay sorted by tag, because lookup is a binary search and Decode rejects any other order.
 */
#include "platform/mesharo/core/prefs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/mesharo/core/byte_order.h"
#include "platform/mesharo/core/custom_data.h"
#include "platform/mesharo/core/files.h"

namespace mesharo {

namespace {

constexpr std::size_t kHeaderBytes = 4 + 2 + 4 + 4;  // magic, version, file tag, section count
constexpr std::size_t kChecksumBytes = 4;
constexpr std::size_t kSectionHeaderBytes = 8;  // tag, length

std::uint16_t GetU16(const std::uint8_t* p) { return LoadLE<std::uint16_t>(p); }
std::uint32_t GetU32(const std::uint8_t* p) { return LoadLE<std::uint32_t>(p); }

// A single write may take only part of the data, so this loops over the rest and retries when a
// signal interrupts it.
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Flushes the folder holding `native` so that a completed rename survives a crash; best effort.
void SyncParentFolder(const std::string& native) {
  const std::size_t slash = native.rfind('/');
  // Keeping the slash makes "/a" yield "/" instead of an empty name; a bare file name means the
  // current folder.
  const std::string folder = slash == std::string::npos ? "." : native.substr(0, slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Serialises the read-modify-write of SaveToPrefs within the process.
std::mutex& PrefsWriteMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

const char* PrefsStatusName(PrefsStatus status) {
  switch (status) {
    case PrefsStatus::kOk:
      return "ok";
    case PrefsStatus::kNotFound:
      return "not found";
    case PrefsStatus::kReadError:
      return "read error";
    case PrefsStatus::kTooLarge:
      return "too large";
    case PrefsStatus::kTruncated:
      return "truncated";
    case PrefsStatus::kBadMagic:
      return "bad magic";
    case PrefsStatus::kUnsupportedVersion:
      return "unsupported version";
    case PrefsStatus::kBadChecksum:
      return "bad checksum";
    case PrefsStatus::kSectionOrder:
      return "sections not in ascending order";
    case PrefsStatus::kTrailingBytes:
      return "trailing bytes";
  }
  return "unknown";
}

// ---- CPrefsFile: sections

const std::vector<std::uint8_t>* CPrefsFile::FindSection(std::uint32_t tag) const {
  auto it = std::lower_bound(sections_.begin(), sections_.end(), tag,
                             [](const auto& s, std::uint32_t t) { return s.first < t; });
  return it != sections_.end() && it->first == tag ? &it->second : nullptr;
}

void CPrefsFile::SetSection(std::uint32_t tag, std::vector<std::uint8_t> containerBytes) {
  auto it = std::lower_bound(sections_.begin(), sections_.end(), tag,
                             [](const auto& s, std::uint32_t t) { return s.first < t; });
  if (it != sections_.end() && it->first == tag) {
    it->second = std::move(containerBytes);
  } else {
    // Inserting at the lower bound keeps the tags ascending: adding 5 to 3 and 9 lands before 9.
    sections_.emplace(it, tag, std::move(containerBytes));
  }
}

bool CPrefsFile::RemoveSection(std::uint32_t tag) {
  auto it = std::lower_bound(sections_.begin(), sections_.end(), tag,
                             [](const auto& s, std::uint32_t t) { return s.first < t; });
  if (it == sections_.end() || it->first != tag) return false;
  sections_.erase(it);
  return true;
}

// ---- CPrefsFile: byte form

std::vector<std::uint8_t> CPrefsFile::Encode() const {
  // The exact size is computed first, so the writes below need no bounds checks. One section of 5
  // bytes gives 14 + 4 + 8 + 5 = 31.
  std::size_t size = kHeaderBytes + kChecksumBytes;
  for (const auto& s : sections_) size += kSectionHeaderBytes + s.second.size();
  std::vector<std::uint8_t> out(size);
  std::uint8_t* p = out.data();
  std::memcpy(p, kMagic, sizeof(kMagic));
  p += sizeof(kMagic);
  StoreLE(p, kVersion);
  p += 2;
  StoreLE(p, file_tag_);
  StoreLE(p + 4, static_cast<std::uint32_t>(sections_.size()));
  p += 8;
  for (const auto& s : sections_) {
    StoreLE(p, s.first);
    StoreLE(p + 4, static_cast<std::uint32_t>(s.second.size()));
    p += kSectionHeaderBytes;
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!s.second.empty()) std::memcpy(p, s.second.data(), s.second.size());
    p += s.second.size();
  }
  StoreLE(p, Fnv1a32(out.data(), size - kChecksumBytes));
  return out;
}

PrefsStatus CPrefsFile::Decode(const std::uint8_t* data, std::size_t size, CPrefsFile& out) {
  out.sections_.clear();
  out.file_tag_ = 0;
  if (!data || size < sizeof(kMagic)) return PrefsStatus::kTruncated;
  // The magic and version are judged before the full minimum length, so a short foreign file
  // reports a bad magic rather than truncation.
  if (std::memcmp(data, kMagic, sizeof(kMagic)) != 0) return PrefsStatus::kBadMagic;
  if (size < sizeof(kMagic) + 2) return PrefsStatus::kTruncated;
  if (GetU16(data + sizeof(kMagic)) != kVersion) return PrefsStatus::kUnsupportedVersion;
  if (size < kHeaderBytes + kChecksumBytes) return PrefsStatus::kTruncated;
  if (size > kPrefsMaxFileBytes) return PrefsStatus::kTooLarge;
  const std::size_t body_end = size - kChecksumBytes;
  if (Fnv1a32(data, body_end) != GetU32(data + body_end)) return PrefsStatus::kBadChecksum;

  const std::uint32_t file_tag = GetU32(data + 6);
  const std::uint32_t count = GetU32(data + 10);
  std::size_t pos = kHeaderBytes;
  // Bounding the count by the space left keeps a false count from causing a huge reserve. With 31
  // bytes, body_end is 27 and (27 - 14) / 8 is 1, so a count of 2 is refused.
  if (count > (body_end - pos) / kSectionHeaderBytes) return PrefsStatus::kTruncated;
  decltype(out.sections_) sections;
  sections.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (body_end - pos < kSectionHeaderBytes) return PrefsStatus::kTruncated;
    const std::uint32_t tag = GetU32(data + pos);
    const std::uint32_t length = GetU32(data + pos + 4);
    pos += kSectionHeaderBytes;
    if (i > 0 && tag <= sections.back().first) return PrefsStatus::kSectionOrder;
    // Comparing with the remaining bytes avoids a sum that could overflow; pos never passes
    // body_end, so the subtraction cannot wrap.
    if (length > body_end - pos) return PrefsStatus::kTruncated;
    sections.emplace_back(tag, std::vector<std::uint8_t>(data + pos, data + pos + length));
    pos += length;
  }
  if (pos != body_end) return PrefsStatus::kTrailingBytes;
  // The output is filled only after every check has passed, so a failure midway leaves it without
  // sections.
  out.file_tag_ = file_tag;
  out.sections_ = std::move(sections);
  return PrefsStatus::kOk;
}

// ---- CPrefsFile: file I/O

PrefsStatus CPrefsFile::Read(const wchar_t* path, CPrefsFile& out) {
  out.sections_.clear();
  out.file_tag_ = 0;
  if (!path || !*path) return PrefsStatus::kNotFound;
  const std::string native = fileNativePath(path);
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT || errno == ENOTDIR ? PrefsStatus::kNotFound : PrefsStatus::kReadError;
  struct stat st {};
  // The open descriptor is examined, not the path, so the answer concerns the very file being
  // read. Folders can be opened read-only too and are turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return PrefsStatus::kReadError;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kPrefsMaxFileBytes) {
    ::close(fd);
    return PrefsStatus::kTooLarge;
  }
  // One byte more than fstat reported, to notice a file that grows while it is read.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  bool failed = false;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A full buffer means the spare byte was used: with 31 bytes reported, reading 32 shows growth.
  // A shorter read goes on to Decode, which checks whatever arrived.
  if (failed || got == bytes.size()) return PrefsStatus::kReadError;
  return Decode(bytes.data(), got, out);
}

bool CPrefsFile::WriteAtomically(const wchar_t* path) const {
  if (!path || !*path) return false;
  const std::vector<std::uint8_t> bytes = Encode();
  if (bytes.size() > kPrefsMaxFileBytes) return false;
  const std::string native = fileNativePath(path);
  if (native.empty() || native.back() == '/') return false;

  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  // O_EXCL refuses an existing name, so a leftover temporary file is never overwritten; the next
  // counter value is tried instead, up to 16 times.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = native + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete contents.
  const bool written = WriteAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), native.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  SyncParentFolder(native);
  return true;
}

// ---- CCustomData's preferences functions

bool CCustomData::LoadFromPrefs(const wchar_t* path, std::uint32_t fileTag,
                                std::uint32_t sectionTag) {
  Clear();
  CPrefsFile file;
  if (CPrefsFile::Read(path, file) != PrefsStatus::kOk || file.GetFileTag() != fileTag)
    return false;
  const std::vector<std::uint8_t>* section = file.FindSection(sectionTag);
  return section && SerializeFromData(section->data(), section->size());
}

bool CCustomData::SaveToPrefs(const wchar_t* path, std::uint32_t fileTag,
                              std::uint32_t sectionTag) const {
  std::vector<std::uint8_t> bytes;
  if (!AppendEncoded(bytes)) return false;

  // The lock spans reading through renaming. Without it, two threads saving different sections
  // could start from the same old file, and the later rename would drop the other's section.
  std::lock_guard<std::mutex> guard(PrefsWriteMutex());
  CPrefsFile file(fileTag);
  switch (CPrefsFile::Read(path, file)) {
    case PrefsStatus::kOk:
      // Another program's preferences file under the same name is left alone.
      if (file.GetFileTag() != fileTag) return false;
      break;
    case PrefsStatus::kReadError:
      return false;  // cannot tell what the file holds, so do not replace it
    default:
      // Missing, or not a readable preferences file: start a new one in its place.
      file = CPrefsFile(fileTag);
      break;
  }
  // Only this tag's bytes change; sections read from the existing file are written back with it.
  file.SetSection(sectionTag, std::move(bytes));
  return file.WriteAtomically(path);
}

}  // namespace mesharo
