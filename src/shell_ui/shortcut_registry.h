#pragma once
// Global shortcuts bound to named actions: one accelerator per action, grabbed from the X
// server through platform::global_shortcut, or (for "dictation" alone) a modifier-only chord
// handed to the modifier-hotkey service. An accelerator another action holds is refused,
// whether its text is the same or only its key combination.
//
// Thread-safety: the registry guards its own data; the commands run on the main thread. The
// lock is held only for pure work, never while calling the X server or the chord service.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"

namespace framework {
class App;
}

namespace shell_ui {

inline constexpr std::string_view kDefaultAction = "quick-input";

class ShortcutRegistry {
 public:
  struct Bindings {
    std::map<std::string, std::string, std::less<>> by_action;  // action → accelerator as sent
    // Set when a holder of the lock failed midway; nothing is read from or put in it then.
    bool damaged = false;
  };

  // fn(bindings) under the lock; an exception out of fn leaves the registry damaged.
  template <class F>
  decltype(auto) with_bindings(F&& fn) {
    return bindings_.with_lock([&](Bindings& b) -> decltype(auto) {
      try {
        return std::forward<F>(fn)(b);
      } catch (...) {
        b.damaged = true;
        throw;
      }
    });
  }

 private:
  base::Guarded<Bindings> bindings_;
};

// The conflict test and the removal of the action's entry: the action's previous accelerator.
[[nodiscard]] base::Result<std::optional<std::string>> take_previous(ShortcutRegistry& registry,
                                                                     std::string_view action,
                                                                     std::string_view accelerator);

// The bodies of the commands of the same names; `action` defaults to "quick-input".
[[nodiscard]] base::Status register_global_shortcut(framework::App& app, std::optional<std::string> action,
                                                    std::string_view accelerator);
[[nodiscard]] base::Status unregister_global_shortcut(framework::App& app, std::optional<std::string> action);

// The action whose accelerator is the same key combination as the fired `shortcut`, or
// nothing (also when the registry is not managed or damaged).
[[nodiscard]] std::optional<std::string> resolve_action(framework::App& app, std::string_view shortcut);

}  // namespace shell_ui
