#include "shell_ui/main_window.h"

#include <chrono>
#include <utility>

#include "base/log.h"
#include "framework/app.h"
#include "shell_ui/hidden_launch.h"
#include "update_and_reporting/auto_update.h"

namespace shell_ui {
namespace {

constexpr std::chrono::seconds kFallbackDelay{2};

void hide_later(framework::App& app, std::string window_label, std::string_view why) {
  base::log_debug("main-window", std::string(why));
  (void)app.post_main([&app, window_label = std::move(window_label)] { (void)app.hide_window(window_label); });
}

}  // namespace

void PendingFullscreenHide::start_fallback(framework::App& app, std::string window_label) {
  fallbacks_.with_lock([&](Fallbacks& f) {
    if (f.stopping) return;
    std::erase_if(f.timers, [](const framework::Timer& t) { return !t.pending(); });
    f.timers.push_back(framework::timers().after(
        kFallbackDelay, "fullscreen-hide-fallback", [&app, window_label = std::move(window_label), pending = pending_] {
          if (pending->exchange(false)) hide_later(app, window_label, "hidden by the full-screen fallback");
        }));
  });
}

void PendingFullscreenHide::stop() {
  // Cancelled outside the lock: a running fallback is waited for.
  auto timers = fallbacks_.with_lock([](Fallbacks& f) {
    f.stopping = true;
    return std::exchange(f.timers, {});
  });
  for (auto& t : timers) t.cancel();
}

void install(framework::App& app, std::string_view window_label) {
  auto state = std::make_shared<PendingFullscreenHide>();
  if (!app.states().manage(state, "PendingFullscreenHide")) return;
  app.on_window_event([&app, label = std::string(window_label), pending = state->flag()](framework::WindowEvent& e) {
    if (e.kind != framework::WindowEventKind::LeftFullscreen || e.window_label != label) return;
    if (pending->exchange(false)) hide_later(app, label, "hidden after leaving full screen");
  });
  // The fallbacks hold the application; they are cancelled before it ends.
  app.on_run_event([state](framework::RunEvent& e) {
    if (e.kind == framework::RunEventKind::Exit) state->stop();
  });
}

void hide_main_window(framework::App& app, std::string_view window_label) {
  // However it was shown, a closed main is not brought back by a reveal that comes by itself.
  if (auto* launch = app.state<HiddenLaunch>()) launch->shown.exchange(true);
  auto details = app.backend().window_details(window_label);
  auto* state = app.state<PendingFullscreenHide>();
  if (!details || !details->fullscreen || !state) {
    base::log_debug("main-window", "close requested: hidden");
    (void)app.hide_window(window_label);
    return;
  }
  base::log_debug("main-window", "close requested in full screen: leaving it first");
  state->flag()->exchange(true);
  framework::WindowRestore leave;
  leave.fullscreen = false;
  if (!app.backend().restore_window(window_label, leave)) {
    state->flag()->exchange(false);
    (void)app.hide_window(window_label);
    return;
  }
  state->start_fallback(app, std::string(window_label));
}

}  // namespace shell_ui

void handle_window_event(framework::App& app, framework::WindowEvent& event) {
  if (event.kind != framework::WindowEventKind::CloseRequested || event.window_label != "main") return;
  if (event.prevent_close) *event.prevent_close = true;
  shell_ui::hide_main_window(app, "main");
}

void reveal_main_window(framework::App& app) {
  base::log_debug("main-window", "the front end's first screen is built");
  auto* launch = app.state<HiddenLaunch>();
  if (launch) launch->painted.exchange(true);
  if (launch && (launch->hidden.load() || launch->shown.load())) return;
  // The start-up update reveals the window itself when it stops holding it back.
  if (auto* update = app.state<update_and_reporting::AutoUpdateState>(); update && update->startup_phase.load() != 0)
    return;
  focus_main_window(app);
}

void reveal_if_painted(framework::App& app) {
  auto* launch = app.state<HiddenLaunch>();
  if (!launch || !launch->painted.load() || launch->hidden.load() || launch->shown.load()) return;
  focus_main_window(app);
}

void focus_main_window(framework::App& app) {
  auto* launch = app.state<HiddenLaunch>();
  if (launch) launch->hidden.exchange(false);
  // X11 has no application-level hide to undo: showing the window is all there is.
  if (!app.window("main")) return;
  if (launch) launch->shown.exchange(true);
  (void)app.show_window("main");
  // Un-minimises and raises it with the focus, after the show, on the main thread.
  (void)app.focus_window("main");
}
