// The workspace pull-request command against a fake gh first on PATH: the record for a granted
// folder, the refusal of a file, and a malformed argument.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "framework/app.h"
#include "ipc/github.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "workspace_access/access_state.h"

namespace {

namespace fs = std::filesystem;

// A project folder granted to the code scope and a gh that answers an empty list and appends a
// line to runs.log per run.
class PullRequestsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = fs::canonical(home_.root()) / "bin";
    project_ = fs::canonical(home_.root()) / "project";
    fs::create_directories(bin);
    fs::create_directories(project_);
    state_->insert_root(workspace_core::Scope::Code, project_);
    app_.states().manage(state_, "ZorivuState");
    test_support::write_script(bin / "gh", "echo run >> '" + log().string() + "'\necho '[]'\n");
    path_.set(bin.string() + ":/usr/bin:/bin");
  }
  fs::path log() const { return home_.root() / "runs.log"; }
  std::string call(const nlohmann::json& args) {
    return test_support::call(app_, &ipc::code_gh_pull_requests, "code_gh_pull_requests", args.dump());
  }

  base::TempHome home_;
  test_support::ScopedEnv path_{"PATH"};
  fs::path project_;
  std::shared_ptr<workspace_access::ZorivuState> state_ = std::make_shared<workspace_access::ZorivuState>();
  test_support::FakeBackend backend_{{"main"}};
  framework::App app_{framework::AppPaths{}, &backend_};
};

TEST_F(PullRequestsCommand, AnswersTheRecordOrRejects) {
  test_support::write_file(project_ / "file.txt", "x");
  EXPECT_EQ(call({{"cwd", project_.string()}}),
            R"(ok {"folderPath":")" + project_.string() + R"(","state":"ok","message":null,"pullRequests":[]})");
  EXPECT_EQ(call({{"cwd", (project_ / "file.txt").string()}}), R"(err "Das Arbeitsverzeichnis ist kein Ordner.")");
  EXPECT_EQ(call({{"cwd", 5}}).rfind("err ", 0), 0u);
  // The authored and the review-requested run of the one granted call; the refused calls run nothing.
  EXPECT_EQ(test_support::read_file(log()), "run\nrun\n");
}

}  // namespace
