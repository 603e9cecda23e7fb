/*
 * Plays a first and a second launch inside one process: the first claim on the runtime directory
 * wins, and the next one hands its arguments and working directory to the listener. Threads and
 * open descriptors are counted around these steps to show that neither the hand-over nor the exit
 * leaves any behind.
 */
#include "framework/plugins/single_instance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/temp_home.h"
#include "support/fake_backend.h"
#include "support/wait_until.h"

namespace framework::plugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The iterator's own descriptor is counted as well, equally in each call, so two counts can be
// compared.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(SingleInstance, HandsLaunchesOverUntilTheExitStopsTheListener) {
  base::TempDir dir;
  const fs::path runtime = dir.path() / "run";
  ASSERT_EQ(claim_or_hand_over(runtime, {"first"}), InstanceRole::First);

  test_support::FakeBackend backend{{"main"}};
  AppPaths paths;
  paths.data_dir = dir.path() / "data";
  paths.temp_dir = dir.path();
  App app(paths, &backend);

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondLaunch> launches;
  // Taken after the App is built, so the one extra thread below is the listener's.
  const std::size_t before = thread_count();
  serve_second_launches(app, [&](App&, const SecondLaunch& launch) {
    std::lock_guard lock(mutex);
    launches.push_back(launch);
    arrived.notify_all();
  });
  EXPECT_EQ(thread_count(), before + 1);

  // Taken once the listener is up, so what it holds open is already in the count.
  const std::size_t descriptors = open_descriptors();
  ASSERT_EQ(claim_or_hand_over(runtime, {"second", "--flag"}), InstanceRole::HandedOver);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, 30s, [&] { return !launches.empty(); }));
    EXPECT_EQ(launches[0].argv, (std::vector<std::string>{"second", "--flag"}));
    EXPECT_EQ(launches[0].cwd, fs::current_path().string());
  }
  // Both ends of the hand-over are closed once the launch has arrived.
  EXPECT_EQ(open_descriptors(), descriptors);

  // The exit stops and joins the listener: its thread is gone while the application lives on.
  ASSERT_TRUE(app.run_exit_path(0));
  // A joined thread can stay listed in /proc for a moment, so the count is polled.
  EXPECT_TRUE(test_support::wait_until([&] { return thread_count() == before; }))
      << "the listener thread outlived the exit";
}

}  // namespace
}  // namespace framework::plugins
