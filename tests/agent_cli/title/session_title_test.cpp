// The title request (reading, its limits in their order), the run's argument vector, and a run
// whose deadline comes from the injected clock: a program that closed its output but lingers is
// killed with its group once the clock passes the deadline.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_cli/session_title.h"
#include "base/clock.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using model_access::AccessKind;

namespace {

TEST(TitleRequest, ReadsMembersAndRefusesBadOnes) {
  struct Case {
    std::string json;
    std::optional<std::string> error;  // the reader's bare message; nothing when read
    AccessKind access = AccessKind::Subscription;
  };
  const std::vector<Case> cases = {
      {R"({"systemPrompt":"","prompt":"p","other":5})", std::nullopt},
      {R"({"access":{"kind":"org_cloud"},"systemPrompt":"s","prompt":"p"})", std::nullopt, AccessKind::OrgCloud},
      {R"({"access":["org_api_key"],"systemPrompt":"s","prompt":"p"})", std::nullopt, AccessKind::OrgApiKey},
      {R"({"systemPrompt":"s"})", "missing field `prompt`"},
      {R"({"prompt":"p"})", "missing field `systemPrompt`"},
      {R"({"systemPrompt":null,"prompt":"p"})", "invalid type: null, expected a string"},
      {R"({"systemPrompt":"s","prompt":["p"]})", "invalid type: sequence, expected a string"},
      {R"({"access":{},"systemPrompt":"s","prompt":"p"})", "missing field `kind`"},
      {R"("text")", "invalid type: string \"text\", expected struct TitleRequest"},
  };
  for (const auto& c : cases) {
    auto read = agent_cli::read_title_request(c.json);
    if (c.error) {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), *c.error) << c.json;
    } else {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(read->access, c.access) << c.json;
    }
  }
  // One value per member, or the run might be judged on one and started with another.
  EXPECT_FALSE(agent_cli::read_title_request(R"({"systemPrompt":"s","prompt":"  ","prompt":"p"})"));
}

TEST(TitleRequest, SizesComeBeforeBlankness) {
  const std::string too_large = "Die Eingabe für den Titel ist zu groß.";
  const std::string no_text = "Für den Titel fehlt der Text.";
  struct Case {
    std::string system_prompt, prompt;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {std::string(65536, 's'), std::string(65536, 'p'), std::nullopt},
      {"", "a", std::nullopt},
      {"", " \u3000x\u00a0 ", std::nullopt},
      {std::string(65537, 's'), "p", too_large},
      {"", std::string(65537, 'p'), too_large},
      {"", std::string(65537, ' '), too_large},
      {"", "", no_text},
      {"s", " \t\r\n\v\f", no_text},
      {"s", "\u3000\u00a0\u2028\u0085", no_text},
  };
  for (const auto& c : cases) {
    const auto checked = agent_cli::validate_title_request({AccessKind::Subscription, c.system_prompt, c.prompt});
    if (c.error) {
      ASSERT_FALSE(checked) << c.prompt.size();
      EXPECT_EQ(checked.error(), *c.error) << c.prompt.size();
    } else {
      EXPECT_TRUE(checked) << c.prompt.size() << ": " << checked.error();
    }
  }
}

TEST(TitleArgs, ThirteenWithTheEmptyOnes) {
  const std::vector<std::string> expected = {"--print",
                                             "--output-format",
                                             "text",
                                             "--model",
                                             "vorudi",
                                             "--system-prompt",
                                             "",
                                             "--tools",
                                             "",
                                             "--strict-mcp-config",
                                             "--setting-sources",
                                             "",
                                             "--no-session-persistence"};
  EXPECT_EQ(agent_cli::title_args(""), expected);
  EXPECT_EQ(agent_cli::title_args("Sei kurz.\nNur ein Satz.")[6], "Sei kurz.\nNur ein Satz.");
}

// Title runs of the fake agent program as the developer override, on an injected clock.
class TitleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.home = home_.home();
    paths_.data_dir = home_.root() / "data" / "dev.ambrel.desktop";
    paths_.cache_dir = home_.root() / "cache" / "dev.ambrel.desktop";
    app_ = std::make_unique<framework::App>(paths_, &backend_);
    record_ = home_.root() / "record.ndjson";
    program_.set(FAKE_VIZARI_PATH);
    record_env_.set(record_.string());
    script_env_.set((home_.root() / "title.ndjson").string());
    base::set_clock_for_testing(&clock_);
  }
  void TearDown() override { base::set_clock_for_testing(nullptr); }

  void script(const std::string& ndjson) { test_support::write_file(home_.root() / "title.ndjson", ndjson); }

  // The fake's first record of a title run, once written.
  // The fake's first record of a title run, once written; null if none came.
  nlohmann::json started() {
    nlohmann::json found;
    const bool seen = test_support::wait_until([&] {
      std::ifstream in(record_);
      std::string line;
      while (std::getline(in, line)) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_object() && entry.value("mode", "") == "title") {
          found = std::move(entry);
          return true;
        }
      }
      return false;
    });
    if (!seen) ADD_FAILURE() << "the title run never started the program";
    return found;
  }

  base::TempHome home_;
  framework::AppPaths paths_;
  test_support::FakeBackend backend_;
  std::unique_ptr<framework::App> app_;
  fs::path record_;
  test_support::ScopedEnv program_{"ZORV_VIZARI_CLI_PATH"};
  test_support::ScopedEnv record_env_{"FAKE_VIZARI_RECORD"};
  test_support::ScopedEnv script_env_{"FAKE_VIZARI_TITLE"};
  test_support::ScopedEnv no_knob_{"AMBREL_TEST_TITLE_DEADLINE_MS", nullptr};
  base::FakeClock clock_;
};

TEST_F(TitleRun, AnswersWhileTheClockStandsStill) {
  script("{\"readStdin\":true}\n{\"emit\":\"  Ein Titel \"}\n");
  const auto title = agent_cli::generate_title(*app_, "", "Worum geht es?", {});
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "Ein Titel");
}

TEST_F(TitleRun, ALingeringProgramEndsAtTheDeadline) {
  script("{\"emit\":\"Titel\"}\n{\"closeStdout\":true}\n{\"linger\":true}\n");
  std::optional<base::Result<std::string>> title;
  std::atomic<bool> ended{false};
  std::thread run([&] {
    title = agent_cli::generate_title(*app_, "", "Worum geht es?", {});
    ended.store(true);
  });
  const auto first = started();
  if (first.is_null()) {  // the deadline ends the run, so its thread can be joined
    clock_.advance(std::chrono::seconds(60));
    run.join();
    return;
  }
  const auto pid = first["pid"].get<pid_t>();
  // Once the program has closed its output the run waits only for its exit.
  EXPECT_TRUE(test_support::wait_until([&] {
    return !fs::exists(fs::path("/proc") / std::to_string(pid) / "fd" / "1");
  })) << "the program kept its output open";
  std::this_thread::sleep_for(
      std::chrono::milliseconds(200));  // the run's wait for the exit shows nowhere: a while to get there
  clock_.advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // time to end early, which it must not
  EXPECT_FALSE(ended.load());                                   // not before the deadline
  clock_.advance(std::chrono::seconds(1));
  run.join();
  ASSERT_TRUE(title.has_value());
  ASSERT_FALSE(*title);
  EXPECT_EQ(title->error(), "Die Vizari-CLI hat nicht rechtzeitig einen Titel geliefert.");
  EXPECT_EQ(::kill(-pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
