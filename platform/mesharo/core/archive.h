// CXMemFile: a growable in-memory file, or a read-only view of caller bytes (Attach).
// CXArchive: a binary archive that stores values into, or loads them from, a CXMemFile.
// Everything is little-endian (byte grammar in docs/formats.md); strings travel as UTF-16 and
// booleans as one byte 0 or 1. Loading past the end of the file, or bytes that do not decode,
// raise CXArchiveException. Neither class is thread-safe; the archive does not own its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/mesharo/core/exceptions.h"
#include "platform/mesharo/core/xarray.h"
#include "platform/mesharo/core/xstring.h"

namespace mesharo {

class CXMemFile {
 public:
  // `mode` is kept for the library's callers and has no effect here; `growBytes` is the
  // allocation step of a growing file.
  explicit CXMemFile(int mode = 1, std::size_t growBytes = 1024);
  CXMemFile(const CXMemFile&) = delete;
  CXMemFile& operator=(const CXMemFile&) = delete;

  // Makes the file a read-only view of data[0, size) at position 0, dropping any owned bytes;
  // the bytes must outlive the file's use.
  void Attach(const void* data, std::size_t size);
  // Writes append at the position and grow the file; writing to an attached view raises
  // CXArchiveException.
  void Write(const void* data, std::size_t size);
  // Reads up to size bytes at the position; returns the number read.
  std::size_t Read(void* data, std::size_t size);
  void SeekToBegin() { pos_ = 0; }
  // Moves the position; raises CXArchiveException beyond the end of the file.
  void Seek(std::size_t position);
  std::size_t GetPosition() const { return pos_; }
  std::size_t GetLength() const;
  std::size_t GetRemaining() const { return GetLength() - pos_; }
  // The file's bytes (owned bytes or the attached view).
  const std::uint8_t* GetBuffer() const;
  // Moves the owned bytes out (an attached view is copied out and dropped); the file is empty,
  // owned and writable afterwards.
  std::vector<std::uint8_t> Detach();

 private:
  std::vector<std::uint8_t> owned_;
  const std::uint8_t* view_ = nullptr;
  std::size_t view_size_ = 0;
  bool attached_ = false;
  std::size_t grow_bytes_;
  std::size_t pos_ = 0;
};

class CXArchive {
 public:
  enum Mode { store = 0, load = 1 };

  // `file` must outlive the archive. `bufferSize` is kept for the library's callers.
  CXArchive(CXMemFile* file, Mode mode, std::size_t bufferSize = 4096);
  CXArchive(const CXArchive&) = delete;
  CXArchive& operator=(const CXArchive&) = delete;

  bool IsStoring() const { return mode_ == store; }
  bool IsLoading() const { return mode_ == load; }
  void Close() {}
  CXMemFile* GetFile() const { return file_; }
  // Bytes left to load.
  std::size_t GetRemaining() const { return file_->GetRemaining(); }

  // Storing archives write, loading archives read; the other use raises CXArchiveException.
  void Write(const void* data, std::size_t size);
  // Loads exactly size bytes or raises CXArchiveException.
  void Read(void* data, std::size_t size);
  // Loads size bytes without copying: returns a pointer to them inside the file and moves past
  // them. Valid until the file is next written, attached or detached. Raises CXArchiveException
  // when fewer bytes are left.
  const std::uint8_t* ReadInPlace(std::size_t size);

  CXArchive& operator<<(std::int32_t v);
  CXArchive& operator<<(std::uint32_t v);
  CXArchive& operator<<(std::int64_t v);
  CXArchive& operator<<(std::uint64_t v);
  CXArchive& operator<<(float v);
  CXArchive& operator<<(double v);
  CXArchive& operator<<(bool v);
  CXArchive& operator<<(const CXString& v);
  CXArchive& operator>>(std::int32_t& v);
  CXArchive& operator>>(std::uint32_t& v);
  CXArchive& operator>>(std::int64_t& v);
  CXArchive& operator>>(std::uint64_t& v);
  CXArchive& operator>>(float& v);
  CXArchive& operator>>(double& v);
  CXArchive& operator>>(bool& v);
  CXArchive& operator>>(CXString& v);

  // Element counts, stored as u32. WriteCount raises CXArchiveException for a count outside
  // [0, 2^32). ReadCount raises it when count * minElementBytes exceeds the bytes left, so a
  // hostile count never leads to a large allocation; a minElementBytes of 0 is taken as 1.
  void WriteCount(XIndex count);
  XIndex ReadCount(std::size_t minElementBytes = 1);

 private:
  CXMemFile* file_;
  Mode mode_;
};

template <class T>
void CXArray<T>::Serialize(CXArchive& ar) requires std::is_trivially_copyable_v<T> {
  if (ar.IsStoring()) {
    ar.WriteCount(GetSize());
    if (!IsEmpty()) ar.Write(GetData(), static_cast<std::size_t>(GetSize()) * sizeof(T));
  } else {
    const XIndex n = ar.ReadCount(sizeof(T));
    SetSize(n);
    if (n > 0) ar.Read(GetData(), static_cast<std::size_t>(n) * sizeof(T));
  }
}

}  // namespace mesharo
