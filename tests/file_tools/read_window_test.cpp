// The read window against the sizes the model's answer allows, and the edit commands' pure parts.
#include "file_tools/read_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_tools/edit_file.h"
#include "file_tools/file_info.h"

namespace file_tools {
namespace {

// Lines of different length, number and character width drive fit_read_window into its cost cap,
// its byte cap or neither, and the flags must tell which one cut. The remaining tests cover the
// file size limit, extensions, the decoding of edits and the snippet shown after a change. The
// views made here only point into the strings, so the vector passed in must outlive their use.
std::vector<std::string_view> views(const std::vector<std::string>& lines) { return {lines.begin(), lines.end()}; }

TEST(FitReadWindow, OneLongAsciiLineIsCutByCost) {
  const std::vector<std::string> lines{std::string(100'000, 'a')};
  const ReadWindow w = fit_read_window(views(lines));
  EXPECT_EQ(w.content.size(), 87'492u);
  // A line that is cut short counts as shown but not as complete.
  EXPECT_EQ(w.complete_lines, 0u);
  EXPECT_EQ(w.shown_lines, 1u);
  EXPECT_TRUE(w.left_out);
  EXPECT_TRUE(w.token_capped);
  EXPECT_EQ(token_estimate(views(lines)), 28'573u);
}

TEST(FitReadWindow, FourByteCharactersAreCutByBytes) {
  std::string line;
  for (int i = 0; i < 75'000; ++i) line += "\xF0\x9F\x98\x80";
  const std::vector<std::string> lines{line};
  const ReadWindow w = fit_read_window(views(lines));
  // The input is 75,000 * 4 = 300,000 bytes. The cut at 262,144 keeps 65,536 whole characters, so
  // none is split.
  EXPECT_EQ(w.content.size(), 262'144u);
  EXPECT_TRUE(w.left_out);
  EXPECT_FALSE(w.token_capped);
  // Failing on bytes and cost at once is no token cap either; the cut is by characters first.
  const std::vector<std::string> ascii{std::string(300'000, 'a')};
  const ReadWindow both = fit_read_window(views(ascii));
  EXPECT_EQ(both.content.size(), 87'492u);
  EXPECT_FALSE(both.token_capped);
}

TEST(FitReadWindow, ManyLinesStopAtTheFirstThatFails) {
  const std::vector<std::string> lines(2'000, std::string(100, 'x'));
  const ReadWindow w = fit_read_window(views(lines));
  // Both counts agree because the line that no longer fits is dropped whole; in the one-line tests
  // above, the first line is cut instead.
  EXPECT_EQ(w.complete_lines, 810u);
  EXPECT_EQ(w.shown_lines, 810u);
  EXPECT_TRUE(w.token_capped);
  EXPECT_EQ(token_estimate(views(lines)), 61'714u);
}

TEST(FitReadWindow, TheJoiningLineFeedCountsAsAByte) {
  std::string half;
  // Two halves make 262,144 bytes, exactly the size the byte cap left above. The line feed between
  // them is one byte more, so the second half drops out.
  for (int i = 0; i < 32'768; ++i) half += "\xF0\x9F\x98\x80";  // 131,072 bytes
  const std::vector<std::string> lines{half, half};
  const ReadWindow w = fit_read_window(views(lines));
  EXPECT_EQ(w.complete_lines, 1u);
  EXPECT_TRUE(w.left_out);
  EXPECT_FALSE(w.token_capped);
}

TEST(FitReadWindow, EverythingFits) {
  const std::vector<std::string> lines{"a", "", "b"};
  const ReadWindow w = fit_read_window(views(lines));
  EXPECT_EQ(w.content, "a\n\nb");
  EXPECT_EQ(w.complete_lines, 3u);
  EXPECT_FALSE(w.left_out);
}

TEST(ReadLimits, SixtyFourMebibytesPass) {
  EXPECT_TRUE(ensure_within_read_limit(67'108'864));
  EXPECT_EQ(ensure_within_read_limit(67'108'865).error(),
            "Die Datei ist zu groß (67108865 Bytes); das Limit liegt bei 67108864 Bytes (64 MB). Bitte eine "
            "kleinere Datei oder einen Ausschnitt verwenden.");
}

TEST(ExtensionOf, LowerCasesByUnicode) {
  EXPECT_EQ(extension_of("/a/Report.PDF"), "pdf");
  EXPECT_EQ(extension_of("/a/x.ÄB"), "äb");
  // No extension and an empty one are different results: a name that only starts with a dot has
  // none, while "name." has an empty one.
  EXPECT_FALSE(extension_of("/a/.bashrc"));
  EXPECT_EQ(extension_of("/a/name."), "");
  EXPECT_FALSE(extension_of("/a/name"));
}

TEST(DecodeEdits, TakesObjectsAndArraysAndRefusesRepeatedKeys) {
  // The array form takes an optional third element for replace_all, and the unknown key "x" is
  // ignored. A repeated key is an error, so neither value wins silently.
  auto edits =
      decode_edits(R"([{"oldStr":"a","newStr":"b"},["c","d"],["e","f",true],{"oldStr":"g","newStr":"h","x":1}])");
  ASSERT_TRUE(edits) << edits.error();
  ASSERT_EQ(edits->size(), 4u);
  EXPECT_EQ((*edits)[1].old_str, "c");
  EXPECT_TRUE((*edits)[2].replace_all);
  EXPECT_FALSE((*edits)[3].replace_all);
  auto twice = decode_edits(R"([{"oldStr":"a","oldStr":"b","newStr":"c"}])");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate key \"oldStr\""), std::string::npos) << twice.error();
  EXPECT_EQ(decode_edits(R"([{"oldStr":"a"}])").error(), "missing field `newStr`");
  EXPECT_FALSE(decode_edits(R"([["a"]])"));
  EXPECT_FALSE(decode_edits(R"([[1,"b"]])"));
}

TEST(EditSnippet, ShowsThreeLinesAroundTheFirstChange) {
  std::string before, after;
  for (int i = 1; i <= 10; ++i) {
    before += "l" + std::to_string(i) + "\n";
    after += (i == 10 ? std::string("changed") : "l" + std::to_string(i)) + "\n";
  }
  EXPECT_EQ(edit_snippet(before, after), "7→l7\n8→l8\n9→l9\n10→changed");
  EXPECT_EQ(edit_snippet("a\r\nb\r\n", "a\r\nc\r\n"), "1→a\n2→c");
  EXPECT_EQ(edit_snippet("a\n", ""), "");
  // Text cut at the end: the change lies past the last line, which is shown with its neighbours.
  EXPECT_EQ(edit_snippet("a\nb\nc\n", "a\nb\n"), "1→a\n2→b");
}

}  // namespace
}  // namespace file_tools
