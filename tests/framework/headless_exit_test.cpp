#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "base/unique_fd.h"
#include "framework/exit_order_probe.h"
#include "framework/headless/headless.h"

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

// Pool bodies hold the application by reference: the pool is joined before it is destroyed.
TEST(HeadlessExit, PoolBodiesEndBeforeTheApplicationGoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(exit_with_a_waiting_body()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
