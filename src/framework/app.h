#pragma once
// The application handle every command and service receives: paths, managed states,
// windows by label, events, posting to the main thread, and the exit request. A back end
// (GTK or headless) supplies the desktop side through `Backend`.
//
// Thread-safety: every member may be called from any thread unless noted.

#include <cstddef>
#include <cstdint>
#include <expected>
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
#include "framework/internal/states.h"

namespace framework {

namespace plugins {
struct PluginState;
}

inline constexpr std::string_view kBundleId = "dev.ambrel.desktop";

// Folders of the application, from the XDG variables at start-up.
struct AppPaths {
  std::filesystem::path home;         // empty when HOME is unset
  std::filesystem::path data_dir;     // $XDG_DATA_HOME/<bundle id>
  std::filesystem::path config_dir;   // $XDG_CONFIG_HOME/<bundle id>
  std::filesystem::path log_dir;      // $XDG_STATE_HOME/<bundle id>/logs
  std::filesystem::path cache_dir;    // $XDG_CACHE_HOME/<bundle id>
  std::filesystem::path runtime_dir;  // $XDG_RUNTIME_DIR/<bundle id>, else empty
  std::filesystem::path temp_dir;     // $TMPDIR or /tmp

  static AppPaths from_environment();
};

struct WindowInfo {
  std::string label;
  bool visible = false;
};

// A page of another origin in a window of its own (the inspector window). It gets none of our
// page scripts and no IPC bridge, and requests for a new window are refused.
struct ExternalPage {
  std::string url;  // absolute
  // Runs in every frame at document start, before any script of the page.
  std::string all_frames_script;
  // Asked on the main thread for every navigation of any frame; false leaves the frame where it is.
  std::function<bool(std::string_view url)> may_load;
  bool web_inspector = false;  // the browser engine's inspector can open on the page
};

// A window to make: its label, page and how it looks (from the built-in window records, or
// for a panel from the page that asks for one). Sizes are logical pixels.
struct WindowSpec {
  std::string label;
  std::string title;
  std::string url = "/";                 // a path on our origin
  std::optional<ExternalPage> external;  // instead of `url`
  int width = 800;
  int height = 600;
  std::optional<int> min_width, min_height;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focus = true;  // take the focus when first shown
  // Never takes the keyboard focus, not even from a click (an indicator over other programs).
  bool accept_focus = true;
  bool sticky = false;  // on every workspace
  bool center = false;
  std::optional<std::uint32_t> background_rgba;
};

// A rectangle on the screen in device pixels (logical pixels × scale factor).
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool intersects(const ScreenRect& o) const {
    return x < o.x + o.width && o.x < x + width && y < o.y + o.height && o.y < y + height;
  }
};

// Where a window sits in logical pixels: the frame's origin and the inner size.
struct WindowPlacement {
  int x = 0, y = 0, width = 0, height = 0;
};

// What the window system tells about one window.
struct WindowDetails {
  std::string label;
  std::string title;
  ScreenRect inner;  // the content area
  ScreenRect outer;  // with the frame
  // The placement the window had when it was last neither maximised nor full screen.
  WindowPlacement normal;
  bool normal_position_known = false;  // false until the window was placed on the screen
  double scale_factor = 1;
  bool visible = false, focused = false, maximized = false, minimized = false, fullscreen = false;
  bool decorated = true, resizable = true, always_on_top = false;
  bool closable = true, maximizable = true, minimizable = true, enabled = true;
  bool dark = false;  // the theme in effect
};

struct MonitorDetails {
  std::string name;
  ScreenRect rect;
  ScreenRect work_area;
  double scale_factor = 1;
};

enum class WindowAction { Close, Minimize, ToggleMaximize, StartDragging, ToggleDevtools };

// What the window-state store puts back on a window; absent members stay as they are.
struct WindowRestore {
  std::optional<WindowPlacement> size;      // width and height only
  std::optional<WindowPlacement> position;  // x and y only
  std::optional<bool> maximized, fullscreen, decorated;
};

// A picture of a web view's visible area in device pixels, as the web view hands it over:
// cairo's ARGB32 (premultiplied alpha, one native-endian 32-bit word a pixel), rows `stride`
// bytes apart.
struct ViewSnapshot {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;
};

enum class SnapshotFailure {
  NoWebView,  // the window has no web view to take a picture of
  NoImage,    // the web view produced none
};

using SnapshotDone = std::move_only_function<void(std::expected<ViewSnapshot, SnapshotFailure>)>;

enum class RunEventKind { Ready, ExitRequested, Exit, Reopen };

struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;  // ExitRequested
  bool* prevent_exit = nullptr;  // ExitRequested: set to keep running
};

// What happens to a window that the application may act on: the user (or the close command)
// asks to close it, or it has left full screen.
enum class WindowEventKind { CloseRequested, LeftFullscreen };

struct WindowEvent {
  WindowEventKind kind;
  std::string_view window_label;
  bool* prevent_close = nullptr;  // CloseRequested: set to keep the window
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

  // Window operations of the window and webview plugins, run on the main thread. A back end
  // without a window system keeps the defaults, which fail.
  virtual base::Result<WindowDetails> window_details(std::string_view label) const;
  virtual std::vector<MonitorDetails> monitors() const { return {}; }
  // The pointer on the screen, in device pixels.
  virtual base::Result<ScreenRect> cursor_position() const;
  virtual base::Status window_action(std::string_view label, WindowAction action);
  // nullopt: back to the window's own colour.
  virtual base::Status set_background_color(std::string_view label, std::optional<std::uint32_t> rgba);
  // "light", "dark", or nullopt for the system's.
  virtual base::Status set_theme(std::optional<std::string> theme);
  virtual base::Status set_zoom(std::string_view label, double factor);
  // The count the desktop's launcher shows on the program's icon; nullopt or 0 shows none.
  // Without a launcher nothing shows it, which is no error.
  virtual base::Status set_badge_count(std::optional<std::int64_t>) { return {}; }
  virtual base::Status restore_window(std::string_view label, const WindowRestore& restore);
  // Makes a hidden window with its web view, labelled and tagged like the built-in ones.
  virtual base::Status create_window(const WindowSpec& spec);
  // Clicks pass through the window to what lies below (an empty input shape) while `ignore`.
  virtual base::Status set_ignore_cursor_events(std::string_view label, bool ignore);
  // Without a compositor a transparent window shows black, so there only a ring `thickness`
  // device pixels wide along its edges is kept (an X shape, following the window's size); with
  // one, or for 0, the whole window shows.
  virtual base::Status set_edge_ring(std::string_view label, int thickness);
  // A window of an external page: loads `url` there (the window's own check still applies).
  virtual base::Status navigate(std::string_view label, std::string_view url);
  virtual base::Status set_title(std::string_view label, std::string_view title);
  // Opens the web inspector of a window whose page has it enabled.
  virtual base::Status show_web_inspector(std::string_view label);
  // Main thread only: takes a picture of the visible area of the window's web view. `done`
  // runs once, on the main thread, possibly later; dropped uncalled only when the loop ends
  // first. Without a web view (or a window system) it fails with NoWebView.
  virtual void snapshot_visible(std::string_view label, SnapshotDone done);
};

class App {
 public:
  App(AppPaths paths, Backend* backend);
  // Runs the destroy hooks before anything of the application goes.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppPaths& paths() const { return paths_; }
  StateRegistry& states() { return states_; }
  const StateRegistry& states() const { return states_; }
  template <class T>
  T* state() const {
    return states_.try_get<T>();
  }
  // The framework plugins' command table and what they keep between calls (plugin_registry.h).
  plugins::PluginState& plugins() { return *plugins_; }
  const plugins::PluginState& plugins() const { return *plugins_; }

  base::Status post_main(std::function<void()> task) { return backend_->post_main(std::move(task)); }
  void emit(std::string_view event, std::string payload_json) { backend_->emit({}, event, std::move(payload_json)); }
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
  // The window operations; see `Backend`. Main thread only.
  Backend& backend() { return *backend_; }
  const Backend& backend() const { return *backend_; }

  void request_exit(int code) { backend_->request_exit(code); }

  // The exit path a back end runs on the main thread when an exit was asked for: the
  // exit-requested listeners may keep the program running (false); otherwise the exit
  // listeners run once and the back end ends its loop (true).
  bool run_exit_path(int code);

  // Run events (ready, exit requested, exit, reopen), delivered on the main thread.
  void on_run_event(std::function<void(RunEvent&)> listener);
  void deliver_run_event(RunEvent& event);

  // A window about to be destroyed, while it can still be asked about; on the main thread.
  void on_window_closing(std::function<void(std::string_view window_label)> listener);
  void deliver_window_closing(std::string_view window_label);

  // Window events, delivered on the main thread. A close request nobody prevents gets the back
  // end's default: main ends the program, a panel is destroyed, another window hides.
  void on_window_event(std::function<void(WindowEvent&)> listener);
  void deliver_window_event(WindowEvent& event);

  // Files dropped on a window, for the listeners of the desktop side.
  void on_drop(std::function<void(std::string_view window_label, const std::vector<std::string>& paths)> listener);

  // Work that must end while the application is still whole (a timer whose callback looks up its
  // states), newest first, when the application is destroyed.
  void on_destroy(std::function<void()> hook);
  void deliver_drop(std::string_view window_label, const std::vector<std::string>& paths);

 private:
  AppPaths paths_;
  Backend* backend_;
  StateRegistry states_;
  std::unique_ptr<plugins::PluginState> plugins_;
  bool exiting_ = false;
  // Guards the listener lists below.
  std::mutex listeners_mutex_;
  std::vector<std::function<void(RunEvent&)>> run_listeners_;
  std::vector<std::function<void(std::string_view)>> closing_listeners_;
  std::vector<std::function<void(WindowEvent&)>> window_listeners_;
  std::vector<std::function<void(std::string_view, const std::vector<std::string>&)>> drop_listeners_;
  std::vector<std::function<void()>> destroy_hooks_;
};

}  // namespace framework
