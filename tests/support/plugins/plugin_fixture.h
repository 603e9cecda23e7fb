#pragma once
// What the plugin tests share: a temporary home with the XDG folders, an application handle over
// them (its hook policy and plugins state registered, the organisation switch settable), and
// plugin folders written from a list of files.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "framework/app.h"
#include "hook_policy/hook_policy.h"
#include "plugins/state.h"
#include "plugins/internal/store.h"
#include "plugins/internal/walk.h"
#include "support/files.h"

namespace plugins_test {

// Files of a plugin folder: relative path and content.
using Files = std::initializer_list<std::pair<std::string_view, std::string_view>>;

inline void write_files(const std::filesystem::path& folder, Files files) {
  std::filesystem::create_directories(folder);
  for (const auto& [rel, content] : files) test_support::write_file(folder / rel, content);
}

// A manifest of just a name and a version.
inline std::string manifest(std::string_view name, std::string_view version = "1.0.0") {
  return std::string(R"({"name": ")") + std::string(name) + R"(", "version": ")" + std::string(version) + "\"}";
}

class PluginTest : public ::testing::Test {
 protected:
  PluginTest() : app_(framework::AppPaths::from_environment(), nullptr) {
    app_.states().manage(std::make_shared<hook_policy::HookPolicy>(), "HookPolicy");
    app_.states().manage(std::make_shared<plugins::PluginsState>(), "PluginsState");
  }

  void allow_executables(bool allowed) { app_.state<hook_policy::HookPolicy>()->set_switches(false, allowed); }
  [[nodiscard]] plugins::Paths paths() const {
    return plugins::Paths::at(home_.home(), framework::AppPaths::from_environment().data_dir);
  }
  // A folder outside the store to install from.
  [[nodiscard]] std::filesystem::path source(std::string_view name) const { return home_.root() / "src" / name; }

  base::TempHome home_;  // first: the application's paths point into it
  framework::App app_;
};

// Plugins placed straight into the store, and the server hand's calls recorded: for the
// commands that show and change installed plugins.
class InstalledPluginsTest : public PluginTest {
 protected:
  struct Stop {
    std::string plugin;
    std::vector<std::string> names;
    bool installed_row_present = false;  // what installed_plugins.json held at the stop
  };

  InstalledPluginsTest() {
    app_.state<plugins::PluginsState>()->set_server_control(
        {[this](framework::App&, std::string_view plugin, const std::vector<std::string>& names) {
           auto installed = plugins::read_map<plugins::InstalledEntry>(paths().installed_file());
           stops_.push_back({std::string(plugin), names, installed && installed->contains(plugins::entry_key(plugin))});
         },
         [this](framework::App&) { ++reconciles_; }});
  }

  // The plugin's folder as an install leaves it, and its row with the folder's digest.
  std::filesystem::path place_installed(std::string_view name, Files files, bool enabled = true,
                                        std::string_view version = "1.0.0") {
    const auto dir = paths().install_dir(name, version);
    write_files(dir, {{".ambrel-plugin/plugin.json", manifest(name, version)}});
    write_files(dir, files);
    auto installed = plugins::read_map<plugins::InstalledEntry>(paths().installed_file());
    EXPECT_TRUE(installed) << installed.error();
    auto digest = plugins::content_sha(dir);
    EXPECT_TRUE(digest) << digest.error();
    (*installed)[plugins::entry_key(name)] = plugins::InstalledEntry{
        .version = std::string(version),
        .sha256 = digest.value_or(""),
        .scope = "user",
        .enabled = enabled,
        .install_path = dir.string(),
        .installed_at = 1,
    };
    EXPECT_TRUE(plugins::write_map(paths().installed_file(), *installed));
    return dir;
  }

  std::vector<Stop> stops_;
  int reconciles_ = 0;
};

}  // namespace plugins_test

// ---- Installed plugins and their approvals, written as the store files hold them ----------

#include <nlohmann/json.hpp>

#include "plugins/internal/manifest.h"
#include "plugins/internal/walk.h"

namespace plugins_test {

class StoredPluginTest : public PluginTest {
 protected:
  // Writes the install folder of `name` at `version` and its row, whose digest is the folder's
  // as it is now (empty when it cannot be taken). Returns the folder.
  std::filesystem::path put_installed(std::string_view name, std::string_view version, Files files) {
    const std::filesystem::path dir = paths().install_dir(name, version);
    write_files(dir, files);
    installed_[plugins::entry_key(name)] = {{"version", version},
                                            {"sha256", plugins::content_sha(dir).value_or("")},
                                            {"scope", "user"},
                                            {"enabled", true},
                                            {"installPath", dir.string()},
                                            {"installedAt", 1}};
    write_stores();
    return dir;
  }
  // The user's approval of the installed copy as it is now.
  void put_approval(std::string_view name) {
    const auto& row = installed_.at(plugins::entry_key(name));
    const std::filesystem::path dir = paths().install_dir(name, row.at("version").get<std::string>());
    approvals_[plugins::entry_key(name)] = {{"hash", plugins::resolve(dir).value().approval_hash()},
                                            {"contentSha256", plugins::content_sha(dir).value()},
                                            {"version", row.at("version")},
                                            {"approvedAt", 2},
                                            {"enabled", true}};
    write_stores();
  }
  void write_stores() {
    test_support::write_file(paths().installed_file(), installed_.dump(2));
    test_support::write_file(paths().approvals_file(), approvals_.dump(2));
  }

  nlohmann::json installed_ = nlohmann::json::object();  // installed_plugins.json
  nlohmann::json approvals_ = nlohmann::json::object();  // plugin-approvals.json
};

}  // namespace plugins_test
