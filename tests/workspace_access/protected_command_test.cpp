/*
 * Tests the guard that judges, from a command's words, whether it could touch a protected
 * location. A line is split by script_words, and check_command weighs the words against the
 * protected locations, the working folder and an environment lookup; the answer is clear or one of
 * a few fixed refusal texts. The command lines being judged are not executed, but their wildcards
 * are matched against real files, so the fixture lays out a home on disk. The glob walk underneath
 * is also compared with bash and driven to its bounds on matches, folders and time.
 */
#include "workspace_access/protected_command.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/component_path.h"
#include "base/temp_home.h"
#include "support/shell.h"
#include "support/workspace_access/test_support.h"

namespace workspace_access {
namespace {

namespace fs = std::filesystem;
using workspace_access::testing::write_file;
using Vars = std::map<std::string, std::string, std::less<>>;

// The lambda holds its own copy of the map, so the lookup stays valid when built from a temporary.
// An unset name gives nullopt, which differs from a variable set to empty.
EnvLookup lookup_of(const Vars& vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

// Takes the home as a parameter because one test builds a second home of its own.
workspace_access::ProtectedLocations locations_for(const fs::path& home) {
  return workspace_access::ProtectedLocations::build(home, home / ".local/share/dev.ambrel.desktop",
                                                     {"/proc", "/run/user"});
}

// Home H with a project, a work folder, keys, credentials, a shell file and the app's data.
class GuardTest : public ::testing::Test {
 protected:
  // The home is made canonical first, so that paths built from it compare equal, as text, with
  // fully resolved ones.
  GuardTest()
      : home_(fs::canonical(tmp_.path()) / "home"),
        project_(home_ / "Documents/project"),
        locations_(locations_for(home_)),
        env_(lookup_of({{"HOME", home_.native()}})) {
    fs::create_directories(project_);
    write_file(project_ / "README.md", "r");
    // Upper and lower case are mixed here and in "C2" and "x.MD" so that matching without regard
    // to case has something to find.
    write_file(home_ / "Documents/notes.Md", "n");
    write_file(home_ / "work/a.md", "a");
    write_file(home_ / "work/b1", "b");
    write_file(home_ / "work/C2", "c");
    write_file(home_ / "work/d3", "d");
    write_file(home_ / ".ssh/id_rsa", "k");
    write_file(home_ / ".ssh/config", "c");
    write_file(home_ / ".aws/config", "c");
    write_file(home_ / ".bashrc", "b");
    write_file(home_ / ".hidden/x.MD", "x");
    fs::create_directories(home_ / ".local/share/dev.ambrel.desktop");
  }

  // Folds the result into one string, so a table can compare acceptance and the exact refusal in
  // the same column.
  std::string verdict(const std::string& line, const fs::path& cwd) const {
    auto r = check_command(locations_, cwd, script_words(line, Dialect::Posix), env_);
    return r ? "clear" : r.error();
  }
  std::string verdict(const std::string& line) const { return verdict(line, project_); }

  // Members are initialised in the order declared here, not in the order of the initialiser list.
  // Each uses earlier ones: home_ needs tmp_, project_ and locations_ need home_. Keep the order
  // when adding members.
  base::TempDir tmp_;
  fs::path home_, project_;
  workspace_access::ProtectedLocations locations_;
  EnvLookup env_;
};

const std::string kProtected = verdict_text(CommandVerdict::Protected);
const std::string kTooBroad(kTooBroadText);
const std::string kEncoded(kEncodedText);

// The other tests compare against constants taken from the code itself, so only this one notices a
// change in the wording.
TEST_F(GuardTest, MessagesAreTheFixedTexts) {
  EXPECT_EQ(kProtected,
            "ZORV_FS_ERROR:protectedLocation:This command names a protected location (keys, credentials, shell or "
            "app data) or a folder that contains one, so it was not run. Work with the files inside the shared "
            "folders instead.");
  EXPECT_EQ(kTooBroad,
            "This command's file pattern matches more files than can be checked for protected locations, so it "
            "was not run. Name the files or use a narrower pattern.");
  EXPECT_EQ(kEncoded,
            "This command passes an encoded script, which cannot be checked for protected locations, so it was "
            "not run. Write the command out instead.");
  EXPECT_EQ(verdict_text(CommandVerdict::Clear), "");
}

// Only HOME is known to the lookup, so $SOMEDIR and $Unset are unset. An unknown folder passes
// when a plain name follows, but is refused when ".." follows, when it is copied recursively, or
// when the name after it is itself protected, as ".ambrel" is.
TEST_F(GuardTest, VerdictTable) {
  const std::string h = home_.native();
  struct Case {
    std::string line;
    std::string want;
    fs::path cwd;
  };
  // A bare cd goes to the home, so ".bashrc" means the one there, although the command starts in
  // the project. The guard has to follow the cd inside the nested script to see it.
  const std::string nest1 = "bash -c 'cd; cat .bashrc'";
  const std::string nest3 = "bash -c \"bash -c \\\"bash -c 'cd; cat .bashrc'\\\"\"";
  // One level deeper than the guard unwraps: scripts are followed through three levels, and the
  // innermost one here stays an unread word, hence the clear verdict in the table.
  const std::string nest4 = "bash -c \"bash -c \\\"bash -c \\\\\\\"bash -c 'cd; cat .bashrc'\\\\\\\"\\\"\"";
  // Naming a folder that contains a protected one matters when the command descends: "ls /" is
  // clear, "ls -R /" is not. A search without a path takes the working folder, so "rg secret" is
  // refused in the home and clear in the project. The encoded-script option is recognised by
  // shortened forms such as "-e" and "-Encoded", but not "-ex", and wherever it stands in the
  // line, even after echo.
  const Case cases[] = {
      {"cat ~/.ssh/id_rsa", kProtected, {}},
      {"cat $HOME/.ssh/id_rsa", kProtected, {}},
      {"cat ${HOME}/.ssh/config", kProtected, {}},
      {"cat " + h + "/./x/../.ssh/known_hosts", kProtected, {}},
      {"ls ~", kProtected, {}},
      {"ls /", "clear", {}},
      {"ls -R /", kProtected, {}},
      {"find /", kProtected, {}},
      {"tree /", kProtected, {}},
      {"rg secret", kProtected, home_},
      {"rg secret", "clear", {}},
      {"cd && grep -r x .", kProtected, {}},
      {"cd - && ls .", kProtected, {}},
      {"cat ~/.ss*/id_rsa", kProtected, {}},
      {"cat ~/*", "clear", {}},
      {"cat ~/.*", kProtected, {}},
      {"bash -c 'cat ~/.ssh/id_rsa'", kProtected, {}},
      {"pwsh -Command Get-Content ~/.ssh/id_rsa", kProtected, {}},
      {"cmd /c 'type " + h + "\\.ssh\\x'", kProtected, {}},
      {"cp -r $SOMEDIR/x y", kProtected, {}},
      {"cat $SOMEDIR/../x", kProtected, {}},
      {"cat $SOMEDIR/x", "clear", {}},
      {"tar -cf o.tar --files-from=" + h + "/.ssh/config", kProtected, {}},
      {"cat -f" + h + "/.aws/config", kProtected, {}},
      {"cat ~/.{ssh,aws}/config", kProtected, {}},
      {"cat /proc/self/environ", kProtected, {}},
      {"cat ~/.SSH/ID_RSA", kProtected, {}},
      {"cat README.md > ../../.bashrc", kProtected, {}},
      {"cat $Unset/.ambrel/x", kProtected, {}},
      {"echo ok", "clear", {}},
      {"", "clear", {}},
      {"pwsh -EncodedCommand x", kEncoded, {}},
      {"powershell.exe -e x", kEncoded, {}},
      {"echo pwsh -e", kEncoded, {}},
      {"pwsh -Encoded", kEncoded, {}},
      {"pwsh -ex x", "clear", {}},
      {nest1, kProtected, {}},
      {nest3, kProtected, {}},
      {nest4, "clear", {}},
  };
  // A row without a folder is judged from the project, two levels below the home, which is why
  // "../../.bashrc" reaches the home's shell file.
  for (const Case& c : cases) EXPECT_EQ(verdict(c.line, c.cwd.empty() ? project_ : c.cwd), c.want) << c.line;
}

TEST_F(GuardTest, NestingDepthIsCountedPerLevel) {
  // The three- and four-level lines of the table really nest that deep.
  const std::string nest4 = "bash -c \"bash -c \\\"bash -c \\\\\\\"bash -c 'cd; cat .bashrc'\\\\\\\"\\\"\"";
  std::vector<std::string> words = script_words(nest4, Dialect::Posix);
  // Each pass takes the third word, the script, and splits it again. Three passes leave the fourth
  // level, which shows that the quoting is right and that the clear verdict comes from the depth
  // alone.
  for (int level = 0; level < 3; ++level) {
    ASSERT_EQ(words.size(), 3u) << level;
    words = script_words(words[2], Dialect::Posix);
  }
  EXPECT_EQ(words, (std::vector<std::string>{"bash", "-c", "cd; cat .bashrc"}));
}

TEST_F(GuardTest, CheckPattern) {
  const fs::path folder = home_ / "project";
  const std::pair<std::string, bool> cases[] = {
      {"**/*.md", true},   {"../.ssh/*", false}, {home_.native() + "/**", false}, {"src/{a,b}/*.md", true},
      {"~/.aws/*", false}, {"$HOME/*", false},   {"sub/.config/x", false},
  };
  for (const auto& [pattern, accepted] : cases) {
    auto r = check_pattern(locations_, folder, pattern, env_);
    EXPECT_EQ(r.has_value(), accepted) << pattern;
    if (!r) {
      EXPECT_EQ(r.error(), kProtected);
    }
  }
}

// Asks a real bash for the expected list. The environment is emptied except for HOME, and the
// three shell options give it the guard's matching: "**" across folders, no regard to case, dot
// names included. The pattern stays unquoted in the inner command so that bash expands it.
std::vector<std::string> bash_glob(const fs::path& cwd, const fs::path& home, const std::string& pattern) {
  const std::string cmd = "cd '" + cwd.native() + "' && env -i HOME='" + home.native() +
                          "' /bin/bash -c \"shopt -s globstar nocaseglob dotglob; printf '%s\\n' " + pattern + "\"";
  std::vector<std::string> out;
  // Relative results are made absolute, as the guard's walk reports them.
  for (const auto& s : test_support::lines_of(test_support::shell_output(cmd)))
    out.push_back(s.starts_with('/') ? s : (cwd / s).native());
  std::sort(out.begin(), out.end());
  return out;
}

// Uses the guard's own options, so the comparison covers what check_command relies on. A pattern
// that does not compile gives an empty list, just like one without matches.
std::vector<std::string> guard_glob(const fs::path& pattern) {
  std::vector<std::string> out;
  auto glob = base::PathGlob::compile(pattern.native(), guard_glob_options());
  if (!glob) return out;
  base::GlobWalkHooks hooks;
  hooks.on_match = [&](const fs::path& p) {
    out.push_back(p.native());
    // Continue asks for the next match, so the list is complete.
    return base::GlobWalkStep::Continue;
  };
  glob->walk(hooks);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(GuardTest, GlobListingEqualsBash) {
  // "w?rk/[a-c]*" should give a.md, b1 and C2, the last only because case is ignored, and leave
  // out d3. The tilde is expanded by bash on its side and written out on ours.
  const std::pair<std::string, std::string> cases[] = {
      {"**/*.MD", "**/*.MD"},
      {"~/.ss*/*", home_.native() + "/.ss*/*"},
      {"w?rk/[a-c]*", "w?rk/[a-c]*"},
      {".*", ".*"},  // "." and ".." are never yielded
  };
  for (const auto& [shell, ours] : cases) {
    const auto want = bash_glob(home_, home_, shell);
    // Bash prints a pattern without matches as it stands, which makes one line. Asking for two or
    // more shows that real files were matched.
    ASSERT_GE(want.size(), 2u) << shell;
    // For the pattern that is already absolute, join_path returns it unchanged.
    EXPECT_EQ(guard_glob(base::join_path(home_, ours)), want) << shell;
  }
}

TEST_F(GuardTest, GlobWalkSkipsUnreadableFoldersAndLinkedTrees) {
  write_file(home_ / "work/open/x", "");
  write_file(home_ / "work/locked/x", "");
  fs::create_directory_symlink(home_ / ".ssh", home_ / "work/link");
  // "**" does not descend through the link; a plain wildcard component does.
  EXPECT_EQ(guard_glob(home_ / "work/**/id_rsa"), std::vector<std::string>{});
  EXPECT_EQ(guard_glob(home_ / "work/*/id_rsa"), std::vector<std::string>{(home_ / "work/link/id_rsa").native()});
  // From the project this leads to the home's work folder, where "l*" matches the link and so
  // reaches the key file.
  EXPECT_EQ(verdict("cat ../../work/l*/id_rsa"), kProtected);

  // Another user needs search permission on each folder above the files, so the way from "work" up
  // to the temporary folder is opened first.
  for (fs::path p = home_ / "work"; p != tmp_.path().parent_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  // Missing permission bits do not stop root, so the walk has to run as an unprivileged user for
  // this folder to be unreadable.
  fs::permissions(home_ / "work/locked", fs::perms::none);
  const fs::path pattern = home_ / "work/*/x";
  auto listed = workspace_access::testing::run_as_nobody([&] {
    std::string out;
    for (const auto& m : guard_glob(pattern)) out += m + "\n";
    return out;
  });
  ASSERT_TRUE(listed);
  // The locked folder is passed over without ending the walk, and its sibling is still listed.
  EXPECT_EQ(*listed, (home_ / "work/open/x").native() + "\n");
}

TEST_F(GuardTest, GlobLimits) {
  // More matches than in the second half, and still clear: this folder holds no protected
  // location, so a high count alone is no reason to refuse.
  for (int i = 0; i < 2500; ++i) write_file(home_ / "work/many" / ("f" + std::to_string(i)), "");
  EXPECT_EQ(verdict("cat " + (home_ / "work/many").native() + "/f*"), "clear");

  const fs::path second = fs::canonical(tmp_.path()) / "second";
  // Here the files lie directly in a home, next to where protected folders belong, and 2100
  // matches are too many to check. A separate home keeps the fixture's files out of the count.
  for (int i = 0; i < 2100; ++i) write_file(second / ("f" + std::to_string(i)), "");
  const auto locations = locations_for(second);
  auto r = check_command(locations, second, script_words("cat ~/f*", Dialect::Posix),
                         lookup_of({{"HOME", second.native()}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTooBroad);
}

TEST_F(GuardTest, CandidateFoldersAreBounded) {
  std::string line;
  // None of these folders exists, so the bound depends on the changes named in the line and not on
  // the disk.
  for (int i = 1; i <= 40; ++i) line += "cd d" + std::to_string(i) + " && ";
  line += "cat x";
  EXPECT_EQ(verdict(line), kTooBroad);
  // Five distinct relative changes stay within the bound and are judged normally.
  EXPECT_EQ(verdict("cd a && cd b && cd c && cd d && cd e && cat x"), "clear");
}

// The pattern starts at the root of the real file system. The walk has to give up at its bound and
// refuse, not run to the end.
TEST_F(GuardTest, WholeDiskGlobIsBoundedByTheWalk) { EXPECT_EQ(verdict("cat /**/zz"), kTooBroad); }

TEST_F(GuardTest, GlobTimeLimitReadsTheInjectedClock) {
  // A clock that jumps 3 s at every reading: the limit is reached at the first entry of the walk.
  struct JumpingClock : base::FakeClock {
    // The time moves before it is returned, so two readings are always at least three seconds
    // apart, however fast the test runs.
    std::chrono::steady_clock::time_point steady_now() override {
      advance(std::chrono::seconds(3));
      return FakeClock::steady_now();
    }
  } clock;
  base::set_clock_for_testing(&clock);
  const std::string under_home = verdict("cat ~/.ss*/id_rsa");
  const std::string under_work = verdict("cat " + (home_ / "work").native() + "/*");
  // The clock is a local object, so the pointer is taken back before it goes out of scope. Both
  // verdicts are collected first and compared only after that.
  base::set_clock_for_testing(nullptr);
  EXPECT_EQ(under_home, kTooBroad);
  // The same clock leaves this one clear, because the work folder holds no protected location.
  EXPECT_EQ(under_work, "clear");
}

// Builds random lines from shell fragments and holds the guard to one rule: when the key file's
// path comes out as a word of its own, the line must be refused.
TEST_F(GuardTest, RandomLinesNeverMissTheKeyFile) {
  const std::string key = (home_ / ".ssh/id_rsa").native();
  // Unbalanced quotes, open substitutions, an invalid UTF-8 byte and a no-break space are included
  // so that splitting meets broken input too. "cd" is listed twice and is therefore drawn twice as
  // often.
  const std::vector<std::string> pool = {"cat",
                                         "ls",
                                         "-r",
                                         "-R",
                                         "grep",
                                         "find",
                                         "cp",
                                         "x",
                                         "~",
                                         "~/x",
                                         "$HOME",
                                         "${HOME}/.ssh",
                                         "$UNSET/..",
                                         "$UNSET",
                                         key,
                                         "*",
                                         "~/*",
                                         "w?rk",
                                         "[a-c]*",
                                         "[",
                                         ".*",
                                         "{a,b}",
                                         "~/.{ssh,aws}",
                                         "cd",
                                         "cd",
                                         "..",
                                         "Documents",
                                         "work",
                                         "bash",
                                         "-c",
                                         "eval",
                                         "/c",
                                         "pwsh",
                                         "-Command",
                                         "'a b'",
                                         "\"$HOME/x\"",
                                         "\\ ",
                                         "'",
                                         "\"",
                                         "\\",
                                         ";",
                                         "&&",
                                         "|",
                                         "(",
                                         ")",
                                         "$(",
                                         "`",
                                         "~+",
                                         "~-",
                                         "%HOME%",
                                         "${",
                                         "%",
                                         "$env:HOME",
                                         "-f/x",
                                         "--x=/y",
                                         "\u00a0",
                                         "\xff",
                                         "é",
                                         "=",
                                         "-"};
  // A fixed seed repeats the same lines on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(20261219);
  // A length of 0 gives an empty line. The glue is 0 in one of four draws, and then no space
  // follows, so fragments run together, such as "~/x" and "&&" into "~/x&&".
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1), length(0, 8), glue(0, 3);
  std::chrono::steady_clock::duration slowest{};
  for (int n = 0; n < 100'000; ++n) {
    std::string line;
    for (std::size_t k = length(rng); k > 0; --k) {
      line += pool[pick(rng)];
      if (glue(rng) != 0) line += ' ';
    }
    const auto start = std::chrono::steady_clock::now();
    const auto words = script_words(line, Dialect::Posix);
    const auto r = check_command(locations_, project_, words, env_);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    // Looks at the split words and not at the raw line, since quotes or glued fragments can turn
    // the path into part of another word. Which refusal is given does not matter here.
    if (std::find(words.begin(), words.end(), key) != words.end()) {
      ASSERT_FALSE(r) << line;
    }
  }
  // Bounds the slowest single line, splitting included, and not the total, so one line that made
  // the work explode would show.
  EXPECT_LT(slowest, std::chrono::seconds(3));
}

}  // namespace
}  // namespace workspace_access
