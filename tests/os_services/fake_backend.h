/*
 * Keeps a mutex-guarded window list and effect log that a test sets up, drives through the backend
 * interface and then reads back. Window calls go through one helper that checks the label and logs
 * the effect; destroying also drops the window from the list. Exit requests and channel sinks do
 * nothing here.
 */
#pragma once
// A back end without a display for tests of window and event effects: windows are a label
// list, posted tasks run at once on the posting thread, and every effect is recorded in order.

#include <mutex>
#include <string>
#include <vector>

#include "framework/app.h"

namespace os_services_test {

class FakeBackend : public framework::Backend {
 public:
  explicit FakeBackend(std::vector<std::string> labels) {
    for (auto& l : labels) windows_.push_back({std::move(l), false});
  }

  // No lock is held while the task runs, so it may call back into this object.
  base::Status post_main(std::function<void()> task) override {
    task();
    return {};
  }
  // The first argument, the target, is dropped: the entry is the event, a space and the payload.
  void emit(std::string_view, std::string_view event, std::string payload) override {
    record(std::string(event) + " " + payload);
  }
  std::vector<framework::WindowInfo> windows() const override {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  base::Status show_window(std::string_view label) override { return act("show", label); }
  base::Status hide_window(std::string_view label) override { return act("hide", label); }
  base::Status focus_window(std::string_view label) override { return act("focus", label); }
  base::Status destroy_window(std::string_view label) override {
    auto st = act("destroy", label);
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const framework::WindowInfo& w) { return w.label == label; });
    return st;
  }
  void request_exit(int) override {}
  std::shared_ptr<framework::ChannelSink> channel_sink(std::string_view) override { return nullptr; }

  std::vector<std::string> effects() const {
    std::lock_guard lock(mutex_);
    return effects_;
  }
  // Forgets the log only; destroyed windows stay gone.
  void clear() {
    std::lock_guard lock(mutex_);
    effects_.clear();
  }

 protected:
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    effects_.push_back(std::move(what));
  }

 private:
  // An unknown label fails and leaves no entry. The inner scope releases the mutex before record()
  // takes it again; std::mutex is not recursive.
  base::Status act(std::string_view what, std::string_view label) {
    {
      std::lock_guard lock(mutex_);
      bool known = std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w.label == label; });
      if (!known) return base::fail("window not found: " + std::string(label));
    }
    record(std::string(what) + " " + std::string(label));
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<framework::WindowInfo> windows_;
  std::vector<std::string> effects_;
};

}  // namespace os_services_test
