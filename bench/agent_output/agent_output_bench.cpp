// Side by side on one flood of 10^6 output lines of 200 bytes, one in 1,000 a can_use_tool
// request, written by the fake agent program:
//   fake program -> stdout reader -> output queue -> flusher -> in-process event sink, timed to
//   the last "vizari-cli-message" batch                              (target ratio <= 5)
//   against   cat FILE | wc -l   of the same bytes
// It also checks that every line arrived and that only the permission lines were parsed as JSON.
// Usage: bench_agent_output [LINES]. Build with optimisation (RelWithDebInfo).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_cli/vizari_cli.h"
#include "base/temp_home.h"
#include "bench/common/timing.h"
#include "framework/app.h"
#include "tests/support/agent_cli/sessions/session_harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// Notes when the last batch came; keeps the batches for counting afterwards only when asked,
// outside the timed runs.
class Sink : public framework::Backend {
 public:
  explicit Sink(bool keep) : keep_(keep) {}
  base::Status post_main(std::function<void()> task) override {
    task();
    return {};
  }
  void emit(std::string_view, std::string_view event, std::string payload) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (event == "vizari-cli-message") {
      last_batch_ = now;
      if (keep_) batches_.push_back(std::move(payload));
    } else if (event == "vizari-cli-exit") {
      exited_ = true;
      done_.notify_all();
    }
  }
  std::vector<framework::WindowInfo> windows() const override { return {}; }
  base::Status show_window(std::string_view) override { return {}; }
  base::Status hide_window(std::string_view) override { return {}; }
  base::Status focus_window(std::string_view) override { return {}; }
  base::Status destroy_window(std::string_view) override { return {}; }
  void request_exit(int) override {}
  std::shared_ptr<framework::ChannelSink> channel_sink(std::string_view) override { return nullptr; }

  Clock::time_point wait_exit() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return exited_; });
    return last_batch_;
  }
  std::size_t lines() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& b : batches_) n += nlohmann::json::parse(b)["lines"].size();
    return n;
  }

 private:
  const bool keep_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable done_;
  std::vector<std::string> batches_;
  Clock::time_point last_batch_;
  bool exited_ = false;
};

double shell_ms(const std::string& command) {
  return bench::best_ms(5, [&] {
    if (std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "failed: %s\n", command.c_str());
      std::exit(1);
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long lines = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  base::TempDir dir;
  const auto script = dir.path() / "flood.ndjson";
  std::ofstream(script) << "{\"emitLines\":" << lines << ",\"bytes\":200,\"permissionEvery\":1000}\n";
  const auto file = dir.path() / "flood.out";
  const std::string env = "FAKE_VIZARI_SCRIPT='" + script.string() + "' ";
  // The session's arguments: "--print" alone would run the fake's title mode, a few bytes.
  const std::string fake = env + FAKE_VIZARI_BIN " --print --input-format stream-json";
  shell_ms(fake + " > '" + file.string() + "' </dev/null");
  std::uintmax_t newlines = 0;
  {
    std::ifstream in(file, std::ios::binary);
    std::string chunk(1 << 16, '\0');
    while (in.read(chunk.data(), std::streamsize(chunk.size())) || in.gcount() > 0)
      newlines += std::uintmax_t(std::count(chunk.data(), chunk.data() + in.gcount(), '\n'));
  }
  if (newlines != lines || std::filesystem::file_size(file) < lines * 200) {
    std::fprintf(stderr, "the fake wrote %ju lines, not %lu of 200 bytes\n", newlines, lines);
    return 1;
  }

  const double cat_ms = shell_ms("cat '" + file.string() + "' | wc -l > /dev/null");
  const double fake_ms = shell_ms(fake + " </dev/null | wc -l > /dev/null");

  // Runs one session; the time from its start to its last batch, checking what arrived.
  auto session = [&](bool keep) {
    Sink sink(keep);
    framework::App app(framework::AppPaths{}, &sink);
    agent_cli::VizariCliState state;
    agent_cli_test::StartOptions options;
    options.dir = dir.path();
    options.script = {"{\"emitLines\":" + std::to_string(lines) + ",\"bytes\":200,\"permissionEvery\":1000}"};
    const auto parses = agent_cli::observed_line_parses();
    const auto start = Clock::now();
    (void)agent_cli_test::start_session(state, app, options);
    const auto last = sink.wait_exit();
    const auto parsed = agent_cli::observed_line_parses() - parses;
    if (parsed != lines / 1000 || (keep && sink.lines() != lines)) {
      std::fprintf(stderr, "wrong: %zu lines arrived, %llu parsed\n", sink.lines(), (unsigned long long)parsed);
      std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(last - start).count();
  };
  session(true);
  double best = 1e300;
  for (int run = 0; run < 5; ++run) best = std::min(best, session(false));
  std::printf("lines %lu of 200 bytes (%.1f MB), parsed %lu (the permission lines)\n", lines,
              double(std::filesystem::file_size(file)) / 1e6, lines / 1000);
  std::printf("cat | wc -l            %8.1f ms\n", cat_ms);
  std::printf("fake | wc -l           %8.1f ms (the producer alone)\n", fake_ms);
  std::printf("session to last batch  %8.1f ms\n", best);
  std::printf("ratio to cat | wc -l   %8.2f (target <= 5)\n", best / cat_ms);
  return 0;
}
