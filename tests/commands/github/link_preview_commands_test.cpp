// The link-preview command against a recording gh: what it asks and from where, gh's failures as
// states of the answer, and a malformed reference refused before any run.
#include "github/link_preview.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "support/github/recorded_gh.h"
#include "ipc/github.h"
#include "support/command_call.h"
#include "support/fake_backend.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs the link-preview command with a gh that records its arguments and working folder, so the
// tests can check both the answer and what was asked. SetUp points TMPDIR at a folder under the
// recorder's root and clears the host variable, which makes the default host and the working
// folder predictable. Failures of gh come back as an ok answer with a state, while a malformed
// reference is an err answer and leaves the run count at 0.
class LinkPreviewWithGh : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_);
    tmpdir_.set(tmp_.string());
    host_.set(nullptr);
  }

  std::string call(const json& args) {
    return test_support::call(app_, &ipc::code_gh_link_preview, "code_gh_link_preview", args.dump());
  }

  github_test::RecordedGh gh_;
  // Resolved before "tmp" is added, as it is compared with the folder gh reports having run in.
  fs::path tmp_ = fs::canonical(gh_.root()) / "tmp";
  test_support::ScopedEnv tmpdir_{"TMPDIR"}, host_{"AMBREL_TEST_GITHUB_HOST"};
  test_support::FakeBackend backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
};

TEST_F(LinkPreviewWithGh, AsksTheRestInterfaceOfThePublicHostFromTheTemporaryFolder) {
  gh_.answer(R"({"number":42,"title":"T","state":"open"})");
  const std::string answer = call({{"owner", "o"}, {"repo", "r"}, {"kind", "pull"}, {"number", 42}});
  // The prepared reply has no url, and the answer fills in an empty text for it rather than
  // leaving the key out.
  EXPECT_TRUE(answer.starts_with(R"(ok {"state":"ok","item":{"number":42,"title":"T","url":"","state":"open",)"))
      << answer;
  ASSERT_EQ(gh_.runs(), 1);
  // The kind chooses the path: pull becomes pulls/42 here, and issue becomes issues/1 in the
  // second run.
  EXPECT_EQ(gh_.argv(0), (std::vector<std::string>{"api", "--hostname", "github.com", "repos/o/r/pulls/42"}));
  EXPECT_EQ(gh_.cwd(0), tmp_);

  // The host after "--hostname" is the public host, whatever names it.
  host_.set("ghe.test");
  (void)call({{"owner", "o"}, {"repo", "r"}, {"kind", "issue"}, {"number", 1}});
  ASSERT_EQ(gh_.runs(), 2);
  EXPECT_EQ(gh_.argv(1), (std::vector<std::string>{"api", "--hostname", "ghe.test", "repos/o/r/issues/1"}));
}

TEST_F(LinkPreviewWithGh, GhsFailuresAreStatesOfTheAnswer) {
  // The exit code is a plain 1; it is the message with HTTP 404 that sets notFound apart from
  // other failures.
  gh_.answer("", "gh: Not Found (HTTP 404)\n", 1);
  EXPECT_EQ(call({{"owner", "o"}, {"repo", "r"}, {"kind", "issue"}, {"number", 3}}),
            R"(ok {"state":"notFound","item":null})");
  EXPECT_EQ(gh_.argv(0).back(), "repos/o/r/issues/3");

  // A gh that is there but fails to run gives failed, while one that has been removed gives
  // ghMissing. The removal comes last because nothing after it could run gh.
  gh_.break_interpreter();
  EXPECT_EQ(github::link_preview_json(github::link_preview_inner("repos/o/r/issues/3")),
            R"({"state":"failed","item":null})");

  gh_.remove();
  EXPECT_EQ(call({{"owner", "o"}, {"repo", "r"}, {"kind", "issue"}, {"number", 3}}),
            R"(ok {"state":"ghMissing","item":null})");
}

TEST_F(LinkPreviewWithGh, AMalformedReferenceRejectsTheCallAndRunsNothing) {
  EXPECT_EQ(call({{"owner", "-o"}, {"repo", "r"}, {"kind", "pull"}, {"number", 0}}),
            R"(err "Ungültiger GitHub-Verweis.")");
  // The number fits the argument's type and is refused by the command's own check, with its own
  // text. The -1 further down does not get that far: the argument reader turns it away.
  EXPECT_EQ(call({{"owner", "o"}, {"repo", "r"}, {"kind", "pull"}, {"number", 1'000'000'001}}),
            R"(err "Ungültige Nummer.")");
  EXPECT_EQ(call({{"owner", "o"}, {"repo", "r"}, {"kind", "pr"}, {"number", 1}}),
            R"(err "Unbekannte Art des Verweises.")");
  const std::string negative = call({{"owner", "o"}, {"repo", "r"}, {"kind", "pull"}, {"number", -1}});
  EXPECT_TRUE(negative.starts_with("err \"invalid args `number` for command `code_gh_link_preview`")) << negative;
  // Covers all the calls above, so none of the refusals came after a run.
  EXPECT_EQ(gh_.runs(), 0);
}
}  // namespace
