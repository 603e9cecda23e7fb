/*
 * Runs plugin installs end to end against a throwaway store and checks what they leave on disk, in
 * the map of installed plugins and in the approvals. A test builds a source folder with a
 * manifest, passes it to the install and then reads back the rows, names, contents or permission
 * bits. Failures and races are made to happen at fixed points through the install's hooks, which
 * change files or wait for another thread midway. Refused or failed installs are judged by
 * comparing the store with an earlier snapshot or by searching it for leftovers.
 */
#include "plugins/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "support/plugins/plugin_fixture.h"
#include "plugins/commands.h"
#include "plugins/internal/walk.h"

namespace {

namespace fs = std::filesystem;
using plugins_test::write_files;
using test_support::read_file;

// Compared as a whole string, so the tests for changed sources fail on an install error that has
// some other cause.
constexpr std::string_view kChanged = "Das Plugin hat sich während des Kopierens geändert.";
constexpr std::string_view kManifestRel = ".ambrel-plugin/plugin.json";

// Everything below `root` without following links: a folder as "/", a link as "-> target", a
// file as its bytes. Empty when `root` is missing.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // The iterator below would throw on a missing root, so a store that does not exist yet gives an
  // empty map. Asking for the link's own status lets a dangling link count as present.
  if (!fs::exists(fs::symlink_status(root, ec))) return tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    // Links are tested first because is_directory() follows them: a link to a folder would
    // otherwise be recorded as "/", and a link to a file as that file's bytes.
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "/";
    } else {
      tree[rel] = read_file(it->path());
    }
  }
  return tree;
}

// Sorted because directory iteration has no fixed order. Dot names and plain files are included,
// so a forgotten staging folder shows up in a comparison. A missing folder throws.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) names.push_back(item.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class InstallTest : public plugins_test::PluginTest {
 protected:
  void SetUp() override {
    // A fixed time lets the tests compare installed_at with an exact number.
    clock_.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    base::set_clock_for_testing(&clock_);
  }
  // The global pointer refers to a member of this fixture, so it has to be cleared before the
  // fixture is destroyed.
  void TearDown() override { base::set_clock_for_testing(nullptr); }

  // A plugin folder outside the store with a manifest and `files`.
  fs::path plugin(std::string_view name, std::string_view version, plugins_test::Files files = {},
                  std::string_view folder = {}) {
    // Without `folder` the source is called after name and version, such as "alpha-1.0.0". Tests
    // that need two sources with the same name and version must pass different folder names to
    // keep them apart.
    const fs::path dir = source(folder.empty() ? std::string(name) + "-" + std::string(version) : folder);
    write_files(dir, {{kManifestRel, plugins_test::manifest(name, version)}});
    write_files(dir, files);
    return dir;
  }

  // The hooks in `seams` run inside the install on the calling thread's path, so a hook that
  // blocks also holds the install up. The default sets none.
  base::Result<plugins::PluginView> install(const fs::path& dir, const plugins::InstallSeams& seams = {}) {
    return plugins::install_inner(app_, dir.string(), seams);
  }

  plugins::InstalledMap map() {
    auto read = plugins::read_map<plugins::InstalledEntry>(paths().installed_file());
    // A read error marks the test as failed but does not stop it. The caller then gets an empty
    // map, and a following at() throws.
    EXPECT_TRUE(read.has_value()) << read.error();
    return read.value_or(plugins::InstalledMap{});
  }

  // The store and the application data (the approvals) as they stand.
  std::map<std::string, std::string> store_tree() {
    auto tree = tree_of(paths().root);
    // The prefix keeps the two trees apart; without it, a file of the same relative name in both
    // would hide one of them from the comparison.
    for (auto& [rel, content] : tree_of(paths().app_data)) tree["data/" + rel] = content;
    return tree;
  }

  // Whether any file of the store holds `bytes`.
  bool store_holds(std::string_view bytes) {
    // Staging folders are searched too, so bytes from an aborted copy are found, not just those of
    // a finished install. The targets of links also count as content.
    for (const auto& [rel, content] : tree_of(paths().root)) {
      if (content.find(bytes) != std::string::npos) return true;
    }
    return false;
  }

  base::FakeClock clock_;
};

TEST_F(InstallTest, FirstInstallWritesTheRowEnabledWithTheFolderDigest) {
  const fs::path dir = plugin("alpha", "1.0.0", {{"skills/s/SKILL.md", "# s\n"}, {"bin/run.sh", "echo hi\n"}});
  // The group bits are set on purpose: 0750 in the source has to arrive as 0700 in the store.
  fs::permissions(dir / "bin/run.sh", fs::perms(0750));

  auto view = install(dir);
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_EQ(view->name, "alpha");
  EXPECT_EQ(view->version, "1.0.0");

  const fs::path install_dir = paths().install_dir("alpha", "1.0.0");
  const auto rows = map();
  ASSERT_EQ(rows.size(), 1u);
  const plugins::InstalledEntry& row = rows.at("alpha@local");
  EXPECT_EQ(row.version, "1.0.0");
  EXPECT_EQ(row.scope, "user");
  EXPECT_TRUE(row.enabled);
  EXPECT_EQ(row.install_path, install_dir.string());
  EXPECT_EQ(row.installed_at, 1'700'000'000u);
  EXPECT_EQ(row.sha256, plugins::content_sha(dir).value());
  EXPECT_EQ(read_file(install_dir / "bin/run.sh"), "echo hi\n");
  EXPECT_EQ(test_support::mode_of(install_dir / "bin/run.sh"), 0700u);
  // The version folder being the only name also shows that no staging folder was left beside it.
  EXPECT_EQ(names_in(paths().plugin_cache("alpha")), std::vector<std::string>{"1.0.0"});
}

TEST_F(InstallTest, SameVersionAgainReplacesTheFolderAndKeepsTheSwitch) {
  // Both values are needed: keeping only `true` could not be told apart from an install that
  // enables the plugin each time.
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    const fs::path first = plugin("beta", "1.0.0", {{"a.txt", "one"}, {"gone.txt", "old"}}, "beta-first");
    ASSERT_TRUE(install(first).has_value());
    // The switch is changed by writing the map directly, between the two installs, so the second
    // one finds a row that differs from a fresh one when `enabled` is false.
    auto rows = map();
    rows.at("beta@local").enabled = enabled;
    ASSERT_TRUE(plugins::write_map(paths().installed_file(), rows).has_value());
    const std::string first_sha = rows.at("beta@local").sha256;

    // Moves the time on so that a kept old timestamp would show: in the first pass the row has to
    // go from 1'700'000'000 to 1'700'000'090.
    clock_.advance(std::chrono::seconds(90));
    const fs::path second = plugin("beta", "1.0.0", {{"a.txt", "two, longer"}}, "beta-second");
    auto view = install(second);
    ASSERT_TRUE(view.has_value()) << view.error();

    const fs::path install_dir = paths().install_dir("beta", "1.0.0");
    const plugins::InstalledEntry row = map().at("beta@local");
    EXPECT_EQ(row.enabled, enabled);
    EXPECT_EQ(view->enabled, enabled);
    EXPECT_NE(row.sha256, first_sha);
    EXPECT_EQ(row.sha256, plugins::content_sha(second).value());
    EXPECT_EQ(row.installed_at, plugins::now_secs());
    EXPECT_EQ(read_file(install_dir / "a.txt"), "two, longer");
    // The second source lacks this file, so finding it would mean the new files were merged into
    // the old folder instead of replacing it.
    EXPECT_FALSE(fs::exists(install_dir / "gone.txt"));
    EXPECT_EQ(names_in(paths().plugin_cache("beta")), std::vector<std::string>{"1.0.0"});
    // The next pass uses the same two folder names and should start from empty sources.
    fs::remove_all(first);
    fs::remove_all(second);
  }
}

// What the walk finds below `root`, each with its permission bits, links not followed.
std::map<std::string, unsigned> modes_below(const fs::path& root) {
  std::map<std::string, unsigned> modes;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Links are left out because their own bits do not control access. The root is not among the
    // entries either, so a caller has to check it separately.
    if (!it->is_symlink()) modes[fs::relative(it->path(), root).string()] = test_support::mode_of(it->path());
  }
  return modes;
}

TEST_F(InstallTest, CopiesKeepTheOwnersBitsOnlyAndTheStoreIsTheUsersAlone) {
  // With this mask, plain creation would give 0644 files and 0755 folders, so the 0600 and 0700
  // expected below must come from the install itself. The mask belongs to the whole process and is
  // put back before the first assertion that can leave the test.
  const mode_t old_mask = ::umask(022);
  const fs::path dir = plugin("modes", "1.0.0",
                              {{"show.sh", "echo hi\n"},
                               {"setuid.sh", "echo\n"},
                               {"group.sh", "echo\n"},
                               {"sticky", "s"},
                               {".mcp.json", "{}"},
                               {"read-only.txt", "r"},
                               {"sub/deep/file.txt", "d"}});
  const std::pair<const char*, unsigned> cases[] = {
      {"show.sh", 06777},  {"setuid.sh", 04755},    {"group.sh", 0750},          {"sticky", 01666},
      {".mcp.json", 0644}, {"read-only.txt", 0444}, {"sub/deep/file.txt", 0664},
  };
  // Set with chmod because the umask does not apply to it; bits given at creation would be cut
  // down before the install saw them.
  for (const auto& [rel, mode] : cases) ::chmod((dir / rel).c_str(), mode);
  auto view = install(dir);
  ::umask(old_mask);
  ASSERT_TRUE(view.has_value()) << view.error();

  const fs::path install_dir = paths().install_dir("modes", "1.0.0");
  // Each expected mode is the source mode & 0700: 06777 and 04755 give 0700, 01666 gives 0600 and
  // 0444 gives 0400. Set-id and sticky bits are dropped along with those of group and others.
  const std::map<std::string, unsigned> want = {
      {"show.sh", 0700},   {"setuid.sh", 0700},     {"group.sh", 0700},          {"sticky", 0600},
      {".mcp.json", 0600}, {"read-only.txt", 0400}, {"sub/deep/file.txt", 0600},
  };
  for (const auto& [rel, mode] : want) EXPECT_EQ(test_support::mode_of(install_dir / rel), mode) << rel;
  // Every folder and file the install made in the store, the map included.
  for (const auto& [rel, mode] : modes_below(paths().root)) {
    // 077 covers the bits of group and others. Files may differ in the owner's bits, while folders
    // must be exactly 0700.
    EXPECT_EQ(mode & 077, 0u) << rel;
    if (fs::is_directory(paths().root / rel)) {
      EXPECT_EQ(mode, 0700u) << rel;
    }
  }
  EXPECT_EQ(test_support::mode_of(paths().root), 0700u);
}

TEST_F(InstallTest, AtStartOnlyTheStagingFoldersOfEndedProcessesGo) {
  const fs::path cache = paths().plugin_cache("kit");
  // A child that runs until the test lets it go, and one that has ended.
  int hold[2];
  // The child blocks reading this pipe and ends when the parent closes the write end. It closes
  // its own copy of that end first, since otherwise it would never see the end of the stream.
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t running = ::fork();
  ASSERT_GE(running, 0);
  if (running == 0) {
    char byte;
    ::close(hold[1]);
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  // _exit skips exit handlers and destructors, so the forked copy does not run the test program's
  // cleanup a second time.
  if (ended == 0) ::_exit(0);
  // Waiting reaps the child. Until then it would remain as a zombie whose process id still exists,
  // and its staging folder could not stand for that of an ended process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);

  const std::string own = ".staging-" + std::to_string(::getpid());
  const std::string live = ".staging-" + std::to_string(running);
  const std::string gone = ".staging-" + std::to_string(ended);
  write_files(cache / own, {{"x", "ours, an install may be copying"}});
  write_files(cache / live, {{"x", "another process's"}});
  write_files(cache / gone, {{"deep/x", "left by a killed install"}});
  write_files(cache / "1.0.0", {{"a.txt", "installed"}});
  write_files(cache / ".staging-x1", {{"x", "no process's name"}});
  // The name fits the staging pattern, but it is a file and not a folder, so it has to survive
  // whatever process 7 is.
  write_files(cache, {{".staging-7", "a plain file stays a file"}});
  ::chmod(paths().root.c_str(), 0755);

  // Has to run while the first child is still blocked on the pipe; once that child is released and
  // reaped, its folder would count as left over too.
  plugins::remove_stale_staging(paths());
  ::close(hold[1]);
  ASSERT_EQ(::waitpid(running, nullptr, 0), running);

  std::vector<std::string> kept = {live, own, ".staging-7", ".staging-x1", "1.0.0"};
  // The order of the staging names depends on the process ids of this run, so the expected list is
  // sorted the same way as names_in() sorts.
  std::ranges::sort(kept);
  EXPECT_EQ(names_in(cache), kept);
  // The root was opened up to 0755 above, so the cleanup also has to bring its permissions back to
  // the user alone.
  EXPECT_EQ(test_support::mode_of(paths().root), 0700u);
  // Nothing there: nothing to do.
  fs::remove_all(paths().root);
  plugins::remove_stale_staging(paths());
  // The cleanup must not create the store just to look into it.
  EXPECT_FALSE(fs::exists(paths().root));
}

TEST_F(InstallTest, AnotherVersionLeavesOnlyItsFolder) {
  ASSERT_TRUE(install(plugin("gamma", "1.0.0", {{"a.txt", "one"}})).has_value());
  const fs::path cache = paths().plugin_cache("gamma");
  // What another process left behind, and a plain file that is no folder of ours.
  write_files(cache / ".staging-1", {{"x", "left over"}});
  write_files(cache, {{"notes.txt", "kept"}});

  auto view = install(plugin("gamma", "2.0.0", {{"a.txt", "two"}}));
  ASSERT_TRUE(view.has_value()) << view.error();
  // Both the old version and the foreign staging folder are gone, while the plain file stays.
  // "2.0.0" comes first because digits sort before letters.
  EXPECT_EQ(names_in(cache), (std::vector<std::string>{"2.0.0", "notes.txt"}));
  const plugins::InstalledEntry row = map().at("gamma@local");
  EXPECT_EQ(row.version, "2.0.0");
  EXPECT_EQ(row.install_path, paths().install_dir("gamma", "2.0.0").string());
}

TEST_F(InstallTest, RefusalsWriteNothing) {
  // Gives the store a folder, a row and a version that a wrongly handled refusal could damage, and
  // provides the installed path used as the first case.
  ASSERT_TRUE(install(plugin("delta", "1.0.0")).has_value());
  const fs::path outside = home_.root() / "secret.txt";
  test_support::write_file(outside, "outside");
  const fs::path linked = plugin("epsilon", "1.0.0", {}, "with-outside-link");
  fs::create_symlink(outside, linked / "leak.txt");
  test_support::write_file(home_.root() / "plain.txt", "x");

  struct Case {
    std::string label;
    fs::path path;
    std::optional<std::string> error;  // nullopt: the walk's own text
  };
  // The store's root and a folder deep inside it must get the same refusal. The empty path is
  // treated like a missing folder and not as the current directory.
  const std::vector<Case> cases = {
      {"install folder", paths().install_dir("delta", "1.0.0"), "Der Ordner liegt schon in der Plugin-Ablage der App."},
      {"plugins folder", paths().root, "Der Ordner liegt schon in der Plugin-Ablage der App."},
      {"a file", home_.root() / "plain.txt", "Bitte einen Ordner wählen."},
      {"missing", home_.root() / "nowhere", "Den Ordner gibt es nicht."},
      {"empty path", fs::path(), "Den Ordner gibt es nicht."},
      {"outside link", linked, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Taken anew for each case, so a difference is reported under the case that caused it.
    const auto before = store_tree();
    auto got = install(c.path);
    ASSERT_FALSE(got.has_value());
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error);
    }
    EXPECT_EQ(store_tree(), before);
  }
}

TEST_F(InstallTest, LinkInsideArrivesAsARegularFile) {
  const fs::path dir = plugin("zeta", "1.0.0", {{"docs/target.md", "the target"}});
  // The target is relative to the link's folder, so it stays inside the plugin, unlike the outside
  // link that is refused in the test above.
  fs::create_symlink("docs/target.md", dir / "alias.md");

  ASSERT_TRUE(install(dir).has_value());
  const fs::path copied = paths().install_dir("zeta", "1.0.0") / "alias.md";
  // symlink_status looks at the entry itself; a plain status call would follow a copied link and
  // report a regular file as well.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(copied)));
  EXPECT_EQ(read_file(copied), "the target");
}

TEST_F(InstallTest, GitAndTopLevelStagingFoldersStayBehind) {
  const fs::path dir = plugin("eta", "1.0.0",
                              {{".git/config", "[core]"},
                               {"sub/.git/HEAD", "ref"},
                               {".staging-42/x", "staged"},
                               {"sub/.staging-7/y", "nested"}});
  ASSERT_TRUE(install(dir).has_value());
  const fs::path install_dir = paths().install_dir("eta", "1.0.0");
  // .git is left out at any depth, but a staging name only directly below the plugin folder. That
  // is why sub/.staging-7 has to arrive with its content.
  EXPECT_FALSE(fs::exists(install_dir / ".git"));
  EXPECT_FALSE(fs::exists(install_dir / "sub/.git"));
  EXPECT_FALSE(fs::exists(install_dir / ".staging-42"));
  EXPECT_EQ(read_file(install_dir / "sub/.staging-7/y"), "nested");
}

// A walked file changed before the copy opens it never lands in the store.
TEST_F(InstallTest, FileChangedBetweenWalkAndCopyFails) {
  const std::string secret = "-----BEGIN KEY----- 0123456789";
  const fs::path id_rsa = home_.home() / ".ssh/id_rsa";
  test_support::write_file(id_rsa, secret);
  // Both strings have 30 bytes, so after the swap for another file the size is the same as at the
  // walk and cannot reveal the change.
  const std::string same_size(secret.size(), 'p');

  struct Case {
    std::string label;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"swapped for a link outside",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(id_rsa, file);
       }},
      {"swapped for another file of its size",
       [&](const fs::path& file) {
         // Written beside the file and then renamed over it, so the name now leads to a different
         // file instead of to the old one with new content.
         test_support::write_file(file.string() + ".new", secret);
         fs::rename(file.string() + ".new", file);
       }},
      {"grown", [&](const fs::path& file) { std::ofstream(file, std::ios::app) << secret; }},
      {"shrunk", [&](const fs::path& file) { fs::resize_file(file, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label is the folder name, so each case starts from its own unchanged source.
    const fs::path dir = plugin("theta", "1.0.0", {{"data/key.txt", same_size}}, c.label);
    auto got = install(dir, {.after_walk = [&] { c.change(dir / "data/key.txt"); }});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kChanged);
    // The first 20 characters are enough to look for, so a copy that broke off partway would be
    // noticed too.
    EXPECT_FALSE(store_holds(secret.substr(0, 20)));
    EXPECT_FALSE(fs::exists(paths().installed_file()));
    const fs::path cache = paths().plugin_cache("theta");
    // The install may fail before or after it creates the cache folder. Either is accepted as long
    // as nothing remains inside.
    if (fs::exists(cache)) {
      EXPECT_TRUE(names_in(cache).empty());
    }
  }
}

// Bytes past the walked size, appended while the copy reads, are a change too.
TEST_F(InstallTest, FileGrowingWhileCopiedFails) {
  const fs::path dir = plugin("xi", "1.0.0", {{"data/log.txt", std::string(100'000, 'l')}});
  // The hook is told which file was opened and reacts to the log alone. The temporary stream is
  // closed at the end of the statement, so the appended bytes are in the file before the hook
  // returns.
  auto got = install(dir, {.file_opened = [&](std::string_view rel) {
                       if (rel == "data/log.txt") std::ofstream(dir / rel, std::ios::app) << "appended";
                     }});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kChanged);
  EXPECT_TRUE(names_in(paths().plugin_cache("xi")).empty());
  EXPECT_FALSE(store_holds("appended"));
}

TEST_F(InstallTest, VersionEditedDuringTheCopyFailsAndLeavesNoStaging) {
  const fs::path dir = plugin("iota", "1.0.0");
  // Rewritten in place with the same length: only the copy's re-read can tell.
  auto got = install(dir, {.after_walk = [&] {
                       // "1.0.0" and "2.0.0" are equally long and truncating keeps the same file.
                       // If this went through, a folder named 1.0.0 could hold a manifest that
                       // says 2.0.0.
                       std::ofstream(dir / kManifestRel, std::ios::binary | std::ios::trunc)
                           << plugins_test::manifest("iota", "2.0.0");
                     }});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), kChanged);
  EXPECT_TRUE(names_in(paths().plugin_cache("iota")).empty());
  EXPECT_FALSE(fs::exists(paths().installed_file()));
}

TEST_F(InstallTest, InstallsOfOneNameRunOneAfterTheOther) {
  std::vector<std::pair<std::string, std::string>> files;
  // Many small files make each copy long enough for two unordered copies to get in each other's
  // way.
  for (int i = 0; i < 300; ++i) files.emplace_back("f/" + std::to_string(i), std::string(512, char('a' + i % 26)));
  std::vector<fs::path> dirs;
  for (std::string_view version : {"1.0.0", "2.0.0"}) {
    const fs::path dir = plugin("kappa", version);
    for (const auto& [rel, content] : files) test_support::write_file(dir / rel, content);
    dirs.push_back(dir);
  }

  // Both leave their walk together, so without a turn their copies would overlap.
  std::mutex mutex;
  std::condition_variable cv;
  int walked = 0;
  // A meeting point for two: the first install waits here until the second has also finished its
  // walk. An install must therefore not hold its turn yet when after_walk runs, and both must get
  // this far, or the test would hang.
  auto meet = [&] {
    std::unique_lock lock(mutex);
    ++walked;
    cv.notify_all();
    cv.wait(lock, [&] { return walked == 2; });
  };
  // Sized beforehand so that each thread writes its own element and no lock is needed.
  std::vector<base::Result<plugins::PluginView>> results(2, base::fail(std::string()));
  {
    // The inner block joins both threads when it ends, before the results are read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] { results[i] = install(dirs[i], {.after_walk = meet}); });
    }
  }
  for (const auto& result : results) EXPECT_TRUE(result.has_value()) << result.error();
  const auto cache_names = names_in(paths().plugin_cache("kappa"));
  // Either version may come last, so the test asks only for agreement: one folder, a row naming
  // it, and a digest that matches its content. A mix of both copies would break the last check.
  ASSERT_EQ(cache_names.size(), 1u);
  const plugins::InstalledEntry row = map().at("kappa@local");
  EXPECT_EQ(row.version, cache_names[0]);
  EXPECT_EQ(row.sha256, plugins::content_sha(paths().install_dir("kappa", row.version)).value());
}

// The old servers stop before the files change, under the install guard; the rest are
// reconciled once the row is written.
TEST_F(InstallTest, ServersStopUnderTheGuardAndAreReconciledAfter) {
  std::vector<std::string> events;
  app_.state<plugins::PluginsState>()->set_server_control(
      {.stop_plugin_servers =
           [&](framework::App&, std::string_view plugin, const std::vector<std::string>& names) {
             // Records whether the guard was held at the moment of the call, so the list compared
             // below proves the order and the guard together.
             std::string event = "stop " + std::string(plugin) + (plugins::is_installing(plugin) ? " guarded" : "");
             for (const auto& name : names) event += " " + name;
             events.push_back(event);
           },
       .reconcile_file_servers =
           [&](framework::App&) {
             events.push_back(std::string("reconcile") + (plugins::is_installing("nu") ? " guarded" : ""));
           }});
  const plugins::InstallSeams seams{
      .before_map_write = [&] { events.push_back(plugins::is_installing("nu") ? "write guarded" : "write"); }};
  constexpr std::string_view kServers = R"({"mcpServers": {"srv": {"command": "true"}}})";

  // This version declares srv as well, yet its stop call comes with no names: the list names the
  // servers of the version being replaced. The second install therefore passes srv.
  ASSERT_TRUE(install(plugin("nu", "1.0.0", {{".mcp.json", kServers}}, "nu-1"), seams).has_value());
  ASSERT_TRUE(install(plugin("nu", "2.0.0", {{".mcp.json", kServers}}, "nu-2"), seams).has_value());
  EXPECT_EQ(events, (std::vector<std::string>{"stop nu guarded", "write guarded", "reconcile", "stop nu guarded srv",
                                              "write guarded", "reconcile"}));
  EXPECT_FALSE(plugins::is_installing("nu"));
}

// The write fails for real: a folder stands where the map's rename must land.
TEST_F(InstallTest, FailedMapWriteKeepsTheInstalledVersion) {
  ASSERT_TRUE(install(plugin("lambda", "1.0.0", {{"a.txt", "first"}}, "lambda-first")).has_value());
  const fs::path map_file = paths().installed_file();
  const fs::path saved = paths().root / "saved-map";
  const auto before = store_tree();

  // By the time the hook runs, the install has passed its checks and copying. Moving the real map
  // aside and putting a folder with content in its place makes the final rename fail.
  auto got = install(plugin("lambda", "1.0.0", {{"a.txt", "second"}}, "lambda-second"), {.before_map_write = [&] {
                       fs::rename(map_file, saved);
                       fs::create_directories(map_file / "in-the-way");
                     }});
  ASSERT_FALSE(got.has_value());
  // On Linux error 21 is EISDIR, a file renamed onto a folder, so this confirms that the install
  // failed at the intended step.
  EXPECT_NE(got.error().find("(os error 21)"), std::string::npos) << got.error();
  // Undoes what the hook itself did, so that any remaining difference from the snapshot comes from
  // the install.
  fs::remove_all(map_file);
  fs::rename(saved, map_file);
  EXPECT_EQ(store_tree(), before);

  // A further install of the same version shows that the failed one left nothing behind that
  // blocks the next.
  auto again = install(plugin("lambda", "1.0.0", {{"a.txt", "third"}}, "lambda-third"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read_file(paths().install_dir("lambda", "1.0.0") / "a.txt"), "third");
}

// A failed install puts the old folder back in the cache folder it worked in, even when a link to
// elsewhere has taken that folder's place meanwhile; what the link points to stays untouched.
TEST_F(InstallTest, RollbackStaysInTheCacheFolderItOpened) {
  ASSERT_TRUE(install(plugin("lambda", "1.0.0", {{"a.txt", "first"}}, "lambda-first")).has_value());
  const fs::path map_file = paths().installed_file();
  const fs::path saved = paths().root / "saved-map";
  const fs::path cache = paths().plugin_cache("lambda");
  const fs::path moved = paths().root / "moved-cache";
  const fs::path outside = source("outside");
  // The outside folder has a 1.0.0 of its own, so a rollback that looked the path up again would
  // hit that one and lose keep.txt.
  write_files(outside, {{"1.0.0/keep.txt", "keep"}});

  auto got = install(plugin("lambda", "1.0.0", {{"a.txt", "second"}}, "lambda-second"), {.before_map_write = [&] {
                       // Renaming does not affect a folder that is already open, so work done
                       // relative to it follows it to its new place. The link then takes over the
                       // old path.
                       fs::rename(cache, moved);
                       fs::create_directory_symlink(outside, cache);
                       fs::rename(map_file, saved);
                       fs::create_directories(map_file / "in-the-way");
                     }});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(read_file(outside / "1.0.0" / "keep.txt"), "keep");
  EXPECT_EQ(read_file(moved / "1.0.0" / "a.txt"), "first");
  std::vector<std::string> left;
  for (const auto& item : fs::directory_iterator(moved)) left.push_back(item.path().filename().string());
  // The old version has to be the only entry, with neither the staged copy nor a set-aside folder
  // next to it.
  EXPECT_EQ(left, std::vector<std::string>{"1.0.0"});
}

TEST_F(InstallTest, AnInstallNeverWritesTheApprovals) {
  const fs::path approvals = paths().approvals_file();
  // An approval already exists for a plugin of this name, so an install that touched approvals
  // would have a row to update or drop.
  const plugins::ApprovalMap approved = {
      {"mu@local", {.hash = std::string(64, 'a'), .content_sha256 = std::string(64, 'b'), .version = "0.9.0"}}};
  ASSERT_TRUE(plugins::write_map(approvals, approved).has_value());
  const std::string approvals_text = read_file(approvals);
  struct stat before {};
  ASSERT_EQ(::stat(approvals.c_str(), &before), 0);

  // Covers the three ways an install can go: first install, same version with other content, and a
  // change of version.
  ASSERT_TRUE(install(plugin("mu", "1.0.0", {{"a", "1"}}, "mu-1")).has_value());
  ASSERT_TRUE(install(plugin("mu", "1.0.0", {{"a", "2"}}, "mu-2")).has_value());
  ASSERT_TRUE(install(plugin("mu", "2.0.0", {{"a", "3"}})).has_value());

  struct stat after {};
  ASSERT_EQ(::stat(approvals.c_str(), &after), 0);
  EXPECT_EQ(read_file(approvals), approvals_text);
  // Equal text alone would miss a rewrite with the same bytes. Replacing the file by rename gives
  // it a new inode, and writing in place moves its modification time.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// A re-install with other content is not approved by the install: the approval stays as the
// user gave it, and the view tells the content changed.
TEST_F(InstallTest, ReinstallingAnApprovedPluginKeepsItsApprovalAsItWas) {
  constexpr std::string_view kServers = R"({"mcpServers": {"srv": {"command": "./run.sh"}}})";
  auto first = install(plugin("omicron", "1.0.0", {{".mcp.json", kServers}, {"run.sh", "echo 1\n"}}, "omicron-1"));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->trust, plugins::Trust::Pending);
  ASSERT_TRUE(first->approval_hash.has_value());
  // The approval is given for the hash the view reported, so it is tied to the content of the
  // first install.
  auto approved = plugins::approve_inner(app_, "omicron", *first->approval_hash);
  ASSERT_TRUE(approved.has_value()) << approved.error();
  ASSERT_EQ(approved->trust, plugins::Trust::Approved);
  const std::string approvals = read_file(paths().approvals_file());

  // The server declaration is identical and only the script it starts differs, so the Changed
  // state has to come from the content of the files.
  auto again = install(plugin("omicron", "1.0.0", {{".mcp.json", kServers}, {"run.sh", "echo 2\n"}}, "omicron-2"));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->trust, plugins::Trust::Changed);
  EXPECT_EQ(read_file(paths().approvals_file()), approvals);
}

}  // namespace
