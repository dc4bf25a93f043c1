/*
 * Tests a line reader that recognises a file's encoding and returns its lines without terminators.
 * Encode turns wide text into the bytes of a chosen Form, Write stores bytes in a fresh file under
 * the fixture's temporary folder, and ReadAll opens that file and reads until ReadString returns
 * false. The tests compare the resulting lines across encodings, line endings, damaged bytes and
 * very long lines. The last one drives the reader directly through failed opens, reopening and
 * closing.
 */
#include "platform/mesharo/core/stdio_file_ex.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/mesharo/core/files.h"

namespace mesharo {
namespace {

using Encoding = CStdioFileEx::Encoding;

// UTF-8 has a separate encoding value for the marked form, while UTF-16 uses one value with or
// without a mark, so bom is needed beside encoding.
struct Form {
  const char* name;
  Encoding encoding;
  bool bom;
};

// The bytes of `text` in one of the encodings, with its byte-order mark when asked.
std::string Encode(const std::wstring& text, const Form& form) {
  std::string out;
  if (form.encoding == Encoding::kUtf8 || form.encoding == Encoding::kUtf8WithBom) {
    if (form.bom) out = "\xEF\xBB\xBF";
    return out + ToUtf8(text);
  }
  const bool little = form.encoding == Encoding::kUtf16Le;
  auto put = [&](char16_t u) {
    const char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
    out += little ? lo : hi;
    out += little ? hi : lo;
  };
  // The mark passes through put like any other unit, so it comes out as FF FE in little-endian and
  // FE FF in big-endian order.
  if (form.bom) put(0xFEFF);
  for (char16_t u : ToUtf16(text)) put(u);
  return out;
}

class StdioFileExTest : public testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, so every test gets its own folder and count_ starts again from 0.
    root_ = fileCreateTmpFolder(L"stdio_file_ex_test", true);
    ASSERT_FALSE(root_.IsEmpty());
  }
  void TearDown() override { EXPECT_TRUE(fileRemoveDirectory(root_, true, true)); }

  CXString Write(const std::string& bytes) {
    const CXString path = root_ + L"f" + CXString(std::to_wstring(++count_)) + L".txt";
    // Binary mode keeps \n and \r\n exactly as given. The temporary stream closes at the end of
    // the statement, so the bytes are on file before the path is returned.
    std::ofstream(fileNativePath(path), std::ios::binary) << bytes;
    return path;
  }
  // Every line the reader returns for the file holding `bytes`.
  std::vector<std::wstring> ReadAll(const std::string& bytes, Encoding* encoding = nullptr) {
    CStdioFileEx file;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_TRUE(file.Open(Write(bytes), 0x4020));
    // Read before the first ReadString, so the encoding must already be known once Open returns.
    if (encoding) *encoding = file.GetEncoding();
    std::vector<std::wstring> lines;
    CXString line;
    while (file.ReadString(line)) lines.push_back(line.str());
    EXPECT_TRUE(line.IsEmpty());
    EXPECT_FALSE(file.ReadString(line));  // stays at the end
    return lines;
  }

  CXString root_;
  int count_ = 0;
};

TEST_F(StdioFileExTest, ReadsTheSameLinesInEveryEncodingAndLineEnding) {
  // The empty line and the outer spaces must survive, and the emoji takes two UTF-16 units or four
  // UTF-8 bytes.
  const std::vector<std::wstring> lines = {L"DLG_SYNCH_TITLE == Synchronisation", L"",
                                           L"  Gr\u00F6\u00DFe \U0001F600 \u20AC  ", L"last"};
  const Form forms[] = {
      {"UTF-8", Encoding::kUtf8, false},          {"UTF-8 BOM", Encoding::kUtf8WithBom, true},
      {"UTF-16LE BOM", Encoding::kUtf16Le, true}, {"UTF-16BE BOM", Encoding::kUtf16Be, true},
      {"UTF-16LE", Encoding::kUtf16Le, false},    {"UTF-16BE", Encoding::kUtf16Be, false},
  };
  const std::pair<const char*, const wchar_t*> endings[] = {
      {"LF", L"\n"}, {"CRLF", L"\r\n"}, {"CR", L"\r"}};
  for (const Form& form : forms) {
    for (const auto& [ending_name, ending] : endings) {
      for (bool final_newline : {true, false}) {
        SCOPED_TRACE(testing::Message()
                     << form.name << " " << ending_name << (final_newline ? " with" : " without")
                     << " final newline");
        std::wstring text;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          text += lines[i];
          // The last line gets a terminator only when final_newline is set. Both variants must
          // give the same four lines, so a closing terminator starts no extra empty line.
          if (i + 1 < lines.size() || final_newline) text += ending;
        }
        Encoding found{};
        EXPECT_EQ(ReadAll(Encode(text, form), &found), lines);
        // For the forms without a mark, the reader has only the content to tell the encoding from.
        EXPECT_EQ(found, form.encoding);
      }
    }
  }
}

TEST_F(StdioFileExTest, EmptyFilesHaveNoLines) {
  EXPECT_TRUE(ReadAll("").empty());
  EXPECT_TRUE(ReadAll("\xEF\xBB\xBF").empty());
  EXPECT_TRUE(ReadAll("\xFF\xFE").empty());
  EXPECT_TRUE(ReadAll("\xFE\xFF").empty());
  // A lone terminator is one empty line.
  EXPECT_EQ(ReadAll("\r\n"), std::vector<std::wstring>{L""});
}

TEST_F(StdioFileExTest, InvalidBytesBecomeReplacementCharacters) {
  // The literal is split after \xFF because a following b would be read as another hex digit. The
  // cut-off sequence E2 82 gives two replacement characters, one for each byte.
  EXPECT_EQ(ReadAll("a\xFF"
                    "b\nc\xE2\x82\n"),
            (std::vector<std::wstring>{L"a\uFFFDb", L"c\uFFFD\uFFFD"}));
  // UTF-16: an unpaired surrogate, and a file cut in the middle of its last code unit.
  EXPECT_EQ(ReadAll(std::string("\xFF\xFE"
                                "A\0\x00\xD8\n\0B\0C",
                                11)),
            (std::vector<std::wstring>{L"A\uFFFD", L"B\uFFFD"}));
}

// Lines longer than the reader's block, and terminators and characters split by a block end.
TEST_F(StdioFileExTest, LinesCrossingBlockBoundaries) {
  for (std::size_t pad = 65533; pad <= 65537; ++pad) {
    SCOPED_TRACE(pad);
    const std::string head(pad, 'x');
    EXPECT_EQ(ReadAll(head + "\r\nnext"),
              (std::vector<std::wstring>{std::wstring(pad, L'x'), L"next"}));
    EXPECT_EQ(ReadAll(head + "\xC3\xA9\xF0\x9F\x98\x80\rz\n"),
              (std::vector<std::wstring>{std::wstring(pad, L'x') + L"\u00E9\U0001F600", L"z"}));
  }
  // Each line takes 400000 bytes in UTF-16, so it spans several 64 KiB stretches.
  const std::wstring long_line(200000, L'\u00E9');
  Form utf16{"UTF-16BE", Encoding::kUtf16Be, true};
  EXPECT_EQ(ReadAll(Encode(long_line + L"\r\n" + long_line, utf16)),
            (std::vector<std::wstring>{long_line, long_line}));
}

TEST_F(StdioFileExTest, OpenFailsCleanly) {
  CStdioFileEx file;
  // Filled beforehand to show that a failing ReadString empties the line instead of leaving old
  // text in it.
  CXString line = L"stale";
  EXPECT_FALSE(file.ReadString(line));  // nothing open
  EXPECT_TRUE(line.IsEmpty());
  EXPECT_FALSE(file.Open(root_ + L"missing.txt", CStdioFileEx::kReadText));
  EXPECT_FALSE(file.Open(root_, CStdioFileEx::kReadText));  // a folder
  const CXString path = Write("a\nb\n");
  // The file exists and is readable, so it is the write mode that gets refused.
  EXPECT_FALSE(file.Open(path, CStdioFileEx::kModeWrite));
  EXPECT_FALSE(file.IsOpen());

  // Reopening starts over; a backslash path works like a slash path.
  CXString backslashed = path;
  backslashed.Replace(L'/', L'\\');
  ASSERT_TRUE(file.Open(backslashed));
  ASSERT_TRUE(file.ReadString(line));
  EXPECT_EQ(line, L"a");
  // Opened again without Close after one line was read; getting "a" and not "b" shows that the
  // position was reset.
  ASSERT_TRUE(file.Open(path));
  ASSERT_TRUE(file.ReadString(line));
  EXPECT_EQ(line, L"a");
  file.Close();
  EXPECT_FALSE(file.ReadString(line));
}

}  // namespace
}  // namespace mesharo
