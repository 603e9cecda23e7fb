#pragma once
// Real server processes under a fake clock: a temporary home with its registry, an in-memory
// keyring, the application handle with the state registered, and helpers to let the monitor see
// a process end (wait in real time for the process, then move the clock one monitor period).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/temp_home.h"
#include "framework/app.h"
#include "local_mcp/internal/connection.h"
#include "local_mcp/lifecycle.h"
#include "local_mcp/internal/registry.h"
#include "local_mcp/state.h"
#include "support/fake_backend.h"
#include "support/live_group.h"
#include "support/memory_keyring.h"
#include "support/wait_until.h"

namespace local_mcp::test {

class LifecycleFixture : public ::testing::Test {
 protected:
  LifecycleFixture() {
    base::set_clock_for_testing(&clock_);
    app_.states().manage(state_, "LocalMcpState");
  }
  ~LifecycleFixture() override {
    state_->begin_exit();
    stop_all_processes(*state_);
    state_->shutdown();
    base::set_clock_for_testing(nullptr);
  }

  // An app-managed server that runs the scripted test server with `args`.
  static ServerConfig test_server(const std::string& id, const std::string& name, std::vector<std::string> args = {},
                                  bool auto_start = false) {
    ServerConfig c;
    c.id = id;
    c.name = name;
    c.command = AMBREL_MCP_TEST_SERVER;
    c.args = std::move(args);
    c.auto_start = auto_start;
    return c;
  }
  void store(std::vector<ServerConfig> servers) {
    auto path = config_path(app_);
    ASSERT_TRUE(path) << path.error();
    StoredConfig stored;
    stored.servers = std::move(servers);
    auto written = write_config_at(*path, stored);
    ASSERT_TRUE(written) << written.error();
  }
  StoredConfig stored() {
    auto path = config_path(app_);
    EXPECT_TRUE(path);
    auto read = read_config_at(*path);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : StoredConfig{};
  }

  // The lines of mcp.log without their time stamps: "[name] text".
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(app_.paths().log_dir / "mcp" / "mcp.log");
    for (std::string line; std::getline(in, line);) {
      const auto blank = line.find(' ');
      lines.push_back(blank == std::string::npos ? line : line.substr(blank + 1));
    }
    return lines;
  }
  std::size_t logged(const std::string& line) const {
    const auto lines = log();
    return std::size_t(std::count(lines.begin(), lines.end(), line));
  }

  ServerStatus status(const std::string& id) {
    return state_->with_runtime(id, [](Runtime& r) { return r.status; });
  }
  std::shared_ptr<Connection> connection(const std::string& id) {
    return state_->with_runtime(id, [](Runtime& r) { return r.connection; });
  }
  static bool session_alive(pid_t session) { return test_support::session_has_live_member(std::to_string(session)); }
  // Waits in real time until nothing of the server's session lives.
  static void wait_gone(const std::shared_ptr<Connection>& c) {
    ASSERT_TRUE(c);
    const pid_t session = c->pgid();
    ASSERT_TRUE(test_support::wait_until([&] { return !session_alive(session); })) << "session " << session;
  }
  // The process of the server's connection has ended; one monitor pass records it.
  void let_monitor_see_end(const std::string& id) {
    auto c = connection(id);
    ASSERT_TRUE(c) << id << " has no connection";
    wait_gone(c);
    clock_.advance(kMonitorPeriod);
    ASSERT_EQ(connection(id), nullptr) << "the monitor did not record the end of " << id;
  }

  // As let_monitor_see_end, for a kill the monitor made itself: the pass that killed may
  // already have seen the end.
  void let_monitor_finish(const std::string& id) {
    if (auto c = connection(id)) {
      wait_gone(c);
      clock_.advance(kMonitorPeriod);
    }
    ASSERT_EQ(connection(id), nullptr) << "the monitor did not record the end of " << id;
  }

  base::TempHome home_;
  test_support::InstalledKeyring keyring_;
  base::FakeClock clock_;
  test_support::FakeBackend backend_;
  framework::App app_{framework::AppPaths::from_environment(), &backend_};
  std::shared_ptr<LocalMcpState> state_ = std::make_shared<LocalMcpState>();
};

}  // namespace local_mcp::test
