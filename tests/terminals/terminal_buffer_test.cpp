#include "terminals/internal/terminal_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/unicode_text.h"
#include "base/utf8.h"

namespace terminals {
namespace {

std::vector<std::string> lines_of(const TerminalBuffer& b) { return {b.lines().begin(), b.lines().end()}; }

std::vector<std::string> feed_lines(std::string_view bytes) {
  TerminalBuffer b;
  b.feed(bytes);
  return b.snapshot().lines;
}

struct ShapeCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> lines;  // the snapshot
};

class LineShaping : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(LineShaping, GivesTheLinesATerminalShows) { EXPECT_EQ(feed_lines(GetParam().bytes), GetParam().lines); }

const std::string k2000(2000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, LineShaping,
    ::testing::Values(ShapeCase{"CarriageReturnOverwrites", "abcdef\rxy\n", {"xycdef"}},
                      ShapeCase{"BackspaceMovesWithoutErasing", "abc\b\bX\n", {"aXc"}},
                      ShapeCase{"BackspaceStopsAtZero", "\b\bab\n", {"ab"}},
                      ShapeCase{"TabToNextStop", "a\tb\n", {"a       b"}},
                      ShapeCase{"TabAtEightGoesToSixteen", "12345678\tb\n", {"12345678        b"}},
                      ShapeCase{"TabOverwritesWithSpaces", "abcdefghij\r\tX\n", {"        Xj"}},
                      ShapeCase{"ColumnLimitDropsMore", k2000 + "yz\tq\n", {k2000}},
                      ShapeCase{"EraseWholeLine", "abc\x1b[2K\n", {""}},
                      ShapeCase{"EraseThreeAlsoWhole", "abc\x1b[3Kd\n", {"   d"}},
                      ShapeCase{"EraseToEnd", "abcdef\x1b[3D\x1b[K\n", {"abc"}},
                      ShapeCase{"EraseToEndZero", "abcdef\x1b[3D\x1b[0K\n", {"abc"}},
                      ShapeCase{"EraseToCursorInclusive", "abcdef\x1b[3D\x1b[1K\n", {"    ef"}},
                      ShapeCase{"ColumnFive", "abcdefgh\x1b[5GX\n", {"abcdXfgh"}},
                      ShapeCase{"ColumnEmptyIsZero", "abcdefgh\x1b[GX\n", {"Xbcdefgh"}},
                      ShapeCase{"ColumnZeroIsZero", "abcdefgh\x1b[0GX\n", {"Xbcdefgh"}},
                      ShapeCase{"ForwardFirstParamOnly", "a\x1b[3;7Cb\n", {"a   b"}},
                      ShapeCase{"ForwardNegativeIsOne", "a\x1b[-2Cb\n", {"a b"}},
                      ShapeCase{"ForwardPlusSign", "a\x1b[+2Cb\n", {"a  b"}},
                      ShapeCase{"DeleteCharacters", "abcdef\r\x1b[2C\x1b[2P\n", {"abef"}},
                      ShapeCase{"ColoursLeaveNoTrace", "\x1b[1;31mred\x1b[0m\n", {"red"}},
                      ShapeCase{"PrivateModesIgnored", "\x1b[?25lab\x1b[?2K\n", {"ab"}},
                      ShapeCase{"OscEndedByBel", "\x1b]0;title\x07ok\n", {"ok"}},
                      ShapeCase{"OscEndedByStringTerminator", "\x1b]0;title\x1b\\ok\n", {"ok"}},
                      ShapeCase{"CharsetSelectionSwallowsOne", "\x1b(Bok\n", {"ok"}},
                      ShapeCase{"TwoCharacterEscapeDropped",
                                "\x1b"
                                "7ok\n",
                                {"ok"}},
                      ShapeCase{"OverlongCsiAbandoned", "\x1b[" + std::string(512, '1') + "23m\n", {"3m"}},
                      ShapeCase{"TrailingSpacesTrimmed", "ab   \ncd  ", {"ab", "cd"}},
                      ShapeCase{"TrailingUnicodeSpaceTrimmed", "ab\u3000\u00a0\n", {"ab"}},
                      ShapeCase{"EmptyLineFeedIsALine", "\n\n", {"", ""}},
                      ShapeCase{"InvalidByteIsOneReplacement",
                                "a\xff"
                                "b\n",
                                {"a\uFFFDb"}},
                      ShapeCase{"C1ControlsIgnored", "a\u0085b\x7f\n", {"ab"}},
                      ShapeCase{"WideCharactersTakeOneColumn", "日本\rX\n", {"X本"}}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(TerminalBuffer, MultiByteCharacterSplitOverTwoFeeds) {
  TerminalBuffer b;
  const std::string e = "é";
  b.feed(e.substr(0, 1));
  EXPECT_TRUE(b.snapshot().lines.empty());
  b.feed(e.substr(1) + "\n");
  EXPECT_EQ(lines_of(b), (std::vector<std::string>{"é"}));
}

TEST(TerminalBuffer, FourByteCharacterSplitEveryByte) {
  TerminalBuffer b;
  for (char c : std::string("😀\n")) b.feed(std::string(1, c));
  EXPECT_EQ(lines_of(b), (std::vector<std::string>{"😀"}));
}

TEST(TerminalBuffer, TheLineFeedAfterTwoThousandFinishesIt) {
  TerminalBuffer b;
  b.feed(k2000);
  EXPECT_EQ(b.column(), 2000u);
  b.feed("more\t\n");
  ASSERT_EQ(b.lines().size(), 1u);
  EXPECT_EQ(b.lines()[0].size(), 2000u);
}

TEST(TerminalBuffer, EvictsTheOldestAndCountsIt) {
  TerminalBuffer b;
  for (int i = 1; i <= 2001; ++i) b.feed("line " + std::to_string(i) + "\n");
  EXPECT_EQ(b.lines().size(), 2000u);
  EXPECT_EQ(b.dropped_lines(), 1u);
  EXPECT_EQ(b.lines().front(), "line 2");
  auto excerpt = b.snapshot().read(1000, "line 2");
  ASSERT_FALSE(excerpt.lines.empty());
  EXPECT_EQ(excerpt.first_line, 2u);
  EXPECT_EQ(excerpt.last_line, 2001u);
}

TEST(TerminalBuffer, CurrentLineCountsAndShows) {
  TerminalBuffer b;
  b.feed("done\n$ ");
  EXPECT_EQ(b.buffered_line_count(), 2u);
  EXPECT_EQ(b.snapshot().lines, (std::vector<std::string>{"done", "$"}));
  TerminalBuffer spaces;
  spaces.feed("done\n   ");
  EXPECT_EQ(spaces.buffered_line_count(), 2u);
  EXPECT_EQ(spaces.snapshot().lines.size(), 1u);
}

TerminalSnapshot numbered(int count) {
  TerminalSnapshot s;
  for (int i = 1; i <= count; ++i) s.lines.push_back("line " + std::to_string(i));
  return s;
}

TEST(TerminalSnapshotRead, PlainReadLimits) {
  auto s = numbered(1500);
  auto one = s.read(0, std::nullopt);
  EXPECT_EQ(one.lines, (std::vector<std::string>{"line 1500"}));
  EXPECT_EQ(one.first_line, 1500u);
  EXPECT_TRUE(one.truncated);
  EXPECT_FALSE(one.matches);
  auto most = s.read(5000, std::string());
  EXPECT_EQ(most.lines.size(), 1000u);
  EXPECT_EQ(most.first_line, 501u);
  EXPECT_EQ(most.last_line, 1500u);
  EXPECT_EQ(most.buffered_lines, 1500u);
  auto all = numbered(3).read(10, std::nullopt);
  EXPECT_FALSE(all.truncated);
  EXPECT_EQ(all.first_line, 1u);
}

TEST(TerminalSnapshotRead, GrepIsCaseInsensitiveWithContextBlocks) {
  TerminalSnapshot s;
  s.dropped_lines = 10;
  for (int i = 0; i < 14; ++i) s.lines.push_back("ok " + std::to_string(i));
  s.lines[2] = "an error here";
  s.lines[6] = "ERRor again";  // four apart: one block
  s.lines[12] = "Error last";  // six apart: a new block
  auto e = s.read(200, "ERR");
  EXPECT_EQ(e.matches, 3u);
  EXPECT_EQ(e.first_line, 11u);
  EXPECT_EQ(e.lines, (std::vector<std::string>{"11-ok 0", "12-ok 1", "13:an error here", "14-ok 3", "15-ok 4",
                                               "16-ok 5", "17:ERRor again", "18-ok 7", "19-ok 8", "--", "21-ok 10",
                                               "22-ok 11", "23:Error last", "24-ok 13"}));
  auto tail = s.read(3, "err");
  EXPECT_TRUE(tail.truncated);
  EXPECT_EQ(tail.lines, (std::vector<std::string>{"22-ok 11", "23:Error last", "24-ok 13"}));
}

TEST(TerminalSnapshotRead, GrepUsesUnicodeLowerCase) {
  TerminalSnapshot s;
  s.lines = {"STRASSE ÄRGER", "nothing"};
  auto e = s.read(10, "ärger");
  EXPECT_EQ(e.matches, 1u);
}

TEST(TerminalSnapshotRead, GrepRunsOnRedactedLines) {
  TerminalSnapshot s;
  s.lines = {"API_KEY=abcdefghij"};
  EXPECT_EQ(s.read(10, "abcdefghij").matches, 0u);
  EXPECT_EQ(s.read(10, std::nullopt).redacted_lines, 1u);
}

TEST(TextHelpers, TrimAndLower) {
  EXPECT_EQ(base::trim_unicode_white_space("\u2003 ab c\t\u00a0"), "ab c");
  EXPECT_EQ(base::trim_unicode_white_space("   "), "");
  EXPECT_EQ(base::unicode_lower("ÄÖÜ ABC"), "äöü abc");
  EXPECT_EQ(base::utf8_scalar_count("aé日😀"), 4u);
}

}  // namespace
}  // namespace terminals
