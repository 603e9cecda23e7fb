#pragma once
// Test fixtures for the menu, tray and image plugins: a private X server (Xvfb -displayfd)
// with GTK on it, a private session bus, an application handle whose back end records
// events and exit requests, and calls through the real plugin handlers.
// Single-threaded: the test's thread is GTK's main thread.

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "framework/app.h"

namespace menu_test {

// Starts Xvfb once per process and opens GTK on it; false when that is impossible.
bool open_display();
// Starts a private dbus-daemon once per process and points the session bus at it.
bool open_session_bus();
// Starts the test's StatusNotifierWatcher on that bus, once per process.
bool start_sni_watcher();
// Runs the GTK loop until `done` or about `seconds`.
bool pump_until(const std::function<bool()>& done, double seconds = 5);

struct Emitted {
  std::string target, event, payload;
};

class RecordingBackend final : public framework::Backend {
 public:
  base::Status post_main(std::function<void()> task) override;
  void emit(std::string_view target, std::string_view event, std::string payload_json) override {
    emitted.push_back({std::string(target), std::string(event), std::move(payload_json)});
  }
  std::vector<framework::WindowInfo> windows() const override;
  base::Status show_window(std::string_view) override { return {}; }
  base::Status hide_window(std::string_view) override { return {}; }
  base::Status focus_window(std::string_view) override { return {}; }
  base::Status destroy_window(std::string_view) override { return {}; }
  void request_exit(int code) override { exit_requests.push_back(code); }
  std::shared_ptr<framework::ChannelSink> channel_sink(std::string_view) override { return nullptr; }

  std::vector<Emitted> emitted;
  std::vector<int> exit_requests;
  std::vector<std::string> labels = {"main"};
};

struct Answer {
  bool ok = false;
  nlohmann::json value;            // the JSON answer or error
  std::vector<std::uint8_t> bytes;  // a raw answer
};

// An application in a temporary home, with the menu group registered.
class PluginHarness {
 public:
  PluginHarness();
  ~PluginHarness();

  // Calls "plugin:{plugin}|{command}" as `window` and waits for its answer.
  Answer call(std::string_view plugin, std::string_view command, const nlohmann::json& args,
              const std::string& window = "main");
  // The value of a call that must succeed.
  nlohmann::json ok(std::string_view plugin, std::string_view command, const nlohmann::json& args);
  // The error text of a call that must fail.
  std::string err(std::string_view plugin, std::string_view command, const nlohmann::json& args);

  // A window of ours labelled `label` holding a plain content widget.
  GtkWidget* make_window(const std::string& label, bool show);

  base::TempHome home;
  RecordingBackend backend;
  std::unique_ptr<framework::App> app;
  std::vector<GtkWidget*> windows;
  std::vector<std::string> window_labels;  // beside `windows`
};

// The labels of the entries of a menu shell, "-" for a separator.
std::vector<std::string> labels_of(GtkWidget* shell);
// The entry of `shell` at `index`.
GtkWidget* entry(GtkWidget* shell, int index);
// The caption of a menu item (plain or icon item).
std::string caption(GtkWidget* item);

}  // namespace menu_test
