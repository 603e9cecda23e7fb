/*
 * Finds the application's folders, looks up windows and hands events from the back end to
 * registered listeners. The listener lists share listeners_mutex_: delivery copies a list under
 * the lock, releases it, then calls the copies in registration order. The exit path is built on
 * run-event delivery and records in exiting_ that it went through. The Backend defaults defined
 * here fail, so a back end overrides what its desktop can do.
 */
#include "framework/app.h"

#include <cstdlib>

#include "base/panic_barrier.h"
#include "framework/plugins/plugin_registry.h"

namespace framework {
namespace {

// An unset variable and an empty one both give an empty path, so callers need a single test.
std::filesystem::path env_path(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::filesystem::path(v) : std::filesystem::path();
}

}  // namespace

App::App(AppPaths paths, Backend* backend)
    : paths_(std::move(paths)), backend_(backend), plugins_(std::make_unique<plugins::PluginState>()) {}

// A folder whose base is unknown stays empty rather than becoming a relative path. With
// HOME=/home/u and XDG_CACHE_HOME unset, cache_dir is /home/u/.cache plus the bundle id; with HOME
// unset too, it is empty.
AppPaths AppPaths::from_environment() {
  AppPaths p;
  p.home = env_path("HOME");
  auto xdg = [&](const char* var, const char* fallback) {
    auto v = env_path(var);
    // A relative value counts as unset, since it would depend on the working directory.
    if (v.is_absolute()) return v;
    return p.home.empty() ? std::filesystem::path() : p.home / fallback;
  };
  const std::string bundle(kBundleId);
  auto data = xdg("XDG_DATA_HOME", ".local/share");
  auto state = xdg("XDG_STATE_HOME", ".local/state");
  auto cache = xdg("XDG_CACHE_HOME", ".cache");
  auto config = xdg("XDG_CONFIG_HOME", ".config");
  if (!data.empty()) p.data_dir = data / bundle;
  if (!state.empty()) p.log_dir = state / bundle / "logs";
  if (!cache.empty()) p.cache_dir = cache / bundle;
  if (!config.empty()) p.config_dir = config / bundle;
  auto runtime = env_path("XDG_RUNTIME_DIR");
  if (runtime.is_absolute()) p.runtime_dir = runtime / bundle;
  auto tmp = env_path("TMPDIR");
  p.temp_dir = tmp.is_absolute() ? tmp : std::filesystem::path("/tmp");
  return p;
}

std::optional<WindowInfo> App::window(std::string_view label) const {
  for (auto& w : backend_->windows()) {
    if (w.label == label) return w;
  }
  return std::nullopt;
}

namespace {
std::unexpected<std::string> unsupported() { return base::fail("not supported without a window system"); }
}  // namespace

base::Result<WindowDetails> Backend::window_details(std::string_view) const { return unsupported(); }
base::Result<ScreenRect> Backend::cursor_position() const { return unsupported(); }
base::Status Backend::window_action(std::string_view, WindowAction) { return unsupported(); }
base::Status Backend::set_background_color(std::string_view, std::optional<std::uint32_t>) { return unsupported(); }
base::Status Backend::set_theme(std::optional<std::string>) { return unsupported(); }
base::Status Backend::set_zoom(std::string_view, double) { return unsupported(); }
base::Status Backend::restore_window(std::string_view, const WindowRestore&) { return unsupported(); }
base::Status Backend::create_window(const WindowSpec&) { return unsupported(); }
base::Status Backend::set_ignore_cursor_events(std::string_view, bool) { return unsupported(); }
base::Status Backend::set_edge_ring(std::string_view, int) { return unsupported(); }
base::Status Backend::navigate(std::string_view, std::string_view) { return unsupported(); }
base::Status Backend::set_title(std::string_view, std::string_view) { return unsupported(); }
base::Status Backend::show_web_inspector(std::string_view) { return unsupported(); }
// Calls done before returning, so a caller must not hold a lock that the callback takes.
void Backend::snapshot_visible(std::string_view, SnapshotDone done) {
  done(std::unexpected(SnapshotFailure::NoWebView));
}

void App::on_run_event(std::function<void(RunEvent&)> listener) {
  std::lock_guard lock(listeners_mutex_);
  run_listeners_.push_back(std::move(listener));
}

void App::deliver_run_event(RunEvent& event) {
  std::vector<std::function<void(RunEvent&)>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    // The copy lets a listener register another without locking the mutex twice on one thread,
    // which std::mutex forbids; the newcomer first hears the next event.
    listeners = run_listeners_;
  }
  for (auto& l : listeners) base::guard_os_callback("run-event", [&] { l(event); });
}

// Asks first, then commits. The listeners share one prevent flag, so a single one setting it is
// enough to stay running; exiting_ is then still false and a later request asks again.
bool App::run_exit_path(int code) {
  if (exiting_) return false;
  bool prevent = false;
  RunEvent requested{RunEventKind::ExitRequested, code, &prevent};
  deliver_run_event(requested);
  if (prevent) return false;
  // Set before delivery, so an Exit listener that comes back here gets false instead of starting a
  // second round.
  exiting_ = true;
  RunEvent exit{RunEventKind::Exit, code};
  deliver_run_event(exit);
  return true;
}

void App::on_window_closing(std::function<void(std::string_view)> listener) {
  std::lock_guard lock(listeners_mutex_);
  closing_listeners_.push_back(std::move(listener));
}

// The label is passed on as a view: a listener that keeps it beyond the call must copy it.
void App::deliver_window_closing(std::string_view window_label) {
  std::vector<std::function<void(std::string_view)>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners = closing_listeners_;
  }
  for (auto& l : listeners) base::guard_os_callback("window-event", [&] { l(window_label); });
}

void App::on_window_event(std::function<void(WindowEvent&)> listener) {
  std::lock_guard lock(listeners_mutex_);
  window_listeners_.push_back(std::move(listener));
}

void App::deliver_window_event(WindowEvent& event) {
  std::vector<std::function<void(WindowEvent&)>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners = window_listeners_;
  }
  for (auto& l : listeners) base::guard_os_callback("window-event", [&] { l(event); });
}

// Hooks run in the destructor's body, before the members are destroyed, so they can still use
// states and plugins. They are swapped out first so that none runs under the lock. A hook must not
// throw, as a destructor is noexcept by default.
App::~App() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(listeners_mutex_);
    hooks.swap(destroy_hooks_);
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}

void App::on_destroy(std::function<void()> hook) {
  std::lock_guard lock(listeners_mutex_);
  destroy_hooks_.push_back(std::move(hook));
}

void App::on_drop(std::function<void(std::string_view, const std::vector<std::string>&)> listener) {
  std::lock_guard lock(listeners_mutex_);
  drop_listeners_.push_back(std::move(listener));
}

void App::deliver_drop(std::string_view window_label, const std::vector<std::string>& paths) {
  std::vector<std::function<void(std::string_view, const std::vector<std::string>&)>> listeners;
  {
    std::lock_guard lock(listeners_mutex_);
    listeners = drop_listeners_;
  }
  for (auto& l : listeners) base::guard_os_callback("drag-drop", [&] { l(window_label, paths); });
}

}  // namespace framework
