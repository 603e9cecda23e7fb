#pragma once
// The application handle every command and service receives: paths, managed states,
// windows by label, events, posting to the main thread, and the exit request. A back end
// (GTK or headless) supplies the desktop side through `Backend`.
//
// Thread-safety: every member may be called from any thread unless noted.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/channel.h"
#include "framework/states.h"

namespace framework {

inline constexpr std::string_view kBundleId = "dev.ambrel.desktop";

// Folders of the application, from the XDG variables at start-up.
struct AppPaths {
  std::filesystem::path home;       // empty when HOME is unset
  std::filesystem::path data_dir;   // $XDG_DATA_HOME/<bundle id>
  std::filesystem::path log_dir;    // $XDG_STATE_HOME/<bundle id>/logs
  std::filesystem::path cache_dir;  // $XDG_CACHE_HOME/<bundle id>
  std::filesystem::path runtime_dir;  // $XDG_RUNTIME_DIR/<bundle id>, else empty
  std::filesystem::path temp_dir;     // $TMPDIR or /tmp

  static AppPaths from_environment();
};

struct WindowInfo {
  std::string label;
  bool visible = false;
};

enum class RunEventKind { Ready, ExitRequested, Exit, Reopen };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // ExitRequested
  bool* prevent_exit = nullptr;  // ExitRequested: set to keep running
};

// What a back end provides.
class Backend {
 public:
  virtual ~Backend() = default;
  // Runs `task` on the main thread; fails with a text when the loop is gone.
  virtual base::Status post_main(std::function<void()> task) = 0;
  // Sends an event to the top frame of every web view of ours (`target` empty), or of
  // the web views of the window `target`.
  virtual void emit(std::string_view target, std::string_view event, std::string payload_json) = 0;
  virtual std::vector<WindowInfo> windows() const = 0;
  virtual base::Status show_window(std::string_view label) = 0;
  virtual base::Status hide_window(std::string_view label) = 0;
  virtual base::Status focus_window(std::string_view label) = 0;
  // Destroys the window and its web views at once, without a close request.
  virtual base::Status destroy_window(std::string_view label) = 0;
  // Asks the loop to end; the exit path runs on the main thread.
  virtual void request_exit(int code) = 0;
  virtual std::shared_ptr<ChannelSink> channel_sink(std::string_view webview_label) = 0;
};

class App {
 public:
  App(AppPaths paths, Backend* backend) : paths_(std::move(paths)), backend_(backend) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppPaths& paths() const { return paths_; }
  StateRegistry& states() { return states_; }
  const StateRegistry& states() const { return states_; }
  template <class T>
  T* state() const {
    return states_.try_get<T>();
  }

  base::Status post_main(std::function<void()> task) { return backend_->post_main(std::move(task)); }
  void emit(std::string_view event, std::string payload_json) {
    backend_->emit({}, event, std::move(payload_json));
  }
  void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
    backend_->emit(window_label, event, std::move(payload_json));
  }
  std::vector<WindowInfo> windows() const { return backend_->windows(); }
  std::optional<WindowInfo> window(std::string_view label) const;
  base::Status show_window(std::string_view label) { return backend_->show_window(label); }
  base::Status hide_window(std::string_view label) { return backend_->hide_window(label); }
  base::Status focus_window(std::string_view label) { return backend_->focus_window(label); }
  base::Status destroy_window(std::string_view label) { return backend_->destroy_window(label); }
  std::shared_ptr<ChannelSink> channel_sink(std::string_view webview_label) {
    return backend_->channel_sink(webview_label);
  }

  void request_exit(int code) { backend_->request_exit(code); }

  // The exit path a back end runs on the main thread when an exit was asked for: the
  // exit-requested listeners may keep the program running (false); otherwise the exit
  // listeners run once and the back end ends its loop (true).
  bool run_exit_path(int code);

  // Run events (ready, exit requested, exit, reopen), delivered on the main thread.
  void on_run_event(std::function<void(RunEvent&)> listener);
  void deliver_run_event(RunEvent& event);

  // Files dropped on a window, for the listeners of the desktop side.
  void on_drop(std::function<void(std::string_view window_label, const std::vector<std::string>& paths)> listener);
  void deliver_drop(std::string_view window_label, const std::vector<std::string>& paths);

 private:
  AppPaths paths_;
  Backend* backend_;
  StateRegistry states_;
  bool exiting_ = false;
  std::mutex listeners_mutex_;
  std::vector<std::function<void(RunEvent&)>> run_listeners_;
  std::vector<std::function<void(std::string_view, const std::vector<std::string>&)>> drop_listeners_;
};

}  // namespace framework
