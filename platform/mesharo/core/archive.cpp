/*
 * Turns typed values into a little-endian byte stream in memory and back. The memory file holds
 * either bytes it owns and can grow or a read-only view of a caller's bytes, and one position
 * serves both reading and writing. The archive adds a direction and strict bounds to it: typed
 * operators go through small store and load helpers, and loads end in an in-place read that throws
 * when too few bytes remain. Values carry no type tags, so a reader must load them in the order
 * and with the types used to store them.
 */
#include "platform/mesharo/core/archive.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "platform/mesharo/core/byte_order.h"

namespace mesharo {

// ---- CXMemFile

CXMemFile::CXMemFile(int /*mode*/, std::size_t growBytes)
    : grow_bytes_(std::max<std::size_t>(growBytes, 1)) {}

// The bytes are viewed, not copied, so they must outlive the view. Swapping with an empty vector
// gives up the old storage, which clear() would keep. Null data counts as length 0 whatever the
// size says.
void CXMemFile::Attach(const void* data, std::size_t size) {
  std::vector<std::uint8_t>().swap(owned_);
  view_ = static_cast<const std::uint8_t*>(data);
  view_size_ = view_ ? size : 0;
  attached_ = true;
  pos_ = 0;
}

void CXMemFile::Write(const void* data, std::size_t size) {
  if (attached_) throw CXArchiveException("CXMemFile: writing to a read-only view");
  if (size == 0) return;
  const std::size_t end = pos_ + size;
  // With capacity 100, a step of 64 and an end of 110, the candidates are 110, 164 and 200, so 200
  // is reserved.
  if (end > owned_.capacity()) {
    // Grow by the file's step at least, and geometrically so that long archives stay linear.
    owned_.reserve(std::max({end, owned_.capacity() + grow_bytes_, owned_.capacity() * 2}));
  }
  // Grows only past the current end: overwriting bytes in the middle after a seek keeps the tail.
  if (end > owned_.size()) owned_.resize(end);
  std::memcpy(owned_.data() + pos_, data, size);
  pos_ = end;
}

// A short read is no error here: it returns the number of bytes copied, 0 at the end.
std::size_t CXMemFile::Read(void* data, std::size_t size) {
  const std::size_t n = std::min(size, GetRemaining());
  if (n > 0) std::memcpy(data, GetBuffer() + pos_, n);
  pos_ += n;
  return n;
}

void CXMemFile::Seek(std::size_t position) {
  // A position equal to the length is valid; it is where appending continues.
  if (position > GetLength())
    throw CXArchiveException("CXMemFile: seek to " + std::to_string(position) +
                             " beyond the end at " + std::to_string(GetLength()));
  pos_ = position;
}

std::size_t CXMemFile::GetLength() const { return attached_ ? view_size_ : owned_.size(); }

const std::uint8_t* CXMemFile::GetBuffer() const { return attached_ ? view_ : owned_.data(); }

// Owned bytes are moved out, viewed bytes are copied. Either way the file is left empty, writable
// and at position 0.
std::vector<std::uint8_t> CXMemFile::Detach() {
  std::vector<std::uint8_t> out;
  if (attached_) {
    if (view_size_) out.assign(view_, view_ + view_size_);
  } else {
    out.swap(owned_);
  }
  view_ = nullptr;
  view_size_ = 0;
  attached_ = false;
  pos_ = 0;
  return out;
}

// ---- CXArchive

CXArchive::CXArchive(CXMemFile* file, Mode mode, std::size_t /*bufferSize*/)
    : file_(file), mode_(mode) {}

void CXArchive::Write(const void* data, std::size_t size) {
  if (!IsStoring()) throw CXArchiveException("CXArchive: writing to a loading archive");
  file_->Write(data, size);
}

void CXArchive::Read(void* data, std::size_t size) {
  const std::uint8_t* p = ReadInPlace(size);
  if (size) std::memcpy(data, p, size);
}

// The returned pointer leads into the file's buffer and holds only while that buffer is neither
// replaced nor reallocated. A failed read leaves the position unchanged; a size of 0 gives null.
const std::uint8_t* CXArchive::ReadInPlace(std::size_t size) {
  if (!IsLoading()) throw CXArchiveException("CXArchive: reading from a storing archive");
  if (size > file_->GetRemaining()) {
    throw CXArchiveException("CXArchive: reading " + std::to_string(size) + " bytes at offset " +
                             std::to_string(file_->GetPosition()) + " with only " +
                             std::to_string(file_->GetRemaining()) + " left");
  }
  // Taken before the seek, which moves the position past these bytes.
  const std::uint8_t* p = file_->GetBuffer() + file_->GetPosition();
  file_->Seek(file_->GetPosition() + size);
  return size ? p : nullptr;
}

namespace {

template <class T>
void StoreValue(CXArchive& ar, T v) {
  std::uint8_t b[sizeof(T)];
  StoreLE(b, v);
  ar.Write(b, sizeof(T));
}

template <class T>
T LoadValue(CXArchive& ar) {
  return LoadLE<T>(ar.ReadInPlace(sizeof(T)));
}

}  // namespace

CXArchive& CXArchive::operator<<(std::int32_t v) {
  // Goes through the unsigned type of the same width, so -1 is stored as four FF bytes.
  StoreValue(*this, static_cast<std::uint32_t>(v));
  return *this;
}
CXArchive& CXArchive::operator<<(std::uint32_t v) {
  StoreValue(*this, v);
  return *this;
}
CXArchive& CXArchive::operator<<(std::int64_t v) {
  StoreValue(*this, static_cast<std::uint64_t>(v));
  return *this;
}
CXArchive& CXArchive::operator<<(std::uint64_t v) {
  StoreValue(*this, v);
  return *this;
}
CXArchive& CXArchive::operator<<(float v) {
  // The bit pattern is stored, not a converted number, so negative zero keeps its sign.
  StoreValue(*this, std::bit_cast<std::uint32_t>(v));
  return *this;
}
CXArchive& CXArchive::operator<<(double v) {
  StoreValue(*this, std::bit_cast<std::uint64_t>(v));
  return *this;
}
CXArchive& CXArchive::operator<<(bool v) {
  StoreValue(*this, static_cast<std::uint8_t>(v ? 1 : 0));
  return *this;
}
// Stores the number of UTF-16 units, then the units without a terminator. One letter plus one
// character needing a surrogate pair gives count 3 and 4 + 6 = 10 bytes.
CXArchive& CXArchive::operator<<(const CXString& v) {
  const std::u16string units = ToUtf16(v.view());
  if (units.size() > std::numeric_limits<std::uint32_t>::max())
    throw CXArchiveException("CXArchive: string too long to archive");
  StoreValue(*this, static_cast<std::uint32_t>(units.size()));
  // Here the units already lie in memory in archive byte order and can go out as one block.
  if constexpr (std::endian::native == std::endian::little) {
    Write(units.data(), units.size() * 2);
  } else {
    for (char16_t u : units) StoreValue(*this, static_cast<std::uint16_t>(u));
  }
  return *this;
}

CXArchive& CXArchive::operator>>(std::int32_t& v) {
  v = static_cast<std::int32_t>(LoadValue<std::uint32_t>(*this));
  return *this;
}
CXArchive& CXArchive::operator>>(std::uint32_t& v) {
  v = LoadValue<std::uint32_t>(*this);
  return *this;
}
CXArchive& CXArchive::operator>>(std::int64_t& v) {
  v = static_cast<std::int64_t>(LoadValue<std::uint64_t>(*this));
  return *this;
}
CXArchive& CXArchive::operator>>(std::uint64_t& v) {
  v = LoadValue<std::uint64_t>(*this);
  return *this;
}
CXArchive& CXArchive::operator>>(float& v) {
  v = std::bit_cast<float>(LoadValue<std::uint32_t>(*this));
  return *this;
}
CXArchive& CXArchive::operator>>(double& v) {
  v = std::bit_cast<double>(LoadValue<std::uint64_t>(*this));
  return *this;
}
CXArchive& CXArchive::operator>>(bool& v) {
  const std::uint8_t b = LoadValue<std::uint8_t>(*this);
  // Only 0 and 1 are accepted, so a misaligned or damaged stream is noticed early. The byte is
  // already consumed, hence the position minus 1 in the message.
  if (b > 1) {
    throw CXArchiveException("CXArchive: boolean byte " + std::to_string(b) + " at offset " +
                             std::to_string(file_->GetPosition() - 1));
  }
  v = b == 1;
  return *this;
}
CXArchive& CXArchive::operator>>(CXString& v) {
  // Two bytes per unit bounds the count by the bytes left before the string is allocated.
  const XIndex units = ReadCount(2);
  const std::uint8_t* p = ReadInPlace(static_cast<std::size_t>(units) * 2);
  std::u16string text(static_cast<std::size_t>(units), u'\0');
  if constexpr (std::endian::native == std::endian::little) {
    // An empty string has a null source pointer, which must not reach memcpy.
    if (units) std::memcpy(text.data(), p, text.size() * 2);
  } else {
    for (std::size_t i = 0; i < text.size(); ++i)
      text[i] = static_cast<char16_t>(LoadLE<std::uint16_t>(p + 2 * i));
  }
  v = FromUtf16(text);
  return *this;
}

// Throws for a count outside 32 unsigned bits instead of truncating it.
void CXArchive::WriteCount(XIndex count) {
  if (count < 0 || static_cast<std::uint64_t>(count) > std::numeric_limits<std::uint32_t>::max())
    throw CXArchiveException("CXArchive: count " + std::to_string(count) + " cannot be archived");
  StoreValue(*this, static_cast<std::uint32_t>(count));
}

XIndex CXArchive::ReadCount(std::size_t minElementBytes) {
  // Kept for the error message, because loading the count advances the position.
  const std::size_t at = file_->GetPosition();
  const std::uint32_t count = LoadValue<std::uint32_t>(*this);
  // A minimum of 0 is treated as 1, which avoids dividing by zero.
  const std::size_t unit = std::max<std::size_t>(minElementBytes, 1);
  // Dividing avoids the overflow that multiplying count by unit could cause. With 10 bytes left
  // and 4 per element, 10 / 4 = 2, so a count of 2 passes and 3 throws.
  if (count > file_->GetRemaining() / unit) {
    throw CXArchiveException("CXArchive: count " + std::to_string(count) + " at offset " +
                             std::to_string(at) + " needs more than the " +
                             std::to_string(file_->GetRemaining()) + " bytes left");
  }
  return static_cast<XIndex>(count);
}

}  // namespace mesharo
