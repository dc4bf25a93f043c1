#include "platform/mesharo/core/stdio_file_ex.h"

#include <algorithm>

#include "platform/mesharo/core/files.h"

namespace mesharo {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
// Bytes examined to recognise UTF-16 without a byte-order mark.
constexpr std::size_t kSniffSize = 1024;
constexpr std::uint32_t kLf = 0x0A;
constexpr std::uint32_t kCr = 0x0D;

}  // namespace

bool CStdioFileEx::Open(const wchar_t* path, unsigned int flags) {
  Close();
  if ((flags & (kModeWrite | kModeReadWrite)) != 0) return false;
  if (!path || !*path || fileIsDirectory(path)) return false;
  file_ = std::fopen(fileNativePath(path).c_str(), "rb");
  if (!file_) return false;
  DetectEncoding();
  return true;
}

void CStdioFileEx::Close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  encoding_ = Encoding::kUtf8;
  buffer_.clear();
  buffer_.shrink_to_fit();
  pos_ = 0;
  eof_ = false;
}

bool CStdioFileEx::Fill(std::size_t count) {
  while (buffer_.size() - pos_ < count && !eof_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    const std::size_t old_size = buffer_.size();
    buffer_.resize(old_size + kBlockSize);
    const std::size_t got = std::fread(buffer_.data() + old_size, 1, kBlockSize, file_);
    buffer_.resize(old_size + got);
    // A read error ends the text like the end of the file does.
    if (got == 0) eof_ = true;
  }
  return buffer_.size() - pos_ >= count;
}

void CStdioFileEx::DetectEncoding() {
  Fill(kSniffSize);
  const unsigned char* b = buffer_.data();
  const std::size_t n = buffer_.size();
  if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    encoding_ = Encoding::kUtf8WithBom;
    pos_ = 3;
  } else if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    encoding_ = Encoding::kUtf16Le;
    pos_ = 2;
  } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    encoding_ = Encoding::kUtf16Be;
    pos_ = 2;
  } else {
    // Without a mark: text that is mostly ASCII has a zero byte in every other position when it
    // is UTF-16, which UTF-8 text never has.
    const std::size_t pairs = std::min(n, kSniffSize) / 2;
    std::size_t even_zeros = 0, odd_zeros = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
      even_zeros += b[2 * i] == 0;
      odd_zeros += b[2 * i + 1] == 0;
    }
    const std::size_t needed = std::max<std::size_t>(1, pairs / 2);
    if (odd_zeros >= needed && even_zeros * 8 <= odd_zeros)
      encoding_ = Encoding::kUtf16Le;
    else if (even_zeros >= needed && odd_zeros * 8 <= even_zeros)
      encoding_ = Encoding::kUtf16Be;
    else
      encoding_ = Encoding::kUtf8;
  }
}

std::uint32_t CStdioFileEx::UnitAt(std::size_t offset) const {
  const unsigned char* p = buffer_.data() + pos_ + offset;
  switch (encoding_) {
    case Encoding::kUtf16Le:
      return static_cast<std::uint32_t>(p[0] | (p[1] << 8));
    case Encoding::kUtf16Be:
      return static_cast<std::uint32_t>((p[0] << 8) | p[1]);
    default:
      return p[0];
  }
}

bool CStdioFileEx::ReadString(CXString& line) {
  line.Empty();
  if (!file_) return false;
  const std::size_t unit = IsUtf16() ? 2 : 1;
  std::string raw;     // the line's bytes, still encoded
  bool any = false;    // a unit or a terminator was consumed
  bool ended = false;  // a terminator was found
  while (!ended && Fill(unit)) {
    any = true;
    // Take the units up to the next terminator or the end of what the buffer holds.
    const std::size_t available = (buffer_.size() - pos_) / unit;
    std::size_t k = 0;
    while (k < available) {
      const std::uint32_t u = UnitAt(k * unit);
      if (u == kLf || u == kCr) break;
      ++k;
    }
    raw.append(reinterpret_cast<const char*>(buffer_.data() + pos_), k * unit);
    pos_ += k * unit;
    if (k == available) continue;  // no terminator in the buffer yet
    const std::uint32_t terminator = UnitAt(0);
    pos_ += unit;
    if (terminator == kCr && Fill(unit) && UnitAt(0) == kLf) pos_ += unit;
    ended = true;
  }
  if (!ended && pos_ < buffer_.size()) {
    // A UTF-16 file cut in the middle of a code unit: the lone byte is part of the last line.
    raw.append(reinterpret_cast<const char*>(buffer_.data() + pos_), buffer_.size() - pos_);
    pos_ = buffer_.size();
    any = true;
  }
  if (!any) return false;

  if (!IsUtf16()) {
    line = FromUtf8(raw);
    return true;
  }
  std::u16string units(raw.size() / 2, u'\0');
  const bool little = encoding_ == Encoding::kUtf16Le;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto lo = static_cast<unsigned char>(raw[2 * i + (little ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(raw[2 * i + (little ? 1 : 0)]);
    units[i] = static_cast<char16_t>(lo | (hi << 8));
  }
  line = FromUtf16(units);
  if (raw.size() % 2 != 0) line += static_cast<wchar_t>(0xFFFD);
  return true;
}

}  // namespace mesharo
