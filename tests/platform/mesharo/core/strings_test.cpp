/*
 * Tests the wide string class and the conversions between wide text, UTF-8, UTF-16 and a
 * single-byte encoding. Tables of cases cover comparison and malformed input, while the other
 * tests go step by step through searching, editing, splitting, formatting and converting. Several
 * steps edit one string in place, so later expected positions depend on the earlier calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mesharo/core/xstring.h"

namespace mesharo {
namespace {

TEST(CXTStringTest, CompareExactAndIgnoringCase) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    // The expected results are exactly -1, 0 or 1, not just a sign. StringCompare is checked
    // against the same columns, with true as its last argument for ignoring case.
    int exact;
    int no_case;
  };
  const Case cases[] = {
      {L"abc", L"abc", 0, 0},
      {L"ABC", L"abc", -1, 0},
      {L"abc", L"abd", -1, -1},
      {L"ab", L"abc", -1, -1},
      {L"", L"", 0, 0},
      {L"\u00C9t\u00E9", L"\u00E9T\u00C9", -1, 0},
      {L"\u0416", L"\u0436", -1, 0},
      {L"b", L"A", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "a=" << ToUtf8(c.a) << " b=" << ToUtf8(c.b));
    EXPECT_EQ(CXString(c.a).Compare(c.b), c.exact);
    EXPECT_EQ(CXString(c.a).CompareNoCase(c.b), c.no_case);
    EXPECT_EQ(StringCompare(c.a, c.b, false), c.exact == 0);
    EXPECT_EQ(StringCompare(c.a, c.b, true), c.no_case == 0);
  }
  // A null pointer is accepted and sorts before a non-empty string.
  EXPECT_EQ(CXString(L"x").Compare(nullptr), 1);
}

TEST(CXTStringTest, FindTrimCaseAndEdit) {
  CXString s(L"  Hello, World \t\r\n");
  EXPECT_EQ(s.Find(L"o"), 6);
  // The search includes its start index: the first o is at 6, so starting at 7 finds the one at
  // 10.
  EXPECT_EQ(s.Find(L'o', 7), 10);
  EXPECT_EQ(s.Find(L"zz"), CXString::npos);
  EXPECT_EQ(s.Find(L"o", 99), CXString::npos);
  EXPECT_EQ(s.ReverseFind(L'o'), 10);

  // Trims s itself and drops the two leading spaces, so World now starts at 7 instead of 9.
  s.Trim();
  EXPECT_EQ(s, L"Hello, World");
  // Works on a temporary copy, so s keeps its case for the checks below.
  EXPECT_EQ(CXString(s).MakeLower(), L"hello, world");
  EXPECT_EQ(CXString(s).MakeUpper(), L"HELLO, WORLD");
  EXPECT_EQ(LowerCaseString(CXString(L"\u00C0B\u0410")), L"\u00E0b\u0430");
  EXPECT_EQ(s.Left(5), L"Hello");
  EXPECT_EQ(s.Right(5), L"World");
  EXPECT_EQ(s.Mid(7), L"World");
  EXPECT_EQ(s.Mid(7, 2), L"Wo");
  EXPECT_EQ(s.Mid(50), L"");
  EXPECT_EQ(s.Left(-3), L"");

  CXString r(L"a,b,,c");
  EXPECT_EQ(r.Replace(L",", L"--"), 3);
  EXPECT_EQ(r, L"a--b----c");
  // Three commas became two dashes each, so six characters are removed.
  EXPECT_EQ(r.Remove(L'-'), 6);
  EXPECT_EQ(r, L"abc");
  EXPECT_EQ(CXString(L"aaa").Replace(L"a", L"aa"), 3);  // no endless loop on overlapping text

  CXString t(L"  x  ");
  EXPECT_EQ(CXString(t).TrimLeft(), L"x  ");
  EXPECT_EQ(CXString(t).TrimRight(), L"  x");
}

TEST(CXTStringTest, TokenizeSkipsRunsOfDelimitersAndEnds) {
  const CXString s(L"  one two   three ");
  std::vector<std::wstring> words;
  int pos = 0;
  // pos carries the place between calls and becomes -1 when no token is left. It is tested before
  // the push, so the empty string returned at the end is not stored.
  for (CXString w = s.Tokenize(L" ", pos); pos != -1; w = s.Tokenize(L" ", pos))
    words.push_back(w.str());
  EXPECT_EQ(words, (std::vector<std::wstring>{L"one", L"two", L"three"}));

  pos = 0;
  EXPECT_TRUE(CXString(L"").Tokenize(L" ", pos).IsEmpty());
  EXPECT_EQ(pos, -1);
}

TEST(CXTStringTest, FormatTakesWideStringsForPercentS) {
  CXString s;
  ASSERT_TRUE(s.Format(L"Version %d.%d", 71, 5530));
  EXPECT_EQ(s, L"Version 71.5530");
  // %s takes wide text and %hs narrow text. %5.2f pads 3.14 to five characters, which gives the
  // second space, and 1 << 40 would not fit in 32 bits.
  ASSERT_TRUE(s.Format(L"%s=%d%%, %c, %hs, %5.2f, %I64d", L"w\u00E9", -3, L'Z', "narrow", 3.14159,
                       static_cast<long long>(1) << 40));
  EXPECT_EQ(s, L"w\u00E9=-3%, Z, narrow,  3.14, 1099511627776");
  const std::wstring long_text(5000, L'x');
  ASSERT_TRUE(s.Format(L"[%s]", long_text.c_str()));
  EXPECT_EQ(s.GetLength(), 5002);
}

TEST(CXTStringTest, Utf8AndUtf16ConversionsRoundTrip) {
  // ASCII, Latin-1, BMP beyond Latin-1, and a character outside the BMP (two UTF-16 units).
  const std::wstring text = L"a\u00E9\u4E2D\U0001F600z";
  EXPECT_EQ(ToUtf8(text), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z");
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text.c_str());
  const std::u16string units = ToUtf16(text);
  ASSERT_EQ(units.size(), 6u);
  // U+1F600 less 0x10000 is 0xF600; its upper ten bits, 0x3D, are added to 0xD800 and its lower
  // ten, 0x200, to 0xDC00.
  EXPECT_EQ(units[3], 0xD83D);
  EXPECT_EQ(units[4], 0xDE00);
  EXPECT_EQ(FromUtf16(units), text.c_str());
  EXPECT_EQ(XCW2A(text.c_str(), kEncodingUtf8), ToUtf8(text));
  EXPECT_EQ(XCW2A(L"\u00E9\u4E2D", kEncodingAnsi), "\xE9?");
  EXPECT_EQ(XCA2W("\xE9", kEncodingAnsi), L"\u00E9");
  EXPECT_EQ(XCW2A(nullptr), "");
}

TEST(CXTStringTest, MalformedInputBecomesReplacementCharacter) {
  struct Case {
    std::string utf8;
    std::wstring expected;
  };
  // Each rejected byte yields its own replacement character, so the four bytes above U+10FFFF give
  // four.
  const Case cases[] = {
      {"\x80", L"\uFFFD"},                                // stray continuation byte
      {"a\xC3", L"a\uFFFD"},                              // truncated sequence
      {"\xC0\xAF", L"\uFFFD\uFFFD"},                      // overlong encoding
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.utf8));
    EXPECT_EQ(FromUtf8(c.utf8).str(), c.expected);
  }
  EXPECT_EQ(FromUtf16(std::u16string(1, char16_t(0xD800))), L"\uFFFD");
}

}  // namespace
}  // namespace mesharo
