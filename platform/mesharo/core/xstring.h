// CXTString: the library's string, a value type over std::basic_string. Text of the system is
// CXTString<wchar_t>; on this platform wchar_t holds UTF-32, and everything the system defines per
// 16-bit character (name hashes, file names) goes through ToUtf16() so that a character outside the
// Basic Multilingual Plane counts as two code units. Not thread-safe; copies are independent.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace mesharo {

// Narrow encodings understood by the conversions (XCW2A, XCA2W, CXTString::FromNarrow).
enum XStringEncoding : int {
  kEncodingAnsi = 0,  // Latin-1: one byte per character, characters above 0xFF become '?'
  kEncodingUtf8 = 2,  // UTF-8 (file names on this platform)
};

// Lower-cases one character; covers ASCII, Latin-1 and the other scripts the C library knows.
wchar_t XToLower(wchar_t c);
wchar_t XToUpper(wchar_t c);

template <class T>
class CXTString {
 public:
  using StdString = std::basic_string<T>;
  using View = std::basic_string_view<T>;
  static constexpr int npos = -1;

  CXTString() = default;
  CXTString(const T* text) : s_(text ? text : EmptyText()) {}  // NOLINT: implicit by design
  CXTString(const T* text, int length) : s_(text ? StdString(text, Clamp(length)) : StdString()) {}
  CXTString(StdString text) : s_(std::move(text)) {}  // NOLINT
  CXTString(View text) : s_(text) {}                  // NOLINT
  CXTString(int count, T c) : s_(Clamp(count), c) {}

  // Access. The pointer stays valid until the string is next modified.
  operator const T*() const { return s_.c_str(); }  // NOLINT: used where the system passes text
  const T* c_str() const { return s_.c_str(); }
  const StdString& str() const { return s_; }
  StdString& str() { return s_; }
  View view() const { return s_; }
  int GetLength() const { return static_cast<int>(s_.size()); }
  bool IsEmpty() const { return s_.empty(); }
  void Empty() { s_.clear(); }
  // Out-of-range indexes read as 0 rather than failing, as a terminated C string would.
  T GetAt(int i) const { return i >= 0 && i < GetLength() ? s_[i] : T(0); }
  void SetAt(int i, T c) {
    if (i >= 0 && i < GetLength()) s_[i] = c;
  }

  CXTString& operator=(const T* text) {
    s_ = text ? text : EmptyText();
    return *this;
  }
  CXTString& operator+=(const CXTString& o) {
    s_ += o.s_;
    return *this;
  }
  CXTString& operator+=(const T* text) {
    if (text) s_ += text;
    return *this;
  }
  CXTString& operator+=(T c) {
    s_ += c;
    return *this;
  }
  friend CXTString operator+(CXTString a, const CXTString& b) { return a += b; }
  friend CXTString operator+(CXTString a, const T* b) { return a += b; }
  friend CXTString operator+(const T* a, const CXTString& b) { return CXTString(a) += b; }
  friend CXTString operator+(CXTString a, T c) { return a += c; }

  friend bool operator==(const CXTString& a, const CXTString& b) { return a.s_ == b.s_; }
  friend bool operator==(const CXTString& a, const T* b) { return a.s_ == (b ? b : EmptyText()); }
  friend auto operator<=>(const CXTString& a, const CXTString& b) { return a.s_ <=> b.s_; }

  // Comparison: <0, 0, >0, exact or ignoring case.
  int Compare(const T* other) const { return Sign(s_.compare(other ? other : EmptyText())); }
  int CompareNoCase(const T* other) const {
    const T* o = other ? other : EmptyText();
    for (std::size_t i = 0;; ++i) {
      const T a = i < s_.size() ? Lower(s_[i]) : T(0);
      const T b = Lower(o[i]);
      if (a != b) return a < b ? -1 : 1;
      if (a == T(0)) return 0;
    }
  }

  // Search; positions are character indexes, npos when not found.
  int Find(const T* what, int start = 0) const {
    if (!what || start < 0 || start > GetLength()) return npos;
    return Pos(s_.find(what, static_cast<std::size_t>(start)));
  }
  int Find(T c, int start = 0) const {
    if (start < 0 || start > GetLength()) return npos;
    return Pos(s_.find(c, static_cast<std::size_t>(start)));
  }
  int ReverseFind(T c) const { return Pos(s_.rfind(c)); }
  int ReverseFind(const T* what) const { return what ? Pos(s_.rfind(what)) : npos; }

  CXTString Left(int count) const { return CXTString(s_.substr(0, Clamp(count))); }
  CXTString Right(int count) const {
    const std::size_t n = std::min<std::size_t>(Clamp(count), s_.size());
    return CXTString(s_.substr(s_.size() - n));
  }
  CXTString Mid(int first) const {
    return first >= GetLength() ? CXTString() : Mid(first, GetLength());
  }
  CXTString Mid(int first, int count) const {
    const std::size_t f = Clamp(first);
    if (f >= s_.size()) return CXTString();
    return CXTString(s_.substr(f, Clamp(count)));
  }

  // White space is space, tab, CR, LF, vertical tab and form feed.
  CXTString& TrimLeft() {
    std::size_t i = 0;
    while (i < s_.size() && IsSpace(s_[i])) ++i;
    s_.erase(0, i);
    return *this;
  }
  CXTString& TrimRight() {
    std::size_t n = s_.size();
    while (n > 0 && IsSpace(s_[n - 1])) --n;
    s_.resize(n);
    return *this;
  }
  CXTString& Trim() { return TrimRight().TrimLeft(); }

  CXTString& MakeLower() {
    for (T& c : s_) c = Lower(c);
    return *this;
  }
  CXTString& MakeUpper() {
    for (T& c : s_) c = Upper(c);
    return *this;
  }

  // Replaces every occurrence of `from`; returns the number of replacements.
  int Replace(T from, T to) {
    int n = 0;
    for (T& c : s_)
      if (c == from) c = to, ++n;
    return n;
  }
  int Replace(const T* from, const T* to) {
    if (!from || !*from) return 0;
    const StdString f(from), t(to ? to : EmptyText());
    int n = 0;
    for (std::size_t p = s_.find(f); p != StdString::npos; p = s_.find(f, p + t.size())) {
      s_.replace(p, f.size(), t);
      ++n;
    }
    return n;
  }
  // Removes every occurrence of `c`; returns how many were removed.
  int Remove(T c) {
    const std::size_t before = s_.size();
    std::erase(s_, c);
    return static_cast<int>(before - s_.size());
  }

  // Returns the next token delimited by any character of `delims`, starting at `pos`, and moves
  // `pos` past it. Delimiters in a row are skipped. At the end, returns an empty string and sets
  // `pos` to -1.
  CXTString Tokenize(const T* delims, int& pos) const {
    const View d(delims ? delims : EmptyText());
    if (pos < 0 || pos >= GetLength()) {
      pos = -1;
      return CXTString();
    }
    std::size_t start = s_.find_first_not_of(d, static_cast<std::size_t>(pos));
    if (start == StdString::npos) {
      pos = -1;
      return CXTString();
    }
    std::size_t end = s_.find_first_of(d, start);
    if (end == StdString::npos) end = s_.size();
    pos = static_cast<int>(end + 1);
    return CXTString(s_.substr(start, end - start));
  }

  // printf-style formatting where %s and %c take wide arguments (as the system's format strings
  // expect); %hs takes a narrow string. Returns false when the format is invalid.
  bool Format(const T* format, ...);
  bool FormatV(const T* format, va_list args);

  std::size_t Hash() const { return std::hash<StdString>()(s_); }

 private:
  static const T* EmptyText() {
    static const T empty[1] = {T(0)};
    return empty;
  }
  static std::size_t Clamp(int n) { return n < 0 ? 0 : static_cast<std::size_t>(n); }
  static int Pos(std::size_t p) { return p == StdString::npos ? npos : static_cast<int>(p); }
  static int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
  static bool IsSpace(T c) {
    return c == T(' ') || c == T('\t') || c == T('\r') || c == T('\n') || c == T('\v') ||
           c == T('\f');
  }
  static T Lower(T c) { return static_cast<T>(XToLower(static_cast<wchar_t>(c))); }
  static T Upper(T c) { return static_cast<T>(XToUpper(static_cast<wchar_t>(c))); }

  StdString s_;
};

using CXString = CXTString<wchar_t>;

template <>
bool CXTString<wchar_t>::FormatV(const wchar_t* format, va_list args);

template <>
inline bool CXTString<wchar_t>::Format(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FormatV(format, args);
  va_end(args);
  return ok;
}

// Conversions between wide text and UTF-8, UTF-16 and Latin-1. Invalid input (a stray UTF-8 byte,
// an unpaired surrogate) becomes U+FFFD, never an error.
std::string ToUtf8(std::wstring_view text);
CXString FromUtf8(std::string_view text);
std::u16string ToUtf16(std::wstring_view text);
CXString FromUtf16(std::u16string_view text);
// Narrow conversions by encoding (kEncodingUtf8 or kEncodingAnsi).
std::string XCW2A(const wchar_t* text, int encoding = kEncodingUtf8);
CXString XCA2W(const char* text, int encoding = kEncodingUtf8);

// Exact comparison when `ignoreCase` is false, case-insensitive otherwise; true when equal.
bool StringCompare(const wchar_t* a, const wchar_t* b, bool ignoreCase);
// A lower-case copy of `text`.
CXString LowerCaseString(const CXString& text);

}  // namespace mesharo

template <class T>
struct std::hash<mesharo::CXTString<T>> {
  std::size_t operator()(const mesharo::CXTString<T>& s) const noexcept { return s.Hash(); }
};
