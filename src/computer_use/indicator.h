#pragma once
// What the user sees while the agent works: the pill at the top of the primary screen and a
// glowing frame over every screen, in which the front end draws the agent's pointer; the idle
// sweep that ends a session after 90 s without an action (every 5 s on the runtime's timers);
// and the input watcher that pauses the agent when the user works in the target application.
//
// Thread-safety: the windows are built on the main thread (ensure_indicator posts there and
// waits); hide_indicator and emit_pointer may be called from any thread.

#include <string>
#include <string_view>

#include "base/result.h"
#include "computer_use/computer_use.h"

namespace framework {
class App;
}

namespace computer_use {

inline constexpr std::string_view kPillWindow = "computer-use-pill";
inline constexpr std::string_view kGlowWindow = "computer-use-glow";

// Not on the main thread: it waits for it (10 s at most).
[[nodiscard]] base::Status ensure_indicator(framework::App& app, ComputerUseState& state);
// Main thread: builds or moves and shows every window; a description of them.
[[nodiscard]] base::Result<std::string> build_indicator_windows(framework::App& app, ComputerUseState& state);
void hide_indicator(framework::App& app, ComputerUseState& state);
// Sends the glide to the glow of the screen under the global point; whether it is drawn.
[[nodiscard]] bool emit_pointer(framework::App& app, ComputerUseState& state, std::string_view kind, double x,
                                double y);
[[nodiscard]] base::Status cu_test_indicator(framework::App& app, ComputerUseState& state, bool tour);

// Starts the idle sweep and the input watcher once each (the watcher again after it gave up).
void ensure_background_threads(framework::App& app, ComputerUseState& state);
// One pass of the idle sweep: ends a session idle for more than 90 s.
void idle_sweep_pass(framework::App& app, ComputerUseState& state);
// What the watcher does with one key press or click.
void on_input_event(framework::App& app, ComputerUseState& state, const InputEvent& event);

}  // namespace computer_use
