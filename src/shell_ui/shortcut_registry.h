#pragma once
// Global shortcuts and the actions bound to them: the registry maps an accelerator, as it was
// registered, to the name of its action.
//
// Thread-safety: guards its own data; resolve_action may be called from any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"

namespace framework {
class App;
}

namespace shortcut_registry {

struct ShortcutRegistry {
  using Actions = std::map<std::string, std::string, std::less<>>;
  base::Guarded<Actions> actions;
};

// The action bound to `shortcut`, or nothing (also when the registry is not managed).
[[nodiscard]] std::optional<std::string> resolve_action(const framework::App& app, std::string_view shortcut);

}  // namespace shortcut_registry
