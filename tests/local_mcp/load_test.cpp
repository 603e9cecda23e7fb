// Loading every server (registry, declaration files, active plugins) and approving declared ones.
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "hook_policy/hook_policy.h"
#include "support/local_mcp/lifecycle_fixture.h"
#include "local_mcp/approval.h"
#include "local_mcp/internal/load.h"
#include "local_mcp/policy.h"
#include "mcp_names/plugin_server_names.h"
#include "plugins/commands.h"
#include "plugins/install.h"
#include "plugins/state.h"
#include "plugins/internal/store.h"
#include "support/files.h"
#include "local_mcp/internal/registry.h"
#include "workspace_access/access_state.h"

namespace local_mcp::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Adds to the lifecycle fixture what loading needs: the plugin policy, the plugin state and the
// granted folders. The helpers install plugins, write project files and send patches, and then
// read the result back through load_all or the stored registry.
class LoadTest : public LifecycleFixture {
 protected:
  // The app and the fixture share policy_ and access_, so a test can change a switch or grant a
  // folder later and the app sees it at the next load. Both switches start as on, since plugin
  // servers need the first and starts need the second.
  LoadTest() {
    app_.states().manage(policy_, "HookPolicy");
    app_.states().manage(std::make_shared<plugins::PluginsState>(), "PluginsState");
    app_.states().manage(access_, "ZorivuState");
    allow_plugin_programs(true);
    state_->allowed = true;
  }

  // The second argument is the one for plugin programs; the first stays off throughout.
  void allow_plugin_programs(bool allowed) { policy_->set_switches(false, allowed); }

  // A plugin folder declaring `servers` (an "mcpServers" object, none when null) installed
  // through the store; approved unless told otherwise.
  void install_plugin(const std::string& name, const json& servers, bool approve = true) {
    const fs::path folder = home_.root() / "plugin-src" / name;
    json manifest = {{"name", name}, {"version", "1.0.0"}};
    if (!servers.is_null()) manifest["mcpServers"] = servers;
    test_support::write_file(folder / ".ambrel-plugin" / "plugin.json", manifest.dump());
    auto installed = plugins::install_inner(app_, folder.string());
    ASSERT_TRUE(installed) << installed.error();
    // A plugin with nothing to run carries no approval hash, so there is nothing to approve and it
    // counts as installed as it is.
    if (!approve || !installed->approval_hash) return;
    auto approved = plugins::approve_inner(app_, name, *installed->approval_hash);
    ASSERT_TRUE(approved) << approved.error();
  }

  // Goes through the same two steps as a load, evaluation and then selection. A failed evaluation
  // marks the test as failed and yields an empty list, so the caller can go on.
  std::vector<std::string> source_names() {
    auto evaluations = plugins::evaluate_all(app_);
    EXPECT_TRUE(evaluations) << evaluations.error();
    std::vector<std::string> names;
    for (const auto& source : plugin_sources(app_, evaluations.value_or(std::vector<plugins::Evaluated>{})))
      names.push_back(source.plugin_name);
    return names;
  }

  // A granted project folder holding `.mcp.json` with these servers.
  fs::path project_with(const json& servers, const std::string& folder = "project") {
    const fs::path root = home_.root() / folder;
    test_support::write_file(root / ".mcp.json", json{{"mcpServers", servers}}.dump());
    // Granted and returned in canonical form, so ids and paths that a test builds from the result
    // match those of the loader even if the temporary folder lies behind a symbolic link.
    access_->insert_root(workspace_core::Scope::Code, fs::canonical(root));
    return fs::canonical(root);
  }

  // On failure the test is marked as failed and an empty result is returned, so callers must not
  // index into it without checking the size.
  Loaded loaded() {
    auto all = load_all(app_);
    EXPECT_TRUE(all) << all.error();
    return all ? *all : Loaded{};
  }
  // The loaded server of this runtime name.
  ServerConfig server(const std::string& name) {
    // The loop binds directly to a member of the temporary Loaded, which keeps the whole temporary
    // alive until the loop ends. The match is returned as a copy and so outlives it.
    for (ServerConfig& config : loaded().servers)
      if (config.name == name) return config;
    ADD_FAILURE() << "no server " << name;
    return {};
  }
  // Sends the patch through the JSON reader as text, then applies it. A reader's error gets a
  // prefix, so a malformed test patch cannot pass for one of the refusals compared below.
  base::Result<json> update(const json& patch) {
    auto read = file_server_patch_from_json(patch.dump());
    if (!read) return base::fail("patch: " + read.error());
    ASSIGN_OR_RETURN(auto view, update_file_server_inner(app_, *state_, *read));
    return json::parse(view);
  }
  // A registry that was never written gives a marker text, so comparing before and after also
  // notices a file that was newly created.
  std::string registry_text() {
    const fs::path path = app_.paths().data_dir / kRegistryFile;
    return fs::exists(path) ? test_support::read_file(path) : std::string("<none>");
  }
  // Returns null on failure, so that ASSERT_TRUE on the result stops the test.
  std::shared_ptr<Connection> run(const std::string& id) {
    auto started = start_server(app_, *state_, id);
    EXPECT_TRUE(started) << started.error();
    return started.value_or(nullptr);
  }

  std::shared_ptr<hook_policy::HookPolicy> policy_ = std::make_shared<hook_policy::HookPolicy>();
  std::shared_ptr<workspace_access::ZorivuState> access_ = std::make_shared<workspace_access::ZorivuState>();
};

// This program exits at once and speaks no protocol, so it suits only tests that load servers
// without starting them.
const json kFilesServer = {{"Files", {{"command", "/bin/true"}}}};

TEST_F(LoadTest, OnlyActivePluginsThatDeclareServersAreSources) {
  install_plugin("px", kFilesServer);
  // Installed but never approved, so it must not be a source; pw below is approved and then
  // switched off.
  install_plugin("py", kFilesServer, /*approve=*/false);
  install_plugin("pz", json());  // nothing to run
  install_plugin("pw", kFilesServer);
  ASSERT_TRUE(plugins::set_enabled_inner(app_, "pw", false));
  EXPECT_EQ(source_names(), std::vector<std::string>{"px"});
  // Switched off in its installed row alone, or in its approval alone.
  const auto store = plugins::Paths::of(app_);
  ASSERT_TRUE(store) << store.error();
  // Edits one of the two store files directly, so that the installed row and the approval
  // disagree. Either one being off is enough to keep the plugin out.
  auto switch_off = [](const fs::path& file, const std::string& name) {
    json rows = json::parse(test_support::read_file(file));
    rows[plugins::entry_key(name)]["enabled"] = false;
    test_support::write_file(file, rows.dump());
  };
  install_plugin("pv", kFilesServer);
  install_plugin("pu", kFilesServer);
  switch_off(store->installed_file(), "pv");
  switch_off(store->approvals_file(), "pu");
  EXPECT_EQ(source_names(), std::vector<std::string>{"px"});

  {
    // While this object lives, px counts as being installed and is left out. The braces end its
    // life, and px must be a source again right after.
    const auto installing = plugins::Installing::start("px");
    EXPECT_EQ(source_names(), std::vector<std::string>{});
  }
  EXPECT_EQ(source_names(), std::vector<std::string>{"px"});

  // The policy switch overrules the plugin's own state, so even the approved px disappears.
  allow_plugin_programs(false);
  EXPECT_EQ(source_names(), std::vector<std::string>{});
}

TEST_F(LoadTest, PluginSourceCarriesItsFoldersAndServersAndMakesTheDataFolder) {
  install_plugin("px", kFilesServer);
  auto evaluations = plugins::evaluate_all(app_);
  ASSERT_TRUE(evaluations) << evaluations.error();
  ASSERT_EQ(evaluations->size(), 1u);
  const plugins::Evaluated& e = evaluations->front();
  // Checked before the call, so the folder found at the end must have been made by plugin_sources
  // and not by the installation.
  ASSERT_FALSE(fs::exists(e.data_dir));
  const auto sources = plugin_sources(app_, *evaluations);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].install_dir, e.install_dir);
  EXPECT_EQ(sources[0].data_dir, e.data_dir);
  EXPECT_EQ(sources[0].manifest_path, e.install_dir / ".ambrel-plugin" / "plugin.json");
  EXPECT_EQ(sources[0].servers, kFilesServer);
  EXPECT_TRUE(fs::is_directory(e.data_dir));
}

// Unlike kFilesServer this one answers the protocol, so tests can run servers declared with it.
const json kTestServer = {{"command", AMBREL_MCP_TEST_SERVER}};

TEST_F(LoadTest, RegistryThenDeclaredThenPluginServersWithTheirFiles) {
  store({test_server("srv_1", "one"), test_server("srv_2", "two")});
  // The name one is already taken by the registry's srv_1. The registry is read first and wins, so
  // the file's entry is skipped and reported in the file's view, leaving a server count of 1 for
  // two declarations.
  const fs::path root = project_with({{"alpha", kTestServer}, {"one", kTestServer}});
  install_plugin("px", kFilesServer);
  const Loaded all = loaded();
  std::vector<std::string> names, ids;
  for (const auto& config : all.servers) {
    names.push_back(config.name);
    ids.push_back(config.id);
  }
  // The plugin server's runtime name is built from the plugin px and its server Files, in lower
  // case.
  ASSERT_EQ(names, (std::vector<std::string>{"one", "two", "alpha", "p-px-files"}));
  EXPECT_EQ(ids[0], "srv_1");
  EXPECT_EQ(ids[2], mcp_names::file_server_id(root / ".mcp.json", "alpha"));
  EXPECT_EQ(ids[3], mcp_names::plugin_server_id_for("px", "Files").value_or("?"));
  ASSERT_EQ(all.files.size(), 2u);
  EXPECT_EQ(all.files[0].path, (root / ".mcp.json").string());
  EXPECT_EQ(all.files[0].server_count, 1u);
  ASSERT_EQ(all.files[0].skipped.size(), 1u);
  EXPECT_EQ(all.files[0].skipped[0].name, "one");
  EXPECT_EQ(all.files[1].origin, files::Origin::Plugin);
  // A project's server waits for the user's approval, while a plugin's server takes over the
  // approval given to the plugin.
  EXPECT_EQ(all.servers[2].approval, Approval::Pending);
  EXPECT_EQ(all.servers[3].approval, Approval::Approved);

  allow_plugin_programs(false);
  // Without plugin programs one server and one file fall away: four servers become three and two
  // files become one.
  EXPECT_EQ(loaded().servers.size(), 3u);
  EXPECT_EQ(loaded().files.size(), 1u);
}

TEST_F(LoadTest, ProjectFoldersAreReadInPathOrderAndEachOnce) {
  std::vector<std::string> expected;
  // Granted in a mixed order, so that a loader which merely kept the order of granting would fail.
  for (const char* folder : {"d", "b", "c", "a", "e"}) project_with({{"alpha", kTestServer}}, folder);
  for (const char* folder : {"a", "b", "c", "d", "e"})
    expected.push_back((fs::canonical(home_.root() / folder) / ".mcp.json").string());
  // Grants c a second time under another scope; its file must still be read once, which leaves
  // five paths and not six.
  access_->insert_root(workspace_core::Scope::Didazo, fs::canonical(home_.root() / "c"));
  std::vector<std::string> paths;
  for (const auto& view : loaded().files) paths.push_back(view.path);
  EXPECT_EQ(paths, expected);
}

TEST_F(LoadTest, PatchReaderTakesNullAsUnchangedAndRefusesWhatIsMalformed) {
  // Contains every field and one unknown key, x, which the reader must ignore.
  auto full = file_server_patch_from_json(
      R"({"serverId":"file_1","approveHash":"ab","revoke":true,"enabled":false,"disabledTools":["t"],"x":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->server_id, "file_1");
  EXPECT_EQ(full->approve_hash, "ab");
  EXPECT_TRUE(full->revoke);
  EXPECT_EQ(full->enabled, false);
  EXPECT_EQ(full->disabled_tools, std::vector<std::string>{"t"});
  auto nulls =
      file_server_patch_from_json(R"({"serverId":"file_1","approveHash":null,"enabled":null,"disabledTools":null})");
  ASSERT_TRUE(nulls) << nulls.error();
  // Null and absent mean the same, namely unchanged; revoke is a plain bool and falls back to
  // false.
  EXPECT_FALSE(nulls->approve_hash || nulls->enabled || nulls->disabled_tools || nulls->revoke);

  struct Case {
    const char* text;
    const char* error_start;
  };
  // Compares only the start of each message, as the rest may vary. The doubled serverId needs a
  // check of its own, since an ordinary JSON parse into an object would silently keep one of the
  // two values.
  for (const Case& c :
       {Case{R"({"revoke":true})", "missing field `serverId`"},
        Case{R"({"serverId":"a","serverId":"b"})", "duplicate field `serverId`"},
        Case{R"({"serverId":1})", "invalid type"}, Case{R"({"serverId":"a","enabled":"no"})", "invalid type"},
        Case{R"({"serverId":"a","disabledTools":[1]})", "invalid type"}}) {
    auto read = file_server_patch_from_json(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_TRUE(read.error().starts_with(c.error_start)) << c.text << ": " << read.error();
  }
}

TEST_F(LoadTest, UpdateRefusals) {
  project_with({{"alpha", kTestServer}});
  install_plugin("px", kFilesServer);
  const ServerConfig alpha = server("alpha");
  const ServerConfig plugin = server("p-px-files");
  // Taken after the servers were loaded, so whatever loading and installing wrote is already part
  // of it.
  const std::string before = registry_text();
  struct Case {
    json patch;
    std::string_view error;
  };
  // The plugin case carries the correct hash and is refused all the same, because plugin servers
  // are not approved here. The last case joins a wrong hash with a valid switch: the whole patch
  // must fail, not just the approval.
  for (const Case& c : {
           Case{{{"serverId", "srv_1"}, {"enabled", false}}, kNotDeclared},
           Case{{{"serverId", "file_0000000000000000"}, {"enabled", false}}, kServerGone},
           Case{{{"serverId", plugin.id}, {"approveHash", launch_hash_of(plugin)}}, kPluginServer},
           Case{{{"serverId", plugin.id}, {"revoke", true}}, kPluginServer},
           Case{{{"serverId", alpha.id}, {"approveHash", "0000000000000000"}, {"enabled", false}}, kDeclarationChanged},
       }) {
    auto answer = update(c.patch);
    ASSERT_FALSE(answer) << c.patch;
    EXPECT_EQ(answer.error(), c.error) << c.patch;
  }
  EXPECT_EQ(registry_text(), before) << "a refused patch stored something";
  EXPECT_TRUE(log().empty());
}

TEST_F(LoadTest, PatchStepsApplyInOrderAndTheEntryIsStoredAsWritten) {
  project_with({{"alpha", kTestServer}, {"beta", kTestServer}});
  const ServerConfig alpha = server("alpha");
  const std::string hash = launch_hash_of(alpha);

  auto approved = update({{"serverId", alpha.id}, {"approveHash", hash}});
  ASSERT_TRUE(approved) << approved.error();
  EXPECT_EQ((*approved)["approval"], "approved");
  EXPECT_EQ((*approved)["id"], alpha.id);
  EXPECT_EQ(logged("[alpha] approved from file"), 1u);
  EXPECT_EQ(server("alpha").approval, Approval::Approved);

  // Remembered as auto-started, then revoked and switched off with a new tool list at once.
  ASSERT_TRUE(store_auto_start(app_, *state_, alpha.id, true));
  // Approval and revocation stand in one patch: approving runs first and revoking after it, so the
  // server ends as pending. The tool list keeps its given order, b before a.
  auto revoked = update({{"serverId", alpha.id},
                         {"approveHash", hash},
                         {"revoke", true},
                         {"enabled", true},
                         {"disabledTools", {"b", "a"}}});
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ((*revoked)["approval"], "pending");
  EXPECT_EQ((*revoked)["disabledTools"], json({"b", "a"}));
  // Fixes the file's full text: the order of the keys, the indent of two spaces, null written out
  // for missing values and no line break at the end.
  const std::string expected = R"({
  "servers": [],
  "fileServers": [
    {
      "id": ")" + alpha.id + R"(",
      "approvedHash": null,
      "enabled": true,
      "autoStart": false,
      "disabledTools": [
        "b",
        "a"
      ],
      "cachedTools": [],
      "cachedConfigHash": null
    }
  ]
})";
  EXPECT_EQ(registry_text(), expected);

  // Switching off clears the remembered start; switching on sets nothing but the switch.
  ASSERT_TRUE(store_auto_start(app_, *state_, alpha.id, true));
  ASSERT_TRUE(update({{"serverId", alpha.id}, {"enabled", false}}));
  EXPECT_FALSE(stored().file_state_mut(alpha.id).auto_start);
  EXPECT_FALSE(stored().file_state_mut(alpha.id).enabled);
  ASSERT_TRUE(update({{"serverId", alpha.id}, {"enabled", true}}));
  EXPECT_TRUE(stored().file_state_mut(alpha.id).enabled);
  // Switching on again does not bring back the remembered start that switching off had cleared.
  EXPECT_FALSE(stored().file_state_mut(alpha.id).auto_start);
  // One approval comes from the first patch and one from the patch that also revoked, which shows
  // that the approval really ran there before it was taken back.
  EXPECT_EQ(logged("[alpha] approved from file"), 2u);
  EXPECT_EQ(logged("[alpha] file server updated"), 2u);

  // Tools alone on a server without an entry make one with the defaults.
  const ServerConfig beta = server("beta");
  ASSERT_TRUE(update({{"serverId", beta.id}, {"disabledTools", {"x"}}}));
  StoredConfig now = stored();
  ASSERT_EQ(now.file_servers.size(), 2u);
  // The new entry is appended after alpha's, so beta sits at index 1.
  EXPECT_EQ(now.file_servers[1].id, beta.id);
  EXPECT_EQ(now.file_servers[1].disabled_tools, std::vector<std::string>{"x"});
  EXPECT_TRUE(now.file_servers[1].enabled);
  EXPECT_FALSE(now.file_servers[1].auto_start);
  EXPECT_FALSE(now.file_servers[1].approved_hash);
}

TEST_F(LoadTest, RevokingOrSwitchingOffStopsTheRunningServer) {
  project_with({{"alpha", kTestServer}});
  const ServerConfig alpha = server("alpha");
  ASSERT_TRUE(update({{"serverId", alpha.id}, {"approveHash", launch_hash_of(alpha)}}));
  ASSERT_TRUE(run(alpha.id));
  ASSERT_TRUE(update({{"serverId", alpha.id}, {"revoke", true}}));
  // Waits for the end of the server to be recorded, so that the next start does not meet the old
  // process.
  let_monitor_finish(alpha.id);

  // The declaration has not changed, so the same hash is accepted again.
  ASSERT_TRUE(update({{"serverId", alpha.id}, {"approveHash", launch_hash_of(alpha)}}));
  EXPECT_EQ(connection(alpha.id), nullptr) << "approving started the server";
  ASSERT_TRUE(run(alpha.id));
  ASSERT_TRUE(update({{"serverId", alpha.id}, {"enabled", false}}));
  let_monitor_finish(alpha.id);
}

TEST_F(LoadTest, PluginServerMaySwitchOffButNotBeApprovedHere) {
  install_plugin("px", kFilesServer);
  const ServerConfig plugin = server("p-px-files");
  auto off = update({{"serverId", plugin.id}, {"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["enabled"], false);
  // Being switched off and being approved are separate: the approval belongs to the plugin and is
  // not touched by this patch.
  EXPECT_EQ((*off)["approval"], "approved");
  EXPECT_EQ((*off)["source"], "plugin");
}

TEST_F(LoadTest, ReconcileStopsDeclaredServersThatLostTheirRightToRun) {
  store({test_server("srv_1", "one")});
  const fs::path root = project_with({{"alpha", kTestServer}, {"beta", kTestServer}});
  install_plugin("px", {{"Files", kTestServer}});
  const ServerConfig alpha = server("alpha");
  const ServerConfig beta = server("beta");
  const ServerConfig plugin = server("p-px-files");
  // Only the project's servers need approving here; the plugin was approved when it was installed.
  for (const ServerConfig* s : {&alpha, &beta})
    ASSERT_TRUE(update({{"serverId", s->id}, {"approveHash", launch_hash_of(*s)}}));
  // Changes no tool, but gives the plugin's server a registry entry, which the count of three at
  // the end relies on.
  ASSERT_TRUE(update({{"serverId", plugin.id}, {"disabledTools", json::array()}}));
  // c_str() gives all elements of the braced list one type, which the loop needs to deduce it; a
  // literal next to a std::string would not compile.
  for (const std::string id : {"srv_1", alpha.id.c_str(), beta.id.c_str(), plugin.id.c_str()}) ASSERT_TRUE(run(id));

  // With nothing changed this must be a no-op, so a running server is not interrupted by a mere
  // re-read of the files.
  reconcile_file_servers(app_);
  for (const std::string id : {"srv_1", alpha.id.c_str(), beta.id.c_str(), plugin.id.c_str()})
    EXPECT_NE(connection(id), nullptr) << id << " stopped while nothing changed";

  // alpha's launch settings change; the plugin is switched off.
  test_support::write_file(
      root / ".mcp.json",
      json{{"mcpServers", {{"alpha", {{"command", AMBREL_MCP_TEST_SERVER}, {"args", {"--x"}}}}, {"beta", kTestServer}}}}
          .dump());
  ASSERT_TRUE(plugins::set_enabled_inner(app_, "px", false));
  // The added argument changes alpha's launch hash, so its stored approval no longer matches. Beta
  // is written back unchanged and keeps its approval although the file itself is new.
  reconcile_file_servers(app_);
  let_monitor_finish(alpha.id);
  let_monitor_finish(plugin.id);
  EXPECT_NE(connection(beta.id), nullptr);
  // A server from the registry is not declared in a file, so reconciling leaves it alone.
  EXPECT_NE(connection("srv_1"), nullptr);
  // Alpha, beta and the plugin's server each keep their entry: losing the right to run stops a
  // server but does not erase its stored settings.
  EXPECT_EQ(stored().file_servers.size(), 3u) << "a stored entry was dropped";
}

}  // namespace
}  // namespace local_mcp::test
