#pragma once
// A named pipe whose write end the test holds open, so that a reader that opened it blocking
// waits for data for ever. `run_guarded` runs a call that must not wait on it: should the call
// still be running after a generous grace, the write end is closed, the reader sees the end of
// the pipe, and the test fails instead of hanging.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace test_support {

class HeldFifo {
 public:
  explicit HeldFifo(const std::filesystem::path& path) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
    // O_RDWR on a pipe opens at once on Linux and counts as a writer.
    write_end_ = base::UniqueFd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(write_end_) << path;
  }

  template <class F>
  auto run_guarded(F&& call) {
    auto running = std::async(std::launch::async, std::forward<F>(call));
    if (running.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited on the pipe";
      write_end_.reset();
    }
    return running.get();
  }

 private:
  base::UniqueFd write_end_;
};

}  // namespace test_support
