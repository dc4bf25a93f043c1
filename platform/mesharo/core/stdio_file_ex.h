// CStdioFileEx: reads a text file line by line whatever its encoding: UTF-8 with or without a
// byte-order mark, UTF-16 little- or big-endian (by its mark, or recognised by the pattern of
// zero bytes of mostly-ASCII text). The object owns its open file and closes it at Close or
// destruction. Not thread-safe; one object per reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/mesharo/core/xstring.h"

namespace mesharo {

class CStdioFileEx {
 public:
  // Open flags; combine with '|'. Reading is the default mode; the share flag is accepted for
  // the library's callers and has no effect here.
  static constexpr unsigned int kModeRead = 0x0000;
  static constexpr unsigned int kModeWrite = 0x0001;      // not supported: Open fails
  static constexpr unsigned int kModeReadWrite = 0x0002;  // not supported: Open fails
  static constexpr unsigned int kShareDenyWrite = 0x0020;
  static constexpr unsigned int kTypeText = 0x4000;
  static constexpr unsigned int kReadText = kModeRead | kShareDenyWrite | kTypeText;  // 0x4020

  enum class Encoding { kUtf8, kUtf8WithBom, kUtf16Le, kUtf16Be };

  CStdioFileEx() = default;
  ~CStdioFileEx() { Close(); }
  CStdioFileEx(const CStdioFileEx&) = delete;
  CStdioFileEx& operator=(const CStdioFileEx&) = delete;

  // Opens `path` ('/' or '\' separators) for reading text and detects its encoding; closes a
  // file opened before. False when the file cannot be opened, is a folder, or `flags` asks for
  // writing.
  bool Open(const wchar_t* path, unsigned int flags = kReadText);
  // Reads the next line without its terminator (LF, CR LF or a lone CR) into `line`. A last line
  // without terminator is returned too; a file ending with a terminator has no empty line after
  // it. Bytes that are not valid in the encoding become U+FFFD. False at the end of the file (or
  // on a read error, or when no file is open), with `line` emptied.
  bool ReadString(CXString& line);
  void Close();

  bool IsOpen() const { return file_ != nullptr; }
  // The encoding found by Open.
  Encoding GetEncoding() const { return encoding_; }

 private:
  // Makes at least `count` unread bytes available unless the file ends first; false when fewer
  // remain.
  bool Fill(std::size_t count);
  void DetectEncoding();
  bool IsUtf16() const {
    return encoding_ == Encoding::kUtf16Le || encoding_ == Encoding::kUtf16Be;
  }
  // The code unit at `offset` bytes past the read position (the caller made it available).
  std::uint32_t UnitAt(std::size_t offset) const;

  std::FILE* file_ = nullptr;
  Encoding encoding_ = Encoding::kUtf8;
  std::vector<unsigned char> buffer_;  // bytes read from the file
  std::size_t pos_ = 0;                // first unread byte in buffer_
  bool eof_ = false;                   // the file has no more bytes to read into buffer_
};

}  // namespace mesharo
