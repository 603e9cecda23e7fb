#pragma once
// The applications running on the X11 desktop, as the window manager lists them: one entry per
// process that owns a normal top-level window (_NET_CLIENT_LIST, in that order), named after
// its desktop file; the process in front (_NET_ACTIVE_WINDOW, kept current from PropertyNotify);
// a process's windows with their frames; which window lies under a point; and bringing a window
// to the front. Each Desktop holds an XCB connection of its own and checks every request.
// A window's process is the one the X server knows for the client that made it (X-Resource's
// client ids), never the _NET_WM_PID any client may write; our own windows are those of our
// own process's clients. A process's application is the desktop file that starts its program,
// or the system's desktop file its window claims when the installed package that brought that
// file also brought the program (dpkg's database tells).
//
// Thread-safety: every member of Desktop may be called from any thread (the connection is
// behind a private lock); each answers from the X server, except frontmost_pid, which reads the
// value kept from the events queued so far.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform::desktop_apps {

// A rectangle in root-window pixels: origin top left, y downwards.
struct Frame {
  double x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The bundle identifier of our own processes, and our name.
inline constexpr const char* kOwnBundleId = "dev.ambrel.desktop";
inline constexpr const char* kOwnName = "Ambrel";

// dpkg's database: which installed package brought which file.
inline constexpr const char* kPackageDatabase = "/var/lib/dpkg";

struct RunningApp {
  // The desktop-file id without ".desktop" ("org.gnome.Terminal") of the desktop file that
  // starts the process's program, the one its windows claim (_GTK_APPLICATION_ID, else the
  // desktop file whose StartupWMClass is the WM_CLASS class or instance, else the one named after
  // the class or instance, ASCII case ignored) when several do; see internal/app_identity.h.
  // When none of the system's starts it, the claimed system desktop file whose package also
  // installed the process's program (a launcher that hands over to another program). When none
  // names it so, the claim as it stands: that desktop file's id, else the claimed id, else the
  // class (empty without one), and `verified` is false.
  std::string bundle_id;
  std::string name;  // the desktop file's localized Name, else the window class
  std::int32_t pid = 0;
  // Whether a desktop file that starts this very process names it, or one that came in one
  // package with its program. An unverified name is only what some X client wrote on the
  // window: nothing may be granted by it.
  bool verified = true;
  friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

// One top-level client window (the window the application made, not the manager's frame).
struct AppWindow {
  std::uint32_t id = 0;    // the X window id, which is also the window number
  std::int32_t pid = 0;    // of the X client that made it, as the X server knows it; 0 when unknown
  std::string title;       // _NET_WM_NAME, else WM_NAME; empty when none
  Frame frame;             // the client window's rectangle in root coordinates
  bool on_screen = false;  // mapped and not minimised
};

class Desktop {
 public:
  // Connects to `display_name`; an empty name is no display (we never fall back to $DISPLAY,
  // so a program without a display of its own operates nothing). `package_database` is dpkg's
  // folder (another one only for tests); where there is none, no package vouches for a program.
  [[nodiscard]] static base::Result<std::shared_ptr<Desktop>> open(
      const std::string& display_name, const std::filesystem::path& package_database = kPackageDatabase);
  virtual ~Desktop() = default;

  // One entry per process owning NORMAL windows of _NET_CLIENT_LIST, in list order (the first
  // window of a process fixes its place); windows whose process the server does not know are
  // left out. Our own process is always kOwnBundleId / kOwnName. Fails when the window manager
  // publishes no client list.
  [[nodiscard]] virtual base::Result<std::vector<RunningApp>> running_apps() = 0;
  // The pid of the active window's owner; none when no window is active or its owner is unknown.
  [[nodiscard]] virtual std::optional<std::int32_t> frontmost_pid() = 0;
  // The NORMAL client windows of `pid`, in client-list order.
  [[nodiscard]] virtual base::Result<std::vector<AppWindow>> windows_of(std::int32_t pid) = 0;
  // The top-level client window the pointer would hit at (x, y) on the root window (stacking
  // order, override-redirect windows included, shapes ignored); none over the bare root.
  [[nodiscard]] virtual std::optional<AppWindow> window_at(double x, double y) = 0;
  // Asks the window manager to activate `window` (_NET_ACTIVE_WINDOW, source 2) and waits until
  // it is the active window, at most `wait`; fails when it did not become active in time.
  [[nodiscard]] virtual base::Status activate(std::uint32_t window,
                                              std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) = 0;
};

}  // namespace platform::desktop_apps
