// The agent-status command: the workspace state first, then its folder argument, then the record
// of a fake gh that is not signed in.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "framework/app.h"
#include "support/github/agent_fake_gh.h"
#include "ipc/github.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "workspace_access/access_state.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls the agent-status command on one application while its surroundings are filled in step by
// step: no workspace state, then a state without folders, then a shared folder with a fake gh. The
// order matters, because each error answer depends on what has not been added yet. The paths come
// from a temporary home, which must be built before the application.
class AgentStatusCommandTest : public ::testing::Test {
 protected:
  AgentStatusCommandTest() : app_(paths(), &backend_) {}
  framework::AppPaths paths() const {
    framework::AppPaths p;
    p.data_dir = home_.root() / "data";
    p.runtime_dir = home_.root() / "run";
    p.temp_dir = home_.root() / "tmp";
    return p;
  }
  std::string call(const std::string& args) {
    return test_support::call(app_, &ipc::code_gh_pr_agent_status, "code_gh_pr_agent_status", args);
  }

  base::TempHome home_;
  test_support::FakeBackend backend_;
  framework::App app_;
  std::shared_ptr<workspace_access::ZorivuState> access_ = std::make_shared<workspace_access::ZorivuState>();
};

TEST_F(AgentStatusCommandTest, AnswersTheRecordOrTheFolderError) {
  EXPECT_TRUE(call("{}").starts_with("err ")) << call("{}");
  app_.states().manage(access_, "ZorivuState");
  // The state is managed by now but holds no folder, so a null folder has nothing to fall back on.
  EXPECT_EQ(call(R"({"folder":null})"),
            "err \"No project folder is shared with Code, so there is no branch to look up.\"");
  EXPECT_TRUE(call(R"({"folder":5})").starts_with("err \"invalid args `folder` for command `code_gh_pr_agent_status`"));

  const auto root = fs::canonical(home_.root()) / "p";
  fs::create_directories(root);
  access_->insert_root(workspace_core::Scope::Code, root);
  github_test::FakeGh fake;
  // Stands for a gh that prints its sign-in hint to the error stream and exits with 4. The command
  // still answers ok and carries the failure as a state in the record.
  fake.answer("pr-view", "", "To get started with GitHub CLI, please run:  gh auth login\n", 4);
  // A folder of blanks counts as not given: the record names the shared root instead.
  const auto answer = call(R"({"folder":"  "})");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  const auto record = json::parse(answer.substr(3));
  EXPECT_EQ(record["state"], "notAuthenticated");
  EXPECT_EQ(record["folder"], root.string());
}
}  // namespace
