#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "base/unique_fd.h"
#include "support/framework/exit_order_probe.h"
#include "framework/headless/headless.h"
#include "framework/runtime.h"

namespace {

// Input ends at once, so the program runs its exit path while the probe's body still waits.
int exit_with_a_waiting_body() {
  base::TempHome home;
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return 4;
  base::UniqueFd reading(input[0]);
  ::close(input[1]);
  base::UniqueFd output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  framework::headless::Options options;
  options.input_fd = reading.get();
  options.output_fd = output.get();
  framework_test::ExitOrderProbe probe;
  const int code = framework::headless::run_headless(
      options, [&](framework::App& app) -> framework::IpcHandler { return probe.arm(app); });
  return probe.exit_status(code);
}

// The next line of `fd`, waiting at most 30 s for it; empty when none came.
std::string next_line(int fd, std::string& buffered) {
  for (;;) {
    if (auto nl = buffered.find('\n'); nl != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return {};
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    buffered.append(chunk, std::size_t(n));
  }
}

// A caller that sends one line and waits for its answer: the line is handled on the input
// thread, not the loop's, and what its call hands on runs there too, not on a pool thread. An
// answer given while handling and one given by the handed-on job are both written. 0 when so.
int lone_lines_are_handled_where_they_are_read() {
  base::TempHome home;
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return 4;
  base::UniqueFd reading(input[0]), writing(input[1]), answers(output[0]);
  framework::headless::Options options;
  options.input_fd = reading.get();
  options.output_fd = output[1];
  std::thread::id handled, handed_on;
  int code = -1;
  const auto loop_thread = std::this_thread::get_id();
  // Input ends whatever came back, so the program always ends.
  std::thread input_side([&] {
    struct End {
      base::UniqueFd& fd;
      ~End() { fd.reset(); }
    } end{writing};
    std::string buffered;
    const std::string lines[] = {R"({"id":1,"cmd":"hand_on"})", R"({"id":2,"cmd":"at_once"})"};
    const std::string expected[] = {R"({"id":1,"ok":1})", R"({"id":2,"ok":2})"};
    for (int i = 0; i < 2; ++i) {
      const std::string line = lines[i] + "\n";
      if (::write(writing.get(), line.data(), line.size()) != ssize_t(line.size())) return;
      if (next_line(answers.get(), buffered) != expected[i]) return;
    }
    code = 0;
  });
  const int exit_code = framework::headless::run_headless(options, [&](framework::App&) -> framework::IpcHandler {
    return [&](framework::IpcInvocation&& inv) {
      handled = std::this_thread::get_id();
      if (inv.name == "at_once") {
        inv.resolver.resolve_json("2");
        return true;
      }
      (void)framework::submit_after_dispatch([&handed_on, resolver = inv.resolver] {
        handed_on = std::this_thread::get_id();
        resolver.resolve_json("1");
      });
      return true;
    };
  });
  input_side.join();
  ::close(output[1]);
  if (exit_code != 0 || code != 0) return 1;
  return handled != loop_thread && handed_on == handled ? 0 : 2;
}

TEST(HeadlessDispatch, ALoneLineAndWhatItHandsOnRunOnTheInputThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(lone_lines_are_handled_where_they_are_read()), ::testing::ExitedWithCode(0), "");
}

// Pool bodies hold the application by reference: the pool is joined before it is destroyed.
TEST(HeadlessExit, PoolBodiesEndBeforeTheApplicationGoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(exit_with_a_waiting_body()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
