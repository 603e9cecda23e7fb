#include "terminals/pty.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/temp_home.h"
#include "workspace_access/access_state.h"

namespace terminals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a tab's loop emits, for waiting on.
class Recorder {
 public:
  void bind(PtyState& state) {
    state.events->bind([this](std::string_view event, std::string payload) {
      auto j = nlohmann::json::parse(payload);
      std::lock_guard lock(mutex_);
      if (event == "code-pty-output") {
        auto bytes = base::base64_decode(j["data"].get<std::string>());
        if (bytes) output_.append(bytes->begin(), bytes->end());
      } else if (event == "code-pty-exit") {
        exits_.push_back(j);
      }
      changed_.notify_all();
    });
  }
  bool wait_output(std::string_view needle) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return output_.find(needle) != std::string::npos; });
  }
  std::optional<nlohmann::json> wait_exit() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return !exits_.empty(); })) return std::nullopt;
    return exits_.front();
  }
  std::size_t exit_count() {
    std::lock_guard lock(mutex_);
    return exits_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::vector<nlohmann::json> exits_;
};

class TabLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* s = std::getenv("SHELL")) saved_shell_ = s;
    ::setenv("SHELL", "/bin/sh", 1);
    folder_ = home_.root() / "work";
    fs::create_directories(folder_);
    access_.init_protected_locations(home_.home(), home_.root() / "data", {});
    access_.insert_root(workspace_core::Scope::Code, fs::canonical(folder_));
  }
  void TearDown() override {
    if (saved_shell_) {
      ::setenv("SHELL", saved_shell_->c_str(), 1);
    } else {
      ::unsetenv("SHELL");
    }
  }
  std::string open_tab(PtyState& state) {
    auto id = spawn_inner(state, access_, folder_.string(), 24, 80, std::nullopt);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  static std::uint32_t shell_pid(PtyState& state, const std::string& id) {
    return state.shared->with_lock([&](PtyState::Tabs& tabs) { return *tabs.at(id).pid; });
  }
  static bool gone(std::uint32_t pid) { return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

  base::TempHome home_;
  fs::path folder_;
  workspace_access::ZorivuState access_;
  std::optional<std::string> saved_shell_;
};

TEST_F(TabLoopTest, CarriesInputAndOutputAndEndsWithTheShell) {
  Recorder events;  // outlives the state, whose end still emits
  PtyState state;
  events.bind(state);
  const std::string id = open_tab(state);
  ASSERT_TRUE(code_pty_write(state, id, "echo tab-$((40+2))\n"));
  ASSERT_TRUE(events.wait_output("tab-42"));
  ASSERT_TRUE(code_pty_write(state, id, "exit 3\n"));
  auto exit = events.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["id"], id);
  EXPECT_EQ((*exit)["exitCode"], 3);
  EXPECT_TRUE(wait_idle(state, 30s));
  EXPECT_EQ(to_json(list_tabs(state)), "[]");
  EXPECT_EQ(code_pty_write(state, id, "x").error(), "Terminal nicht gefunden.");
}

// Tab ids are counted by the application's tab state: another one starts again at "1".
TEST_F(TabLoopTest, EachApplicationCountsItsOwnTabs) {
  Recorder events, other_events;  // outlive the states, whose end still emits
  PtyState state, other;
  events.bind(state);
  other_events.bind(other);
  EXPECT_EQ(open_tab(state), "1");
  EXPECT_EQ(open_tab(state), "2");
  EXPECT_EQ(open_tab(other), "1");
  stop_all_processes(state);
  stop_all_processes(other);
  EXPECT_TRUE(wait_idle(state, 30s));
  EXPECT_TRUE(wait_idle(other, 30s));
}

TEST_F(TabLoopTest, MoreInputThanTheTerminalHoldsReachesTheShell) {
  // The loop both writes and reads the master: input far beyond the terminal's buffers, sent
  // while the shell is not yet reading and echoed back meanwhile, still arrives whole.
  Recorder events;  // outlives the state, whose end still emits
  PtyState state;
  events.bind(state);
  const std::string id = open_tab(state);
  ASSERT_TRUE(code_pty_write(state, id, "sleep 0.5; cat > copy.txt; echo copied-$((1+1))\n"));
  const std::string line(127, 'x');
  std::string block;
  for (int i = 0; i < 64; ++i) block += line + "\n";
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(code_pty_write(state, id, block));
  ASSERT_TRUE(code_pty_write(state, id, "\x04"));
  ASSERT_TRUE(events.wait_output("copied-2"));
  EXPECT_EQ(fs::file_size(folder_ / "copy.txt"), 32u * block.size());
}

TEST_F(TabLoopTest, KilledTabEndsItsLoop) {
  Recorder events;  // outlives the state, whose end still emits
  PtyState state;
  events.bind(state);
  const std::string id = open_tab(state);
  const auto pid = shell_pid(state, id);
  code_pty_kill(state, id);
  auto exit = events.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_EQ((*exit)["exitCode"], 128 + SIGKILL);
  EXPECT_TRUE(wait_idle(state, 30s));
  EXPECT_TRUE(gone(pid));
}

TEST_F(TabLoopTest, DestroyingTheStateHangsUpAndJoinsEveryTab) {
  Recorder events;
  auto state = std::make_unique<PtyState>();
  events.bind(*state);
  const std::string first = open_tab(*state);
  const std::string second = open_tab(*state);
  ASSERT_TRUE(code_pty_write(*state, second, "sleep 600\n"));
  const auto pids = std::pair(shell_pid(*state, first), shell_pid(*state, second));
  state.reset();
  // Joined: both loops announced their end before the state was gone.
  EXPECT_EQ(events.exit_count(), 2u);
  EXPECT_TRUE(gone(pids.first));
  EXPECT_TRUE(gone(pids.second));
}

}  // namespace
}  // namespace terminals
