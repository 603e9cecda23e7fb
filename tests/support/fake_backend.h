#pragma once
// A back end without a display for tests that drive the application handle directly.
// Windows are a list of labels with a visibility each; every window effect and event is
// recorded in order, and exit requests are kept for the test to read or wait for. Posted
// tasks run at once on the posting thread, or, with Posting::kMainLoop, on the GLib default
// main context (for tests whose thread is GTK's main thread). Thread-safe.

#include <glib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace test_support {

struct Emitted {
  std::string target, event, payload;
};

class FakeBackend : public framework::Backend {
 public:
  enum class Shown { kNo, kYes };
  enum class Posting { kInline, kMainLoop };

  explicit FakeBackend(const std::vector<std::string>& labels = {}, Shown shown = Shown::kNo,
                       Posting posting = Posting::kInline)
      : posting_(posting) {
    for (const auto& l : labels) windows_.push_back({l, shown == Shown::kYes});
  }

  base::Status post_main(std::function<void()> task) override {
    if (posting_ == Posting::kInline) {
      task();
      return {};
    }
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
  }
  void emit(std::string_view target, std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    effects_.push_back(std::string(event) + " " + payload);
    emitted_.push_back({std::string(target), std::string(event), std::move(payload)});
  }
  std::vector<framework::WindowInfo> windows() const override {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  base::Status show_window(std::string_view label) override { return act("show", label, true); }
  base::Status hide_window(std::string_view label) override { return act("hide", label, false); }
  base::Status focus_window(std::string_view label) override { return act("focus", label, std::nullopt); }
  base::Status destroy_window(std::string_view label) override {
    auto st = act("destroy", label, std::nullopt);
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const framework::WindowInfo& w) { return w.label == label; });
    return st;
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_requests_.push_back(code);
    exit_asked_.notify_all();
  }
  std::shared_ptr<framework::ChannelSink> channel_sink(std::string_view) override { return nullptr; }
  // A made window is hidden and remembered with its spec; effect "create <label>".
  base::Status create_window(const framework::WindowSpec& spec) override {
    std::lock_guard lock(mutex_);
    if (find(spec.label) != windows_.end())
      return base::fail("a window with the label " + spec.label + " already exists");
    windows_.push_back({spec.label, false});
    specs_.push_back(spec);
    effects_.push_back("create " + spec.label);
    return {};
  }
  // Effect "ignore-cursor <label> true|false".
  base::Status set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return act(std::string("ignore-cursor"), label, std::nullopt, ignore ? " true" : " false");
  }
  // Effect "edge-ring <label> <thickness>".
  base::Status set_edge_ring(std::string_view label, int thickness) override {
    return act(std::string("edge-ring"), label, std::nullopt, " " + std::to_string(thickness));
  }
  // The specs of the windows made through create_window, in order.
  std::vector<framework::WindowSpec> created() const {
    std::lock_guard lock(mutex_);
    return specs_;
  }

  // A window that appears later, as one the test made itself; a known label keeps its state.
  void add_window(const std::string& label, Shown shown) {
    std::lock_guard lock(mutex_);
    if (find(label) == windows_.end()) windows_.push_back({label, shown == Shown::kYes});
  }
  // Sets the visibility as the window system would, without recording an effect.
  void set_visible(std::string_view label, bool visible) {
    std::lock_guard lock(mutex_);
    if (auto w = find(label); w != windows_.end()) w->visible = visible;
  }

  // "show main", "focus main", "<event> <payload>", … in the order they happened.
  std::vector<std::string> effects() const {
    std::lock_guard lock(mutex_);
    return effects_;
  }
  // How often `effect` (say "show main") happened.
  int count(std::string_view effect) const {
    std::lock_guard lock(mutex_);
    return int(std::count(effects_.begin(), effects_.end(), effect));
  }
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  std::vector<int> exit_requests() const {
    std::lock_guard lock(mutex_);
    return exit_requests_;
  }
  // The first exit code asked for, waiting up to `timeout` for it.
  std::optional<int> wait_exit_request(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!exit_asked_.wait_for(lock, timeout, [&] { return !exit_requests_.empty(); })) return std::nullopt;
    return exit_requests_.front();
  }
  // Forgets the effects and events seen so far.
  void clear() {
    std::lock_guard lock(mutex_);
    effects_.clear();
    emitted_.clear();
  }

 protected:
  // For a subclass's own window operations.
  void record(std::string what) {
    std::lock_guard lock(mutex_);
    effects_.push_back(std::move(what));
  }

 private:
  std::vector<framework::WindowInfo>::iterator find(std::string_view label) {
    return std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.label == label; });
  }
  base::Status act(std::string_view what, std::string_view label, std::optional<bool> visible,
                   std::string_view detail = {}) {
    std::lock_guard lock(mutex_);
    auto w = find(label);
    if (w == windows_.end()) return base::fail("window not found: " + std::string(label));
    if (visible) w->visible = *visible;
    effects_.push_back(std::string(what) + " " + std::string(label) + std::string(detail));
    return {};
  }

  const Posting posting_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable exit_asked_;
  std::vector<framework::WindowInfo> windows_;
  std::vector<framework::WindowSpec> specs_;
  std::vector<std::string> effects_;
  std::vector<Emitted> emitted_;
  std::vector<int> exit_requests_;
};

}  // namespace test_support
