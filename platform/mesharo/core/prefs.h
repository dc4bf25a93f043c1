// CPrefsFile: a preferences file held in memory: a 32-bit file tag and sections, each the encoded
// bytes of one CCustomData under a 32-bit section tag (grammar in docs/formats.md). The byte form
// is decoded and encoded apart from the file I/O; WriteAtomically replaces a file through a
// temporary file in the same folder. Not thread-safe; CCustomData::SaveToPrefs serialises its
// read-modify-write of a file within the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mesharo {

// Why a preferences file did not load. For diagnostics only; not persisted.
enum class PrefsStatus : std::uint8_t {
  kOk = 0,
  kNotFound,            // no file at the path, or the path is empty
  kReadError,           // the file exists but could not be read
  kTooLarge,            // larger than kPrefsMaxFileBytes
  kTruncated,           // a field runs past the end of the bytes
  kBadMagic,            // not a preferences file
  kUnsupportedVersion,  // a format version this build does not read
  kBadChecksum,         // the bytes were altered after they were written
  kSectionOrder,        // section tags not strictly ascending (duplicate or unsorted)
  kTrailingBytes,       // bytes between the last section and the checksum
};

const char* PrefsStatusName(PrefsStatus status);

// Files above this size are refused on load and never written.
inline constexpr std::size_t kPrefsMaxFileBytes = std::size_t{16} << 20;

class CPrefsFile {
 public:
  static constexpr std::uint8_t kMagic[4] = {'P', 'R', 'E', 'F'};
  static constexpr std::uint16_t kVersion = 1;

  explicit CPrefsFile(std::uint32_t fileTag = 0) : file_tag_(fileTag) {}

  std::uint32_t GetFileTag() const { return file_tag_; }
  void SetFileTag(std::uint32_t fileTag) { file_tag_ = fileTag; }

  // The encoded CCustomData stored under `tag`, or null. Valid until the file is next modified.
  const std::vector<std::uint8_t>* FindSection(std::uint32_t tag) const;
  // Stores `containerBytes` (normally CCustomData::SerializeToData output) under `tag`,
  // replacing an earlier section of that tag.
  void SetSection(std::uint32_t tag, std::vector<std::uint8_t> containerBytes);
  bool RemoveSection(std::uint32_t tag);
  std::size_t GetSectionCount() const { return sections_.size(); }

  // The file's bytes: sections in ascending tag order, so equal content gives equal bytes.
  std::vector<std::uint8_t> Encode() const;
  // Replaces `out` with the file in data[0, size); on failure `out` holds no sections. Section
  // contents are kept as bytes and are decoded only when a container is read from them.
  static PrefsStatus Decode(const std::uint8_t* data, std::size_t size, CPrefsFile& out);

  // Reads and decodes the file at `path` ('/' or '\' separators).
  static PrefsStatus Read(const wchar_t* path, CPrefsFile& out);
  // Writes the file to `path` through a temporary file in the same folder, flushed to disk and
  // renamed over the target, so a reader sees the old file or the new one, never a mix. The
  // folder must exist. False (target untouched, no temporary file left) on any failure.
  bool WriteAtomically(const wchar_t* path) const;

 private:
  std::uint32_t file_tag_;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> sections_;  // sorted by tag
};

}  // namespace mesharo
