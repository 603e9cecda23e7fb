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
#include "support/fake_backend.h"
#include "support/xvfb.h"

namespace menu_test {

// Starts Xvfb once per process and opens GTK on it; false when that is impossible.
inline bool open_display() { return test_support::XvfbDisplay::get().ok(); }
// Starts a private dbus-daemon once per process and points the session bus at it.
bool open_session_bus();
// Starts the test's StatusNotifierWatcher on that bus, once per process.
bool start_sni_watcher();
using test_support::pump_until;

// Posts to the GTK loop; every window the test makes is shown.
class RecordingBackend final : public test_support::FakeBackend {
 public:
  RecordingBackend() : FakeBackend({"main"}, Shown::kYes, Posting::kMainLoop) {}
};

struct Answer {
  bool ok = false;
  nlohmann::json value;             // the JSON answer or error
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
