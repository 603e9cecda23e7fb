/*
 * Checks the text-level steps that turn a command line into words and paths: splitting, expansion
 * of tildes and variables, brace alternatives, lexical path cleanup, program names and glob
 * matching. These are tables of input and exact output, and the environment is supplied through a
 * lookup callback, so the machine's real variables and files do not matter. Malformed input such
 * as an open quote or a lone `$` has a defined result too, apart from a broken glob pattern, which
 * fails to compile.
 */
#include "workspace_access/command_words.h"

#include <map>

#include <gtest/gtest.h>

#include "base/glob.h"
#include "workspace_access/path_segments.h"

namespace workspace_access {
namespace {

using Words = std::vector<std::string>;

TEST(ScriptWordsTest, SplitsLikeTheTable) {
  struct Case {
    std::string line;
    Dialect dialect;
    Words words;
  };
  // The dialect decides the escape character: a backslash in Posix, a backtick in WindowsStyle,
  // where a backslash is plain text. Neighbouring operator characters form one word, so `2>&1`
  // becomes `2`, `>&`, `1`. A Posix backtick merely separates words. Empty quotes yield no word,
  // an open quote runs to the end of the line, and a trailing backslash is dropped.
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", Dialect::Posix, {"cat", "~/.ssh/id_rsa"}},
      {"a\\ b", Dialect::Posix, {"a b"}},
      {"a\\ b", Dialect::WindowsStyle, {"a\\", "b"}},
      {"type C:\\Users\\x", Dialect::WindowsStyle, {"type", "C:\\Users\\x"}},
      {"a` b", Dialect::WindowsStyle, {"a b"}},
      {"a&&b", Dialect::Posix, {"a", "&&", "b"}},
      {"cmd 2>&1", Dialect::Posix, {"cmd", "2", ">&", "1"}},
      {"$(pwd)", Dialect::Posix, {"$", "(", "pwd", ")"}},
      {"echo `cat f`", Dialect::Posix, {"echo", "cat", "f"}},
      {"x ''", Dialect::Posix, {"x"}},
      {"x \"\"", Dialect::Posix, {"x"}},
      {"cat 'a b", Dialect::Posix, {"cat", "a b"}},
      {"cat \"a \\\"b", Dialect::Posix, {"cat", "a \"b"}},
      {"a'b c'\"d\"", Dialect::Posix, {"ab cd"}},
      {"'a\\b'", Dialect::Posix, {"a\\b"}},
      {"a\\", Dialect::Posix, {"a"}},
      {"# not a comment", Dialect::Posix, {"#", "not", "a", "comment"}},
      {"a\u00a0b\u3000c\u2028d\te\nf", Dialect::Posix, {"a", "b", "c", "d", "e", "f"}},
      {"a\u200bb", Dialect::Posix, {"a\u200bb"}},  // zero-width space is no White_Space
      {"cat <<EOF\nx", Dialect::Posix, {"cat", "<<", "EOF", "x"}},
      {"", Dialect::Posix, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(script_words(c.line, c.dialect), c.words) << c.line;
}

TEST(ScriptWordsTest, IsOperator) {
  // A word counts as an operator when it is not empty and consists of operator characters
  // throughout; one letter, as in `a>`, is enough to disqualify it.
  EXPECT_FALSE(is_operator(""));
  EXPECT_TRUE(is_operator(">&"));
  EXPECT_TRUE(is_operator(";|()<>&"));
  EXPECT_FALSE(is_operator("a>"));
}

TEST(ExpandTest, TildeAndVariables) {
  // `std::less<>` lets `find` take a `string_view` without building a string.
  const std::map<std::string, std::string, std::less<>> vars = {{"HOME", "/Users/me"}, {"LOWER", "up"}};
  // This lookup is exact about case, so `$lower` finding `LOWER` shows that `expand` itself
  // arrives at the upper-case spelling. `PWD` is not in the map; its value in the table comes from
  // the context's `/proj`.
  const ExpandContext context{"/proj", [&](std::string_view n) -> std::optional<std::string> {
                                if (auto it = vars.find(n); it != vars.end()) return it->second;
                                return std::nullopt;
                              }};
  // `~bob` is taken as a sibling of the home folder: `/Users/me` gives `/Users/bob`. `~-` cannot
  // be known and becomes a marker, while unset variables and incomplete forms such as `${` or `%%`
  // stay as typed. A tilde counts at the start of a word, so `x~/y` is left alone.
  const std::pair<std::string, std::string> cases[] = {
      {"$HOME/.ssh", "/Users/me/.ssh"},
      {"${env:HOME}", "/Users/me"},
      {"${HOME}x", "/Users/mex"},
      {"$Env:home", "/Users/me"},
      {"$ENV:HOME/x", "/Users/me/x"},
      {"$lower", "up"},
      {"%PWD%\\x", "/proj\\x"},
      {"$pWd/a", "/proj/a"},
      {"%home%", "/Users/me"},
      {"~", "/Users/me"},
      {"~/x", "/Users/me/x"},
      {"~\\x", "/Users/me\\x"},
      {"~+/x", "/proj/x"},
      {"~bob/x", "/Users/bob/x"},
      {"~-/x", "${__UNKNOWN__}/x"},
      {"$UNSET/x", "$UNSET/x"},
      {"$", "$"},
      {"${", "${"},
      {"%%", "%%"},
      {"%a b%", "%a b%"},
      {"a$", "a$"},
      {"$env:", "$env:"},
      {"$HOME$HOME", "/Users/me/Users/me"},
      {"x~/y", "x~/y"},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(expand(word, context), want) << word;

  // Values are not scanned again.
  const ExpandContext looping{"/p", [](std::string_view n) -> std::optional<std::string> {
                                // The value names itself in both notations; a second scan would
                                // expand it again without end.
                                if (n == "A") return std::string("$A%A%");
                                return std::nullopt;
                              }};
  EXPECT_EQ(expand("$A", looping), "$A%A%");

  // With no home folder known, the tilde forms stay as typed instead of shrinking to `/x`.
  const ExpandContext bare{"/p", [](std::string_view) { return std::optional<std::string>(); }};
  EXPECT_EQ(expand("~/x", bare), "~/x");
  EXPECT_EQ(expand("~bob", bare), "~bob");
  // `USERPROFILE` stands in when `HOME` is unset, even for a literal `$HOME`.
  const ExpandContext profile{"/p", [](std::string_view n) -> std::optional<std::string> {
                                if (n == "USERPROFILE") return std::string("/win/me");
                                return std::nullopt;
                              }};
  EXPECT_EQ(expand("~/x", profile), "/win/me/x");
  EXPECT_EQ(expand("$HOME", profile), "/win/me");
}

TEST(ExpandTest, PatternVariantReadsPwdFromTheEnvironment) {
  const ExpandContext context{"/proj", [](std::string_view n) -> std::optional<std::string> {
                                if (n == "PWD") return std::string("/from-env");
                                return std::nullopt;
                              }};
  EXPECT_EQ(expand("~+/x", context, PwdSource::Variable), "/from-env/x");
  EXPECT_EQ(expand("$pwd", context, PwdSource::Variable), "/from-env");
  // The two forms differ when `PWD` is unset: `~+` turns into nothing, leaving `/x`, but `$pwd`
  // stays as written.
  const ExpandContext unset{"/proj", [](std::string_view) { return std::optional<std::string>(); }};
  EXPECT_EQ(expand("~+/x", unset, PwdSource::Variable), "/x");
  EXPECT_EQ(expand("$pwd", unset, PwdSource::Variable), "$pwd");
}

TEST(BraceLexicalProgramTest, Tables) {
  // Without a comma the braces are literal text.
  EXPECT_EQ(brace_alternatives("{a}"), Words{"{a}"});
  EXPECT_EQ(brace_alternatives("x{,y}"), (Words{"x", "xy"}));
  EXPECT_EQ(brace_alternatives("~/.{ssh,aws}/x"), (Words{"~/.ssh/x", "~/.aws/x"}));
  // The group ends at the first closing brace, so nesting is not honoured: `b,{c,d` splits into
  // `b`, `{c` and `d`, and the rest, `}e{f,g}`, is appended to each. The later group `{f,g}` is
  // not expanded.
  EXPECT_EQ(brace_alternatives("a{b,{c,d}}e{f,g}"), (Words{"ab}e{f,g}", "a{c}e{f,g}", "ad}e{f,g}"}));
  EXPECT_EQ(brace_alternatives("a}{b"), Words{"a}{b"});

  // Works on the text without touching the disk. `/a/./b/../c` drops the dot, then `..` removes
  // `b`, leaving `/a/c`. A `..` with nothing left to remove vanishes, so `../x` becomes `x` and an
  // absolute path stops at `/`.
  const std::pair<std::string, std::string> lexical_cases[] = {{"/a/./b/../c", "/a/c"}, {"/..", "/"}, {"../x", "x"},
                                                               {"/a/b/../../..", "/"},  {"", ""},     {"a//b/", "a/b"}};
  for (const auto& [in, want] : lexical_cases) EXPECT_EQ(lexical(in), want) << in;

  // Takes the last component in lower case, beyond ASCII too, and strips one `.exe`, so
  // `a.exe.exe` keeps its inner one. A path with no program name gives an empty string, and an
  // invalid UTF-8 byte becomes U+FFFD.
  const std::pair<std::string, std::string> program_cases[] = {
      {"/usr/bin/FIND", "find"}, {"C:/Tools/PWSH.EXE", "pwsh"}, {"a.exe.exe", "a.exe"}, {"..", ""}, {"/", ""},
      {"ÉCHO", "écho"},          {"x\xff", "x\uFFFD"}};
  for (const auto& [in, want] : program_cases) EXPECT_EQ(program_name(in), want) << in;
}

TEST(GlobOptionsTest, GuardModeFoldsAndStopsAtSlash) {
  const base::GlobOptions mode{base::GlobSlash::Separator, base::GlobUnit::CodePoint,
                               &workspace_access::fold_component};
  struct Case {
    const char* pattern;
    const char* text;
    bool guard;  // in the guard's mode
    bool plain;  // with the default options
  };
  // In `[!a-c]` against `B`, the guard folds to `b`, which is in the range, so the negation fails;
  // the default options compare the capital, which lies outside it, and match. `?` fails on `é` by
  // default because the letter is two bytes long. `*` crosses a slash in the default options but
  // not in the guard's.
  const Case cases[] = {
      {"*.md", "README.MD", true, false}, {"*", "a/b", false, true},    {"a/*", "a/b", true, true},
      {"a/*", "a/b/c", false, true},      {"?", "é", true, false},      {"[é]", "É", true, false},
      {"[A-C]x", "bX", true, false},      {"[!a-c]", "B", false, true}, {".*", ".ssh", true, true},
      {"ÉTÉ*", "été.txt", true, false},
  };
  for (const Case& c : cases) {
    auto guard = base::Glob::compile(c.pattern, mode);
    auto plain = base::Glob::compile(c.pattern);
    ASSERT_TRUE(guard && plain) << c.pattern;
    EXPECT_EQ(guard->matches(c.text), c.guard) << c.pattern << " ~ " << c.text;
    EXPECT_EQ(plain->matches(c.text), c.plain) << c.pattern << " ~ " << c.text;
  }
  // An unclosed bracket is a compile error, not a literal.
  EXPECT_FALSE(base::Glob::compile("[é", mode));
}

}  // namespace
}  // namespace workspace_access
