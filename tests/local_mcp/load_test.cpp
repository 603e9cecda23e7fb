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
#include "lifecycle_fixture.h"
#include "local_mcp/approval.h"
#include "local_mcp/load.h"
#include "local_mcp/policy.h"
#include "mcp_names/plugin_server_names.h"
#include "plugins/commands.h"
#include "plugins/install.h"
#include "plugins/state.h"
#include "support/files.h"
#include "workspace_access/access_state.h"

namespace local_mcp::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class LoadTest : public LifecycleFixture {
 protected:
  LoadTest() {
    app_.states().manage(policy_, "HookPolicy");
    app_.states().manage(std::make_shared<plugins::PluginsState>(), "PluginsState");
    app_.states().manage(access_, "ZorivuState");
    allow_plugin_programs(true);
  }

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
    if (!approve || !installed->approval_hash) return;
    auto approved = plugins::approve_inner(app_, name, *installed->approval_hash);
    ASSERT_TRUE(approved) << approved.error();
  }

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
    access_->insert_root(zorivu::Scope::Code, fs::canonical(root));
    return fs::canonical(root);
  }

  Loaded loaded() {
    auto all = load_all(app_);
    EXPECT_TRUE(all) << all.error();
    return all ? *all : Loaded{};
  }

  std::shared_ptr<hooks::HookPolicy> policy_ = std::make_shared<hooks::HookPolicy>();
  std::shared_ptr<zorivu::ZorivuState> access_ = std::make_shared<zorivu::ZorivuState>();
};

const json kFilesServer = {{"Files", {{"command", "/bin/true"}}}};

TEST_F(LoadTest, OnlyActivePluginsThatDeclareServersAreSources) {
  install_plugin("px", kFilesServer);
  install_plugin("py", kFilesServer, /*approve=*/false);
  install_plugin("pz", json());  // nothing to run
  install_plugin("pw", kFilesServer);
  ASSERT_TRUE(plugins::set_enabled_inner(app_, "pw", false));
  EXPECT_EQ(source_names(), std::vector<std::string>{"px"});

  {
    const auto installing = plugins::Installing::start("px");
    EXPECT_EQ(source_names(), std::vector<std::string>{});
  }
  EXPECT_EQ(source_names(), std::vector<std::string>{"px"});

  allow_plugin_programs(false);
  EXPECT_EQ(source_names(), std::vector<std::string>{});
}

TEST_F(LoadTest, PluginSourceCarriesItsFoldersAndServersAndMakesTheDataFolder) {
  install_plugin("px", kFilesServer);
  auto evaluations = plugins::evaluate_all(app_);
  ASSERT_TRUE(evaluations) << evaluations.error();
  ASSERT_EQ(evaluations->size(), 1u);
  const plugins::Evaluated& e = evaluations->front();
  ASSERT_FALSE(fs::exists(e.data_dir));
  const auto sources = plugin_sources(app_, *evaluations);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].install_dir, e.install_dir);
  EXPECT_EQ(sources[0].data_dir, e.data_dir);
  EXPECT_EQ(sources[0].manifest_path, e.install_dir / ".ambrel-plugin" / "plugin.json");
  EXPECT_EQ(sources[0].servers, kFilesServer);
  EXPECT_TRUE(fs::is_directory(e.data_dir));
}

}  // namespace
}  // namespace local_mcp::test
