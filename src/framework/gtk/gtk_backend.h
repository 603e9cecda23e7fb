#pragma once
// The GTK back end: GTK 3 windows with WebKitGTK web views. Pages load from our own
// `ambrel://localhost` scheme; IPC calls arrive as POST requests on the `ipc` scheme,
// each tied to the web view that sent it and judged local or remote by its Origin.
// Events and channel messages go only to top frames showing our origin. Every web view also
// gets the drag-region and inspector-key page scripts. Dialogs and menus find every window,
// panels included, by its label through the list the back end installs for them.
//
// The web engine's data and cache live in "webview" inside the application's data and cache
// folders (0700). Closing a window is a request the application may refuse (a window event).
//
// Thread-safety: `run_gtk` owns the main thread, and the list of windows lives there. The
// back end's Backend members may be called from any thread: they answer from a copy of the
// list that the main thread publishes and hop to the main thread to act, where the window is
// looked up again. The window operations (window_details to create_window) answer at once and
// so run on the main thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/invoke.h"

namespace framework::gtk {

inline constexpr std::string_view kOrigin = "ambrel://localhost";

// What a window is made of (from the built-in window records).
using WindowSpec = framework::WindowSpec;

struct AssetResponse {
  int status = 404;
  std::string content_type = "text/plain";
  std::optional<std::string> content_security_policy;
  std::vector<std::uint8_t> body;
};

struct GtkOptions {
  std::vector<WindowSpec> windows;
  // Serves a request path on our origin (path with query, as requested).
  std::function<AssetResponse(std::string_view path)> assets;
  // RGBA icon for every window (width × height × 4 bytes), optional.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0, icon_height = 0;
  // Allow a WebDriver session to drive the main web view.
  bool automation = false;
  // Further scripts every page of ours runs at its start, after the built-in ones.
  std::vector<std::string> page_scripts;
};

// Runs the desktop application. `setup` runs on the main thread once the windows exist and
// returns the IPC handler. Fails (one line on stderr, non-zero status) without a display.
int run_gtk(GtkOptions options, std::function<IpcHandler(App&)> setup);

}  // namespace framework::gtk
