#pragma once
// Modifier-only hotkeys (chords of modifier keys alone, such as Cmd+Option), which the global
// shortcut registry hands over to dictation. `route` and `same_chord` are pure. The chord
// listener is not built yet: `bind` refuses every chord and `unbind` has nothing to release.
//
// Thread-safety: route and same_chord are pure; the state guards its own data.

#include <mutex>
#include <string_view>
#include <variant>

#include "base/result.h"

namespace framework {
class App;
}

namespace modifier_hotkey {

struct ModifierHotkeys {
  std::mutex mutex;  // guards the chord bindings once the listener holds any
};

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

// Replaces the action's chord binding. Until the listener lands it answers
// "Shortcut could not be registered: {}".
[[nodiscard]] base::Status bind(framework::App& app, std::string_view action, Chord chord);
// Removes the action's chord binding; nothing when there is none.
void unbind(framework::App& app, std::string_view action);

}  // namespace modifier_hotkey
