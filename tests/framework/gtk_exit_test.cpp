#include <cstdlib>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/framework/exit_order_probe.h"
#include "framework/gtk/gtk_backend.h"
#include "support/xvfb.h"

namespace {

int exit_with_a_waiting_body() {
  base::TempHome home;
  if (!test_support::XvfbDisplay::get().ok()) return 3;
  framework_test::ExitOrderProbe probe;
  const int code = framework::gtk::run_gtk({}, [&](framework::App& app) -> framework::IpcHandler {
    app.request_exit(0);
    return probe.arm(app);
  });
  return probe.exit_status(code);
}

// As headless: the pool is joined and the timers stopped before the application is destroyed.
TEST(DesktopExit, PoolBodiesEndBeforeTheApplicationGoes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // exit, not _Exit: the display's destructor ends the X server, which holds the status pipe.
  EXPECT_EXIT(std::exit(exit_with_a_waiting_body()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
