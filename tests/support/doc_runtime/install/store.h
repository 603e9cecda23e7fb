#pragma once
// The loopback release store of the installer tests, one per test process (the test switch is
// read once per process): a certificate for 127.0.0.1 that is its own CA, a minisign key pair,
// release_store.py serving <dir>/root, and AMBREL_TEST_DOC_RUNTIME pointing at it. A FakeClock
// helper moves time on whenever the code under test waits in a retry pause.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/wake_fd.h"
#include "base/clock.h"
#include "base/temp_home.h"
#include "doc_runtime/install/internal/download.h"
#include "support/line_child.h"
#include "support/wait_until.h"

namespace install_test {

namespace fs = std::filesystem;

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

struct Request {
  std::string path;
  std::optional<std::string> range;
  std::optional<std::string> if_range;
  std::optional<std::string> user_agent;
};

class Store {
 public:
  // Its server stops when the process ends: one that outlived it would hold the runner's pipes.
  static Store& get() {
    static Store store;
    return store;
  }

  bool ok() const { return port_ > 0 && !public_key_.empty(); }
  const fs::path& dir() const { return dir_.path(); }
  fs::path root() const { return dir_.path() / "root" / "doc-runtime"; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/doc-runtime/"; }
  const std::string& public_key() const { return public_key_; }

  void publish(const std::string& relative, std::string_view bytes) const { spit(root() / relative, bytes); }
  // minisign -S (pre-hashed), or the legacy form with -l.
  bool sign(const std::string& relative, bool legacy = false) const {
    return run("minisign -S -s '" + (dir() / "minisign.key").string() + "' -m '" + (root() / relative).string() + "'" +
               (legacy ? " -l" : "") + " >/dev/null 2>&1 </dev/null");
  }
  void control(const nlohmann::json& rules) const {
    spit(dir() / "control.json", nlohmann::json{{"rules", rules}}.dump());
  }
  void clear_requests() const { spit(dir() / "requests.log", ""); }
  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::istringstream lines(slurp(dir() / "requests.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty()) continue;
      auto j = nlohmann::json::parse(line);
      Request r{j["path"].get<std::string>(), std::nullopt, std::nullopt, std::nullopt};
      if (j["range"].is_string()) r.range = j["range"].get<std::string>();
      if (j["ifRange"].is_string()) r.if_range = j["ifRange"].get<std::string>();
      if (j["userAgent"].is_string()) r.user_agent = j["userAgent"].get<std::string>();
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  Store() {
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) ::unsetenv(v);
    const std::string d = dir_.path().string();
    if (!run("cd '" + d +
             "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
             "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1"))
      return;
    if (!run("cd '" + d + "' && minisign -G -W -p minisign.pub -s minisign.key >/dev/null 2>&1")) return;
    std::istringstream pub(slurp(dir_.path() / "minisign.pub"));
    std::string line;
    std::getline(pub, line);
    std::getline(pub, public_key_);
    fs::create_directories(root());
    control(nlohmann::json::array());
    server_ = std::make_unique<test_support::LineChild>(std::vector<std::string>{
        "/usr/bin/python3", std::string(AMBREL_INSTALL_TEST_DIR) + "/release_store.py", d + "/root", d + "/cert.pem",
        d + "/key.pem", d + "/requests.log", d + "/control.json"});
    if (server_->line().starts_with("PORT ")) port_ = std::stoi(server_->line().substr(5));
    const fs::path sw = dir_.path() / "switch.json";
    spit(sw, nlohmann::json{{"baseUrl", base_url()}, {"manifestKey", public_key_}, {"caFile", d + "/cert.pem"}}.dump());
    fs::permissions(sw, fs::perms(0600));
    ::setenv("AMBREL_TEST_DOC_RUNTIME", sw.c_str(), 1);
  }

  base::TempDir dir_;
  std::unique_ptr<test_support::LineChild> server_;
  int port_ = 0;
  std::string public_key_;
};

// A case against the store: its client (the switch's), no fault rules, an empty request log.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Store::get().ok()) << "the loopback store did not start";
    auto c = doc_runtime::install::download::client();
    ASSERT_TRUE(c);
    client_ = *c;
    ASSERT_EQ(client_.base_url, Store::get().base_url());
    Store::get().control(nlohmann::json::array());
    Store::get().clear_requests();
  }

  doc_runtime::install::download::Client client_;
  base::CancelFlag cancel_{false};
  base::TempDir root_;
};

// Installs a FakeClock and moves it on by 100 ms whenever someone sleeps on it, adding up how
// far it moved: the retry pauses pass at once and their length can be asserted.
class PauseCounter {
 public:
  // `on_step` runs on the moving thread as each step is taken, with the time moved once it is,
  // before the clock moves: what it does (a cancel) is there when the sleeper wakes, never a
  // step late.
  explicit PauseCounter(std::function<void(std::int64_t)> on_step = {}) : on_step_(std::move(on_step)) {
    base::set_clock_for_testing(&clock_);
    mover_ = std::jthread([this](std::stop_token stop) {
      std::uint64_t handled = clock_.sleeps_started();
      while (!stop.stop_requested()) {
        // One step per sleep begun: each pause step is 100 ms, so this is its deadline.
        const bool begun = test_support::wait_until(
            [&] { return stop.stop_requested() || (clock_.sleeps_started() > handled && clock_.sleepers() > 0); });
        if (!begun || stop.stop_requested()) continue;
        ++handled;
        moved_ms_ += 100;
        if (on_step_) on_step_(moved_ms_.load());
        clock_.advance(std::chrono::milliseconds(100));
      }
    });
  }
  ~PauseCounter() {
    mover_.request_stop();
    mover_.join();
    base::set_clock_for_testing(nullptr);
  }
  std::int64_t moved_ms() const { return moved_ms_.load(); }

 private:
  std::function<void(std::int64_t)> on_step_;
  base::FakeClock clock_;
  std::atomic<std::int64_t> moved_ms_{0};
  std::jthread mover_;
};

}  // namespace install_test
