/*
 * Checks that an exception leaving an OS callback ends at the barrier and becomes one log line.
 * The fixture collects log lines in a list, so the tests can compare them whole. The message table
 * covers exceptions with and without a text.
 */
#include "base/panic_barrier.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"

namespace {

class PanicBarrierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::set_log_sink_for_testing([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink holds a pointer to this fixture, so it must be taken out before the fixture is
  // destroyed.
  void TearDown() override { base::set_log_sink_for_testing(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(PanicBarrierTest, EscapingExceptionBecomesOneLine) {
  const std::string want = "panic in OS callback 'inotify-read' \xE2\x80\x94 event dropped";
  bool after = false;
  base::guard_os_callback("inotify-read", [] { throw std::runtime_error("boom"); });
  // The thrown int is no std::exception, so the barrier has to catch every type.
  base::guard_os_callback("inotify-read", [] { throw 42; });
  // A thread body behind the barrier must not end the process either.
  std::thread([] { base::guard_os_callback("inotify-read", [] { throw std::logic_error("x"); }); }).join();
  after = true;
  EXPECT_TRUE(after);
  EXPECT_EQ(lines_, (std::vector<std::string>{want, want, want}));
}

TEST_F(PanicBarrierTest, NormalCallbackRunsSilently) {
  int calls = 0;
  base::guard_os_callback("tick", [&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(lines_.empty());
}

TEST(PanicMessageTest, Table) {
  EXPECT_EQ(base::panic_message(std::make_exception_ptr(std::runtime_error("disk gone"))), "disk gone");
  EXPECT_EQ(base::panic_message(std::make_exception_ptr(std::out_of_range("index 4"))), "index 4");
  EXPECT_EQ(base::panic_message(std::make_exception_ptr(17)), "unknown exception");
  EXPECT_EQ(base::panic_message(nullptr), "unknown exception");
}

}  // namespace
