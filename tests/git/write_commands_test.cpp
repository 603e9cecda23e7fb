// The write commands and the tree diff against real git in a temporary repository: the time
// limit and trust each git run gets (seen through the runner's test observer, never by waiting),
// the tree diff between two commits, and the repository http settings refused before a network
// run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "base/temp_home.h"
#include "git/branch_diff.h"
#include "git/call_helpers.h"
#include "git/internal/config_guards.h"
#include "git/diff_record.h"
#include "git/internal/patches.h"
#include "git/runner.h"
#include "git/write_commands.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/shell.h"

namespace {

namespace fs = std::filesystem;
using git::Trust;

class RealRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/git", X_OK) != 0) GTEST_SKIP() << "no git";
    nosystem_.set("1");
    repo_ = fs::canonical(home_.root()) / "r";
    fs::create_directories(repo_);
    git("init -q -b main");
    git("config user.name T");
    git("config user.email t@x");
    test_support::write_file(repo_ / "a.txt", "one\ntwo\nthree\nfour\nfive\n");
    git("add -A");
    git("commit -q -m first");
    state_.insert_root(workspace_core::Scope::Code, repo_);
    git::internal::observe_runs_for_testing([this](const git::internal::RunSeen& r) {
      std::lock_guard lock(seen_mutex_);
      seen_.push_back(r);
    });
  }
  void TearDown() override { git::internal::observe_runs_for_testing(nullptr); }

  void git(const std::string& args) {
    ASSERT_EQ(std::system(fmt::format("cd '{}' && /usr/bin/git {} >/dev/null 2>&1", repo_.string(), args).c_str()), 0)
        << args;
  }
  std::string head() {
    auto out = git::git_single_line(repo_, {"rev-parse", "HEAD"});
    return out.value_or("");
  }
  // git's own "diff --name-status <target>" at the top: path to status letter.
  std::map<std::string, std::string> name_statuses(const std::string& target) {
    std::map<std::string, std::string> out;
    const auto text = test_support::shell_output(
        fmt::format("cd '{}' && /usr/bin/git diff --name-status {}", repo_.string(), target));
    for (const auto& l : test_support::lines_of(text)) out[l.substr(l.find('\t') + 1)] = l.substr(0, 1);
    return out;
  }
  // The runs of one subcommand since the last call: (time limit, trust).
  std::vector<std::pair<std::uint64_t, Trust>> runs_of(std::string_view sub) {
    std::lock_guard lock(seen_mutex_);
    std::vector<std::pair<std::uint64_t, Trust>> out;
    for (const auto& r : seen_)
      if (std::find(r.args.begin(), r.args.end(), sub) != r.args.end() && r.args.front() != "config")
        out.emplace_back(r.time_limit_secs, r.trust);
    seen_.clear();
    return out;
  }

  base::TempHome home_;
  test_support::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM"};
  fs::path repo_;
  workspace_access::ZorivuState state_;
  std::mutex seen_mutex_;  // guards seen_: the observer runs on the calling thread, read here
  std::vector<git::internal::RunSeen> seen_;
};

TEST_F(RealRepo, TimeLimitsFollowTrust) {
  using Runs = std::vector<std::pair<std::uint64_t, Trust>>;
  const std::string cwd = repo_.string();
  const std::string h = head();
  git("remote add origin git://127.0.0.1:1/none.git");
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* sub;
    Runs runs;
  };
  const std::optional<std::string> origin = "origin", none;
  const Case cases[] = {
      {"commit",
       [&] { (void)git::commit_inner(state_, cwd, "m", git::StageAll::Yes, Trust::Untrusted); },
       "commit",
       {{120, Trust::Untrusted}}},
      {"commit trusted",
       [&] { (void)git::commit_inner(state_, cwd, "m", git::StageAll::Yes, Trust::Trusted); },
       "commit",
       {{600, Trust::Trusted}}},
      {"stage all before a trusted commit",
       [&] { (void)git::commit_inner(state_, cwd, "m", git::StageAll::Yes, Trust::Trusted); },
       "add",
       {{120, Trust::Untrusted}}},
      {"push",
       [&] { (void)git::push_inner(state_, cwd, origin, none, git::SetUpstream::No, Trust::Untrusted); },
       "push",
       {{300, Trust::Untrusted}}},
      {"push trusted",
       [&] { (void)git::push_inner(state_, cwd, origin, none, git::SetUpstream::No, Trust::Trusted); },
       "push",
       {{600, Trust::Trusted}}},
      {"push tag",
       [&] { (void)git::push_tag_inner(state_, cwd, origin, "t", Trust::Untrusted); },
       "push",
       {{300, Trust::Untrusted}}},
      {"push tag trusted",
       [&] { (void)git::push_tag_inner(state_, cwd, origin, "t", Trust::Trusted); },
       "push",
       {{600, Trust::Trusted}}},
      {"fetch trusted",
       [&] { (void)git::fetch_inner(state_, cwd, origin, Trust::Trusted); },
       "fetch",
       {{300, Trust::Trusted}}},
      {"fetch all",
       [&] { (void)git::fetch_inner(state_, cwd, none, Trust::Untrusted); },
       "fetch",
       {{300, Trust::Untrusted}}},
      {"pull",
       [&] { (void)git::pull_inner(state_, cwd, origin, none, Trust::Trusted); },
       "pull",
       {{300, Trust::Trusted}}},
      {"merge",
       [&] { (void)git::merge_inner(state_, cwd, "HEAD", Trust::Untrusted); },
       "merge",
       {{120, Trust::Untrusted}}},
      {"merge trusted",
       [&] { (void)git::merge_inner(state_, cwd, "HEAD", Trust::Trusted); },
       "merge",
       {{600, Trust::Trusted}}},
      {"rebase trusted",
       [&] { (void)git::rebase_inner(state_, cwd, "HEAD", Trust::Trusted); },
       "rebase",
       {{120, Trust::Trusted}}},
      {"revert trusted",
       [&] { (void)git::revert_inner(state_, cwd, h, Trust::Trusted); },
       "revert",
       {{120, Trust::Trusted}}},
      {"checkout trusted",
       [&] { (void)git::checkout_branch_inner(state_, cwd, "main", Trust::Trusted); },
       "checkout",
       {{120, Trust::Trusted}}},
      {"create tag",
       [&] { (void)git::create_tag_inner(state_, cwd, "t1", std::nullopt, std::nullopt); },
       "tag",
       {{120, Trust::Untrusted}}},
  };
  for (const auto& c : cases) {
    runs_of("");
    test_support::write_file(repo_ / "a.txt", std::string("change ") + c.what + "\n");
    c.call();
    EXPECT_EQ(runs_of(c.sub), c.runs) << c.what;
  }
  // Every run of a branch diff is a local, untrusted read.
  runs_of("");
  ASSERT_TRUE(git::branch_diff_inner(state_, cwd));
  std::lock_guard lock(seen_mutex_);
  for (const auto& r : seen_) {
    EXPECT_EQ(r.time_limit_secs, 120u);
    EXPECT_EQ(r.trust, Trust::Untrusted);
    EXPECT_EQ(r.posture, git::GitPosture::Read);
  }
}

TEST_F(RealRepo, TreeDiffBetweenTwoCommits) {
  const std::string a = head();
  auto same = git::tree_diff(repo_, a, a, std::nullopt, git::WithPatches::Yes);
  ASSERT_TRUE(same) << same.error();
  EXPECT_TRUE(same->files.empty());
  EXPECT_EQ(same->overflow.files + same->overflow.additions + same->overflow.deletions, 0u);
  EXPECT_FALSE(same->listing_truncated);
  EXPECT_EQ(same->target, a);

  git("mv a.txt moved.txt");
  test_support::write_file(repo_ / "moved.txt", "one\ntwo\nthree\nfour\nfive\nsix\n");
  test_support::write_file(repo_ / "n[1].txt", "new\n");
  git("add -A");
  git("commit -q -m second");
  const std::string b = head();
  auto d = git::tree_diff(repo_, a, b, std::nullopt, git::WithPatches::Yes);
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->files.size(), 2u);
  const auto& moved = d->files[0];
  EXPECT_EQ(moved.path, "moved.txt");
  EXPECT_EQ(moved.old_path, "a.txt");
  EXPECT_EQ(moved.status, "R");
  EXPECT_EQ(moved.additions, 1u);
  ASSERT_TRUE(moved.patch);
  EXPECT_TRUE(moved.patch->starts_with("diff --git a/a.txt b/moved.txt\n")) << *moved.patch;
  EXPECT_NE(moved.patch->find("+six\n"), std::string::npos);
  EXPECT_EQ(d->files[1].status, "A");
  EXPECT_TRUE(d->files[1].patch && d->files[1].patch->starts_with("diff --git a/n[1].txt b/n[1].txt\n"));
  EXPECT_FALSE(d->base_ref);
  EXPECT_FALSE(d->base_unknown);

  auto bare = git::tree_diff(repo_, a, b, std::nullopt, git::WithPatches::No);
  ASSERT_TRUE(bare);
  for (const auto& f : bare->files) {
    EXPECT_FALSE(f.patch) << f.path;
    EXPECT_FALSE(f.too_large) << f.path;
  }
  EXPECT_EQ(bare->files[0].additions, 1u);
  // The path is literal: "n[1].txt" is not a pattern that also matches "n1.txt".
  auto one = git::tree_diff(repo_, a, b, "n[1].txt", git::WithPatches::Yes);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->files.size(), 1u);
  auto nothing = git::tree_diff(repo_, a, b, "n1.txt", git::WithPatches::Yes);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->files.empty());
  EXPECT_FALSE(git::tree_diff(repo_, a, "0000000", std::nullopt, git::WithPatches::No));
}

TEST(HttpGuard, RepositoryHttpSettingsAreRefused) {
  struct Case {
    const char* scope;
    const char* key;
    bool refused;
  };
  const Case cases[] = {
      // A proxy is set back to the user's own instead (route_overrides).
      {"local", "http.proxy", false},
      {"local", "http.sslverify", true},
      {"worktree", "http.https://h.example/.sslcainfo", true},
      {"local", "http.sslcapath", true},
      {"local", "http.cookiefile", true},
      {"local", "http.extraheader", true},
      {"global", "http.proxy", false},
      {"command", "http.extraheader", false},
      {"local", "http.postbuffer", false},
      {"local", "http.proxyauthmethod", false},
  };
  for (const auto& c : cases) {
    const auto r = git::reject_repo_http_settings({git::ConfigEntry{c.scope, c.key, "x"}});
    EXPECT_EQ(!r, c.refused) << c.scope << " " << c.key;
    if (!r) {
      EXPECT_EQ(r.error(), fmt::format("Das Repository setzt in seiner lokalen Git-Konfiguration {}. Damit gingen "
                                       "Zugangsdaten an einen Server, den das Repository wählt, und der Ordner ist "
                                       "nicht als vertrauenswürdig markiert. Markiere den Ordner als vertrauenswürdig "
                                       "oder entferne den Eintrag aus .git/config.",
                                       c.key));
    }
  }
}

}  // namespace

// The comparison point against what git itself names, for each way the candidates can fall:
// what a branch diff answers must not depend on how few runs it takes to find it.
TEST_F(RealRepo, ComparisonPointFollowsTheCandidateOrder) {
  const auto out = [&](const std::string& args) {
    std::string text =
        test_support::shell_output(fmt::format("cd '{}' && /usr/bin/git {} 2>/dev/null", repo_.string(), args));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  const fs::path up = home_.root() / "up.git";
  git(fmt::format("init -q --bare -b main '{}'", up.string()));
  git(fmt::format("remote add origin '{}'", up.string()));
  git("push -q -u origin main");
  git("checkout -q -b work");
  test_support::write_file(repo_ / "a.txt", "work\n");
  git("commit -q -am work");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> base_ref;  // the target is its merge base with HEAD, else HEAD
  };
  const Case cases[] = {
      {"origin/main without an upstream", [] {}, "origin/main"},
      {"upstream and remote default both origin/main",
       [&] {
         git("branch -q -u origin/main");
         git("symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
       },
       "origin/main"},
      {"the upstream before the remote default",
       [&] {
         git("push -q origin work:side");
         git("branch -q -u origin/side");
       },
       "origin/side"},
      {"no upstream, no remote",
       [&] {
         git("branch -q --unset-upstream");
         git("remote remove origin");
       },
       "main"},
      {"a first candidate without common history stops the walk",
       [&] {
         git("checkout -q --orphan lone");
         git("commit -q -m lone");
         git("update-ref refs/remotes/origin/main HEAD");
         git("checkout -q work");
       },
       std::nullopt},
      {"a name that is no commit is passed over",
       [&] {
         git("update-ref -d refs/remotes/origin/main");
         git("branch -q -m main trunk");
         git("tag main trunk^{tree}");
         git("branch -q master trunk");
       },
       "master"},
      {"a detached HEAD has no upstream", [&] { git("checkout -q --detach"); }, "master"},
  };
  for (const auto& c : cases) {
    c.arrange();
    auto d = git::branch_diff_inner(state_, repo_.string());
    ASSERT_TRUE(d) << c.what << ": " << d.error();
    EXPECT_EQ(d->base_ref, c.base_ref) << c.what;
    EXPECT_EQ(d->target, c.base_ref ? out("merge-base " + *c.base_ref + " HEAD") : out("rev-parse HEAD")) << c.what;
    EXPECT_EQ(d->base_unknown, !c.base_ref) << c.what;
  }
  // From a subfolder: the top comes with the upstream's name (one run asks for it), the
  // untracked file is read there, and a resolving candidate costs its merge base alone.
  git("checkout -q work");
  git("tag -d main");
  fs::create_directories(repo_ / "sub");
  test_support::write_file(repo_ / "sub" / "s.txt", "s\n");
  git("add sub/s.txt");
  test_support::write_file(repo_ / "new.txt", "new\n");
  runs_of("");
  auto from_sub = git::branch_diff_inner(state_, (repo_ / "sub").string());
  ASSERT_TRUE(from_sub) << from_sub.error();
  EXPECT_EQ(runs_of("--show-toplevel").size(), 1u);
  runs_of("");
  ASSERT_TRUE(git::branch_diff_inner(state_, (repo_ / "sub").string()));
  EXPECT_TRUE(runs_of("--verify").empty());
  ASSERT_EQ(from_sub->files.size(), 3u);
  EXPECT_EQ(from_sub->files[1].path, "new.txt");
  EXPECT_EQ(
      from_sub->files[1].patch,
      "diff --git a/new.txt b/new.txt\nnew file mode 100644\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,1 @@\n+new\n");
}

// Many changed files at the top: the listing, the counts and the tracked patches come from one
// diff run, and they are exactly what the name-status, numstat and batch runs give, including a
// batch cut at its cap and run again, a mode change alone and a deletion beside an addition.
TEST_F(RealRepo, WholeDiffGivesTheBatchesAnswer) {
  const std::string line = std::string(599, 'o') + "\n";
  std::string big;
  for (int i = 0; i < 2500; ++i) big += line;
  for (int i = 0; i < 80; ++i) test_support::write_file(repo_ / fmt::format("f{:02}.txt", i), fmt::format("{}\n", i));
  test_support::write_file(repo_ / "big1.txt", big);
  test_support::write_file(repo_ / "big2.txt", big);
  test_support::write_file(repo_ / "bin.dat", std::string("\0\1", 2));
  test_support::write_file(repo_ / "same.txt", "same\n");
  git("add -A");
  git("commit -q -m many");
  for (int i = 0; i < 80; ++i)
    test_support::write_file(repo_ / fmt::format("f{:02}.txt", i), fmt::format("{}\nchanged\n", i, i));
  test_support::write_file(repo_ / "f01.txt", "1 --- a\n+++ b\nchanged\n");
  std::replace(big.begin(), big.end(), 'o', 'n');
  test_support::write_file(repo_ / "big1.txt", big);
  test_support::write_file(repo_ / "big2.txt", big);
  test_support::write_file(repo_ / "bin.dat", std::string("\0\2", 2));
  fs::permissions(repo_ / "f00.txt", fs::perms::owner_exec, fs::perm_options::add);
  const auto numstat = [&](const std::string& target) {
    std::map<std::string, std::tuple<std::uint32_t, std::uint32_t, bool>> out;
    const auto text =
        test_support::shell_output(fmt::format("cd '{}' && /usr/bin/git diff --numstat {}", repo_.string(), target));
    for (const auto& l : test_support::lines_of(text)) {
      const auto t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
      const std::string a = l.substr(0, t1), b = l.substr(t1 + 1, t2 - t1 - 1);
      out[l.substr(t2 + 1)] = {a == "-" ? 0 : std::stoul(a), b == "-" ? 0 : std::stoul(b), a == "-"};
    }
    return out;
  };
  const auto check = [&](const git::GitBranchDiff& d) {
    std::vector<git::GitBranchDiffFile> batched = d.files;
    for (auto& f : batched) {
      f.patch.reset();
      f.too_large = false;
    }
    ASSERT_TRUE(git::attach_tracked_patches(repo_, {d.target}, batched));
    git::enforce_patch_budget(batched);
    const auto counts = numstat(d.target);
    const auto status = name_statuses(d.target);
    ASSERT_EQ(batched.size(), counts.size());
    for (std::size_t i = 0; i < batched.size(); ++i) {
      const auto& f = d.files[i];
      EXPECT_EQ(f.patch, batched[i].patch) << f.path;
      EXPECT_EQ(f.too_large, batched[i].too_large) << f.path;
      EXPECT_EQ(std::make_tuple(f.additions, f.deletions, f.binary), counts.at(f.path)) << f.path;
      EXPECT_EQ(f.status, status.at(f.path)) << f.path;
    }
    EXPECT_TRUE(batched[0].too_large && batched[1].too_large) << batched[0].path << batched[1].path;
  };
  runs_of("");
  auto d = git::branch_diff_inner(state_, repo_.string());
  ASSERT_TRUE(d) << d.error();
  std::vector<std::vector<std::string>> diff_runs;
  {
    std::lock_guard lock(seen_mutex_);
    for (const auto& r : seen_)
      if (std::find(r.args.begin(), r.args.end(), "diff") != r.args.end() &&
          std::find(r.args.begin(), r.args.end(), "config") == r.args.end())
        diff_runs.push_back(r.args);
    seen_.clear();
  }
  ASSERT_EQ(diff_runs.size(), 1u);
  EXPECT_EQ(diff_runs[0].back(), "--");
  ASSERT_EQ(d->files.size(), 83u);
  EXPECT_TRUE(d->files[3].patch && d->files[3].patch->starts_with("diff --git a/f00.txt b/f00.txt\nold mode 100644\n"));
  EXPECT_EQ(d->files[4].deletions, 1u);
  check(*d);
  // From a subfolder the whole diff runs in the top: the same answer, without the listings.
  fs::create_directories(repo_ / "sub");
  auto from_sub = git::branch_diff_inner(state_, (repo_ / "sub").string());
  ASSERT_TRUE(from_sub) << from_sub.error();
  EXPECT_EQ(git::diff_record_json(*from_sub), git::diff_record_json(*d));
  EXPECT_EQ(runs_of("--name-status").size(), 0u);

  fs::permissions(repo_ / "same.txt", fs::perms::owner_exec, fs::perm_options::add);
  auto again = git::branch_diff_inner(state_, repo_.string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(runs_of("diff").size(), 1u);
  ASSERT_EQ(again->files.size(), 84u);
  check(*again);

  // An added file beside a deleted one in the one batch: it pairs them as the whole diff did.
  fs::remove(repo_ / "f79.txt");
  test_support::write_file(repo_ / "f80.txt", "80\n");
  git("add f80.txt");
  runs_of("");
  auto both = git::branch_diff_inner(state_, repo_.string());
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(runs_of("diff").size(), 1u);
  ASSERT_EQ(both->files.size(), 85u);
  check(*both);
  EXPECT_EQ(both->files[82].path + both->files[82].status + both->files[83].path + both->files[83].status,
            "f79.txtDf80.txtA");
}

// git finds renames among the files a run's pathspecs keep: with diff.renameLimit 1 the whole
// diff (two deletions, two additions) pairs none, while a batch of one deletion and one addition
// pairs them. The answer stays the batches' where the whole diff would read otherwise.
TEST_F(RealRepo, BatchesThatPairRenamesOtherwiseRunThemselves) {
  // Paths so long that a batch holds two of them.
  fs::path deep;
  for (int i = 0; i < 7; ++i) deep /= std::string(240, static_cast<char>('a' + i));
  fs::create_directories(repo_ / deep);
  std::string alpha, beta;
  for (int i = 0; i < 20; ++i) {
    alpha += fmt::format("alpha {}\n", i);
    beta += fmt::format("beta {}\n", i);
  }
  test_support::write_file(repo_ / deep / "1-gone.txt", alpha);
  test_support::write_file(repo_ / deep / "2-gone.txt", beta);
  git("add -A");
  git("commit -q -m pair");
  git("config diff.renameLimit 1");
  git("rm -q -r " + (deep / "1-gone.txt").string() + " " + (deep / "2-gone.txt").string());
  test_support::write_file(repo_ / deep / "1-made.txt", alpha + "more\n");
  test_support::write_file(repo_ / deep / "2-made.txt", beta + "more\n");
  git("add -A");
  auto d = git::branch_diff_inner(state_, repo_.string());
  ASSERT_TRUE(d) << d.error();
  ASSERT_EQ(d->files.size(), 4u);
  std::vector<git::GitBranchDiffFile> batched = d->files;
  for (auto& f : batched) f.patch.reset();
  ASSERT_TRUE(git::attach_tracked_patches(repo_, {d->target}, batched));
  for (std::size_t i = 0; i < batched.size(); ++i) EXPECT_EQ(d->files[i].patch, batched[i].patch) << i;
  // The first batch's one piece is the rename, which the whole diff does not show.
  const std::string prefix = (deep / "").string();
  EXPECT_EQ(d->files[0].status + d->files[1].status, "DA");
  ASSERT_TRUE(d->files[0].patch);
  EXPECT_TRUE(d->files[0].patch->starts_with(fmt::format("diff --git a/{0}1-gone.txt b/{0}1-made.txt\n", prefix)));
}

// A file whose stat changed but whose content did not is in git's listing when git does not
// refresh the index first (diff.autoRefreshIndex false, in the repository's or the user's
// configuration), though its patch is empty; the answer lists exactly what git lists, from the
// top and from a subfolder alike.
TEST_F(RealRepo, StatOnlyChangesAreListedWhereGitListsThem) {
  test_support::write_file(repo_ / "b.txt", "b\n");
  git("add b.txt");
  git("commit -q -m second");
  fs::create_directories(repo_ / "sub");
  struct Case {
    const char* repo_value;  // null: not set in that scope
    const char* user_value;
    bool listed;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {"false", nullptr, true}, {nullptr, "no", true},
      {"true", "false", false},  {"0", "true", true},
  };
  int hours = 0;
  for (const auto& c : cases) {
    const std::string label =
        fmt::format("repo {} user {}", c.repo_value ? c.repo_value : "-", c.user_value ? c.user_value : "-");
    std::ignore = std::system(fmt::format("cd '{}' && /usr/bin/git config --unset-all diff.autoRefreshIndex; "
                                          "/usr/bin/git config --global --unset-all diff.autoRefreshIndex",
                                          repo_.string())
                                  .c_str());
    if (c.repo_value) git(fmt::format("config diff.autoRefreshIndex {}", c.repo_value));
    if (c.user_value) git(fmt::format("config --global diff.autoRefreshIndex {}", c.user_value));
    // An older time each round, so no earlier refresh has recorded it.
    fs::last_write_time(repo_ / "a.txt", fs::file_time_type::clock::now() - std::chrono::hours(++hours));
    test_support::write_file(repo_ / "b.txt", fmt::format("b {}\n", hours));
    auto top = git::branch_diff_inner(state_, repo_.string());
    ASSERT_TRUE(top) << label << ": " << top.error();
    std::map<std::string, std::string> got;
    for (const auto& f : top->files) got[f.path] = f.status;
    const auto want = name_statuses(top->target);
    EXPECT_EQ(got, want) << label;
    EXPECT_EQ(want.contains("a.txt"), c.listed) << label;
    auto from_sub = git::branch_diff_inner(state_, (repo_ / "sub").string());
    ASSERT_TRUE(from_sub) << label << ": " << from_sub.error();
    EXPECT_EQ(git::diff_record_json(*from_sub), git::diff_record_json(*top)) << label;
  }
}
