// git runs in folders that a racer keeps exchanging with a link to a repository outside: nothing
// outside is read or written. What git prints names the real paths, never the mount point; the
// tree pinned for a folder at, below or outside a repository's top and for a submodule; which
// runs go unpinned.
#include "git/internal/folder_pin.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log_capture.h"
#include "base/signal_stack.h"
#include "base/temp_home.h"
#include "git/call_helpers.h"
#include "git/runner.h"
#include "support/files.h"
#include "support/forked.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr const char* kRealGit = "/usr/bin/git";
constexpr std::string_view kSecret = "TOPSECRET";

// Exchanges two names (renameat2 RENAME_EXCHANGE) as fast as it can until it goes.
class Racer {
 public:
  Racer(const fs::path& a, const fs::path& b)
      : thread_(base::start_jthread([this, a, b] {
          while (!stop_.load()) {
            if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0)
              swaps_.fetch_add(1);
          }
        })) {}
  ~Racer() { stop(); }
  // Stops and joins the racer; the number of exchanges it made.
  long stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return swaps_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::jthread thread_;
};

// Names, kinds and contents below `root`, no link followed.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto kind = it->symlink_status().type();
    std::string& entry = out[fs::relative(it->path(), root).string()];
    if (kind == fs::file_type::regular)
      entry = "file " + test_support::read_file(it->path());
    else if (kind == fs::file_type::symlink)
      entry = "link " + fs::read_symlink(it->path()).string();
    else
      entry = "folder";
  }
  return out;
}

class FolderPin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kRealGit, X_OK) != 0) GTEST_SKIP() << "no git";
    nosystem_.set("1");
    ws_ = fs::canonical(home_.root()) / "ws";
    out_ = fs::canonical(home_.root()) / "out";
    mount_point_ = fs::canonical(home_.root()) / "run" / "dev.ambrel.desktop" / "git-pin";
    make_repo(ws_ / "d", "INSIDE");
    make_repo(out_, std::string(kSecret));
    fs::create_directory_symlink(out_, ws_ / "e");
  }

  void git(const Args& args, const fs::path& where) {
    std::string cmd = fmt::format("cd '{}' && {} -c user.name=T -c user.email=t@x ", where.string(), kRealGit);
    for (const auto& a : args) cmd += "'" + a + "' ";
    ASSERT_EQ(std::system((cmd + ">/dev/null 2>&1").c_str()), 0) << cmd;
  }

  void make_repo(const fs::path& at, const std::string& text) {
    test_support::write_file(at / "f.txt", text + "\n");
    test_support::write_file(at / "sub" / "s.txt", text + "\n");
    git({"init", "-q", "-b", "main"}, at);
    git({"add", "-A"}, at);
    git({"commit", "-q", "-m", text}, at);
  }

  // Puts ws/d back where the racer may have left the link.
  void settle() {
    if (fs::is_symlink(ws_ / "d")) {
      ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, (ws_ / "d").c_str(), AT_FDCWD, (ws_ / "e").c_str(), RENAME_EXCHANGE),
                0);
    }
  }

  base::TempHome home_;
  test_support::ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM"};
  fs::path ws_, out_, mount_point_;
};

TEST_F(FolderPin, AFolderSwappedForALinkNeverLeadsARunOutside) {
  const auto before = snapshot(out_);
  const fs::path d = ws_ / "d";
  Racer racer(d, ws_ / "e");
  for (int i = 0; i < 160; ++i) {
    const fs::path cwd = i % 2 == 0 ? d : d / "sub";
    const std::string tag = fmt::format("t{}", i);
    std::vector<base::Result<git::GitRun>> runs;
    runs.push_back(
        git::run_git_with_env(cwd, git::GitPosture::Commit, {"tag", tag}, 60, git::kReadCap, git::Trust::Untrusted));
    runs.push_back(git::run_git_with_env(cwd, git::GitPosture::Admin, {"tag", "-d", tag}, 60, git::kReadCap,
                                         git::Trust::Untrusted));
    runs.push_back(git::run_git_with_env(cwd, git::GitPosture::Read, {"show", "HEAD:f.txt"}, 60, git::kReadCap,
                                         git::Trust::Untrusted));
    // A temporary index in the repository, named by its path, as a snapshot keeps one.
    runs.push_back(git::run_git_with_env(cwd, git::GitPosture::Checkpoint, {"read-tree", "HEAD"}, 60, git::kReadCap,
                                         git::Trust::Untrusted,
                                         {{"GIT_INDEX_FILE", (d / ".git" / "spare.index").string()}}));
    for (const auto& run : runs) {
      const std::string text = run ? run->stdout_text + run->stderr_text : run.error();
      ASSERT_EQ(text.find(kSecret), std::string::npos) << cwd << ": " << text;
      ASSERT_EQ(text.find(out_.string()), std::string::npos) << cwd << ": " << text;
      ASSERT_EQ(text.find(mount_point_.string()), std::string::npos) << cwd << ": " << text;
    }
    if (auto top = git::show_toplevel(cwd)) {
      EXPECT_EQ(*top, d) << cwd;
    }
  }
  EXPECT_GT(racer.stop(), 0);
  settle();
  EXPECT_EQ(snapshot(out_), before);
}

// A `git` first on PATH that writes the folder it runs in (as the kernel names it) and the user it
// runs as before the real git.
class SeenFolder : public FolderPin {
 protected:
  void SetUp() override {
    FolderPin::SetUp();
    if (IsSkipped()) return;
    const fs::path bin = home_.root() / "bin";
    test_support::write_script(bin / "git", fmt::format("pwd -P > '{}'\nid -u > '{}.uid'\nexec {} \"$@\"",
                                                        seen_.string(), seen_.string(), kRealGit));
    path_.set(bin.string() + ":/usr/bin:/bin");
  }
  std::string seen(std::string_view what = "") const {
    std::string s = test_support::read_file(seen_.string() + std::string(what));
    while (s.ends_with('\n')) s.pop_back();
    return s;
  }
  fs::path seen_ = fs::canonical(home_.root()) / "seen";
  test_support::ScopedEnv path_{"PATH"};
};

TEST_F(SeenFolder, ARunSeesItsRepositoryAtTheMountPointAndPrintsRealPaths) {
  const fs::path d = ws_ / "d";
  const fs::path plain = ws_ / "plain";
  fs::create_directories(plain);
  git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", out_.string(), "mod"}, d);
  git({"-c", "protocol.file.allow=always", "submodule", "absorbgitdirs"}, d);
  const std::string m = mount_point_.string();
  struct Case {
    fs::path cwd;
    Args args;
    git::GitPosture posture;
    std::string seen;  // where git ran
    std::string out;   // its standard output, trimmed
  };
  const Case cases[] = {
      {d, {"rev-parse", "--show-toplevel"}, git::GitPosture::Read, m, d.string()},
      {d / "sub", {"rev-parse", "--show-toplevel"}, git::GitPosture::Read, m + "/sub", d.string()},
      {d / "sub", {"rev-parse", "--absolute-git-dir"}, git::GitPosture::Checkpoint, m + "/sub", (d / ".git").string()},
      {d / "mod", {"rev-parse", "--show-toplevel"}, git::GitPosture::Read, m + "/mod", (d / "mod").string()},
      {d / "mod" / "sub", {"show", "HEAD:./s.txt"}, git::GitPosture::Read, m + "/mod/sub", std::string(kSecret)},
      // A path named absolutely is the tree's all the same.
      {d / "sub", {"ls-files", "--", (d / "sub" / "s.txt").string()}, git::GitPosture::Read, m + "/sub", "s.txt"},
      {plain,
       {"init", "-b", "main"},
       git::GitPosture::Admin,
       m,
       fmt::format("Initialized empty Git repository in {}/.git/", plain.string())},
      {plain, {"rev-parse", "--show-toplevel"}, git::GitPosture::Read, m, plain.string()},
      // git records and compares the work trees' own paths.
      {d, {"worktree", "prune"}, git::GitPosture::Admin, d.string(), ""},
  };
  for (const auto& c : cases) {
    auto run = git::run_git_with_env(c.cwd, c.posture, c.args, 60, git::kReadCap, git::Trust::Untrusted);
    ASSERT_TRUE(run) << c.cwd << " " << c.args[0] << ": " << run.error();
    EXPECT_EQ(run->code, 0) << c.cwd << " " << c.args[0] << ": " << run->stderr_text;
    EXPECT_EQ(git::trim_ws(run->stdout_text), c.out) << c.cwd << " " << c.args[0];
    EXPECT_FALSE(run->unpinned);
    EXPECT_EQ(seen(), c.seen) << c.cwd << " " << c.args[0];
  }
  // Error texts name the real folder too.
  auto outside = git::run_git_with_env(d, git::GitPosture::Commit, {"add", "--", (out_ / "f.txt").string()}, 60,
                                       git::kReadCap, git::Trust::Untrusted);
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_NE(outside->stderr_text.find(fmt::format("outside repository at '{}'", d.string())), std::string::npos)
      << outside->stderr_text;
  // A caller that names the repository in the environment runs where it asked.
  auto named =
      git::run_git_with_env(plain, git::GitPosture::Read, {"rev-parse", "--show-toplevel"}, 60, git::kReadCap,
                            git::Trust::Untrusted, {{"GIT_DIR", (d / ".git").string()}, {"GIT_WORK_TREE", d.string()}});
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(git::trim_ws(named->stdout_text), d.string());
  EXPECT_EQ(seen(), plain.string());
}

TEST_F(SeenFolder, ATrustedFetchFromARemoteNamedRelativeToTheTreeRunsWhereItLies) {
  const fs::path d = ws_ / "d";
  const std::string m = mount_point_.string();
  struct Case {
    std::string url;
    std::string seen;  // where the fetch ran
  };
  // From the mount point a relative path would lead into the runtime folder.
  const Case cases[] = {{"../../out", d.string()}, {out_.string(), m}};
  git({"remote", "add", "up", out_.string()}, d);
  for (const auto& c : cases) {
    git({"remote", "set-url", "up", c.url}, d);
    auto run =
        git::run_git_with_env(d, git::GitPosture::Fetch, {"fetch", "up"}, 60, git::kReadCap, git::Trust::Trusted);
    ASSERT_TRUE(run) << c.url << ": " << run.error();
    EXPECT_EQ(run->code, 0) << c.url << ": " << run->stderr_text;
    EXPECT_EQ(seen(), c.seen) << c.url;
  }
  EXPECT_EQ(git::trim_ws(test_support::read_file(d / ".git" / "refs" / "remotes" / "up" / "main")),
            git::trim_ws(test_support::read_file(out_ / ".git" / "refs" / "heads" / "main")));
}

TEST_F(SeenFolder, AnotherUsersRepositoryRunsWhereItLies) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the repository to another user needs root";
  const fs::path d = ws_ / "d";
  for (auto it = fs::recursive_directory_iterator(d); it != fs::recursive_directory_iterator(); ++it)
    ASSERT_EQ(::lchown(it->path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  // git takes it only by the path it names.
  test_support::write_file(home_.home() / ".gitconfig", fmt::format("[safe]\n\tdirectory = {}\n", d.string()));
  auto run = git::run_git_with_env(d / "sub", git::GitPosture::Read, {"rev-parse", "--show-toplevel"}, 60,
                                   git::kReadCap, git::Trust::Untrusted);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->code, 0) << run->stderr_text;
  EXPECT_EQ(git::trim_ws(run->stdout_text), d.string());
  EXPECT_FALSE(run->unpinned);
  EXPECT_EQ(seen(), (d / "sub").string());
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t kAuditArch = 0;
#endif

// From here on unshare(2) fails with EPERM when its flags are `exact` or hold a flag of `any`, as
// where a system refuses namespaces (or the right over mounts). Children inherit it.
bool refuse_unshare(std::uint32_t exact, std::uint32_t any) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 6),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, exact, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, any, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// What the system lets a process do about namespaces.
enum class Rights {
  Own,           // as this process has them
  NoMountRight,  // a mount namespace only inside a user namespace of its own, as for an ordinary user
  NoNamespace,   // no namespace at all
  Ordinary,      // the unprivileged user "nobody" (a root test drops to it)
  Undumpable,    // that user in a process it may not trace, whose identity maps it cannot write
};

// The user a root test drops to: one that is not the overflow user a namespace shows for ids it
// does not map.
constexpr uid_t kOther = 12345;

// A tag written and the top level read in a child process that has each kind of rights: whether
// git wrote and printed the right thing, whether each run was pinned and where git ran
// and as whom ("code|stdout|pin|seen|uid" a run), and the diagnostics the runs left.
TEST_F(SeenFolder, EachRightOverNamespacesPinsOrFallsBackToAPlainRun) {
  if (kAuditArch == 0) GTEST_SKIP() << "no seccomp filter written for this processor";
  const fs::path d = ws_ / "d";
  const std::string m = mount_point_.string() + "/sub";
  const std::string real = (d / "sub").string();
  using Step = platform::process::PinFailure::Step;
  const auto failed = [](Step step, int error) { return fmt::format("{} {}", static_cast<int>(step), error); };
  struct Case {
    Rights rights;
    std::string first_pin, first_seen;  // the tag's run: "-" when nothing failed, else the step and errno
    std::string then_pin, then_seen;    // the read after it
    std::size_t lines;
  };
  const Case cases[] = {
      {Rights::Own, "-", m, "-", m, 0},
      {Rights::NoMountRight, "-", m, "-", m, 0},
      // Asked again each time: it costs one refused call.
      {Rights::NoNamespace, failed(Step::Unshare, EPERM), real, failed(Step::Unshare, EPERM), real, 1},
      // These hand the tree to that user.
      {Rights::Ordinary, "-", m, "-", m, 0},
      // Not asked again: it would fail the same way.
      {Rights::Undumpable, failed(Step::Ids, EACCES), real, "-", real, 1},
  };
  for (const auto& c : cases) {
    const bool drops = c.rights == Rights::Ordinary || c.rights == Rights::Undumpable;
    if (drops && ::geteuid() != 0) continue;  // Own is the ordinary user's case then
    const auto answer = test_support::run_forked([&] {
      bool ready = true;
      if (c.rights == Rights::NoMountRight) ready = refuse_unshare(CLONE_NEWNS, 0);
      if (c.rights == Rights::NoNamespace) ready = refuse_unshare(0, CLONE_NEWNS | CLONE_NEWUSER);
      if (drops) {
        for (auto it = fs::recursive_directory_iterator(home_.root()); it != fs::recursive_directory_iterator(); ++it)
          ready = ready && ::lchown(it->path().c_str(), kOther, kOther) == 0;
        ready = ready && ::chown(home_.root().c_str(), kOther, kOther) == 0 && ::setgroups(0, nullptr) == 0 &&
                ::setgid(kOther) == 0 && ::setuid(kOther) == 0;
        // The change of user left the process undumpable, which a user's own program is not.
        if (c.rights == Rights::Ordinary) ready = ready && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) == 0;
      }
      if (!ready) ::_exit(2);
      base::LogCapture log;
      std::string text;
      // The tag is git's first start here (a checked run would read the configuration first).
      const Args tag =
          git::hardened_argv(Args{"tag", fmt::format("mark{}", static_cast<int>(c.rights))}, {}, git::Trust::Untrusted);
      const auto note = [&](const base::Result<git::GitRun>& run) {
        if (!run) {
          text += "error " + run.error() + "\n";
          return;
        }
        const std::string pin =
            run->unpinned ? fmt::format("{} {}", static_cast<int>(run->unpinned->step), run->unpinned->error) : "-";
        text += fmt::format("{}|{}|{}|{}|{}\n", run->code.value_or(-1),
                            git::trim_ws(run->stdout_text + run->stderr_text), pin, seen(), seen(".uid"));
      };
      note(git::spawn_git(d / "sub", tag, std::nullopt, false, 60, git::kReadCap, {}, std::nullopt));
      note(git::run_git_with_env(d / "sub", git::GitPosture::Read, {"rev-parse", "--show-toplevel"}, 60, git::kReadCap,
                                 git::Trust::Untrusted));
      for (const auto& line : log.take()) text += line + "\n";
      return text;
    });
    const int which = static_cast<int>(c.rights);
    ASSERT_TRUE(answer) << which << ": the child failed";
    const std::string& got = *answer;
    const uid_t uid = drops ? kOther : ::geteuid();
    const std::string want = fmt::format("0||{}|{}|{}\n0|{}|{}|{}|{}\n", c.first_pin, c.first_seen, uid, d.string(),
                                         c.then_pin, c.then_seen, uid);
    const auto logged = got.substr(std::min(got.size(), want.size()));
    EXPECT_EQ(got.substr(0, want.size()), want) << which << ": " << got;
    EXPECT_EQ(static_cast<std::size_t>(std::count(logged.begin(), logged.end(), '\n')), c.lines)
        << which << ": " << logged;
    if (c.lines > 0) {
      EXPECT_TRUE(logged.starts_with("[git] git runs without their folder pinned (")) << logged;
    }
  }
}

TEST(PinnedText, TheMountPointGoesBackToTheRealPath) {
  git::PinnedFolder pin;
  pin.mount_point = "/run/u/app/git-pin";
  struct Case {
    const char* real;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"/w/repo", "/run/u/app/git-pin\n", "/w/repo\n"},
      {"/w/repo", "in /run/u/app/git-pin/.git/ and '/run/u/app/git-pin'", "in /w/repo/.git/ and '/w/repo'"},
      {"/w/repo", "nothing of it", "nothing of it"},
      {"/", "/run/u/app/git-pin/.git and /run/u/app/git-pin.", "/.git and /."},
  };
  for (const auto& c : cases) {
    pin.real_tree = c.real;
    EXPECT_EQ(git::unpinned_text(pin, c.text), c.want) << c.text;
  }
}

}  // namespace
