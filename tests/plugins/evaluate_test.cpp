/*
 * Checks how an installed plugin is judged from three sources: its folder, its row in the
 * installed store and its row in the approvals store. Tests place a plugin, change one thing,
 * evaluate again and compare the view, often as JSON text. Trust, integrity, the enabled flags,
 * the switch for plugin programs and the required application version are answered separately, and
 * executablesActive is true only when none of them stands in the way. The fixture holds both
 * stores as JSON in installed_ and approvals_; a direct edit there has no effect until
 * write_stores() puts it on disk. The tests without a fixture cover the parts that need no store,
 * such as version comparison, key parsing and canonical JSON.
 */
#include "plugins/evaluate.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/plugins/plugin_fixture.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ordered = nlohmann::ordered_json;
using plugins_test::StoredPluginTest;

// Written into a row where a test needs a digest or hash that differs from the one the plugin
// really gives.
constexpr std::string_view kNoDigest = "0000000000000000000000000000000000000000000000000000000000000000";

// Lets a test compare error texts in one expression. A success turns into a text that no expected
// message equals, so it shows up as an ordinary mismatch.
template <class T>
std::string error_of(const base::Result<T>& result) {
  return result ? "<no error>" : result.error();
}

// A plugin whose hook runs a script of its own.
std::string hooks_json() {
  // The placeholder for the plugin's folder stays as it is: the view shows the hook text
  // unexpanded, and the hash is taken over that text.
  return R"({"hooks": {"PreToolUse": [{"hooks": [{"type": "command", "command": "sh ${VIZARI_PLUGIN_ROOT}/hooks/check.sh"}]}]}})";
}

class Evaluate : public StoredPluginTest {
 protected:
  // With the switch on from the start, an inactive plugin has a reason of its own; tests about the
  // switch turn it off themselves.
  Evaluate() { allow_executables(true); }

  // The row always says version 1.0.0, so a manifest passed in must carry the same name and
  // version or the copy is refused as a mismatch. The script belongs to the folder's digest, while
  // only hooks.json feeds the approval hash.
  void put_hooked(const std::string& name, std::string_view manifest_text = {}) {
    const std::string manifest = manifest_text.empty() ? plugins_test::manifest(name) : std::string(manifest_text);
    put_installed(
        name, "1.0.0",
        {{".ambrel-plugin/plugin.json", manifest}, {"hooks/hooks.json", hooks_json()}, {"hooks/check.sh", "exit 0\n"}});
  }

  // Fails the test on an error but still returns an empty value, so the comparisons that follow
  // can run.
  plugins::Evaluated one(std::string_view name) {
    auto e = plugins::evaluate_one(app_, name);
    EXPECT_TRUE(e.has_value()) << e.error();
    return e.value_or(plugins::Evaluated{});
  }
  // Reads the switch anew at each call, so a test can flip it and ask again.
  Ordered view(std::string_view name) {
    return plugins::to_json(plugins::view_of(one(name), plugins::executables_allowed(app_)));
  }
  // Keeps the order in which evaluate_all returns the plugins; the tests on sorting depend on
  // that.
  std::vector<std::string> listed_keys() {
    auto all = plugins::evaluate_all(app_);
    EXPECT_TRUE(all.has_value()) << all.error();
    std::vector<std::string> keys;
    for (const auto& e : all.value_or(std::vector<plugins::Evaluated>{})) keys.push_back(e.key);
    return keys;
  }
};

// Without hooks or servers nothing can run, so neither the wrong digest nor the stale approval may
// affect the result.
TEST_F(Evaluate, ASkillsOnlyPluginNeedsNoApprovalAndGetsNoDigest) {
  const fs::path dir = put_installed("notes", "1.0.0",
                                     {{".ambrel-plugin/plugin.json", R"({"name": "notes", "version": "1.0.0",
                                        "description": "Notizen", "author": {"name": "Ana"}})"},
                                      {"skills/review/SKILL.md", "# Review\n"}});
  // A digest that can never match: taking one would show as "modified".
  installed_["notes@local"]["sha256"] = kNoDigest;
  // Even a stale approval row does not make it need one.
  approvals_["notes@local"] = {{"hash", "x"}, {"contentSha256", "y"}, {"version", "0.9.0"}};
  // The edits above are only in memory. Without this call the evaluation would read the rows as
  // put_installed left them.
  write_stores();

  const plugins::Evaluated e = one("notes");
  EXPECT_FALSE(e.current_sha256.has_value());
  // The plugin's data lies below the application's data folder, apart from the installed copy.
  EXPECT_EQ(e.data_dir, paths().app_data / "plugin-data" / "notes");
  // The ordered type keeps members as written, so comparing the dumped texts checks their order as
  // well. Author fields that the manifest leaves out appear as null.
  Ordered expected = Ordered::parse(R"({
    "key": "notes@local", "name": "notes", "version": "1.0.0", "scope": "user", "enabled": true,
    "description": "Notizen", "author": {"name": "Ana", "email": null, "url": null},
    "installPath": "", "manifestPath": "",
    "sha256": "0000000000000000000000000000000000000000000000000000000000000000",
    "integrity": "ok", "trust": "notNeeded", "approvalHash": null,
    "executablesActive": false, "executablesAllowed": true, "appRequirementMet": true, "requiresApp": null,
    "runtimes": [], "surfaces": ["code", "zorivu"],
    "skills": [{"name": "review", "path": "skills/review/SKILL.md"}],
    "hooks": null, "mcpServers": [], "unsupported": [], "warnings": [], "error": null})");
  expected["installPath"] = dir.string();
  // The manifest's path has links resolved while installPath does not, so the two can begin
  // differently when the home folder is reached through a link.
  expected["manifestPath"] = (fs::canonical(dir) / ".ambrel-plugin" / "plugin.json").string();
  EXPECT_EQ(plugins::to_json(plugins::view_of(e, true)).dump(), expected.dump());
}

TEST_F(Evaluate, AHookedPluginIsPendingUntilApprovedAndShowsItsHooks) {
  put_hooked("guard");
  Ordered pending = view("guard");
  EXPECT_EQ(pending["trust"], "pending");
  EXPECT_EQ(pending["integrity"], "ok");
  EXPECT_EQ(pending["executablesActive"], false);
  // Worked out from the folder on its own, so the view must show the hash of what is on disk now.
  EXPECT_EQ(pending["approvalHash"], plugins::resolve(paths().install_dir("guard", "1.0.0"))->approval_hash());
  // Parsing into the plain JSON type sorts the members, so "command" comes before "type" here
  // although the file has them the other way round.
  EXPECT_EQ(pending["hooks"].dump(), Ordered(json::parse(hooks_json())["hooks"]).dump());
  // Nothing was touched since the installation, so the digest taken now equals the one in the row.
  EXPECT_EQ(one("guard").current_sha256, installed_["guard@local"]["sha256"].get<std::string>());

  put_approval("guard");
  Ordered approved = view("guard");
  EXPECT_EQ(approved["trust"], "approved");
  EXPECT_EQ(approved["executablesActive"], true);
}

// Approved, then one thing changes: what trust, integrity and the switches say.
TEST_F(Evaluate, WhatAnApprovalStillCovers) {
  // Each change starts from an approved, active plugin. The members after it are the answers
  // expected in the view.
  struct Case {
    const char* what;
    std::function<void(const std::string& name)> change;
    const char* trust;
    const char* integrity;
    bool active;
    bool allowed;
  };
  // Integrity compares the folder with the installed row; trust compares the hooks, servers and
  // contents with the approval row. The cases pull these two comparisons apart.
  const Case cases[] = {
      {"nothing", [](const std::string&) {}, "approved", "ok", true, true},
      {"a hook script edited",
       [this](const std::string& name) {
         // The hash still fits, as hooks.json is the same, but the digest now differs from both
         // rows. Integrity and trust therefore both report it.
         test_support::write_file(paths().install_dir(name, "1.0.0") / "hooks" / "check.sh", "exit 12\n");
       },
       "changed", "modified", false, true},
      {"the approval's digest edited",
       [this](const std::string& name) {
         // The folder still matches the installed row, so integrity is fine, but the approval was
         // given for other contents.
         approvals_[plugins::entry_key(name)]["contentSha256"] = kNoDigest;
         write_stores();
       },
       "changed", "ok", false, true},
      {"the approval's hash edited",
       [this](const std::string& name) {
         // Here the contents match and only the hash differs; one mismatch is enough to lose the
         // approval.
         approvals_[plugins::entry_key(name)]["hash"] = kNoDigest;
         write_stores();
       },
       "changed", "ok", false, true},
      {"the plugin switched off",
       [this](const std::string& name) {
         // Switching off leaves the approval valid. Only the active flag drops, and the same holds
         // for the approval's own flag below.
         installed_[plugins::entry_key(name)]["enabled"] = false;
         write_stores();
       },
       "approved", "ok", false, true},
      {"the approval switched off",
       [this](const std::string& name) {
         approvals_[plugins::entry_key(name)]["enabled"] = false;
         write_stores();
       },
       "approved", "ok", false, true},
      {"the organisation forbids plugin programs", [this](const std::string&) { allow_executables(false); }, "approved",
       "ok", false, false},
      {"the approval removed",
       [this](const std::string& name) {
         // No row at all means pending; a row that does not fit means changed.
         approvals_.erase(plugins::entry_key(name));
         write_stores();
       },
       "pending", "ok", false, true},
      // The walk refuses a link out of the folder: no digest, so nothing can match the approval.
      {"a link out of the folder added",
       [this](const std::string& name) {
         fs::create_symlink(paths().installed_file(), paths().install_dir(name, "1.0.0") / "outside");
         // Confirms that the digest really fails, so the case tests what it claims. Integrity
         // still says ok, because only a digest that was taken and differs counts as modified.
         ASSERT_FALSE(plugins::content_sha(paths().install_dir(name, "1.0.0")));
       },
       "changed", "ok", false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A name for each case, guard0 to guard8, keeps the edits of one from reaching the next.
    const std::string name = "guard" + std::to_string(n++);
    // Case 6 turns the switch off; without this line case 7 would run with it off and fail.
    allow_executables(true);
    put_hooked(name);
    put_approval(name);
    c.change(name);
    const Ordered v = view(name);
    EXPECT_EQ(v["trust"], c.trust) << c.what;
    EXPECT_EQ(v["integrity"], c.integrity) << c.what;
    EXPECT_EQ(v["executablesActive"], c.active) << c.what;
    EXPECT_EQ(v["executablesAllowed"], c.allowed) << c.what;
  }
}

// Trust and the version requirement are independent: the plugin stays approved and is merely kept
// from running.
TEST_F(Evaluate, AnUnmetRequirementKeepsAnApprovedPluginInactive) {
  put_hooked("future", R"({"name": "future", "version": "1.0.0", "requires": {"app": ">=99.0"}})");
  put_approval("future");
  // The blanks are ignored for the comparison, but the view shows the requirement exactly as the
  // manifest has it.
  put_hooked("present", R"({"name": "present", "version": "1.0.0", "requires": {"app": " >= 0.0.1 "}})");
  put_approval("present");
  const Ordered future = view("future"), present = view("present");
  EXPECT_EQ(future["trust"], "approved");
  EXPECT_EQ(future["appRequirementMet"], false);
  EXPECT_EQ(future["requiresApp"], ">=99.0");
  EXPECT_EQ(future["executablesActive"], false);
  EXPECT_EQ(present["appRequirementMet"], true);
  EXPECT_EQ(present["requiresApp"], " >= 0.0.1 ");
  EXPECT_EQ(present["executablesActive"], true);
}

// The version is passed in, so both outcomes can be tested whatever the application's real version
// is. The empty last argument means that no approval exists.
TEST_F(Evaluate, TheRequirementIsJudgedAgainstTheGivenVersion) {
  put_hooked("needs", R"({"name": "needs", "version": "1.0.0", "requires": {"app": ">=0.2"}})");
  auto installed = plugins::read_map<plugins::InstalledEntry>(paths().installed_file());
  ASSERT_TRUE(installed) << installed.error();
  const auto& row = installed->at("needs@local");
  EXPECT_FALSE(plugins::evaluate("0.1.3", paths(), "needs@local", row, {})->app_requirement_met);
  // The part from the hyphen on is cut, which leaves 0.2.0; against 0.2 the missing third place
  // counts as 0, so the two are equal.
  EXPECT_TRUE(plugins::evaluate("0.2.0-rc.1", paths(), "needs@local", row, {})->app_requirement_met);
}

// Anything that does not start with ">=" counts as met, so "^9.0" passes for 0.1.3. A form the
// comparison does not know never blocks a plugin.
TEST(AppRequirement, OnlyAtLeastIsJudgedByDottedNumbers) {
  struct Case {
    std::optional<std::string> requirement;
    const char* app;
    bool met;
  };
  const Case cases[] = {
      {">=0.2", "0.1.3", false},
      {">= 0.1.3", "0.1.3", true},
      {">=0.1.3-beta", "0.1.3", true},
      {"^9.0", "0.1.3", true},
      {">=0.1.x", "0.1.3", true},
      {std::nullopt, "0.1.3", true},
      {"\u00a0>=0.1.4\u3000", "0.1.3", false},  // Unicode white space trimmed
      {">=\u20030.1.4", "0.1.3", false},
      {">= 1.0", "0.1.3", false},
      {">=0.1.3.1", "0.1.3", false},  // a missing place counts as 0
      {">=0.1", "0.1.3", true},
      {">=0.1.3", "0.1.3-rc.1+b7", true},  // the application's pre-release part is cut too
      {">=0.1.4", "0.1.3+b9", false},
      {">=0.10", "0.9.9", false},                  // numbers, not text
      {">=18446744073709551615", "0.1.3", false},  // the largest u64 is a number
      {">=18446744073709551616", "0.1.3", true},   // past it, 0
      {">=1.+2", "1.2", true},                     // cut at the first "+": 1
      {">=x.1", "0.1.0", true},
      {"<=0.1", "0.1.3", true},
      {"", "0.1.3", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plugins::app_requirement_met(c.requirement, c.app), c.met)
        << c.requirement.value_or("(none)") << " / " << c.app;
}

// A name has 1 to 32 lower-case letters, digits or hyphens, does not begin with a hyphen, and is
// followed by exactly "@local".
TEST(EntryKey, OnlyWellFormedKeysNameAPlugin) {
  // Exactly the upper limit; one more letter makes 33 and the key is refused.
  const std::string longest(32, 'a');
  struct Case {
    std::string key;
    std::optional<std::string> name;
  };
  // In "a@local@local" the text before the last suffix still holds an "@", which no name may
  // contain.
  const Case cases[] = {
      {"web-tools@local", "web-tools"},    {"0x@local", "0x"},           {longest + "@local", longest},
      {longest + "a@local", std::nullopt}, {"Web@local", std::nullopt},  {"web@other", std::nullopt},
      {"web@localx", std::nullopt},        {"web", std::nullopt},        {"@local", std::nullopt},
      {"-web@local", std::nullopt},        {"we_b@local", std::nullopt}, {"a@local@local", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(plugins::name_of_key(c.key), c.name) << c.key;
}

TEST_F(Evaluate, RowsWithoutAWellFormedKeyAreLeftOut) {
  put_installed("notes", "1.0.0", {{".ambrel-plugin/plugin.json", plugins_test::manifest("notes")}});
  // Both copies equal the good row in everything but the key, so the key alone decides that they
  // are left out.
  installed_["Notes@local"] = installed_["notes@local"];
  installed_["notes@other"] = installed_["notes@local"];
  write_stores();
  EXPECT_EQ(listed_keys(), std::vector<std::string>{"notes@local"});
  // A row with this very key exists, yet the lookup fails just as it does for a plugin that was
  // never installed.
  EXPECT_EQ(error_of(plugins::evaluate_one(app_, "Notes")), "Das Plugin „Notes“ ist nicht installiert.");
}

// Whole keys are compared, not names. After the first letter come "-" (0x2D), "@" (0x40) and "b"
// (0x62), so a-b is listed before a.
TEST_F(Evaluate, TheListIsInKeyByteOrder) {
  for (const char* name : {"ab", "a-b", "a"})
    put_installed(name, "1.0.0", {{".ambrel-plugin/plugin.json", plugins_test::manifest(name)}});
  EXPECT_EQ(listed_keys(), (std::vector<std::string>{"a-b@local", "a@local", "ab@local"}));
}

// The stored version is part of the folder's path, so one that is not well formed must not lead to
// any reading there. The row is still listed, with an error.
TEST_F(Evaluate, ABadStoredVersionIsNotReadButShown) {
  for (const char* version : {"1.0..2", "../x"}) {
    SCOPED_TRACE(version);
    // Clears the rows of the round before, the approval added at its end included; otherwise the
    // plugin would start as changed instead of pending.
    installed_ = json::object();
    approvals_ = json::object();
    // A manifest that would match, so only the version check can refuse it.
    put_installed(
        "bad", version,
        {{".ambrel-plugin/plugin.json", plugins_test::manifest("bad", version)}, {"hooks/hooks.json", hooks_json()}});
    Ordered expected = Ordered::parse(R"({
      "key": "bad@local", "name": "bad", "version": "", "scope": "user", "enabled": true,
      "description": null, "author": null, "installPath": "", "manifestPath": null, "sha256": "",
      "integrity": "ok", "trust": "pending", "approvalHash": null,
      "executablesActive": false, "executablesAllowed": true, "appRequirementMet": true, "requiresApp": null,
      "runtimes": [], "surfaces": [], "skills": [], "hooks": null, "mcpServers": [], "unsupported": [],
      "warnings": [], "error": "Ungültige Version in installed_plugins.json."})");
    expected["version"] = version;
    // The path is only shown, and stays as joined: for "../x" the two dots remain in the text.
    expected["installPath"] = (paths().plugin_cache("bad") / version).string();
    expected["sha256"] = installed_["bad@local"]["sha256"];
    EXPECT_EQ(view("bad").dump(), expected.dump());
    EXPECT_FALSE(one("bad").current_sha256.has_value());

    // No hash was worked out, so no approval can match. The mere presence of a row turns pending
    // into changed.
    approvals_["bad@local"] = {{"hash", "h"}, {"contentSha256", "c"}, {"version", version}};
    write_stores();
    EXPECT_EQ(view("bad")["trust"], "changed");
  }
}

// newer differs from its row in the version, alpha in the name; plain agrees in both and shows
// that the check lets a matching copy through.
TEST_F(Evaluate, AnInstalledCopyMustMatchItsRow) {
  const char* mismatch = "Die installierte Kopie passt nicht zu installed_plugins.json.";
  put_installed(
      "newer", "1.0.0",
      {{".ambrel-plugin/plugin.json", plugins_test::manifest("newer", "1.1.0")}, {"hooks/hooks.json", hooks_json()}});
  put_installed("alpha", "1.0.0", {{".ambrel-plugin/plugin.json", plugins_test::manifest("beta")}});
  put_installed("plain", "1.0.0", {{".ambrel-plugin/plugin.json", plugins_test::manifest("plain", "1.0.0")}});
  EXPECT_EQ(view("newer")["error"], mismatch);
  EXPECT_EQ(view("newer")["trust"], "pending");
  // This plugin has hooks and would normally get a digest; after a mismatch none is taken.
  EXPECT_FALSE(one("newer").current_sha256.has_value());
  EXPECT_EQ(view("alpha")["error"], mismatch);
  EXPECT_EQ(view("plain")["error"], nullptr);
}

// The approval row remains but can no longer be matched, so trust is changed and nothing may run.
TEST_F(Evaluate, AManifestThatNoLongerResolvesIsItsError) {
  put_hooked("gone");
  put_approval("gone");
  fs::remove(paths().install_dir("gone", "1.0.0") / ".ambrel-plugin" / "plugin.json");
  const Ordered v = view("gone");
  EXPECT_EQ(v["trust"], "changed");
  EXPECT_EQ(v["executablesActive"], false);
  EXPECT_EQ(v["error"], "Kein Plugin: .ambrel-plugin/plugin.json oder .vizari-plugin/plugin.json fehlt.");
}

// Entries come from files written by hand, so values of the wrong type must not make the whole
// plugin fail.
TEST_F(Evaluate, ServersAreShownInNameOrderWithTheirValuesAsText) {
  put_installed("db", "1.0.0",
                {{".ambrel-plugin/plugin.json", plugins_test::manifest("db")}, {".mcp.json", R"({"mcpServers": {
                    "b": {"command": "node", "args": ["-p", 8080, true, {"k": [1]}],
                          "env": {"Z": "1", "A": 2, "a": {"x": null}}, "cwd": 5, "url": null},
                    "a": {"url": "http://127.0.0.1:9/mcp", "command": ["not", "text"], "args": "x", "env": []},
                    "Zed": {"command": "x"}}})"}});
  const Ordered v = view("db");
  ASSERT_EQ(v["error"], nullptr) << v["error"];
  const Ordered servers = v["mcpServers"];
  // Names sort by bytes, which puts Zed before a, while serverName is in lower case. In b, values
  // that are not text become their JSON text: 8080 gives "8080" and the object gives {"k":[1]}. In
  // a, a list as command gives null, and args or env of the wrong kind come out empty.
  EXPECT_EQ(servers.dump(), Ordered::parse(R"([
    {"name": "Zed", "serverName": "p-db-zed", "command": "x", "args": [], "envKeys": [], "env": {}, "cwd": null,
     "url": null},
    {"name": "a", "serverName": "p-db-a", "command": null, "args": [], "envKeys": [], "env": {}, "cwd": null,
     "url": "http://127.0.0.1:9/mcp"},
    {"name": "b", "serverName": "p-db-b", "command": "node", "args": ["-p", "8080", "true", "{\"k\":[1]}"],
     "envKeys": ["A", "Z", "a"], "env": {"A": "2", "Z": "1", "a": "{\"x\":null}"}, "cwd": "5", "url": null}])")
                                .dump());
}

// An empty runtime name is shown as null, and an entry that is an array is treated like one with
// no members set.
TEST(ServerView, WithoutARuntimeNameAndForAnEntryThatIsNoObject) {
  const auto view = plugins::server_view("", "a", json::array({1}));
  EXPECT_EQ(plugins::to_json(view).dump(), R"({"name":"a","serverName":null,"command":null,"args":[],)"
                                           R"("envKeys":[],"env":{},"cwd":null,"url":null})");
}

TEST_F(Evaluate, RuntimesAreLookedUpOnThePath) {
  const fs::path bin = home_.root() / "bin";
  test_support::write_file(bin / "mytool", "#!/bin/sh\n");
  fs::permissions(bin / "mytool", fs::perms::owner_all);
  test_support::write_file(bin / "plain", "not a program\n");
  // The file is on the path but has no execute permission, so it must count as not found.
  fs::permissions(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);
  // For the length of this test the path holds just this folder, so programs of the machine cannot
  // change the result.
  test_support::ScopedEnv path("PATH", bin.c_str());
  put_installed(
      "rt", "1.0.0",
      {{".ambrel-plugin/plugin.json",
        R"({"name": "rt", "version": "1.0.0", "requires": {"runtimes": ["mytool", "plain", "mytool", "gone"]}})"}});
  // One answer for each entry of the manifest, in its order; the repeated mytool is not merged.
  EXPECT_EQ(view("rt")["runtimes"].dump(), Ordered::parse(R"([{"name": "mytool", "found": true},
    {"name": "plain", "found": false}, {"name": "mytool", "found": true}, {"name": "gone", "found": false}])")
                                               .dump());
}

TEST(EvaluateOne, PathsAsTextReplaceBytesThatAreNotUtf8) {
  base::TempDir dir;
  // The folder is never created. The path in the view comes from the paths and the row alone, so
  // an evaluation exists even with nothing on disk.
  const plugins::Paths at = plugins::Paths::at(dir.path() / "h\xff", dir.path() / "data");
  const plugins::InstalledEntry row{.version = "1.0.0", .sha256 = "s", .scope = "user"};
  const auto e = plugins::evaluate("0.16.5", at, "x@local", row, {});
  ASSERT_TRUE(e);
  // The three bytes after h are U+FFFD in UTF-8, put in place of the single byte 0xFF.
  EXPECT_EQ(plugins::view_of(*e, true).install_path,
            dir.path().string() + "/h\xEF\xBF\xBD/.ambrel/plugins/cache/local/x/1.0.0");
  // A malformed key gives no evaluation at all, which is how the list can leave such rows out.
  EXPECT_FALSE(plugins::evaluate("0.16.5", at, "X@local", row, {}));
}

TEST_F(Evaluate, OneByNameFailsForAnAbsentPluginAndDamagedStores) {
  // Nothing has been installed at this point, and the answer is the same as after other plugins
  // exist.
  EXPECT_EQ(error_of(plugins::evaluate_one(app_, "zzz")), "Das Plugin „zzz“ ist nicht installiert.");
  put_installed("notes", "1.0.0", {{".ambrel-plugin/plugin.json", plugins_test::manifest("notes")}});
  EXPECT_EQ(error_of(plugins::evaluate_one(app_, "zzz")), "Das Plugin „zzz“ ist nicht installiert.");

  // A damaged approvals store is an error, not a lack of approvals; otherwise approved plugins
  // would quietly turn pending.
  test_support::write_file(paths().approvals_file(), R"({"notes@local": 5})");
  const std::string damaged = paths().approvals_file().string() + " ist beschädigt: ";
  EXPECT_TRUE(error_of(plugins::evaluate_all(app_)).starts_with(damaged)) << error_of(plugins::evaluate_all(app_));
  EXPECT_TRUE(error_of(plugins::evaluate_one(app_, "notes")).starts_with(damaged));

  // Repairs the approvals store first, so the next error can only come from the installed store.
  write_stores();
  // Text after a complete JSON value also counts as damage.
  test_support::write_file(paths().installed_file(), "{} x");
  EXPECT_TRUE(
      error_of(plugins::evaluate_all(app_)).starts_with(paths().installed_file().string() + " ist beschädigt: "));
}

TEST(EvaluateAll, WithoutAnApplicationDataFolderThereAreNoPaths) {
  base::TempHome home;
  // With empty application paths the stores cannot be located, so both calls must return an error
  // instead of an empty result.
  const framework::App app(framework::AppPaths{}, nullptr);
  EXPECT_EQ(error_of(plugins::evaluate_all(app)), "unknown path");
  EXPECT_EQ(error_of(plugins::evaluate_one(app, "x")), "unknown path");
}

// Upper case sorts before lower case, so B comes first. Arrays keep their order, since there it
// carries meaning.
TEST(CanonicalJson, MembersInKeyByteOrderAndNoBlanks) {
  const json value = json::parse(R"({"b": 1, "a": [true, null, "x\ny"], "B": 0})");
  EXPECT_EQ(plugins::canonical_json(value), R"({"B":0,"a":[true,null,"x\ny"],"b":1})");
}

// The approval hash rests on this exact text. A change in the order, the blanks or the null for
// missing hooks would make every stored approval show as changed.
TEST(ApprovalHash, IsTheDigestOfHooksAndServersInCanonicalText) {
  plugins::Resolved resolved;
  // {"hooks":{},"mcpServers":{}} would be a different text; no hooks are written as null.
  EXPECT_EQ(resolved.approval_hash(), "a7c152d4d82480939a682c7dff1429b94a76716d279cd475e02ee31ff1241ffc");
  // sha256 of {"hooks":null,"mcpServers":{"db":{"args":["x.js"],"command":"node"}}}
  resolved.mcp_servers["db"] = json::parse(R"({"command": "node", "args": ["x.js"]})");
  // The entry was parsed with command before args, while the hashed text has args first; the order
  // in the plugin's file has no influence.
  EXPECT_EQ(resolved.approval_hash(), "94fee62d626e708bd6d7fc4e5af34c0635b7720a0cf7205081d77dfda9840c5b");
  // sha256 of {"hooks":{"Stop":[{"hooks":[{"command":"x","type":"command"}]}]},"mcpServers":{}}
  resolved.mcp_servers.clear();
  // The servers were cleared before this, so the digest covers hooks alone; an empty set of
  // servers is written as {} and not as null.
  resolved.hooks = json::parse(R"({"Stop": [{"hooks": [{"type": "command", "command": "x"}]}]})");
  EXPECT_EQ(resolved.approval_hash(), "5e730300ea4ee91a91e220e7487ab0ab85675e6628f55be6f9d44ac5eb4bf64c");
}

}  // namespace
