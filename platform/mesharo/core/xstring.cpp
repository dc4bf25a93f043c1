/*
 * Maps the case of characters, formats wide text printf-style and converts wide strings to and
 * from UTF-8, UTF-16 and Latin-1. The Unicode converters treat one wchar_t as one whole code point
 * and share IsScalar and kReplacement, so bad input turns into U+FFFD and conversion goes on.
 * XCW2A and XCA2W add null handling and the choice of encoding on top of them. FormatV first
 * rewrites its format through ToLibcFormat, then prints into a growing buffer. The only state kept
 * between calls is the cached case-mapping locale.
 */
#include "platform/mesharo/core/xstring.h"

#include <locale.h>
#include <wctype.h>

#include <cwchar>
#include <vector>

namespace mesharo {

namespace {

// Case mapping must not depend on the process locale (which the host application owns), so it
// uses a private UTF-8 character-type locale; without one only Latin-1 letters are mapped.
locale_t CaseLocale() {
  // Created once, on first use, and never freed, so the handle stays valid for later calls. If
  // newlocale fails, the null result is kept too, and the callers use their Latin-1 ranges.
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// 0xD7 and 0xF7 are the multiplication and division signs, which sit among the letters but have no
// case. 0xDF and 0xFF are left out because their upper-case forms are not 32 below them.
bool IsLatin1Upper(wchar_t c) { return c >= 0xC0 && c <= 0xDE && c != 0xD7; }
bool IsLatin1Lower(wchar_t c) { return c >= 0xE0 && c <= 0xFE && c != 0xF7; }

}  // namespace

wchar_t XToLower(wchar_t c) {
  if (c < 0x80) return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
  if (locale_t l = CaseLocale()) return static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), l));
  return IsLatin1Upper(c) ? static_cast<wchar_t>(c + 32) : c;
}

wchar_t XToUpper(wchar_t c) {
  if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
  if (locale_t l = CaseLocale()) return static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), l));
  return IsLatin1Lower(c) ? static_cast<wchar_t>(c - 32) : c;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsScalar(char32_t c) { return c < 0x110000 && (c < 0xD800 || c > 0xDFFF); }

void AppendUtf8(std::string& out, char32_t c) {
  // Surrogates and values past 0x10FFFF have no valid UTF-8 form, so they are replaced before the
  // length is chosen. For example, U+20AC takes the three-byte branch and gives E2 82 AC.
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Rewrites a Windows-style wide format (%s and %c take wide arguments) into the C library's
// (%ls, %lc); %hs and %hc become the narrow %s and %c.
std::wstring ToLibcFormat(const wchar_t* format) {
  std::wstring out;
  for (const wchar_t* p = format; *p; ++p) {
    out += *p;
    if (*p != L'%') continue;
    ++p;
    if (*p == L'%') {
      out += *p;
      continue;
    }
    // flags, width, precision
    while (*p && std::wcschr(L"-+ #0123456789.*", *p)) out += *p++;
    bool narrow = false, has_l = false;
    // The h is dropped only before a string or character conversion; in %hd it is a real length
    // modifier and is copied by the loop below.
    if (*p == L'h' && (p[1] == L's' || p[1] == L'c' || p[1] == L'S' || p[1] == L'C')) {
      narrow = true;
      ++p;
    } else if (*p == L'I' && p[1] == L'6' && p[2] == L'4') {  // %I64d
      out += L"ll";
      p += 3;
    }
    // The test of *p must come first, because wcschr also matches the terminating null and the
    // loop would run past the end.
    while (*p && std::wcschr(L"hlLqjzt", *p)) {
      has_l = has_l || *p == L'l';
      out += *p++;
    }
    // The format ended inside a conversion; leaving here keeps the outer ++p from stepping over
    // the terminator.
    if (!*p) break;
    // Thus %s becomes %ls, while %hs and %S both come out as the narrow %s.
    if ((*p == L's' || *p == L'c') && !narrow && !has_l) out += L'l';
    out += (*p == L'S' ? L's' : (*p == L'C' ? L'c' : *p));
  }
  return out;
}

}  // namespace

template <>
bool CXTString<wchar_t>::FormatV(const wchar_t* format, va_list args) {
  if (!format) {
    s_.clear();
    return false;
  }
  const std::wstring fmt = ToLibcFormat(format);
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // Each attempt consumes its argument list, so a retry needs a fresh copy of args.
    va_list copy;
    va_copy(copy, args);
    const int n = std::vswprintf(buffer.data(), buffer.size(), fmt.c_str(), copy);
    va_end(copy);
    if (n >= 0) {
      // s_ is untouched until formatting has succeeded, so an argument may point into this
      // string's own text.
      s_.assign(buffer.data(), static_cast<std::size_t>(n));
      return true;
    }
    // vswprintf reports both "too small" and "invalid format" as -1: grow up to a bound.
    if (buffer.size() >= (1u << 24)) {
      s_.clear();
      return false;
    }
    // Sizes run from 256 up to 2^24 characters, nine attempts in all; an invalid format goes
    // through every one before false is returned.
    buffer.resize(buffer.size() * 4);
  }
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

CXString FromUtf8(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    // Length from the lead byte; 0 marks a stray continuation byte or a byte that cannot start a
    // sequence.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > n) {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The minimum per length rejects overlong forms: C0 AF decodes to 0x2F, below 0x80. Only one
    // byte is skipped on failure, so a valid character right after a broken lead byte is still
    // decoded.
    if (!ok || c < kMin[len] || !IsScalar(c)) {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += static_cast<std::size_t>(len);
  }
  return CXString(std::move(out));
}

std::u16string ToUtf16(std::wstring_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    char32_t c = static_cast<char32_t>(wc);
    if (!IsScalar(c)) c = kReplacement;
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // For example, U+1F600 leaves 0xF600, whose upper and lower ten bits give D83D DE00.
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return out;
}

CXString FromUtf16(std::u16string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t u = text[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      out += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      // Skips the low surrogate just consumed; the loop itself steps over the high one.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += static_cast<wchar_t>(kReplacement);
    } else {
      out += static_cast<wchar_t>(u);
    }
  }
  return CXString(std::move(out));
}

std::string XCW2A(const wchar_t* text, int encoding) {
  if (!text) return std::string();
  if (encoding == kEncodingUtf8) return ToUtf8(text);
  std::string out;
  for (const wchar_t* p = text; *p; ++p) out += *p <= 0xFF ? static_cast<char>(*p) : '?';
  return out;
}

CXString XCA2W(const char* text, int encoding) {
  if (!text) return CXString();
  if (encoding == kEncodingUtf8) return FromUtf8(text);
  std::wstring out;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended where char is
  // signed.
  for (const char* p = text; *p; ++p) out += static_cast<wchar_t>(static_cast<unsigned char>(*p));
  return CXString(std::move(out));
}

bool StringCompare(const wchar_t* a, const wchar_t* b, bool ignoreCase) {
  // A null on either side is taken as empty text, so null equals "".
  const CXString sa(a);
  return ignoreCase ? sa.CompareNoCase(b) == 0 : sa.Compare(b) == 0;
}

CXString LowerCaseString(const CXString& text) {
  CXString copy(text);
  copy.MakeLower();
  return copy;
}

}  // namespace mesharo
