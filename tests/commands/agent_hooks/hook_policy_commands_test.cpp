// The hooks' policy commands: what one application's policy and trusted folders open, seen by
// its own hook plans only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent_hooks/hook_runs.h"
#include "agent_settings/settings_files.h"
#include "base/temp_home.h"
#include "ipc/agent_hooks.h"
#include "support/command_call.h"
#include "support/fake_backend.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::call;

// The policy and the trusted folders belong to one application: another in the same process
// keeps every gate closed until its own front end opens it.
TEST(PlanJobs, ThePolicyOfOneApplicationIsNotSeenByAnother) {
  base::TempDir dir;
  const fs::path root = dir.path() / "p";
  const fs::path file = root / ".ambrel" / "settings.json";
  fs::create_directories(file.parent_path());
  const auto hooks = json::parse(R"({"Stop": [{"hooks": [{"type": "command", "command": "echo a"}]}]})");
  std::ofstream(file) << json{{"hooks", hooks}}.dump();
  const std::string hash = *agent_settings::hooks_hash_of(hooks, file);
  agent_hooks::HookApprovals approvals;
  approvals.files[file.string()] = {hash, 1};
  const std::vector<agent_hooks::HookHandlerRef> refs = {{file.string(), hash, "Stop", 0, 0, std::nullopt},
                                                         {"", "", "Stop", 0, 0, agent_hooks::PluginRef{"p", "h"}}};

  // A home of its own with no plugin installed: the opened application asks the plugin store.
  base::TempHome home;
  test_support::FakeBackend backend;
  const auto places = framework::AppPaths::from_environment();
  framework::App opened(places, &backend), closed(places, &backend);
  for (framework::App* app : {&opened, &closed})
    app->states().manage(std::make_shared<hook_policy::HookPolicy>(), "HookPolicy");
  EXPECT_EQ(call(opened, &ipc::hooks_set_policy, "hooks_set_policy",
                 R"({"policy": {"allowProjectHooks": true, "allowPluginExecutables": true}})"),
            "ok null");
  EXPECT_EQ(
      call(opened, &ipc::hooks_set_trusted_roots, "hooks_set_trusted_roots", json{{"roots", {root.string()}}}.dump()),
      "ok null");

  agent_hooks::PlanInput input;
  input.event = "Stop";
  input.root = root;
  input.root_is_project = true;
  const auto refused = [&](framework::App& app) {
    input.app = &app;
    std::vector<std::string> texts;
    for (const auto& r : agent_hooks::plan_jobs(refs, input, approvals).refusals)
      texts.push_back(r.refused.value_or(""));
    return texts;
  };
  EXPECT_EQ(refused(opened), std::vector<std::string>{"Das Plugin „p“ ist nicht installiert."});
  EXPECT_EQ(refused(closed),
            (std::vector<std::string>{"Die Organisation erlaubt keine Hooks aus Projektdateien.",
                                      "Die Organisation erlaubt keine Plugins mit eigenen Befehlen."}));
  // Its own policy opened, its folders are still its own: none trusted yet.
  EXPECT_EQ(call(closed, &ipc::hooks_set_policy, "hooks_set_policy",
                 R"({"policy": {"allowProjectHooks": true, "allowPluginExecutables": false}})"),
            "ok null");
  EXPECT_EQ(refused(closed),
            (std::vector<std::string>{"Dem Ordner wird nicht vertraut, seine Hooks laufen deshalb nicht.",
                                      "Die Organisation erlaubt keine Plugins mit eigenen Befehlen."}));
  EXPECT_EQ(refused(opened).size(), 1u);
}
}  // namespace
