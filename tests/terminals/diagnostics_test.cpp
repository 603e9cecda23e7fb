/*
 * Checks how the output of linters and formatters becomes a short report: running the tool with
 * limits, splitting its text into lines, removing the file's path, clipping and capping. ESLint
 * takes its own route, with a search for its configuration and a conversion of its JSON into
 * similar lines. The text steps are tested on fixed strings; only the configuration search and the
 * runner touch files or start processes.
 */
#include "terminals/diagnostics.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_home.h"

namespace terminals {
namespace {

// n counts copies, not bytes: 300 copies of é are 600 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The limit counts characters, so 600 bytes of é pass whole, while a 301st character is replaced
// by the ellipsis.
TEST(ClipLine, ThreeHundredCharacters) {
  EXPECT_EQ(clip_line(repeat("é", 300)), repeat("é", 300));
  EXPECT_EQ(clip_line(repeat("a", 301)), repeat("a", 300) + "…");
}

// The first case meets the cap of 40 lines, the others a byte cap. Four lines of 250 four-byte
// characters take 4003 bytes with their line feeds, and a fifth would make 5004. Lines of 1000
// letters are first clipped to 303 bytes, so 13 take 3951 and a 14th would make 4255.
TEST(ReportWithOverflow, CapsLinesAndBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::size_t shown;
    std::string note;
  } cases[] = {
      {"FortyOneShort", std::vector<std::string>(41, "0123456789"), 40, "… 1 more line(s) not shown"},
      {"FourByteCharacters", std::vector<std::string>(7, repeat("😀", 250)), 4, "… 3 more line(s) not shown"},
      {"ClippedAscii", std::vector<std::string>(20, repeat("a", 1000)), 13, "… 7 more line(s) not shown"},
  };
  for (const auto& c : cases) {
    auto r = report_with_overflow("ruff", c.lines, false);
    ASSERT_TRUE(r) << c.name;
    std::vector<std::string> parts;
    for (std::size_t at = 0;;) {
      auto nl = r->output.find('\n', at);
      parts.push_back(r->output.substr(at, nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    // One part more than the lines shown, for the closing note.
    EXPECT_EQ(parts.size(), c.shown + 1) << c.name;
    EXPECT_EQ(parts.back(), c.note) << c.name;
    EXPECT_TRUE(r->truncated) << c.name;
  }
  // Nothing but blank lines gives no report at all.
  EXPECT_FALSE(report_with_overflow("ruff", {"  ", ""}, false));
  // The last argument says the input was already cut, and the report stays marked as truncated
  // although no line was left out.
  auto kept = report_with_overflow("gofmt", {"x  \t"}, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->output, "x");
  EXPECT_TRUE(kept->truncated);
}

TEST(WithoutPathPrefix, AbsoluteThenRelative) {
  EXPECT_EQ(without_path_prefix("/h/p/a.py:1:2: F401", "/h/p/a.py", "/h"), "1:2: F401");
  EXPECT_EQ(without_path_prefix("p/a.py:3:1: E1", "/h/p/a.py", "/h"), "3:1: E1");
  // Under another root the relative spelling no longer names the file, so the line stays whole; so
  // does a bare path with no colon after it.
  EXPECT_EQ(without_path_prefix("p/a.py:3:1: E1", "/h/p/a.py", "/elsewhere"), "p/a.py:3:1: E1");
  EXPECT_EQ(without_path_prefix("/h/p/a.py", "/h/p/a.py", "/h"), "/h/p/a.py");
}

TEST(SplitReportLines, LineFeedsAndCarriageReturns) {
  EXPECT_EQ(split_report_lines("/f.go:1:1: x\r\nsecond\n", "/f.go", "/"),
            (std::vector<std::string>{"1:1: x", "second"}));
  EXPECT_TRUE(split_report_lines("", "/f", "/").empty());
}

TEST(EslintReportLines, MessagesToLines) {
  // Only the number 2 means error; the text "2" becomes a warning. A missing column and a negative
  // line turn into 0, a line feed in a message into a blank. The message without a line is left
  // out, as is the result whose messages are no array.
  auto lines = eslint_report_lines(R"( [{"messages":[
      {"ruleId":"no-unused-vars","severity":2,"message":"'x' is unused","line":1,"column":5},
      {"ruleId":null,"severity":1,"message":"File ignored because of a matching ignore pattern"},
      {"severity":1,"message":"Parsing\nerror","line":2},
      {"ruleId":"semi","severity":"2","message":"m","line":-1,"column":3}]}, {"messages":5}] )");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"1:5 error 'x' is unused (no-unused-vars)", "2:0 warning Parsing error",
                                              "0:3 warning m (semi)"}));
  EXPECT_FALSE(eslint_report_lines("not json"));
  EXPECT_TRUE(eslint_report_lines("{}")->empty());
}

TEST(HasEslintConfig, FilesAndPackageMember) {
  base::TempDir dir;
  auto root = dir.path();
  EXPECT_FALSE(has_eslint_config(root));
  std::ofstream(root / "package.json") << R"({"name":"x"})";
  EXPECT_FALSE(has_eslint_config(root));
  // The member's presence counts, even with null as its value. The temporary stream closes at the
  // end of the statement, so the file is complete before it is looked at.
  std::ofstream(root / "package.json") << R"({"eslintConfig":null})";
  EXPECT_TRUE(has_eslint_config(root));
  std::filesystem::create_directory(root / "sub");
  std::ofstream(root / "sub" / ".eslintrc.yml") << "";
  EXPECT_TRUE(has_eslint_config(root / "sub"));
}

TEST(RunCheck, CapturesAndTimesOut) {
  auto done = run_check({"/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, "/"});
  EXPECT_EQ(done.kind, CheckOutcome::Kind::Finished);
  EXPECT_EQ(done.stdout_text, "out\n");
  EXPECT_EQ(done.stderr_text, "err\n");
  EXPECT_TRUE(done.exited_normally);
  EXPECT_EQ(done.exit_code, 4);
  // One byte more than 4 MiB: the capture stops at its limit and says so.
  auto big = run_check({"/bin/sh", {"-c", "head -c 4194305 /dev/zero"}, "/"});
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.stdout_text.size(), kCaptureLimit);
  auto slow = run_check({"/bin/sleep", {"5"}, "/"}, std::chrono::milliseconds(200));
  EXPECT_EQ(slow.kind, CheckOutcome::Kind::TimedOut);
  // A program that cannot start is told apart from one that ran and exited with an error.
  auto missing = run_check({"/nonexistent/tool", {}, "/"});
  EXPECT_EQ(missing.kind, CheckOutcome::Kind::Failed);
}

}  // namespace
}  // namespace terminals
