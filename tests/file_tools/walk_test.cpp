// The workspace walk against git and the line searcher on generated trees: the same file set
// (gitignore negation, anchoring, folder-only and "**" rules, info/exclude, global excludes,
// pruned names, hidden files, core.excludesFile), the same order with .ignore files and with
// override globs, no git rules outside a repository, and the link cases; finding by pattern
// against fdfind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "file_tools/find_files.h"
#include "file_tools/internal/ignore_rules.h"
#include "file_tools/internal/walk.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/shell.h"
#include "workspace_access/access_state.h"

namespace file_tools {
namespace {

namespace fs = std::filesystem;
using test_support::have_tool;
using test_support::shell_output;
using test_support::write_file;

// Trees are built in temporary folders, walked with walk_files or searched with glob_inner, and
// the outcome is held against git, rg or fdfind run in the same tree, or against lists written by
// hand. The tools' output passes through split, and where they would list names the walk leaves
// out by itself, through pruned or matching exclude flags. Results are compared as vectors where
// order matters and as sets where it does not. A test whose tool is not installed is skipped.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    // Empty pieces are dropped, so the separator after the last name adds no entry: "a\nb\n" gives
    // "a" and "b".
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Compares whole path parts with regard to case, so "deep/node_modules/n.js" is dropped at any
// depth while "Dist/D.js" stays. The git and rg lists need this filter, since no ignore file in
// the tree names these folders.
bool pruned(const std::string& rel) {
  for (const auto& part : split(rel, '/'))
    if (part == ".git" || part == "node_modules" || part == "dist" || part == ".next" || part == ".DS_Store" ||
        part.starts_with(".zorivu-tmp-"))
      return true;
  return false;
}

// The walk's files, relative to `root`, in walk order.
std::vector<std::string> walked(const fs::path& root, IncludeIgnored ignored = IncludeIgnored::No,
                                std::vector<fs::path> starts = {}, const ConfigureHook& configure = nullptr) {
  // Starts may lie below root, but the paths are still cut relative to root, so a start outside it
  // would give meaningless names.
  if (starts.empty()) starts.push_back(root);
  std::vector<std::string> out;
  auto summary = walk_files(starts, ignored, WalkLimits{}, std::nullopt, configure,
                            [&](const std::string&, const std::string& path) {
                              // The extra 1 skips the slash after root, which therefore must not
                              // end in one itself.
                              out.push_back(path.substr(root.string().size() + 1));
                              // Returning false lets the walk go on to the next file.
                              return false;
                            });
  EXPECT_TRUE(summary.has_value());
  return out;
}

// Builds one repository in which each ignore rule has a path that it hits and often a near miss
// that it must leave alone. Nothing is ever added to the index, so git sees each file as
// untracked.
class WalkOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!have_tool("git")) GTEST_SKIP() << "git missing";
    // The temporary path may itself contain a link. The walk expects resolved start folders, and
    // the prefix cut in walked only fits if both sides use the same spelling.
    root_ = fs::canonical(tmp_.path()) / "repo";
    xdg_ = fs::canonical(tmp_.path()) / "xdg";
    fs::create_directories(root_);
    // Both variables point into the temporary folder, so the global settings of whoever runs the
    // tests reach neither git nor the walk.
    home_.set(tmp_.path().c_str());
    xdg_env_.set(xdg_.c_str());
    shell_output("git init -q " + root_.string());
    // The three levels overrule one another. This file ignores *.glob, but info/exclude brings
    // keep.glob back; info/exclude ignores *.secret, but .gitignore brings keep.secret back.
    // f.glob and f.secret stay ignored.
    write_file(xdg_ / "git/ignore", "*.glob\n");
    write_file(root_ / ".git/info/exclude", "*.secret\n!keep.glob\n");
    // "/build/" is anchored, so build/o.txt goes and sub/build/o.txt stays. "tmp/" means folders
    // only, so sub/tmp/t.txt goes and the file other/tmp stays. "!ex/inner.txt" has no effect,
    // because the folder ex is excluded and is not entered.
    write_file(root_ / ".gitignore",
               "# comment\n*.log\n!keep.log\n/build/\ntmp/\n**/gen/**\ndocs/**/*.bak\nex/\n!ex/inner.txt\n"
               "\\#hash\nspace\\ \n!keep.secret\n");
    // A deeper file beats the root's: sub/x.log returns despite "*.log". "/anch.txt" is anchored
    // to sub, so sub/deeper/anch.txt is kept.
    write_file(root_ / "sub/.gitignore", "!x.log\nlocal*\n/anch.txt\n");
    // The order counts for "a/gen": by then it exists as the folder of "a/gen/g.txt", and the
    // exists check skips it instead of trying to write a file over a folder.
    for (const char* f : {"a.txt",
                          "x.log",
                          "keep.log",
                          "build/o.txt",
                          "sub/build/o.txt",
                          "sub/x.log",
                          "sub/local1.txt",
                          "sub/tmp/t.txt",
                          "other/tmp",
                          "ex/inner.txt",
                          "a/gen/g.txt",
                          "a/gen",
                          "docs/x/y/z.bak",
                          "docs/z.bak",
                          "docs/z.md",
                          ".hidden/h.txt",
                          ".env",
                          "node_modules/m.js",
                          "deep/node_modules/n.js",
                          "dist/d.js",
                          "Dist/D.js",
                          "f.secret",
                          "f.glob",
                          "keep.secret",
                          "keep.glob",
                          "#hash",
                          "space ",
                          "sub/anch.txt",
                          "sub/deeper/anch.txt",
                          "b/.DS_Store",
                          ".zorivu-tmp-x",
                          "z/y/x/w.txt",
                          "B.txt",
                          "a.txt.d/q"})
      if (!fs::exists(root_ / f)) write_file(root_ / f, "x\n");
  }

  std::set<std::string> git_set() {
    std::set<std::string> out;
    // -o lists untracked files and --exclude-standard applies .gitignore, info/exclude and the
    // global excludes. -z ends names with NUL and turns off git's quoting, so "space " and "#hash"
    // arrive as they are on disk.
    for (auto& p : split(shell_output("cd " + root_.string() + " && git ls-files -z -o --exclude-standard"), '\0'))
      if (!pruned(p)) out.insert(p);
    return out;
  }

  // Members are destroyed in reverse order, so the folder is declared first and outlives the two
  // environment guards that point into it.
  base::TempDir tmp_;
  fs::path root_, xdg_;
  test_support::ScopedEnv home_{"HOME"};
  test_support::ScopedEnv xdg_env_{"XDG_CONFIG_HOME"};
};

TEST_F(WalkOracle, FileSetEqualsGitsUntrackedNotIgnored) {
  auto ours = walked(root_);
  const std::set<std::string> got(ours.begin(), ours.end());
  // A set hides duplicates, so its size is checked against the list before the sets are compared.
  EXPECT_EQ(got.size(), ours.size()) << "a file was visited twice";
  EXPECT_EQ(got, git_set());
  EXPECT_TRUE(got.contains("Dist/D.js"));
  EXPECT_FALSE(got.contains("ex/inner.txt"));
}

TEST_F(WalkOracle, FindingEverythingGivesTheSameSet) {
  workspace_access::ZorivuState access;
  // Without a granted folder, glob_inner would answer with an error instead of paths.
  access.insert_root(workspace_core::Scope::Code, root_);
  auto r = file_tools::glob_inner(access.scoped(workspace_core::Scope::Code), "**", std::nullopt, IncludeIgnored::No,
                                  WalkLimits{});
  ASSERT_TRUE(r) << r.error();
  std::set<std::string> got;
  for (const auto& p : r->paths) got.insert(p.substr(root_.string().size() + 1));
  EXPECT_EQ(got, git_set());
  EXPECT_FALSE(r->truncated);
}

// A .ignore rule beats a .gitignore rule, also a deeper one, whether it ignores the file
// (prec/x.md) or keeps it (prec/c.keep).
TEST_F(WalkOracle, WithIgnoreFilesEqualsTheLineSearcherInItsOrder) {
  if (!have_tool("rg")) GTEST_SKIP() << "rg missing";
  write_file(root_ / ".ignore", "*.md\n!*.keep\n");
  // sub/.gitignore ignores "local*", so local2.txt is listed only if this rule wins.
  write_file(root_ / "sub/.ignore", "!local2.txt\n");
  write_file(root_ / "sub/local2.txt", "x\n");
  write_file(root_ / "prec/.gitignore", "!x.md\n*.keep\n");
  write_file(root_ / "prec/x.md", "x\n");
  write_file(root_ / "prec/c.keep", "x\n");
  std::vector<std::string> expected;
  // rg searches in parallel, so without --sort path its order could change from run to run. The
  // comparison below is of vectors and therefore checks the order too. --hidden is needed because
  // the walk lists dot files.
  for (auto& p : split(shell_output("cd " + root_.string() + " && rg --files --hidden --sort path"), '\n'))
    if (!pruned(p)) expected.push_back(p);
  const auto ours = walked(root_);
  EXPECT_EQ(ours, expected);
  const std::set<std::string> got(ours.begin(), ours.end());
  EXPECT_TRUE(got.contains("prec/c.keep"));
  EXPECT_FALSE(got.contains("prec/x.md"));
}

// Override globs beat every kind of ignore file, a selecting glob still enters the folders it
// does not name, and a folder the ignore files keep out stays out: the line searcher's set with -g.
TEST_F(WalkOracle, OverrideGlobsEqualTheLineSearchersGlobs) {
  if (!have_tool("rg")) GTEST_SKIP() << "rg missing";
  write_file(root_ / ".ignore", "*.md\n");
  // Both files match "*.log" but lie in folders that .gitignore excludes, build and sub/tmp, so
  // the glob must not bring them back.
  write_file(root_ / "build/skip.log", "x\n");
  write_file(root_ / "sub/tmp/t.log", "x\n");
  const std::vector<std::vector<std::string>> table = {
      {"*.log"}, {"*.md"}, {"!*.txt"}, {"*.txt", "!sub/**"}, {"*.secret", "*.glob"}, {"ex/*"},
  };
  auto with = [](const std::vector<std::string>& globs) -> ConfigureHook {
    // The globs are captured by copy, so the hook does not depend on how long the argument lives.
    return [globs](WalkerSettings& settings, const fs::path&) -> base::Status {
      for (const auto& g : globs) TRY(settings.add_override(g));
      return {};
    };
  };
  for (const auto& globs : table) {
    std::string flags;
    // The single quotes keep the shell from expanding the globs before rg sees them.
    for (const auto& g : globs) flags += " -g '" + g + "'";
    SCOPED_TRACE(flags);
    std::vector<std::string> expected;
    for (auto& p : split(shell_output("cd " + root_.string() + " && rg --files --hidden --sort path" + flags), '\n'))
      if (!pruned(p)) expected.push_back(p);
    EXPECT_EQ(walked(root_, IncludeIgnored::No, {}, with(globs)), expected);
  }
  // x.log is listed although the root's "*.log" ignores it, because the override is stronger.
  EXPECT_EQ(walked(root_, IncludeIgnored::No, {}, with({"*.log"})),
            (std::vector<std::string>{"keep.log", "sub/x.log", "x.log"}));
}

// core.excludesFile names the global excludes ("~/" meaning HOME); ~/.gitconfig's setting beats
// $XDG_CONFIG_HOME/git/config's, and either replaces the fallback $XDG_CONFIG_HOME/git/ignore.
TEST_F(WalkOracle, GlobalExcludesFollowCoreExcludesFileLikeGit) {
  const fs::path home = tmp_.path();
  write_file(home / "home.ex", "*.home\n");
  write_file(xdg_ / "xdg.ex", "*.xdg\n");
  write_file(root_ / "f.home", "x\n");
  write_file(root_ / "f.xdg", "x\n");
  const std::string xdg_setting = "[core]\n\texcludesFile = " + (xdg_ / "xdg.ex").string() + "\n";
  struct Case {
    const char* name;
    std::string xdg_config, home_config;
    const char* ignored;
  };
  // The last field names the one file of three that must be missing. When a setting replaces the
  // fallback, f.glob shows up again. The spellings "excludesfile" and "[Core]" check that case
  // does not matter, and the last row sets the key outside [core], where it must have no effect.
  const std::vector<Case> cases = {
      {"fallback", "", "", "f.glob"},
      {"xdg config", xdg_setting, "", "f.xdg"},
      {"home config", "", "[user]\n\tname = x\n[core]\n\texcludesfile = ~/home.ex\n", "f.home"},
      {"home beats xdg", xdg_setting, "[Core]\n  ExcludesFile = \"~/home.ex\"\n", "f.home"},
      {"other section", "[user]\nexcludesFile = ~/home.ex\n", "", "f.glob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts without either config, so no setting is carried over. Removing a file that
    // does not exist is no error, which the first round relies on.
    fs::remove(xdg_ / "git/config");
    fs::remove(home / ".gitconfig");
    if (!c.xdg_config.empty()) write_file(xdg_ / "git/config", c.xdg_config);
    if (!c.home_config.empty()) write_file(home / ".gitconfig", c.home_config);
    const auto ours = walked(root_);
    const std::set<std::string> got(ours.begin(), ours.end());
    EXPECT_EQ(got, git_set());
    for (const std::string f : {"f.glob", "f.xdg", "f.home"}) EXPECT_EQ(got.contains(f), f != c.ignored) << f;
  }
}

TEST_F(WalkOracle, IncludeIgnoredWalksEverythingButPrunedNames) {
  auto all = walked(root_, IncludeIgnored::Yes);
  const std::set<std::string> got(all.begin(), all.end());
  EXPECT_TRUE(got.contains("x.log"));
  EXPECT_TRUE(got.contains("build/o.txt"));
  EXPECT_TRUE(got.contains(".gitignore"));
  EXPECT_FALSE(got.contains("node_modules/m.js"));
  // The slash matters: .gitignore itself is expected in the list and must not be caught by this
  // test.
  for (const auto& p : got) EXPECT_FALSE(p.starts_with(".git/")) << p;
}

TEST_F(WalkOracle, IgnoreFilesAboveTheStartFolderApply) {
  // sub/tmp/t.txt is ignored only by the root's "tmp/", so the walk has to read the rules above
  // its start as well as those below.
  auto sub = walked(root_, IncludeIgnored::No, {root_ / "sub"});
  const std::set<std::string> got(sub.begin(), sub.end());
  std::set<std::string> expected;
  for (const auto& p : git_set())
    if (p.starts_with("sub/")) expected.insert(p);
  EXPECT_EQ(got, expected);
}

// Rule by rule: each path's verdict under one ignore file equals git's, negation included.
TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
  if (!have_tool("git")) GTEST_SKIP() << "git missing";
  base::TempDir tmp;
  const fs::path repo = fs::canonical(tmp.path());
  shell_output("git init -q " + repo.string());
  const std::string rules =
      "*.log\n!keep.log\n/build/\ntmp/\n**/gen/**\ndocs/**/*.bak\na/**/z\n\\#hash\nsp\\ \n[abc]x.txt\n[!q]y.c\n"
      "lit?.md\nmid/dle.txt\n*.[oa]\n**/deep\nfoo/**\n!foo/bar\n";
  write_file(repo / ".gitignore", rules);
  // A trailing slash marks a folder. It decides whether the path is created on disk and which
  // value match gets for dir; git is given the name without it.
  const std::vector<std::string> paths = {
      "x.log",    "d/x.log", "keep.log", "d/keep.log", "build/",   "f/build",     "sub/build/",     "tmp/",
      "f/tmp",    "s/tmp/",  "gen/x",    "a/gen/b/c",  "gen",      "docs/z.bak",  "docs/x/y/z.bak", "o/docs/z.bak",
      "a/z",      "a/b/c/z", "b/a/z",    "#hash",      "sp ",      "sp",          "ax.txt",         "dx.txt",
      "d/bx.txt", "zy.c",    "qy.c",     "lit1.md",    "lit12.md", "mid/dle.txt", "x/mid/dle.txt",  "m.o",
      "m.a",      "m.so",    "deep",     "x/y/deep/",  "foo/a",    "foo/bar",     "foo/",           "ünï.log"};
  // Folders exist on disk, so that git reads their type as the walk does.
  std::string input;
  for (const auto& p : paths) {
    if (p.ends_with('/')) fs::create_directories(repo / p);
    input += (p.ends_with('/') ? p.substr(0, p.size() - 1) : p) + "\n";
  }
  write_file(repo / "paths.txt", input);
  // -n also prints the paths that no rule matches, so line i of the output belongs to paths[i].
  // The size check below guards this pairing.
  const auto out =
      split(shell_output("cd " + repo.string() + " && git check-ignore --no-index -v -n --stdin < paths.txt"), '\n');
  ASSERT_EQ(out.size(), paths.size());
  auto parsed = internal::IgnoreRules::parse(rules);
  ASSERT_TRUE(parsed);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    std::string rel = paths[i];
    const bool dir = rel.ends_with('/');
    if (dir) rel.pop_back();
    const std::string& line = out[i];
    const auto tab = line.find('\t');
    const std::string source = line.substr(0, tab);
    internal::IgnoreMatch expected = internal::IgnoreMatch::None;
    if (source != "::") {
      // The part before the tab reads source, line number and pattern, divided by colons. From
      // ".gitignore:2:!keep.log" the text after the second colon is "!keep.log", so Whitelist is
      // expected. "::" alone means that no rule matched.
      const std::string pattern = source.substr(source.find(':', source.find(':') + 1) + 1);
      expected = pattern.starts_with("!") ? internal::IgnoreMatch::Whitelist : internal::IgnoreMatch::Ignore;
    }
    EXPECT_EQ(parsed->match(rel, dir), expected) << line;
  }
}

TEST(Walk, GitRulesApplyOnlyInsideARepository) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write_file(root / ".gitignore", "*.txt\n");
  write_file(root / ".ignore", "*.md\n");
  write_file(root / "a.txt", "x");
  write_file(root / "b.md", "x");
  // No .git folder exists here, so "*.txt" has no effect and a.txt is listed. The .ignore file
  // counts without a repository and keeps b.md out.
  EXPECT_EQ(walked(root), (std::vector<std::string>{".gitignore", ".ignore", "a.txt"}));
}

TEST(Walk, LinkCases) {
  base::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  const fs::path root = top / "root";
  write_file(root / "in/f.txt", "x");
  write_file(root / "z.txt", "x");
  write_file(top / "outside/o.txt", "x");
  struct Case {
    const char* name;
    fs::path target;
    std::vector<std::string> extra;  // after the plain walk
  };
  // A link to a folder inside the root is walked under its target's path, so in/f.txt appears a
  // second time and link/f.txt never does. Links that lead outside, to a file, to nothing or back
  // to the start add nothing; following the last one would loop.
  const std::vector<Case> cases = {
      {"outside", top / "outside", {}},      {"file", root / "z.txt", {}}, {"dangling", root / "missing", {}},
      {"inside", root / "in", {"in/f.txt"}}, {"back_to_start", root, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This call does not check its target, so it also serves for the file and the dangling case.
    fs::create_directory_symlink(c.target, root / "link");
    std::vector<std::string> expected = {"in/f.txt", "z.txt"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(walked(root), expected);
    // Removes the link alone; its target stays for the next round.
    fs::remove(root / "link");
  }
  fs::create_directory_symlink(root / "in", root / "l1");
  fs::create_directory_symlink(root / "in", root / "l2");
  // Two links to one folder add its file only once.
  EXPECT_EQ(walked(root), (std::vector<std::string>{"in/f.txt", "z.txt", "in/f.txt"}));
}

TEST(Walk, AFolderSwappedForALinkMidWalkIsNotEntered) {
  base::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  const fs::path root = top / "root";
  write_file(root / "a/first.txt", "x");
  write_file(root / "b/own.txt", "x");
  write_file(top / "outside/secret.txt", "x");
  std::vector<std::string> seen;
  auto s = walk_files({root}, IncludeIgnored::No, WalkLimits{}, std::nullopt, nullptr,
                      [&](const std::string&, const std::string& path) {
                        seen.push_back(path.substr(top.string().size() + 1));
                        // The swap happens while the first file is visited, when the root's
                        // listing has been read but b has not been entered. It relies on a being
                        // walked before b.
                        if (seen.size() == 1) {
                          // b was listed as a folder; now it is a link that leads out.
                          fs::remove_all(root / "b");
                          fs::create_directory_symlink(top / "outside", root / "b");
                        }
                        return false;
                      });
  ASSERT_TRUE(s);
  // Neither b/own.txt, now deleted, nor the file behind the link is seen, and the walk still ends
  // as a success.
  EXPECT_EQ(seen, std::vector<std::string>{"root/a/first.txt"});
}

// A start folder (and a start file) is a resolved path: a link in it was swapped in after the
// resolution, and the walk does not follow it out.
TEST(Walk, AStartSwappedForALinkIsNotEntered) {
  base::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path());
  write_file(top / "outside/secret.txt", "x");
  fs::create_directory(top / "root");
  fs::create_directory_symlink(top / "outside", top / "root/d");
  // The link is the last part of the first path but a middle part of the second, so a check of the
  // last part alone would miss it.
  for (const fs::path& start : {top / "root/d", top / "root/d/secret.txt"}) {
    std::vector<std::string> seen;
    auto s = walk_files({start}, IncludeIgnored::No, WalkLimits{}, std::nullopt, nullptr,
                        [&](const std::string&, const std::string& path) {
                          seen.push_back(path);
                          return false;
                        });
    ASSERT_TRUE(s);
    EXPECT_EQ(seen, std::vector<std::string>{}) << start;
  }
}

TEST(Walk, FileLimitAndTwoStartFolders) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  for (int i = 0; i < 5; ++i) write_file(root / "a" / std::to_string(i), "x");
  for (int i = 0; i < 3; ++i) write_file(root / "b" / std::to_string(i), "x");
  // Runs the same two folders under a given file limit and checks that files_seen counts exactly
  // the files handed to the callback.
  auto count = [&](std::uint64_t max) {
    std::uint64_t visited = 0;
    auto s = walk_files({root / "a", root / "b"}, IncludeIgnored::No, WalkLimits{max, std::chrono::seconds(20)},
                        std::nullopt, nullptr, [&](const std::string&, const std::string&) {
                          ++visited;
                          return false;
                        });
    EXPECT_EQ(s->files_seen, visited);
    return *s;
  };
  auto all = count(100);
  EXPECT_EQ(all.files_seen, 8u);
  EXPECT_FALSE(all.file_limit_hit);
  // The limit spans both starts: five files from a and one from b make six.
  auto cut = count(6);
  EXPECT_EQ(cut.files_seen, 6u);
  EXPECT_TRUE(cut.file_limit_hit);
  // Eight files under a limit of eight are a complete result; the flag needs one more file that
  // was left out.
  auto exact = count(8);
  EXPECT_FALSE(exact.file_limit_hit);
}

TEST(Walk, Notices) {
  WalkSummary s;
  EXPECT_FALSE(incomplete_walk_notice(s, 100'000));
  // With all three flags set, the notice about ignored matches comes first and only the time limit
  // is named as the reason for stopping, with the number of files seen.
  s.ignored_match = true;
  s.timed_out = true;
  s.file_limit_hit = true;
  s.files_seen = 7;
  EXPECT_EQ(*incomplete_walk_notice(s, 100'000),
            "No match in the searched files, but files skipped by .gitignore or .ignore rules do match. Search again "
            "with includeIgnored: true if those files matter. Incomplete result: the scan stopped at its 20 s time "
            "limit after 7 files. What is missing here may still exist: narrow path or glob and search again.");
  s = {};
  // The file limit alone reports the limit passed as an argument, not files_seen.
  s.file_limit_hit = true;
  EXPECT_EQ(*incomplete_walk_notice(s, 100'000),
            "Incomplete result: the scan stopped after 100000 files. What is missing here may still exist: narrow "
            "path or glob and search again.");
}

// Grants one folder and searches in it by pattern. rel_set drops the order of the results, so a
// test about order has to read paths itself.
class FindFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path()) / "w";
    fs::create_directories(root_);
    access_.insert_root(workspace_core::Scope::Code, root_);
  }
  base::Result<file_tools::ZorivuGlobResult> glob(std::string_view pattern,
                                                  const std::optional<std::string>& path = std::nullopt) {
    return file_tools::glob_inner(access_.scoped(workspace_core::Scope::Code), pattern, path, IncludeIgnored::No,
                                  WalkLimits{});
  }
  std::set<std::string> rel_set(const file_tools::ZorivuGlobResult& r) {
    std::set<std::string> out;
    for (const auto& p : r.paths) out.insert(p.substr(root_.string().size() + 1));
    return out;
  }
  base::TempDir tmp_;
  fs::path root_;
  workspace_access::ZorivuState access_;
};

TEST_F(FindFiles, NamePatternsGiveTheSetOfFdfind) {
  if (!have_tool("fdfind")) GTEST_SKIP() << "fdfind missing";
  for (const char* f : {"r.md", "docs/a.md", "docs/x/b.md", ".hidden.md", ".h/c.txt", "b.txt", "aa.txt", "a/ab.txt",
                        "a/b/c.txt", "q/d.TXT", "node_modules/n.md", "dist/d.txt", ".next/n.txt", "Ä/ü.txt"})
    write_file(root_ / f, "x");
  for (const char* pattern : {"*.md", "[!a]*.txt", "*.txt", "*"}) {
    SCOPED_TRACE(pattern);
    std::set<std::string> expected;
    // --case-sensitive is needed because fdfind would otherwise ignore case for a lower-case
    // pattern and also return q/d.TXT. The -E flags leave out the folders that the walk prunes by
    // itself. A leading "./" is removed so that both sides spell paths alike.
    for (auto& p : split(shell_output("cd " + root_.string() + " && fdfind -t f --hidden --case-sensitive --glob '" +
                                      pattern + "' -E .git -E node_modules -E dist -E .next"),
                         '\n'))
      expected.insert(p.starts_with("./") ? p.substr(2) : p);
    auto r = glob(pattern);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(rel_set(*r), expected);
    EXPECT_FALSE(r->truncated);
  }
  // "?" is one character, also beyond ASCII.
  EXPECT_TRUE(rel_set(*glob("?.txt")).contains("Ä/ü.txt"));
}

TEST_F(FindFiles, PathPatternsAreRelativeToTheWalkedFolder) {
  for (const char* f : {"docs/a.md", "docs/x/b.md", "other/docs.md", "x/docs/c.md", "src/m.rs", "src/sub/n.rs"})
    write_file(root_ / f, "x");
  // "*" also crosses slashes, so docs/x/b.md matches. A pattern with a slash starts at the walked
  // folder, so x/docs/c.md does not.
  EXPECT_EQ(rel_set(*glob("docs/*.md")), (std::set<std::string>{"docs/a.md", "docs/x/b.md"}));
  // With src as the walked folder the candidates are "m.rs" and "sub/n.rs", and neither begins
  // with "src/".
  EXPECT_EQ(rel_set(*glob("src/*.rs", (root_ / "src").string())), std::set<std::string>{});
  EXPECT_EQ(rel_set(*glob("*.rs", (root_ / "src").string())), (std::set<std::string>{"src/m.rs", "src/sub/n.rs"}));
  EXPECT_EQ(rel_set(*glob("**/*.md")), rel_set(*glob("*.md")));
  // The path may also be a single file, which is then matched by its own name.
  EXPECT_EQ(rel_set(*glob("*", (root_ / "src/m.rs").string())), std::set<std::string>{"src/m.rs"});
  EXPECT_EQ(rel_set(*glob("x/*", (root_ / "src/m.rs").string())), std::set<std::string>{});
  auto bad = glob("a**b");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Ungültiges Glob-Muster 'a**b': ")) << bad.error();
  EXPECT_EQ(glob("  ").error(), "Das Glob-Muster ist leer.");
  EXPECT_EQ(file_tools::glob_inner(workspace_access::ZorivuState().scoped(workspace_core::Scope::Code), "*",
                                   std::nullopt, IncludeIgnored::No, WalkLimits{})
                .error(),
            "Es ist kein Ordner freigegeben.");
}

TEST_F(FindFiles, KeepsThe200NewestOf250) {
  for (int i = 0; i < 250; ++i) {
    const fs::path f = root_ / ("f" + std::to_string(i) + ".txt");
    write_file(f, "x");
    // Files written in one burst could share a time. Setting them a minute apart makes f249 surely
    // the newest and f0 the oldest.
    const struct timespec times[2] = {{1'600'000'000 + i * 60, 0}, {1'600'000'000 + i * 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  }
  auto r = glob("*.txt");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->paths.size(), 200u);
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->notice,
            "More than 200 matches; only the 200 most recently modified are listed. Narrow pattern or path.");
  EXPECT_EQ(r->paths.front(), (root_ / "f249.txt").string());
  // Of the numbers 0 to 249 the newest 200 run from 249 down to 50.
  EXPECT_EQ(r->paths.back(), (root_ / "f50.txt").string());
  // Deletes f249 down to f200, which leaves exactly 200 files. A full list with nothing left out
  // must carry neither the flag nor the notice.
  for (int i = 250; i > 200; --i) fs::remove(root_ / ("f" + std::to_string(i - 1) + ".txt"));
  auto exact = glob("*.txt");
  EXPECT_EQ(exact->paths.size(), 200u);
  EXPECT_FALSE(exact->truncated);
  EXPECT_FALSE(exact->notice);
}

}  // namespace
}  // namespace file_tools
