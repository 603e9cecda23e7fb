/*
 * Lets framework code run without a real window system or page. Streamed chunks end in send_bytes,
 * which adds their length to a total and drops them. Every channel shares one sink, so the total
 * runs on across channels until the caller resets it.
 */
#pragma once
// A backend for benchmarks: one visible main window, tasks run where they are posted, and a
// channel that only counts the bytes reaching the page.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"

namespace bench {

class CountingSink final : public framework::ChannelSink {
 public:
  // JSON messages are left out of the total, so it can be compared with the body length.
  framework::ChannelRoom send_json(std::uint32_t, std::string) override { return framework::ChannelRoom::Open; }
  framework::ChannelRoom send_bytes(std::uint32_t, std::vector<std::uint8_t> bytes) override {
    bytes_ += bytes.size();
    return framework::ChannelRoom::Open;
  }
  // Resumes at once on the caller's thread, as the sink never fills.
  void when_ready(std::uint32_t, std::function<void()> resume) override { resume(); }
  std::atomic<std::uint64_t> bytes_{0};
};

class CountingBackend final : public framework::Backend {
 public:
  // The task has finished when this returns; a caller must not hold a lock the task takes.
  base::Status post_main(std::function<void()> task) override {
    task();
    return {};
  }
  void emit(std::string_view, std::string_view, std::string) override {}
  std::vector<framework::WindowInfo> windows() const override { return {{"main", true}}; }
  base::Status show_window(std::string_view) override { return {}; }
  base::Status hide_window(std::string_view) override { return {}; }
  base::Status focus_window(std::string_view) override { return {}; }
  base::Status destroy_window(std::string_view) override { return {}; }
  void request_exit(int) override {}
  std::shared_ptr<framework::ChannelSink> channel_sink(std::string_view) override { return sink; }
  std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
};

}  // namespace bench
