/*
 * Shows that the agent is at work, draws its pointer, and ends or pauses a session from the
 * background. ensure_indicator has the main thread build the windows, and the build leaves the
 * screen areas in the shared state. emit_pointer needs those areas to turn a global point into one
 * glow window and a position inside it, so a build has to come first. A timer and an input
 * watcher, both started by ensure_background_threads, work on the same session: the timer drops an
 * idle one and hides the windows, the watcher sets the pause flag.
 */
#include "computer_use/indicator.h"

#include <cmath>
#include <future>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "computer_use/logs.h"
#include "framework/app.h"
#include "framework/timers.h"

namespace computer_use {
namespace {

using namespace std::chrono_literals;
using ScreenArea = ComputerUseState::ScreenArea;

constexpr int kPillWidth = 440, kPillHeight = 52, kPillTop = 36;
// glide_pointer in execute.cpp waits the same 420 ms before it acts, so the two values have to
// change together.
constexpr int kGlideMs = 420;
// Without a compositor the glow keeps only a ring this wide along its edges.
constexpr int kGlowRing = 6;

// The first screen has the bare name and the others a suffix: index 2 gives "computer-use-glow-2".
// hide_indicator relies on the shared prefix to find them all.
std::string glow_label(std::size_t index) {
  return index == 0 ? std::string(kGlowWindow) : std::string(kGlowWindow) + "-" + std::to_string(index);
}

// The shortest decimal form: 1440, 1512.5.
std::string number(double v) {
  // The limit keeps the conversion to a 64-bit integer in range; infinities, NaN and fractions
  // take the general format below.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", std::int64_t(v));
  return fmt::format("{}", v);
}

framework::WindowSpec indicator_spec(std::string label, std::string url, int width, int height, bool focusable) {
  framework::WindowSpec spec;
  spec.label = std::move(label);
  spec.title = "Ambrel";
  spec.url = std::move(url);
  spec.width = width;
  spec.height = height;
  spec.resizable = false;
  spec.decorations = false;
  spec.transparent = true;
  spec.always_on_top = true;
  spec.skip_taskbar = true;
  // The window does not ask for focus when it opens; `focusable` decides whether it can receive it
  // later, which the pill may and the glows may not.
  spec.focus = false;
  spec.accept_focus = focusable;
  spec.sticky = true;
  return spec;
}

// "{label} frame=x,y wxh level=above visible=true" from what the window system tells.
std::string describe_window(framework::App& app, std::string_view label) {
  // The question marks remain when the window system has no details, so the description never
  // fails.
  std::string frame = "?", level = "?";
  if (auto d = app.backend().window_details(label)) {
    const double scale = d->scale_factor > 0 ? d->scale_factor : 1;
    frame = fmt::format("{},{} {}x{}", std::lround(d->outer.x / scale), std::lround(d->outer.y / scale),
                        std::lround(d->outer.width / scale), std::lround(d->outer.height / scale));
    level = d->always_on_top ? "above" : "normal";
  }
  const auto w = app.window(label);
  return fmt::format("{} frame={} level={} visible={}", label, frame, level, w && w->visible);
}

ScreenArea logical(const framework::MonitorDetails& m) {
  // A scale of zero or less counts as 1, which avoids a division by zero. At scale 2, a monitor
  // 2880 wide becomes 1440 wide.
  const double scale = m.scale_factor > 0 ? m.scale_factor : 1;
  return {m.name.empty() ? "?" : m.name, m.rect.x / scale, m.rect.y / scale, m.rect.width / scale,
          m.rect.height / scale};
}

}  // namespace

// Can be run again at any time: windows that exist are kept and only placed and shown anew. The
// first failure to create or show a window ends the build, and windows shown before it stay open.
base::Result<std::string> build_indicator_windows(framework::App& app, ComputerUseState& state) {
  auto& backend = app.backend();
  const auto monitors = backend.monitors();  // the primary first
  if (monitors.empty()) return base::fail("Kein Bildschirm gefunden.");
  std::vector<ScreenArea> areas;
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto area = logical(monitors[i]);
    areas.push_back(area);
    const std::string label = glow_label(i);
    if (!app.window(label)) {
      auto spec = indicator_spec(label, "/computer-use-glow", int(area.width), int(area.height), false);
      if (auto made = backend.create_window(spec); !made) return base::fail(label + ": " + made.error());
    }
    // Applied to existing windows too, so a glow follows a changed screen layout. The results of
    // placing, letting the mouse through and setting the ring are dropped; only a failed show ends
    // the build.
    framework::WindowRestore place;
    place.position = framework::WindowPlacement{int(area.left), int(area.top), 0, 0};
    place.size = framework::WindowPlacement{0, 0, int(area.width), int(area.height)};
    (void)backend.restore_window(label, place);
    (void)backend.set_ignore_cursor_events(label, true);
    (void)backend.set_edge_ring(label, kGlowRing);
    if (auto shown = app.show_window(label); !shown) return base::fail(label + " show: " + shown.error());
    lines.push_back(fmt::format("screen {} ({}) at {},{} {}x{}: {}", i, area.name, number(area.left), number(area.top),
                                number(area.width), number(area.height), describe_window(app, label)));
  }
  // Replaced only after every glow is up. The position in this list is also the number glow_label
  // uses, so the order must match the monitors.
  state.screens.with_lock([&](std::vector<ScreenArea>& s) { s = areas; });
  const auto& primary = areas.front();
  if (!app.window(kPillWindow)) {
    auto spec = indicator_spec(std::string(kPillWindow), "/computer-use-pill", kPillWidth, kPillHeight, true);
    if (auto made = backend.create_window(spec); !made) return base::fail("pill: " + made.error());
  }
  framework::WindowRestore place;
  // Centres the pill on the primary screen: with left 0 and width 1440, x is (1440 - 440) * 0.5 =
  // 500.
  place.position = framework::WindowPlacement{int(primary.left + (primary.width - kPillWidth) * 0.5),
                                              int(primary.top + kPillTop), 0, 0};
  (void)backend.restore_window(kPillWindow, place);
  if (auto shown = app.show_window(kPillWindow); !shown) return base::fail("pill show: " + shown.error());
  lines.push_back(describe_window(app, kPillWindow));
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

base::Status ensure_indicator(framework::App& app, ComputerUseState& state) {
  // The flag alone is not enough, since the pill may have gone meanwhile. Only the pill is checked
  // here, not the glows.
  if (state.indicator_shown.load()) {
    if (auto pill = app.window(kPillWindow); pill && pill->visible) return {};
    cu_log(app, "indicator: marked shown but the pill is not visible; rebuilding");
  }
  // Shared with the posted task, because that task may still run after this function has given up
  // waiting; a promise on this stack would be gone by then.
  auto answer = std::make_shared<std::promise<base::Result<std::string>>>();
  auto future = answer->get_future();
  if (auto posted = app.post_main([&app, &state, answer] { answer->set_value(build_indicator_windows(app, state)); });
      !posted)
    return base::fail("Anzeige: " + posted.error());
  base::Result<std::string> built = base::fail("Anzeige: keine Antwort vom Hauptthread.");
  // After a timeout `built` keeps the error set above, and the flag stays as it was.
  if (future.wait_for(10s) == std::future_status::ready) built = future.get();
  if (!built) {
    cu_log(app, "indicator: failed: " + built.error());
    return std::unexpected(built.error());
  }
  cu_log(app, "indicator: shown: " + *built);
  state.indicator_shown.store(true);
  return {};
}

void hide_indicator(framework::App& app, ComputerUseState& state) {
  // Cleared before the windows go, so execute_platform already refuses to act while the hiding is
  // still queued.
  state.indicator_shown.store(false);
  auto hide = [&app] {
    for (const auto& w : app.windows())
      if (w.label == kPillWindow || w.label.starts_with(kGlowWindow)) (void)app.hide_window(w.label);
  };
  // Windows change on the main thread; the request is posted and not waited for.
  if (!app.post_main(hide)) hide();
  cu_log(app, "indicator: hidden");
}

bool emit_pointer(framework::App& app, ComputerUseState& state, std::string_view kind, double x, double y) {
  // Works on a copy, so the list is not locked while messages are sent.
  const auto areas = state.screens.with_lock([](const std::vector<ScreenArea>& s) { return s; });
  std::optional<std::size_t> on;
  for (std::size_t i = 0; i < areas.size() && !on; ++i) {
    const auto& a = areas[i];
    // The left and top edges belong to a screen, the right and bottom ones do not. With two
    // screens 1440 wide side by side, x = 1440 falls on the second only.
    if (a.left <= x && x < a.left + a.width && a.top <= y && y < a.top + a.height) on = i;
  }
  if (!on) {
    cu_log(app, fmt::format("pointer: {},{} is on no monitor", std::lround(x), std::lround(y)));
    return false;
  }
  // The other glows drop their pointer first, so that it does not remain on a screen it has left.
  for (std::size_t k = 0; k < areas.size(); ++k)
    if (k != *on) app.emit_to(glow_label(k), "computer-use-pointer-hide", "{}");
  const std::string label = glow_label(*on);
  const auto glow = app.window(label);
  if (!glow) {
    cu_log(app, fmt::format("pointer: no window {} for screen {}", label, *on));
    return false;
  }
  const auto& a = areas[*on];
  // The glow draws in its own coordinates: x = 1500 on a screen that starts at 1440 is sent as 60.
  nlohmann::json payload{{"glideMs", kGlideMs}, {"kind", kind}, {"x", x - a.left}, {"y", y - a.top}};
  app.emit_to(label, "computer-use-pointer", payload.dump());
  cu_log(app, fmt::format("pointer: {} at {},{} on screen {} ({}) in {} frame={},{} {}x{} level=above visible={}", kind,
                          std::lround(x - a.left), std::lround(y - a.top), *on, a.name, label, number(a.left),
                          number(a.top), number(a.width), number(a.height), glow->visible));
  return glow->visible;
}

base::Status cu_test_indicator(framework::App& app, ComputerUseState& state, bool tour) {
  // Clearing the flag forces a full rebuild even when the windows are already up.
  state.indicator_shown.store(false);
  if (auto up = ensure_indicator(app, state); !up) return up;
  cu_log(app, fmt::format("indicator: test (tour={})", tour));
  const auto started = base::clock().steady_now();
  if (tour) {
    const auto areas = state.screens.with_lock([](const std::vector<ScreenArea>& s) { return s; });
    constexpr struct {
      const char* kind;
      double fx, fy;
    } kSteps[] = {
        {"click", 0.3, 0.3}, {"click", 0.7, 0.35}, {"scroll", 0.62, 0.7}, {"click", 0.35, 0.62}, {"click", 0.5, 0.5}};
    for (const auto& a : areas) {
      // The steps are fractions of the screen, so 0.3 of 1440 is 432. Five drawn steps take 6.6 s;
      // with two screens the tour lasts 13.2 s, and the wait until 10 s after the start is then
      // already over.
      for (const auto& step : kSteps) {
        if (emit_pointer(app, state, step.kind, a.left + step.fx * a.width, a.top + step.fy * a.height))
          (void)base::clock().sleep_until(base::clock().steady_now() + 1320ms, state.sweep_cancel);
      }
    }
  }
  (void)base::clock().sleep_until(started + 10s, state.sweep_cancel);
  bool session = false;
  // If the lock cannot be had, this counts as no session and the windows are hidden; a running
  // session keeps them.
  if (auto lock = state.lock()) session = (*lock)->session.has_value();
  if (!session) hide_indicator(app, state);
  return {};
}

void idle_sweep_pass(framework::App& app, ComputerUseState& state) {
  {
    // The block ends before the lock is taken a second time below, so the pass never waits for a
    // lock it holds itself.
    auto lock = state.lock();
    if (!lock || !(*lock)->session) return;
    if (base::clock().steady_now() - (*lock)->session->last_action_at <= 90s) return;
  }
  if (auto lock = state.lock()) (*lock)->session.reset();
  hide_indicator(app, state);
  emit_status(app, std::nullopt);
}

void on_input_event(framework::App& app, ComputerUseState& state, const InputEvent& event) {
  const bool user = !event.agent;
  // While paused, the only thing still done is noting the time of the user's latest input.
  if (state.paused.load()) {
    if (user) state.last_user_input_ms.store(now_ms());
    return;
  }
  std::int32_t pid = 0;
  {
    // Does not wait for the lock, so the watcher's thread is not held up; when the lock is busy,
    // this event is skipped.
    auto lock = state.try_lock();
    if (!lock || !(*lock)->session) return;
    pid = (*lock)->session->pid;
  }
  const std::uint64_t now = now_ms(), last = state.last_agent_input_ms.load();
  // The values are unsigned, so a last action stamped later than `now` must give 0 and not wrap
  // round to a huge gap.
  const std::uint64_t gap = now > last ? now - last : 0;
  // A gap of 1200 ms is ignored, while 1501 ms can pause the agent, provided the session's process
  // is the frontmost one.
  if (!user || gap <= 1500) return;
  const auto front = state.desktop().frontmost_pid();
  if (!front || *front != pid) return;
  state.paused.store(true);
  state.last_user_input_ms.store(now);
  cu_log(app, fmt::format("paused: user input {} on the target app, {} ms after our last action",
                          platform::input_watcher::input_kind_name(event.kind), gap));
  std::optional<nlohmann::ordered_json> view;
  if (auto lock = state.try_lock()) view = session_view(state, **lock);
  emit_status(app, view);
}

void ensure_background_threads(framework::App& app, ComputerUseState& state) {
  // exchange returns the old value, so of several concurrent callers only one registers the timer
  // and the cleanup.
  if (!state.sweep_started.exchange(true)) {
    // The sweep looks up the application, so it ends before the application goes.
    app.on_destroy([&state] {
      // Also ends the waits in cu_test_indicator, which sleep on this same flag.
      state.sweep_cancel.store(true);
      state.idle_sweep.cancel();
      state.desktop().stop_watcher();
    });
    // It may wait for the state's lock, so not on the executor.
    state.idle_sweep = framework::timers().every(
        5s, 5s, "computer-use-sweep", [&app, &state] { idle_sweep_pass(app, state); },
        framework::TimerRuns::OnBlockingPool);
  }
  // The flag is claimed before the start, so two callers cannot both start a watcher. A failed
  // start gives it back, and the next call tries again.
  if (!state.watcher_running.exchange(true)) {
    auto started =
        state.desktop().start_watcher([&app, &state](const InputEvent& event) { on_input_event(app, state, event); });
    if (!started) {
      cu_log(app, "input watcher unavailable (" + started.error() + ")");
      state.watcher_running.store(false);
    }
  }
}

}  // namespace computer_use
