// The shared gh pieces: text cleaning and clipping, failure words, name rules and repository
// references, typed JSON reading, the check verdict; and real runs of a small fake gh on the PATH.
#include "github/internal/gh.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log_capture.h"
#include "base/temp_home.h"
#include "base/utf8.h"
#include "support/files.h"
#include "support/live_group.h"
#include "support/scoped_env.h"

namespace {

using nlohmann::json;
// Kept as a string of its own because a hex escape in a literal runs on through any hex digits
// behind it; text joined at run time cannot become part of it.
const std::string kEsc = "\x1b";

TEST(GhText, StripAnsiDropsControlSequencesInOnePass) {
  // A sequence is removed from the escape through its final letter. An escape that opens no such
  // sequence loses just itself, so "(B" stays as text. A sequence cut off at the end of the input
  // goes completely, and of two escapes in a row the second still starts its own sequence. Letters
  // outside ASCII around a sequence must come through whole.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {kEsc + "[1;31mred" + kEsc + "[0m", "red"},
      {kEsc + "(B", "(B"},
      {"tail" + kEsc + "[12", "tail"},
      {"end" + kEsc, "end"},
      {kEsc + kEsc + "[2Kx", "x"},
      {"ä" + kEsc + "[?25lö", "äö"},
      {"plain text", "plain text"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(github::strip_ansi(in), out) << in;
}

TEST(GhText, FirstLineIsTheFirstNonBlankLineTrimmedAndCut) {
  const std::string long_line(350, 'x');
  // Blank means Unicode white space, so lines holding a no-break or ideographic space are skipped
  // or trimmed too. Input without a usable line gives a fixed German text, so callers have
  // something to show. The cut at 300 adds no ellipsis, unlike clip_chars.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n   \n  error: no pull requests found  \r\nmore", "error: no pull requests found"},
      {"", "Der gh-Befehl ist fehlgeschlagen."},
      {" \n\t\r\n\u00a0\n", "Der gh-Befehl ist fehlgeschlagen."},
      {long_line + "\nnext", std::string(300, 'x')},
      {"\u3000ü first\nsecond", "ü first"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(github::first_line(in), out) << in;
  std::string umlauts;
  for (int i = 0; i < 350; ++i) umlauts += "ü";
  // The letter takes two bytes, so a cut at 300 bytes would leave 150 of them; the count proves
  // that characters are meant.
  EXPECT_EQ(base::utf8_scalar_count(github::first_line(umlauts)), 300u);
}

TEST(GhText, ClipCharsCountsCharactersNotBytes) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
    bool clipped;
  };
  // The mark is added on top of the limit, so a clipped text has one character more than max:
  // "abcd" with 3 becomes three letters and the ellipsis. Text of exactly max characters is
  // untouched, even if it has twice as many bytes, as the three umlauts do. With a limit of 0 the
  // mark is what remains.
  const std::vector<Case> cases = {
      {"abc", 3, "abc", false}, {"abcd", 3, "abc…", true}, {"äöüß", 3, "äöü…", true},
      {"äöü", 3, "äöü", false}, {"x", 0, "…", true},       {"", 0, "", false},
  };
  for (const auto& c : cases) {
    const auto r = github::clip_chars(c.in, c.max);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.clipped, c.clipped) << c.in;
  }
}

TEST(GhText, ClassifyApiFailureSortsByLowerCaseText) {
  // Signs of a missing login are tested before the status codes, so a text with both 404 and the
  // login hint is notAuthenticated. A 403 counts as notFound, because for the caller a resource it
  // may not see is as good as absent. Text that fits neither group is "failed".
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"HTTP 401: Bad credentials", "notAuthenticated"},
      {"HTTP 403: Resource not accessible by integration", "notFound"},
      {"HTTP 404: Not Found", "notFound"},
      {"timeout", "failed"},
      {"HTTP 404 then: To get started with GitHub CLI, please run:  gh auth login", "notAuthenticated"},
      {"You are NOT LOGGED into any GitHub hosts", "notAuthenticated"},
      {"Authentication Required", "notAuthenticated"},
      {"could not resolve: NOT FOUND", "notFound"},
      {"", "failed"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(github::classify_api_failure(in), out) << in;
}

TEST(GhText, MapStateGivesTheDisplayWord) {
  struct Case {
    std::string state;
    bool draft;
    std::string_view word;
  };
  // Merged and closed are final and win over the draft flag, which matters for an open pull
  // request alone. An unknown word is shown as open, so ("whatever", false) does not produce a
  // word the display has no name for.
  const std::vector<Case> cases = {
      {"merged", true, "merged"}, {"OPEN", true, "draft"},     {"", false, "open"}, {"Closed", false, "closed"},
      {"CLOSED", true, "closed"}, {"whatever", false, "open"}, {"", true, "draft"},
  };
  for (const auto& c : cases) EXPECT_EQ(github::map_state(c.state, c.draft), c.word) << c.state << c.draft;
}

TEST(GhNames, RepositoryNameRule) {
  // One to 100 ASCII letters, digits, dots, hyphens and underscores. The names "." and ".." are
  // refused on top of that, since in a path they mean a directory and not a repository; three dots
  // have no such meaning and pass.
  const std::vector<std::pair<std::string, bool>> cases = {
      {".", false},
      {"..", false},
      {".github", true},
      {"a_b-c.d", true},
      {"", false},
      {std::string(100, 'r'), true},
      {std::string(101, 'r'), false},
      {"a/b", false},
      {"bär", false},
      {"a b", false},
      {"...", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(github::is_github_repo(name), ok) << name;
}

TEST(GhNames, OwnerRule) {
  // Stricter than the repository rule: at most 39 characters, no dot or underscore, and a hyphen
  // only between other characters.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"-abc", false},
      {"abc-", false},
      {std::string(40, 'o'), false},
      {std::string(39, 'o'), true},
      {"a-b", true},
      {"_", false},
      {"", false},
      {"a.b", false},
      {"A9", true},
  };
  for (const auto& [owner, ok] : cases) EXPECT_EQ(github::is_github_owner(owner), ok) << owner;
}

TEST(GhRepoRef, TheHostIsStoredInLowerCaseAndBadPartsAreRefused) {
  auto ref = github::RepoRef::make("Git.Example:8443", "Owner", "Repo.x");
  ASSERT_TRUE(ref);
  // Host names do not depend on case, so lowering the host once lets references be compared
  // directly. Owner and name keep their spelling.
  EXPECT_EQ(ref->host(), "git.example:8443");
  EXPECT_EQ(ref->owner(), "Owner");
  EXPECT_EQ(ref->name(), "Repo.x");
  // The last entry is one character above the 253 that a host name may have; the line after the
  // loop shows that 253 itself is accepted.
  for (const std::string& host : std::vector<std::string>{".example", "-example", "", "ex ample", "ex/ample",
                                                          "bär.example", std::string(254, 'h')})
    EXPECT_FALSE(github::RepoRef::make(host, "o", "r")) << host;
  EXPECT_TRUE(github::RepoRef::make(std::string(253, 'h'), "o", "r"));
  // make() applies the owner and repository rules tested above, so code that holds a reference
  // need not check its parts again.
  EXPECT_FALSE(github::RepoRef::make("github.com", "-o", "r"));
  EXPECT_FALSE(github::RepoRef::make("github.com", "o", ".."));
}

TEST(GhRepoRef, FromPullRequestUrl) {
  const auto ref = github::repo_ref_from_pr_url("https://GHE.Example/acme/widgets/pull/7");
  ASSERT_TRUE(ref);
  // Equal although one host came from a mixed-case URL, because both sides went through make().
  EXPECT_EQ(*ref, *github::RepoRef::make("ghe.example", "acme", "widgets"));
  EXPECT_TRUE(github::repo_ref_from_pr_url("https://github.com/acme/widgets/pull/"));  // the number is not examined
  EXPECT_TRUE(github::repo_ref_from_pr_url("https://github.com/acme/widgets/pull/7/files"));
  // The scheme has to be lower-case https, the fixed word must be "pull", and a slash has to
  // follow it. A doubled slash makes the owner part empty and shifts the rest, so it is refused as
  // well.
  for (const std::string url : {"http://github.com/acme/widgets/pull/7", "HTTPS://github.com/acme/widgets/pull/7",
                                "https://github.com/acme/widgets/issues/7", "https://github.com/acme/widgets/pull",
                                "https://github.com/-acme/widgets/pull/7", "https://github.com//acme/widgets/pull/7",
                                "https:///acme/widgets/pull/7", ""})
    EXPECT_FALSE(github::repo_ref_from_pr_url(url)) << url;
}

TEST(GhJson, ParseErrorsCarryTheParsersDescription) {
  auto ok = github::parse_json(R"({"number": 7})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["number"], 7);
  auto bad = github::parse_json(R"({"number": 7)");
  ASSERT_FALSE(bad);
  // The text has twelve characters and lacks its closing brace, so the error is at column 13,
  // where the input ends.
  EXPECT_TRUE(bad.error().starts_with("parse error at line 1, column 13: ")) << bad.error();
  EXPECT_FALSE(github::parse_json(""));
  // A valid value followed by other text is an error. Output with something appended to it is
  // therefore not mistaken for a good answer.
  EXPECT_FALSE(github::parse_json("{} trailing"));
}

TEST(GhJson, NestingIsBoundedSoADeepAnswerCannotOverflowTheStack) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The limit itself is accepted and one level more is refused, with a message of its own instead
  // of the parser's.
  EXPECT_TRUE(github::parse_json(nested(128)));
  auto deep = github::parse_json(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "JSON nested deeper than 128 levels");
  // Has to come back as an ordinary error. Handled recursively, this many levels could use up the
  // stack and end the process.
  EXPECT_FALSE(github::parse_json(nested(1'000'000)));
  std::string objects;
  // Objects count towards the depth like arrays. The text is otherwise well-formed, with 200
  // braces opened and closed, so depth is the one reason left to refuse it.
  for (int i = 0; i < 200; ++i) objects += R"({"a":)";
  objects += "1" + std::string(200, '}');
  EXPECT_FALSE(github::parse_json(objects));
}

TEST(GhJson, FieldsAreReadByType) {
  // "max" is the largest unsigned 64-bit value and "huge" is one more. nlohmann stores a number
  // that does not fit as floating point, which is why uint_field refuses "huge" and does not
  // return a rounded value.
  const json v = json::parse(R"({"n": 7, "neg": -3, "text": "12", "frac": 1.5, "big": 5000000000,
    "huge": 18446744073709551616, "max": 18446744073709551615, "s": "", "b": true, "null": null})");
  EXPECT_EQ(github::uint_field(v, "n"), 7u);
  EXPECT_EQ(github::uint_field(v, "max"), 18446744073709551615ULL);
  for (const char* key : {"neg", "text", "frac", "huge", "missing", "null", "b"})
    EXPECT_FALSE(github::uint_field(v, key)) << key;
  // Too large for 32 bits, so it is held at the largest value instead of wrapping to 705,032,704.
  // Unlike uint_field, this reader gives 0 for unusable input, so its callers cannot tell a zero
  // from a missing field.
  EXPECT_EQ(github::u32_field(v, "big"), 4'294'967'295u);
  EXPECT_EQ(github::u32_field(v, "n"), 7u);
  EXPECT_EQ(github::u32_field(v, "neg"), 0u);
  EXPECT_EQ(github::u32_field(v, "text"), 0u);
  EXPECT_EQ(github::text_field(v, "text"), "12");
  // Present but empty is a result, not a missing field; code that treats both alike has to test
  // for it itself.
  EXPECT_EQ(github::text_field(v, "s"), "");
  EXPECT_FALSE(github::text_field(v, "n"));
  EXPECT_EQ(github::bool_field(v, "b"), true);
  EXPECT_FALSE(github::bool_field(v, "n"));
  // An answer can have a different shape than expected. Looking up a key in an array, a text or a
  // number must give nothing, where a direct access in nlohmann would throw.
  for (const json& not_object : {json::array({1}), json("n"), json(7), json()}) {
    EXPECT_FALSE(github::text_field(not_object, "n"));
    EXPECT_FALSE(github::uint_field(not_object, "n"));
    EXPECT_FALSE(github::bool_field(not_object, "n"));
  }
}

TEST(GhChecks, CheckVerdict) {
  // The status is read first: anything other than completed means pending, so QUEUED wins over a
  // SUCCESS conclusion. Next comes the conclusion, and state is used when there is none. Values
  // that are not text are skipped, so status 5 does not block "neutral". Skipped and neutral count
  // as success, cancelled and timed out as failure, and a word outside the known groups, such as
  // STALE, gives "none".
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {R"({"status":"completed","conclusion":"failure"})", "failure"},
      {R"({"status":"QUEUED","conclusion":"SUCCESS"})", "pending"},
      {R"({"state":"SUCCESS"})", "success"},
      {R"({"status":"","conclusion":"","state":"ERROR"})", "failure"},
      {R"({})", "none"},
      {R"({"conclusion":"STALE"})", "none"},
      {R"({"status":5,"conclusion":"neutral"})", "success"},
      {R"({"conclusion":7,"state":"pending"})", "pending"},
      {R"({"status":"COMPLETED","conclusion":"skipped"})", "success"},
      {R"({"conclusion":"TIMED_OUT"})", "failure"},
      {R"({"conclusion":"cancelled"})", "failure"},
      {R"({"conclusion":"ACTION_REQUIRED"})", "failure"},
      {R"({"conclusion":"STARTUP_FAILURE"})", "failure"},
      {R"({"state":"QUEUED"})", "pending"},
      {R"({"state":"waiting"})", "pending"},
      {R"({"state":"EXPECTED"})", "pending"},
      {R"({"state":"REQUESTED"})", "pending"},
      {R"({"state":"IN_PROGRESS"})", "pending"},
      {R"({"status":"IN_PROGRESS"})", "pending"},
      {R"({"state":""})", "none"},
      {R"("SUCCESS")", "none"},
      {R"([{"state":"SUCCESS"}])", "none"},
  };
  for (const auto& [check, verdict] : cases) EXPECT_EQ(github::check_verdict(json::parse(check)), verdict) << check;
}

TEST(GhHost, TheTestSwitchOnlyNamesHostsUnderDotTest) {
  // A null value removes the variable for this test, so a setting in the developer's shell cannot
  // change the default that is checked next.
  test_support::ScopedEnv var("AMBREL_TEST_GITHUB_HOST", nullptr);
  EXPECT_EQ(github::public_host(), "github.com");
  for (const auto& [value, host] : std::vector<std::pair<std::string, std::string>>{
           {"github.test", "github.test"}, {"API.GitHub.Test", "api.github.test"}, {"a-b.c.test", "a-b.c.test"}}) {
    var.set(value.c_str());
    EXPECT_EQ(github::public_host(), host) << value;
  }
  // The value has to end in .test, a top-level name reserved for testing, so the switch cannot
  // point a run at a real host. The labels before it follow host name rules: none may be empty or
  // have a hyphen at its edge, and no port is allowed. "evil.test.example" has test in the middle,
  // which is not enough.
  for (const std::string value : {"github.com", "test", ".test", "a..test", "-a.test", "a-.test", "evil.test.example",
                                  "github.test:443", "a b.test", ""}) {
    // Created anew for each value, so the one line expected below comes from the two calls with
    // this value.
    base::LogCapture log;
    var.set(value.c_str());
    EXPECT_EQ(github::public_host(), "github.com") << value;
    EXPECT_EQ(github::public_host(), "github.com") << value;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << value;  // once per value, not per run
    EXPECT_TRUE(lines[0].starts_with("[github] ")) << lines[0];
  }
}

// A fake gh first on the PATH; the runs find it through the real program lookup.
class FakeGh : public ::testing::Test {
 protected:
  // Writes the body as the gh script in bin_. Tests that leave this call out run without a gh in
  // that directory.
  void install(std::string_view body) { test_support::write_script(bin_ / "gh", body); }
  base::TempDir dir_;
  // Members are initialised in the order they are declared, and this one needs dir_, path_ needs
  // this one, and env_ needs path_. Moving them apart would read a member before it exists.
  std::filesystem::path bin_ = dir_.path() / "bin";
  // The system directories stay on the path because the scripts call programs such as cat, head,
  // tr and sleep.
  std::string path_ = bin_.string() + ":/usr/bin:/bin";
  test_support::ScopedEnv env_{"PATH", path_.c_str()};
  // Set to a value that differs from the one gh should get, so the tests can see it being
  // overwritten and not just inherited.
  test_support::ScopedEnv color_{"NO_COLOR", "0"};
};

TEST_F(FakeGh, TheCommandIsTheProgramOnThePathWithTheFourVariablesInOrder) {
  install("exit 0");
  const auto command = github::gh_command(dir_.path(), {"pr", "view", "--json", "number"});
  EXPECT_EQ(command.program, (bin_ / "gh").string());
  EXPECT_EQ(command.args, (std::vector<std::string>{"pr", "view", "--json", "number"}));
  EXPECT_EQ(command.cwd, dir_.path());
  EXPECT_EQ(command.stdin_mode.mode, platform::process::StdioMode::Null);
  EXPECT_EQ(command.stdout_mode.mode, platform::process::StdioMode::Pipe);
  EXPECT_EQ(command.stderr_mode.mode, platform::process::StdioMode::Pipe);
  EXPECT_EQ(command.env.get("PATH"), path_);    // inherited
  EXPECT_EQ(command.env.get("NO_COLOR"), "1");  // set over the inherited value
  std::vector<std::string> ours;
  // The command carries the whole inherited environment, so the four variables are picked out
  // before their order is compared.
  for (const auto& entry : command.env.entries()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name == "GH_PROMPT_DISABLED" || name == "GH_NO_UPDATE_NOTIFIER" || name == "NO_COLOR" || name == "CLICOLOR")
      ours.push_back(entry);
  }
  // NO_COLOR was inherited, so it keeps its place; the others follow in their order.
  EXPECT_EQ(ours,
            (std::vector<std::string>{"NO_COLOR=1", "GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1", "CLICOLOR=0"}));
}

TEST_F(FakeGh, WithoutGhOnThePathTheBareNameIsKeptAndTheRunSaysItIsMissing) {
  // Leaves bin_ alone on the path, without the system directories, so a gh installed on the
  // machine cannot be found. It is destroyed before the fixture's own PATH setting, and the two
  // are undone in the right order.
  test_support::ScopedEnv no_gh("PATH", bin_.c_str());
  const auto command = github::gh_command(dir_.path(), {"--version"});
  EXPECT_EQ(command.program, "gh");
  auto run = github::run_gh(dir_.path(), {"--version"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "gh ist nicht installiert oder nicht im PATH gefunden.");
}

TEST_F(FakeGh, ARunSeesItsFolderArgumentsQuietingVariablesAndNoInput) {
  // The shell's printf repeats its format for each argument, so every value is followed by a bar
  // and the empty third argument shows as two bars in a row. cat copies standard input: with the
  // null device it ends at once, with an inherited terminal it would wait.
  install(R"(printf '%s|' "$PWD" "$@" "$GH_PROMPT_DISABLED" "$GH_NO_UPDATE_NOTIFIER" "$NO_COLOR" "$CLICOLOR"
cat; echo "<end>"; echo oops >&2; exit 3)");
  const auto folder = std::filesystem::canonical(dir_.path());
  auto run = github::run_gh(folder, {"api", "a b", ""});
  // A non-zero exit is still a result, with both outputs and the code. The error side is for runs
  // that did not start or did not finish in time.
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->stdout_text, folder.string() + "|api|a b||1|1|1|0|<end>\n");
  EXPECT_EQ(run->stderr_text, "oops\n");
  EXPECT_EQ(run->code, 3);
  EXPECT_FALSE(run->truncated);
}

TEST_F(FakeGh, AnAnswerAboveTheCapIsCutAndThenUnreadable) {
  // Writes well-formed JSON whose title alone is larger than the cap, so whatever makes it
  // unreadable is the cut. The script still ends with code 0, so the code alone does not tell the
  // caller that something is missing; truncated does.
  install(R"(printf '{"number": 1, "title": "'; head -c 300000 /dev/zero | tr '\0' a; printf '"}')");
  auto run = github::run_gh(dir_.path(), {"pr", "view"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->truncated);
  EXPECT_EQ(run->code, 0);
  EXPECT_TRUE(run->stdout_text.ends_with("\n[… weitere Ausgabe gekürzt …]"));
  // Exactly the cap is kept and the notice is added to it, so the text can be longer than
  // kStdoutCap.
  EXPECT_EQ(run->stdout_text.size(), github::kStdoutCap + std::string_view("\n[… weitere Ausgabe gekürzt …]").size());
  auto parsed = github::parse_json(run->stdout_text);
  ASSERT_FALSE(parsed);
  // The description names the place; the quoted rest of the cut title is clipped.
  EXPECT_TRUE(parsed.error().starts_with("parse error at line 2, column 0: ")) << parsed.error();
  EXPECT_EQ(base::utf8_scalar_count(parsed.error()), 301u);
  EXPECT_TRUE(parsed.error().ends_with("aaa…"));
}

TEST_F(FakeGh, LongErrorOutputArrivesWhole) {
  // A thousand pairs are 2,000 characters but 3,000 bytes. The blanks and the line break at the
  // end are there to be trimmed before counting.
  install(R"(i=0; while [ $i -lt 1000 ]; do printf 'äb'; i=$((i+1)); done >&2; printf '  \n' >&2; exit 1)");
  auto run = github::run_gh(dir_.path(), {"pr", "list"});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->code, 1);
  const std::string_view trimmed = base::trim_unicode_white_space(run->stderr_text);
  EXPECT_EQ(base::utf8_scalar_count(trimmed), 2000u);
  // 500 characters are 250 pairs, and the ellipsis comes on top.
  EXPECT_EQ(github::clip_chars(trimmed, 500).text, [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "äb";
    return s + "…";
  }());
}

TEST_F(FakeGh, ARunPastFifteenSecondsEndsWithTheTimeLimitTextAndItsGroupIsGone) {
  const auto pid_file = dir_.path() / "pid";
  // The shell records its own process number and then has two sleeps, one in the background.
  // Ending the shell alone would leave them running, so the whole process group has to go.
  install("echo $$ > '" + pid_file.string() + "'; sleep 20 & sleep 20");
  const auto start = std::chrono::steady_clock::now();
  auto run = github::run_gh(dir_.path(), {"pr", "view"});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "Der gh-Befehl hat das Zeitlimit überschritten.");
  EXPECT_GE(took, std::chrono::seconds(15));
  // Leaves two and a half seconds for ending the group. Both sleeps last 20 seconds, so a runner
  // that waited for the script to finish by itself would miss this bound.
  EXPECT_LT(took, std::chrono::milliseconds(17'500));
  // The file ends with a line break from echo, so the text up to it is taken. The shell's process
  // number serves as the group's, which holds because the run starts gh as the leader of a new
  // group.
  EXPECT_TRUE(test_support::group_gone(
      test_support::read_file(pid_file).substr(0, test_support::read_file(pid_file).find('\n'))));
}

}  // namespace
