#pragma once
// Modifier-only hotkeys (chords of modifier keys alone, such as Super+Alt), which the global
// shortcut registry hands over to dictation. A listener on the whole keyboard feeds a chord
// tracker, whose "pressed", "released", "tapped" and "cancelled" reach the front end through
// the dispatcher shell_ui installs (voice lies below shell_ui and cannot call it).
//
// Thread-safety: route, same_chord and ChordTracker are pure; the state guards its own data;
// bind, unbind and the web-view feed run on the main thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"

namespace framework {
class App;
}

namespace voice {

enum Modifier : unsigned { kCommand = 1, kControl = 2, kAlt = 4, kShift = 8 };

// A set of Modifier bits.
struct Chord {
  unsigned modifiers = 0;
  friend bool operator==(const Chord&, const Chord&) = default;
};
// An accelerator with a regular key, for the key grabs.
struct Regular {
  friend bool operator==(const Regular&, const Regular&) = default;
};
using Route = std::variant<Regular, Chord>;

// A modifier-only text is accepted only for "dictation" and only with Command plus one more
// modifier; the error texts name the accelerator.
[[nodiscard]] base::Result<Route> route(std::string_view action, std::string_view accelerator);

// Both texts are accepted chords (Command plus one more) of the same modifiers.
[[nodiscard]] bool same_chord(std::string_view a, std::string_view b);

struct Binding {
  std::string action;
  unsigned modifiers = 0;
};

using Time = std::chrono::steady_clock::time_point;

// ---- the chord tracker ----

struct ModifiersChanged {
  unsigned modifiers = 0;
};
struct KeyDown {
  unsigned modifiers = 0;  // held when the regular key went down
};
struct Tick {};
using TrackerInput = std::variant<ModifiersChanged, KeyDown, Tick>;

struct Output {
  std::string action;
  std::string_view state;  // "pressed", "released", "cancelled", "tapped"
  friend bool operator==(const Output&, const Output&) = default;
};

struct Idle {};
struct Pending {
  std::string action;
  Time deadline;
  unsigned chord = 0;
};
struct Held {
  std::string action;
  unsigned chord = 0;
};
struct Releasing {
  std::string action;
  Time deadline;
};
struct Blocked {};
using Phase = std::variant<Idle, Pending, Held, Releasing, Blocked>;

class ChordTracker {
 public:
  static constexpr std::chrono::milliseconds kTapLimit{200};
  [[nodiscard]] std::vector<Output> step(const TrackerInput& input, Time now, std::span<const Binding> bindings);
  [[nodiscard]] const Phase& phase() const { return phase_; }
  [[nodiscard]] unsigned modifiers() const { return modifiers_; }
  // The next deadline of a pending or releasing chord.
  [[nodiscard]] std::optional<Time> deadline() const;
  void reset() { *this = ChordTracker(); }

 private:
  Phase phase_ = Idle{};
  unsigned modifiers_ = 0;
};

// ---- the listener ----

// Where the chord states go; shell_ui installs its global-shortcut dispatcher at start-up.
using Dispatcher = std::function<void(framework::App&, std::string_view action, std::string_view state)>;
void install_dispatcher(Dispatcher dispatcher);

class Worker;

struct ModifierHotkeys {
  ModifierHotkeys();
  ~ModifierHotkeys();
  std::shared_ptr<base::Guarded<std::vector<Binding>>> bindings;
  base::Guarded<std::unique_ptr<Worker>> worker;
};

// Replaces the action's chord binding and starts the listener when none runs. Errors:
// "Shortcut-Registry ist noch nicht bereit.", "Shortcut could not be registered: {}",
// "Shortcut thread could not be started: {}".
[[nodiscard]] base::Status bind(framework::App& app, std::string_view action, Chord chord);
// Removes the action's chord binding; the last one gone stops the listener.
void unbind(framework::App& app, std::string_view action);
// The modifiers the web view saw (it may hold keys the listener missed); nothing without a
// listener.
void webview_input(framework::App& app, bool key_down, unsigned modifiers);

}  // namespace voice
