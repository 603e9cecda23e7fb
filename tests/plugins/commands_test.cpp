/*
 * Drives the plugin commands (list, server names, switch, approve, revoke, remove) against real
 * files in a test home, then checks the returned value or error text, the rows left on disk and
 * what the application was asked to do. The fixture's stops_ collects requests to stop servers and
 * reconciles_ counts reconciliations; both keep growing during a test, so several tests reset them
 * after the setup. The usual path places a plugin with hooks and servers, reads its approval hash
 * from a view, hands that hash back to approve it, and then runs the command under test. Rows are
 * keyed by the plugin's name followed by "@local". Where a command must not write, the tests look
 * for the store file itself, since an empty map would not show a needless write.
 */
#include "plugins/commands.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "support/plugins/plugin_fixture.h"
#include "plugins/internal/manifest.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using plugins_test::InstalledPluginsTest;

// A hook or a server is enough to make a plugin need approval; place_runner gives it both.
constexpr std::string_view kHooks =
    R"({"hooks": {"SessionStart": [{"hooks": [{"type": "command", "command": "true"}]}]}})";
// beta is listed before alpha, so results that read alpha, beta show that the order is by name and
// not by place in the text.
constexpr std::string_view kServers = R"({"mcpServers": {"beta": {"command": "true"}, "alpha": {"command": "true"}}})";
// The name ghost is part of the text, so tests that compare with it must use that name.
constexpr std::string_view kNotInstalled = "Das Plugin „ghost“ ist nicht installiert.";
// Expected when the hash sent is not the hash of the hooks and servers as they are now.
constexpr std::string_view kChanged =
    "Das Plugin hat sich gerade geändert. Prüfe Hooks und Server noch einmal und gib es dann frei.";
// Expected when the hash still fits but the folder's contents no longer give the digest recorded
// at installation.
constexpr std::string_view kFilesChanged =
    "Die Dateien des Plugins wurden außerhalb der App geändert. Installiere es neu aus dem Plugin-Ordner.";

// The helpers read the stores back from disk, so a command that returns the right view without
// saving it still fails the test.
class CommandsTest : public InstalledPluginsTest {
 protected:
  // Neither the hook nor a server refers to run.sh. Editing it changes the digest of the folder
  // but not the approval hash, which lets the refusal tests tell the two checks apart. Returns the
  // installed folder.
  fs::path place_runner(std::string_view name, bool enabled = true) {
    return place_installed(name, {{"hooks/hooks.json", kHooks}, {".mcp.json", kServers}, {"run.sh", "echo 1\n"}},
                           enabled);
  }
  // An unreadable store is recorded as a test failure and gives an empty map, so the calling test
  // goes on to its next check.
  plugins::InstalledMap installed() {
    auto map = plugins::read_map<plugins::InstalledEntry>(paths().installed_file());
    EXPECT_TRUE(map) << map.error();
    return map.value_or(plugins::InstalledMap{});
  }
  plugins::ApprovalMap approvals() {
    auto map = plugins::read_map<plugins::ApprovalRecord>(paths().approvals_file());
    EXPECT_TRUE(map) << map.error();
    return map.value_or(plugins::ApprovalMap{});
  }
  // Gets the hash the way a user interface would: evaluate, build the view, take its approval
  // hash. On failure the result is empty text, which the approval that follows then has to refuse.
  std::string hash_of(std::string_view name) {
    auto evaluation = plugins::evaluate_one(app_, name);
    EXPECT_TRUE(evaluation) << evaluation.error();
    if (!evaluation) return {};
    // The second argument is the switch for plugin programs. The hash must be there even with the
    // switch off, because approval does not depend on it.
    const auto view = plugins::view_of(*evaluation, false);
    EXPECT_TRUE(view.approval_hash);
    return view.approval_hash.value_or("");
  }
  // The ASSERT macros only leave this helper, not the test that called it; a failed approval is
  // recorded and the test carries on.
  void approve(std::string_view name) {
    auto view = plugins::approve_inner(app_, name, hash_of(name));
    ASSERT_TRUE(view) << view.error();
    ASSERT_EQ(view->trust, plugins::Trust::Approved);
  }
};

// Reading the list must work before any store exists and must not create one.
TEST_F(CommandsTest, ListRightAfterStartUpIsEmptyWithTheFolderAndTheSwitchOff) {
  auto list = plugins::list_inner(app_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_FALSE(list->executables_allowed);
  EXPECT_TRUE(list->plugins.empty());
  EXPECT_EQ(list->plugins_dir, paths().root.string());
  const auto json = plugins::to_json(*list);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // The expected order is not alphabetical, since "plugins" would sort before "pluginsDir". The
  // JSON value therefore has to keep its members in the order they were added.
  EXPECT_EQ(keys, (std::vector<std::string>{"executablesAllowed", "pluginsDir", "plugins"}));
  EXPECT_TRUE(json["plugins"].is_array());
  EXPECT_FALSE(fs::exists(paths().installed_file()));
}

// A folder name on Linux can hold any bytes, but JSON text must be UTF-8, so the byte 0xFF has to
// come out as U+FFFD.
TEST_F(CommandsTest, ListGivesTheFolderAsTextWithReplacementCharacters) {
  // The hex escape ends at the second f because x is no hex digit; the name is h, the byte 0xFF,
  // x.
  const auto odd = home_.root() / "h\xffx";
  fs::create_directories(odd);
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string before = std::getenv("HOME");
  ::setenv("HOME", odd.c_str(), 1);
  auto list = plugins::list_inner(app_);
  ::setenv("HOME", before.c_str(), 1);
  // Checked only now that HOME is back: a failed ASSERT returns at once and would otherwise leave
  // the odd folder in place.
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->plugins_dir, (home_.root() / "h\uFFFDx" / ".ambrel" / "plugins").string());
  // dump() throws on invalid UTF-8 by default, so the replacement must have happened before the
  // JSON was built.
  EXPECT_TRUE(plugins::to_json(*list).dump().contains("h\uFFFDx"));
}

// zeta is placed first but listed second. The switch appears both on the list and in the view of a
// plugin.
TEST_F(CommandsTest, ListShowsEveryInstalledPluginAndTheSwitch) {
  place_runner("zeta");
  place_installed("alpha", {});
  allow_executables(true);
  auto list = plugins::list_inner(app_);
  ASSERT_TRUE(list) << list.error();
  EXPECT_TRUE(list->executables_allowed);
  ASSERT_EQ(list->plugins.size(), 2u);
  EXPECT_EQ(list->plugins[0].name, "alpha");
  EXPECT_EQ(list->plugins[1].name, "zeta");
  EXPECT_TRUE(list->plugins[1].executables_allowed);
}

// An unknown name and one that could never be a plugin's name both give an empty list, not an
// error.
TEST_F(CommandsTest, ServerNamesAreInByteOrderAndEmptyWhenNotInstalled) {
  place_runner("tools");
  EXPECT_EQ(plugins::mcp_names_of(app_, "tools"), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(plugins::mcp_names_of(app_, "ghost").empty());
  EXPECT_TRUE(plugins::mcp_names_of(app_, "Not A Name").empty());
}

// The failure comes before any side effect: no store is created, no server stopped, no
// reconciliation run.
TEST_F(CommandsTest, SwitchingANameNotInstalledFailsAndWritesNothing) {
  auto view = plugins::set_enabled_inner(app_, "ghost", false);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), kNotInstalled);
  EXPECT_FALSE(fs::exists(paths().installed_file()));
  EXPECT_FALSE(fs::exists(paths().approvals_file()));
  EXPECT_TRUE(stops_.empty());
  EXPECT_EQ(reconciles_, 0);
}

// Switching must not create an approval row, or a plugin nobody approved would gain a record in
// that store.
TEST_F(CommandsTest, SwitchingWithoutAnApprovalRowWritesTheInstalledRowOnly) {
  place_runner("tools");
  auto view = plugins::set_enabled_inner(app_, "tools", false);
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE(view->enabled);
  EXPECT_FALSE(installed().at("tools@local").enabled);
  EXPECT_FALSE(fs::exists(paths().approvals_file()));
}

// The enabled flag is kept in both the installed and the approval row, and the two have to move
// together.
TEST_F(CommandsTest, SwitchingOffChangesBothRowsStopsTheServersAndReconciles) {
  place_runner("tools");
  approve("tools");
  ASSERT_TRUE(approvals().at("tools@local").enabled);
  // Drops whatever the setup recorded, so the counts below belong to the switch alone.
  stops_.clear();
  reconciles_ = 0;

  auto off = plugins::set_enabled_inner(app_, "tools", false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(installed().at("tools@local").enabled);
  EXPECT_FALSE(approvals().at("tools@local").enabled);
  // One request carries all server names of the plugin, not one request for each server.
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].plugin, "tools");
  EXPECT_EQ(stops_[0].names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(reconciles_, 1);

  auto on = plugins::set_enabled_inner(app_, "tools", true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->enabled);
  EXPECT_TRUE(installed().at("tools@local").enabled);
  EXPECT_TRUE(approvals().at("tools@local").enabled);
  EXPECT_EQ(stops_.size(), 1u) << "switching on stops nothing";
  // One reconciliation for switching off and one for switching on; the counter is not reset in
  // between.
  EXPECT_EQ(reconciles_, 2);
}

TEST_F(CommandsTest, ApprovalWritesTheRowFromTheInstalledEntry) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  // Declared after the clock and so destroyed before it: the global pointer is cleared while the
  // clock still exists, even when an ASSERT returns early.
  struct Restore {
    ~Restore() { base::set_clock_for_testing(nullptr); }
  } restore;
  // The row stores whole seconds since the system clock's epoch, so this value comes back
  // unchanged as approved_at.
  clock.set_system(std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)));
  place_runner("tools");
  const auto hash = hash_of("tools");
  stops_.clear();
  reconciles_ = 0;
  auto view = plugins::approve_inner(app_, "tools", hash);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->trust, plugins::Trust::Approved);
  const auto row = approvals().at("tools@local");
  EXPECT_EQ(row.hash, hash);
  // The approval repeats the digest from the installed row. A later evaluation can then notice
  // that the contents differ from what was approved.
  EXPECT_EQ(row.content_sha256, installed().at("tools@local").sha256);
  EXPECT_EQ(row.version, "1.0.0");
  EXPECT_EQ(row.approved_at, 1'800'000'000u);
  EXPECT_TRUE(row.enabled);
  // Approving by itself neither stops servers nor reconciles, unlike switching and revoking.
  EXPECT_TRUE(stops_.empty());
  EXPECT_EQ(reconciles_, 0);

  // A second approval with the same hash replaces the row: the time moves on by 7 seconds and
  // there is still one row.
  clock.advance(std::chrono::seconds(7));
  ASSERT_TRUE(plugins::approve_inner(app_, "tools", hash));
  EXPECT_EQ(approvals().at("tools@local").approved_at, 1'800'000'007u);
  EXPECT_EQ(approvals().size(), 1u);
}

// The new row takes its enabled flag from the installed row, so approving does not switch a plugin
// on.
TEST_F(CommandsTest, ApprovingADisabledPluginRecordsItDisabled) {
  place_runner("tools", /*enabled=*/false);
  approve("tools");
  EXPECT_FALSE(approvals().at("tools@local").enabled);
}

// Either part alone is enough to have something to approve; the missing one must not count as a
// change.
TEST_F(CommandsTest, PluginsWithOnlyHooksOrOnlyServersCanBeApproved) {
  place_installed("hooky", {{"hooks/hooks.json", kHooks}});
  place_installed("servy", {{".mcp.json", kServers}});
  approve("hooky");
  approve("servy");
  EXPECT_EQ(approvals().size(), 2u);
}

// The cases share one home, but none ever succeeds, so the approvals file must be absent after
// every round.
TEST_F(CommandsTest, RefusedApprovalsWriteNothing) {
  struct Case {
    const char* what;
    // Changes the folder after the hash was taken and returns the hash to send, which may itself
    // be altered.
    std::function<std::string(CommandsTest&, const fs::path& dir, const std::string& hash)> change;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"a hash from an older view",
       [](CommandsTest&, const fs::path& dir, const std::string& hash) {
         // This changes the hash and the folder's digest at once; the hash is what gets reported.
         test_support::write_file(dir / "hooks/hooks.json", R"({"hooks": {"Stop": []}})");
         return hash;
       },
       kChanged},
      {"the right hash in upper case",
       [](CommandsTest&, const fs::path&, const std::string& hash) {
         // The hash is compared as exact text, so the same digits in another case do not count as
         // equal.
         std::string upper = hash;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       },
       kChanged},
      {"a script edited",
       [](CommandsTest&, const fs::path& dir, const std::string& hash) {
         // The hash still matches because hooks and servers are untouched; only the folder's
         // digest gives the edit away.
         test_support::write_file(dir / "run.sh", "echo 2\n");
         return hash;
       },
       kFilesChanged},
      {"a file added",
       [](CommandsTest&, const fs::path& dir, const std::string& hash) {
         // The digest covers files that nothing refers to, so an extra one counts as a change too.
         test_support::write_file(dir / "notes.txt", "x");
         return hash;
       },
       kFilesChanged},
      {"a file deleted",
       [](CommandsTest&, const fs::path& dir, const std::string& hash) {
         fs::remove(dir / "run.sh");
         return hash;
       },
       kFilesChanged},
      {"servers changed and a script edited",
       [](CommandsTest&, const fs::path& dir, const std::string& hash) {
         // Both checks would fail here. The expected error shows that the hash is judged before
         // the contents.
         test_support::write_file(dir / "run.sh", "echo 2\n");
         test_support::write_file(dir / ".mcp.json", R"({"mcpServers": {"gamma": {"command": "true"}}})");
         return hash;
       },
       kChanged},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives tools0 to tools5, a fresh plugin for each case, so no edit carries over into the next
    // one.
    const auto name = "tools" + std::to_string(round++);
    const auto dir = place_runner(name);
    const auto hash = hash_of(name);
    const auto sent = c.change(*this, dir, hash);
    auto view = plugins::approve_inner(app_, name, sent);
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error(), c.error);
    EXPECT_FALSE(fs::exists(paths().approvals_file()));
  }
}

// A plugin with only skills has no hash to compare, so it gets a message of its own instead of the
// one about a change.
TEST_F(CommandsTest, ApprovalRefusesWhatRunsNothingAndWhatIsNotInstalled) {
  place_installed("skills", {{"skills/review/SKILL.md", "# Review\n"}});
  auto none = plugins::approve_inner(app_, "skills", std::string(64, '0'));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Dieses Plugin führt nichts aus und braucht keine Freigabe.");
  auto ghost = plugins::approve_inner(app_, "ghost", std::string(64, '0'));
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error(), kNotInstalled);
  EXPECT_FALSE(fs::exists(paths().approvals_file()));
}

// The row is still there, so the evaluation itself succeeds and the manifest's error sits inside
// it, in resolved. Approval must pass that text on unchanged.
TEST_F(CommandsTest, ApprovalOfAManifestThatNoLongerResolvesGivesItsError) {
  const auto dir = place_runner("tools");
  const auto hash = hash_of("tools");
  test_support::write_file(dir / ".ambrel-plugin/plugin.json", "{");
  auto evaluation = plugins::evaluate_one(app_, "tools");
  ASSERT_TRUE(evaluation) << evaluation.error();
  ASSERT_FALSE(evaluation->resolved);
  auto view = plugins::approve_inner(app_, "tools", hash);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), evaluation->resolved.error());
  EXPECT_FALSE(fs::exists(paths().approvals_file()));
}

// The row is deleted, not just disabled, which is why trust falls back to Pending instead of
// Changed.
TEST_F(CommandsTest, RevokingDeletesTheRowStopsAndReconciles) {
  place_runner("tools");
  approve("tools");
  stops_.clear();
  reconciles_ = 0;
  auto view = plugins::revoke_inner(app_, "tools");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->trust, plugins::Trust::Pending);
  EXPECT_TRUE(approvals().empty());
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(reconciles_, 1);
}

// Servers are stopped whether or not a row was found, but a store without the row is not
// rewritten.
TEST_F(CommandsTest, RevokingWithoutARowWritesNothingButStillStopsAndReconciles) {
  place_runner("tools");
  auto view = plugins::revoke_inner(app_, "tools");
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->name, "tools");
  EXPECT_FALSE(fs::exists(paths().approvals_file()));
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(reconciles_, 1);
}

// The error comes last: the leftover row is already gone and the reconciliation done when it is
// returned.
TEST_F(CommandsTest, RevokingANameNotInstalledDeletesALeftoverRowAndFails) {
  test_support::write_file(paths().approvals_file(),
                           R"({"ghost@local": {"hash": "h", "contentSha256": "c", "version": "1.0.0"}})");
  auto view = plugins::revoke_inner(app_, "ghost");
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error(), kNotInstalled);
  EXPECT_TRUE(approvals().empty());
  EXPECT_EQ(reconciles_, 1);
}

// The name becomes part of the paths that are deleted, so it is checked first. One case is a
// single byte too long: 1 + 32 = 33.
TEST_F(CommandsTest, RemoveRefusesBadNamesAndTouchesNothing) {
  place_runner("tools");
  const auto before = test_support::read_file(paths().installed_file());
  for (const std::string& name :
       {std::string(), std::string("-tools"), std::string("Tools"), std::string("to_ols"), std::string("tööls"),
        std::string("a") + std::string(32, 'b'), std::string("a b"), std::string("../tools")}) {
    SCOPED_TRACE(name);
    auto removed = plugins::remove_inner(app_, name, false);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "Ungültiger Plugin-Name.");
  }
  EXPECT_TRUE(stops_.empty());
  EXPECT_EQ(test_support::read_file(paths().installed_file()), before);
}

TEST_F(CommandsTest, RemoveTakesANameOfThirtyTwoBytes) {
  // 3 + 29 = 32 bytes, the longest name allowed; it also begins with a digit and contains a
  // hyphen.
  const std::string name = "0a-" + std::string(29, 'z');
  ASSERT_EQ(name.size(), 32u);
  place_installed(name, {});
  ASSERT_TRUE(plugins::remove_inner(app_, name, false));
  EXPECT_TRUE(installed().empty());
}

TEST_F(CommandsTest, RemoveStopsTheServersWhileInstalledThenDeletesRowsAndFolders) {
  place_runner("tools");
  place_installed("other", {});
  approve("tools");
  stops_.clear();
  const auto data = paths().data_dir("tools");
  test_support::write_file(data / "state.txt", "kept?");
  // Makes sure the folder was there, so that its absence later is the work of the removal.
  ASSERT_TRUE(fs::exists(paths().plugin_cache("tools")));

  ASSERT_TRUE(plugins::remove_inner(app_, "tools", false));
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0].names, (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_TRUE(stops_[0].installed_row_present) << "servers are stopped before the row goes";
  EXPECT_EQ(installed().size(), 1u);
  EXPECT_TRUE(installed().contains("other@local"));
  EXPECT_TRUE(approvals().empty());
  EXPECT_FALSE(fs::exists(paths().plugin_cache("tools")));
  EXPECT_TRUE(fs::exists(paths().plugin_cache("other")));
  EXPECT_FALSE(fs::exists(data));
  // Removal stops the servers itself and runs no reconciliation.
  EXPECT_EQ(reconciles_, 0);
}

// The last argument keeps the data folder; the cache folder and the row go all the same.
TEST_F(CommandsTest, RemoveKeepingDataLeavesTheDataFolder) {
  place_runner("tools");
  const auto data = paths().data_dir("tools");
  test_support::write_file(data / "state.txt", "kept");
  ASSERT_TRUE(plugins::remove_inner(app_, "tools", true));
  EXPECT_EQ(test_support::read_file(data / "state.txt"), "kept");
  EXPECT_FALSE(fs::exists(paths().plugin_cache("tools")));
  EXPECT_TRUE(installed().empty());
}

// Removal also works as a clean-up after a half-finished one, so a missing row is no error.
TEST_F(CommandsTest, RemoveOfANameNotInstalledClearsWhatIsLeftAndWritesOnlyThen) {
  test_support::write_file(paths().approvals_file(),
                           R"({"ghost@local": {"hash": "h", "contentSha256": "c", "version": "1.0.0"}})");
  test_support::write_file(paths().plugin_cache("ghost") / "1.0.0" / "x", "left");
  test_support::write_file(paths().data_dir("ghost") / "y", "left");

  ASSERT_TRUE(plugins::remove_inner(app_, "ghost", false));
  ASSERT_EQ(stops_.size(), 1u);
  // Without an installed plugin no server names can be found, yet the stop request is still made.
  EXPECT_TRUE(stops_[0].names.empty());
  EXPECT_FALSE(fs::exists(paths().installed_file())) << "no row, no write";
  EXPECT_TRUE(approvals().empty());
  EXPECT_FALSE(fs::exists(paths().plugin_cache("ghost")));
  EXPECT_FALSE(fs::exists(paths().data_dir("ghost")));
  // Nothing left at all: still no failure, and still nothing written.
  ASSERT_TRUE(plugins::remove_inner(app_, "ghost", false));
  EXPECT_FALSE(fs::exists(paths().installed_file()));
}

// A folder that is already gone must not keep the row from being deleted.
TEST_F(CommandsTest, RemoveWhenTheCacheFolderIsGoneStillRemovesTheRow) {
  place_runner("tools");
  fs::remove_all(paths().plugin_cache("tools"));
  ASSERT_TRUE(plugins::remove_inner(app_, "tools", false));
  EXPECT_TRUE(installed().empty());
}

TEST_F(CommandsTest, RemoveLeavesWhatALinkInTheCacheFolderPlacePointsTo) {
  const auto outside = home_.root() / "outside";
  test_support::write_file(outside / "keep.txt", "mine");
  fs::create_directories(paths().plugin_cache("ghost").parent_path());
  fs::create_directory_symlink(outside, paths().plugin_cache("ghost"));
  ASSERT_TRUE(plugins::remove_inner(app_, "ghost", false));
  // symlink_status looks at the link itself. Asking about the path alone would follow the link and
  // report on its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths().plugin_cache("ghost"))));
  EXPECT_EQ(test_support::read_file(outside / "keep.txt"), "mine");
}

TEST_F(CommandsTest, ADamagedStoreFailsEveryChangeAndStaysAsItWas) {
  place_runner("tools");
  // Valid JSON, but a row must be an object; the number makes the whole store count as damaged.
  test_support::write_file(paths().installed_file(), "{\"tools@local\": 5}");
  const auto damaged = test_support::read_file(paths().installed_file());
  auto list = plugins::list_inner(app_);
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().find("ist beschädigt"), std::string::npos) << list.error();
  auto set = plugins::set_enabled_inner(app_, "tools", false);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), list.error());
  auto removed = plugins::remove_inner(app_, "tools", false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), list.error());
  // Writing after a failed read would replace the damaged file and lose every row in it, so its
  // bytes must stay the same.
  EXPECT_EQ(test_support::read_file(paths().installed_file()), damaged);
  // The removal gives up before it deletes any folder.
  EXPECT_TRUE(fs::exists(paths().plugin_cache("tools")));
}

}  // namespace
