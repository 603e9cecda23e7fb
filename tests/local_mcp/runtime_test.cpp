/*
 * Checks how the launcher of a local MCP server is found, which PATH its process gets and how a
 * file or folder is picked. A lookup tries the process PATH, then tool and version folders below
 * the home, and asks a login shell for more folders only when those fail; check_runtime wraps this
 * for node and python. The tests build these places from temporary folders and small scripts.
 * PATH, SHELL and the installed dialog service belong to the whole process, so what one test sets
 * must not reach the next.
 */
#include "local_mcp/runtime.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_backend.h"
#include "support/files.h"
#include "support/scoped_env.h"

#include "app_config/settings.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "platform/dialogs/dialogs.h"

namespace {

namespace fs = std::filesystem;
namespace runtime = local_mcp::runtime;
using test_support::ScopedEnv;
using test_support::write_script;

std::vector<fs::path> none_expected() { return {}; }

TEST(NewestVersionDir, NumbersCountPartByPartAndOddNamesCountZero) {
  // Leading v's are dropped and the rest is split at the dots, with 0 for a part that is no
  // number. v20.9.0 gives (20, 9, 0), which loses to (20, 10, 0), and lts gives (0). Keys compare
  // from the left and a prefix is smaller, so v18.x as (18, 0) loses to (18, 0, 1).
  struct Case {
    std::vector<std::string> folders;
    std::string newest;
  } cases[] = {
      {{"v20.11.1", "v18.19.0"}, "v20.11.1"},
      {{"v20.9.0", "v20.10.0"}, "v20.10.0"},  // 10 above 9, not text order
      {{"lts", "v18.19.0"}, "v18.19.0"},
      {{"v", "v0.0.1"}, "v0.0.1"},
      {{"1.2", "1.2.0"}, "1.2.0"},  // a prefix is the smaller key
      {{"vv3", "2.9"}, "vv3"},      // every leading v goes
      {{"+5", "4.1"}, "+5"},
      {{"v-7", "v0.1"}, "v0.1"},
      {{"v99999999999999999999999", "v1"}, "v1"},  // beyond 64 bits: 0
      {{"v18.x", "v18.0.1"}, "v18.0.1"},
      {{"v18.19.0"}, "v18.19.0"},
  };
  for (const auto& c : cases) {
    base::TempDir dir;
    for (const auto& name : c.folders) fs::create_directories(dir.path() / name);
    EXPECT_EQ(runtime::newest_version_dir(dir.path()), dir.path() / c.newest) << c.newest;
  }
}

TEST(NewestVersionDir, OnlyFoldersWithUtf8NamesCount) {
  base::TempDir dir;
  fs::create_directories(dir.path() / "v1.0.0");
  // This has the highest number but is a regular file; v98 below fails on a byte that is not
  // UTF-8.
  test_support::write_file(dir.path() / "v99.0.0", "a file");
  fs::create_directories(dir.path() / "v98\xff");
  fs::create_directories(dir.path() / "elsewhere" / "real");
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "v50");  // a link to a folder counts
  fs::create_directory_symlink(dir.path() / "gone", dir.path() / "v60");       // a dangling one does not
  EXPECT_EQ(runtime::newest_version_dir(dir.path()), dir.path() / "v50");

  base::TempDir empty;
  test_support::write_file(empty.path() / "v3", "");
  EXPECT_EQ(runtime::newest_version_dir(empty.path()), std::nullopt);
  EXPECT_EQ(runtime::newest_version_dir(empty.path() / "missing"), std::nullopt);
}

TEST(LastPathLine, TheLastNonEmptyLineWhenItLooksLikeAPath) {
  // Blank lines at the end are skipped, and the last line left is trimmed and must start with a
  // slash. Lines further up are not tried, so a greeting after the PATH gives nothing. The case
  // with a NUL byte passes its length, 5, because the literal would otherwise end after /a.
  struct Case {
    std::string text;
    std::optional<std::string> path;
  } cases[] = {
      {"Willkommen!\n/usr/bin:/bin\n", "/usr/bin:/bin"},
      {"/usr/bin:/bin\nWillkommen!\n", std::nullopt},  // a greeting after the PATH
      {"/usr/bin\n\n  \n\n", "/usr/bin"},
      {"/usr/bin\r\n", "/usr/bin"},
      {"  /a:/b \t\n", "/a:/b"},
      {"/no/line/feed", "/no/line/feed"},
      {"bin:/usr/bin\n", std::nullopt},
      {std::string("/a\0b\n", 5), std::nullopt},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::last_path_line(c.text), c.path) << c.text;
}

TEST(FindInDirs, TheFirstExecutableRegularFile) {
  base::TempDir dir;
  const fs::path plain = dir.path() / "plain", folder = dir.path() / "folder", linked = dir.path() / "linked",
                 later = dir.path() / "later";
  test_support::write_file(plain / "tool", "no execute bit");
  fs::permissions(plain / "tool", fs::perms(0644));
  fs::create_directories(folder / "tool");
  // On a folder the execute bits mean that it may be entered, so the bits alone would accept it.
  fs::permissions(folder / "tool", fs::perms(0755));
  write_script(dir.path() / "target", "exit 0");
  fs::create_directories(linked);
  fs::create_symlink(dir.path() / "target", linked / "tool");
  write_script(later / "tool", "exit 0");
  fs::create_directories(dir.path() / "dangling");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling" / "tool");

  // The first four places are passed over: no folder, no execute bit, a folder, a dangling link. A
  // link to an executable counts, and linked stands before later.
  EXPECT_EQ(
      runtime::find_in_dirs("tool", {dir.path() / "missing", plain, folder, dir.path() / "dangling", linked, later}),
      linked / "tool");
  EXPECT_EQ(runtime::find_in_dirs("tool", {plain, folder}), std::nullopt);
  // Any one execute bit will do.
  fs::permissions(plain / "tool", fs::perms(0601));
  // 0601 gives execute to others only, not to the owner who runs the test. So the mode bits count,
  // not whether this user may run the file.
  EXPECT_EQ(runtime::find_in_dirs("tool", {plain, later}), plain / "tool");
  EXPECT_EQ(runtime::find_in_dirs("tool", {}), std::nullopt);
}

// A home with version folders, and a PATH of one empty folder so that the process PATH finds
// nothing unless a test puts it there.
class FakeHome : public ::testing::Test {
 protected:
  fs::path nvm(const std::string& version) { return home_.home() / ".nvm/versions/node" / version / "bin"; }

  // Members are built in this order: path_dir_ needs home_, and path_ needs path_dir_.
  base::TempHome home_;
  fs::path path_dir_ = home_.root() / "path";
  ScopedEnv path_{"PATH", path_dir_.c_str()};
  int login_asked_ = 0;
  std::vector<fs::path> login_dirs_;
  // Takes the place of the real login shell. It reads login_dirs_ when called, so a test can fill
  // the list later. Without the explicit return type the lambda would return a copy.
  runtime::LoginDirs login_ = [this]() -> const std::vector<fs::path>& {
    ++login_asked_;
    return login_dirs_;
  };
};

TEST_F(FakeHome, TheExtraFoldersInOrder) {
  const fs::path h = home_.home();
  const std::vector<fs::path> fixed = {"/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin"};
  std::vector<fs::path> expected = {
      h / ".local/share/fnm/aliases/default/bin",
      h / ".fnm/aliases/default/bin",
      h / ".volta/bin",
      h / ".local/bin",
      h / ".cargo/bin",
      h / ".bun/bin",
      h / ".asdf/shims",
      h / ".local/share/mise/shims",
      h / ".nodenv/shims",
  };
  expected.insert(expected.end(), fixed.begin(), fixed.end());
  EXPECT_EQ(runtime::extra_dirs(h), expected);
  EXPECT_EQ(runtime::extra_dirs(std::nullopt), fixed);

  // The newest version of each manager, right after its aliases.
  for (auto v : {"v20.9.0", "v20.10.0"}) fs::create_directories(h / ".fnm/node-versions" / v);
  fs::create_directories(h / ".local/share/fnm/node-versions/v22.1.0");
  fs::create_directories(nvm("v18.19.0"));
  // The insertions run from front to back, so each position counts those already made. The first
  // version goes to 1, right after its alias. That moves the .fnm alias to 2, so its version goes
  // to 3, and the nvm folder, which has no alias, follows at 4.
  expected.insert(expected.begin() + 1, h / ".local/share/fnm/node-versions/v22.1.0/installation/bin");
  expected.insert(expected.begin() + 3, h / ".fnm/node-versions/v20.10.0/installation/bin");
  expected.insert(expected.begin() + 4, h / ".nvm/versions/node/v18.19.0/bin");
  EXPECT_EQ(runtime::extra_dirs(h), expected);
}

TEST_F(FakeHome, TheNewestNvmVersionHoldsTheProgram) {
  // As text v20.9.0 would sort above v20.10.0, and lts counts as 0, so only a comparison by number
  // finds the right folder.
  for (auto v : {"v18.19.0", "v20.9.0", "v20.10.0", "lts"}) write_script(nvm(v) / "fxcmd", "exit 0");
  EXPECT_EQ(runtime::resolve_program_in("fxcmd", home_.home(), login_), nvm("v20.10.0") / "fxcmd");
  EXPECT_EQ(runtime::resolve_program_in(" \tfxcmd\n", home_.home(), login_), nvm("v20.10.0") / "fxcmd");
  EXPECT_EQ(login_asked_, 0);
  EXPECT_EQ(runtime::resolve_program("fxcmd"), nvm("v20.10.0") / "fxcmd");  // the home from HOME
  // A version installed while the program runs is found by the next lookup.
  write_script(nvm("v21.0.0") / "fxcmd", "exit 0");
  EXPECT_EQ(runtime::resolve_program_in("fxcmd", home_.home(), login_), nvm("v21.0.0") / "fxcmd");
  // Without a home the managers' folders are not searched.
  EXPECT_EQ(runtime::resolve_program_in("fxcmd", std::nullopt, login_), std::nullopt);
  EXPECT_EQ(login_asked_, 1);
}

TEST_F(FakeHome, PathFirstLoginShellLast) {
  // fxtool lies in a home folder and in a login folder, fxonly just in the latter, so each result
  // tells which step found it.
  write_script(home_.home() / ".local/bin/fxtool", "exit 0");
  const fs::path login_dir = home_.root() / "login";
  write_script(login_dir / "fxtool", "exit 0");
  write_script(login_dir / "fxonly", "exit 0");
  login_dirs_ = {home_.root() / "nothing", login_dir};

  EXPECT_EQ(runtime::resolve_program_in("fxtool", home_.home(), login_), home_.home() / ".local/bin/fxtool");
  EXPECT_EQ(login_asked_, 0);
  write_script(path_dir_ / "fxtool", "exit 0");
  EXPECT_EQ(runtime::resolve_program_in("fxtool", home_.home(), login_), path_dir_ / "fxtool");
  EXPECT_EQ(login_asked_, 0);
  EXPECT_EQ(runtime::resolve_program_in("fxonly", home_.home(), login_), login_dir / "fxonly");
  EXPECT_EQ(runtime::resolve_program_in("fxmissing", home_.home(), login_), std::nullopt);
  EXPECT_EQ(login_asked_, 2);
}

TEST_F(FakeHome, PathsAndEmptyCommandsAreNotLookedUp) {
  // The program is present in both the PATH folder and the login folder, so an empty result comes
  // from the form of the command.
  write_script(path_dir_ / "server", "exit 0");
  login_dirs_ = {path_dir_};
  for (const char* command : {"./server", "/usr/bin/python3", "bin\\server", "", "  "})
    EXPECT_EQ(runtime::resolve_program_in(command, home_.home(), login_), std::nullopt) << command;
  EXPECT_EQ(login_asked_, 0);
}

TEST(ChildPath, TheProgramsFolderFirstThenPathWithoutIt) {
  // The program's folder goes first, followed by the current entries without empty ones and
  // without that same folder: /usr/bin:/opt/homebrew/bin::/bin becomes
  // /opt/homebrew/bin:/usr/bin:/bin. When the folder itself contains a colon, PATH stays
  // untouched, even its empty entry. A relative program, or / which names no file, gives no PATH
  // at all.
  struct Case {
    const char* program;
    std::optional<std::string_view> current;
    std::optional<std::string> path;
  } cases[] = {
      {"/opt/homebrew/bin/npx", "/usr/bin:/opt/homebrew/bin::/bin", "/opt/homebrew/bin:/usr/bin:/bin"},
      {"/x/bin/npx", "/x/bin/:/usr/bin:/x//bin", "/x/bin:/usr/bin"},  // the same folder by components
      {"/x/bin/npx", "/x/bin/sub:/x", "/x/bin:/x/bin/sub:/x"},
      {"/x/bin/npx", std::nullopt, "/x/bin"},
      {"/npx", "/usr/bin", "/:/usr/bin"},
      {"/a:b/npx", "/usr/bin::/bin", "/usr/bin::/bin"},  // no PATH entry can hold ":"
      {"/a:b/npx", std::nullopt, ""},
      {"npx", "/usr/bin", std::nullopt},
      {"bin/npx", "/usr/bin", std::nullopt},
      {"/", "/usr/bin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::child_path_with(c.program, c.current), c.path) << c.program;

  ScopedEnv path("PATH", "/usr/bin:/x/bin");
  EXPECT_EQ(runtime::child_path_for("/x/bin/npx"), "/x/bin:/usr/bin");
  ScopedEnv unset("PATH", nullptr);
  EXPECT_EQ(runtime::child_path_for("/x/bin/npx"), "/x/bin");
}

TEST_F(FakeHome, CheckRuntimeFindsTheLauncherAndGivesTheHint) {
  // The login shell the probe runs, as an interactive one: it reports a folder holding uvx.
  const fs::path login_dir = home_.root() / "login";
  write_script(login_dir / "uvx", "exit 0");
  // The script exits with 4 unless its first argument is -ilc and TERM is dumb, so the probe must
  // call it in just that way. It prints a greeting first; the folders stand on the last line, the
  // one that counts.
  write_script(home_.root() / "shell", "[ \"$1\" = -ilc ] && [ \"$TERM\" = dumb ] || exit 4; echo 'Hallo'; echo '" +
                                           login_dir.string() + ":/nonexistent'");
  ScopedEnv shell("SHELL", (home_.root() / "shell").c_str());
  write_script(home_.home() / ".volta/bin/npx", "exit 0");

  auto node = runtime::check_runtime("node");
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(runtime::runtime_check_json(*node), R"({"found":true,"path":")" +
                                                    (home_.home() / ".volta/bin/npx").string() +
                                                    R"(","installCommand":"sudo apt install nodejs npm"})");

  // uvx is in none of the PATH or home folders made here, so it is found through the script named
  // by SHELL.
  auto python = runtime::check_runtime("python");
  ASSERT_TRUE(python) << python.error();
  EXPECT_TRUE(python->found);
  EXPECT_EQ(python->path, (login_dir / "uvx").string());
  EXPECT_EQ(python->install_command, "curl -LsSf " + std::string(app_config::settings::kUvInstallerUrl) + " | sh");
  EXPECT_EQ(runtime::login_shell_dirs::dirs(), (std::vector<fs::path>{login_dir, "/nonexistent"}));

  fs::remove(home_.home() / ".volta/bin/npx");
  // The earlier success is not remembered. The install command is the same whether the launcher is
  // found or not.
  node = runtime::check_runtime("node");
  ASSERT_TRUE(node);
  EXPECT_EQ(runtime::runtime_check_json(*node),
            R"({"found":false,"path":null,"installCommand":"sudo apt install nodejs npm"})");

  for (const char* other : {"Node", "PYTHON", "", "deno"}) {
    auto check = runtime::check_runtime(other);
    ASSERT_FALSE(check) << other;
    EXPECT_EQ(check.error(), std::string("Unbekannte Laufzeit „") + other + "“.");
  }
}

TEST(LoginShellDirs, AFailingShellLeavesNone) {
  base::TempDir dir;
  // The output would be a usable folder, but the exit status of 3 makes the probe drop it.
  write_script(dir.path() / "shell", "echo /usr/bin; exit 3");
  ScopedEnv shell("SHELL", (dir.path() / "shell").c_str());
  EXPECT_EQ(runtime::login_shell_dirs::dirs(), none_expected());
}

// Posting to the main thread fails: the picker cannot be shown.
class NoMainThread : public test_support::FakeBackend {
 public:
  base::Status post_main(std::function<void()>) override { return base::fail("the main loop has ended"); }
};

class Picker : public ::testing::Test {
 protected:
  // Installs a service that gives the listed answers one after another. The callback shares
  // ownership of the queue, which therefore outlives this function. Once the queue is empty a
  // default answer follows, which pick_path reports as nothing picked.
  void answers(std::vector<platform::dialogs::ScriptedAnswer> list) {
    auto queue = std::make_shared<std::vector<platform::dialogs::ScriptedAnswer>>(std::move(list));
    platform::dialogs::install(platform::dialogs::scripted_dialogs([queue] {
      if (queue->empty()) return platform::dialogs::ScriptedAnswer{};
      auto next = queue->front();
      queue->erase(queue->begin());
      return next;
    }));
  }
  static platform::dialogs::ScriptedAnswer text(std::string t) {
    return {platform::dialogs::ScriptedAnswer::Kind::Text, std::move(t), {}, false};
  }
  // The service is installed for the whole process, so it is taken out again before another test
  // runs.
  void TearDown() override { platform::dialogs::install(nullptr); }

  test_support::FakeBackend backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
};

TEST_F(Picker, APathNullOrTheUrlRefusal) {
  // Each call uses up one answer, three for folders and then three for files, and {} is a
  // dismissed dialog. The relative text gets the same refusal as the smb address, although it is
  // no URL.
  answers({text("/home/u/Projekt"), {}, text("smb://nas/share"), text("/home/u/a.json"), {}, text("relative")});
  using Picked = base::Result<std::optional<std::string>>;
  EXPECT_EQ(runtime::pick_path(app_, "folder"), Picked("/home/u/Projekt"));
  EXPECT_EQ(runtime::pick_path(app_, "folder"), Picked(std::nullopt));
  EXPECT_EQ(runtime::pick_path(app_, "folder"), Picked(base::fail("URL-Pfade werden nicht unterstützt.")));
  EXPECT_EQ(runtime::pick_path(app_, "file"), Picked("/home/u/a.json"));
  EXPECT_EQ(runtime::pick_path(app_, "file"), Picked(std::nullopt));
  EXPECT_EQ(runtime::pick_path(app_, "file"), Picked(base::fail("URL-Pfade werden nicht unterstützt.")));
  for (const char* kind : {"x", "File", ""})
    EXPECT_EQ(runtime::pick_path(app_, kind), Picked(base::fail(std::string("Unbekannte Auswahl „") + kind + "“.")));
}

// A picker that goes away without answering.
class VanishingDialogs : public platform::dialogs::DialogService {
 public:
  // The reply is taken by value and destroyed unused on return, so no answer can reach the caller
  // any more.
  void pick_folder(const std::optional<fs::path>&,
                   platform::dialogs::Reply<base::Result<platform::dialogs::FolderAnswer>>) override {}
  void open_files(const platform::dialogs::OpenRequest&,
                  platform::dialogs::Reply<base::Result<std::vector<std::string>>>) override {}
  void ask(const platform::dialogs::Question&, platform::dialogs::Reply<bool>) override {}
};

TEST_F(Picker, APickerGoneUnansweredIsACancel) {
  // pick_path has to notice that the reply is gone; otherwise it would wait for an answer that
  // cannot come.
  platform::dialogs::install(std::make_shared<VanishingDialogs>());
  for (const char* kind : {"file", "folder"}) {
    auto picked = runtime::pick_path(app_, kind);
    ASSERT_TRUE(picked) << kind << ": " << picked.error();
    EXPECT_EQ(*picked, std::nullopt) << kind;
  }
}

TEST(PickerWithoutMainThread, FailsWithThePostError) {
  NoMainThread backend;
  framework::App app{framework::AppPaths{}, &backend};
  auto picked = runtime::pick_path(app, "file");
  ASSERT_FALSE(picked);
  EXPECT_EQ(picked.error(), "the main loop has ended");
}

}  // namespace
