/*
 * Binds global shortcuts to named actions and finds the action again when one fires. Registering
 * runs in a fixed order: route the text to a chord or a regular accelerator, test for conflicts
 * and take the action's old entry out, release the old keys, claim the new ones, then record the
 * binding. The lock is let go between the table steps, so record tests once more whether the table
 * is still usable. Unregistering takes the entry out before it releases the grab.
 */
#include "shell_ui/shortcut_registry.h"

#include <memory>

#include <fmt/format.h>

#include "framework/app.h"
#include "platform/global_shortcut/global_shortcut.h"
#include "voice/modifier_hotkey.h"

namespace shell_ui {
namespace {

namespace gs = platform::global_shortcut;

constexpr std::string_view kNotReady = "Shortcut-Registry ist noch nicht bereit.";
constexpr std::string_view kDamaged = "Shortcut-Registry ist beschädigt.";

bool is_regular(std::string_view text) { return gs::parse_accelerator(text).has_value(); }

// Two texts that grab the same keys: one X grab would serve both, and releasing one would
// silently kill the other.
bool same_keys(std::string_view a, std::string_view b) {
  // Text that does not parse matches nothing here; take_previous compares chords separately.
  auto x = gs::parse_accelerator(a), y = gs::parse_accelerator(b);
  return x && y && *x == *y;
}

// Failures of releasing a grab are of no use to the caller.
void release(std::string_view accelerator) {
  // Text that does not parse as an accelerator is passed over, so callers may hand in whatever the
  // table held.
  if (auto os = gs::installed(); os && is_regular(accelerator)) (void)os->unregister_shortcut(accelerator);
}

// Fails when no shortcut backend is installed. A grab of the same text is dropped first, so
// registering an unchanged accelerator does not collide with its own earlier grab.
base::Status grab(std::string_view accelerator) {
  auto os = gs::installed();
  if (!os) return base::fail("no display");
  (void)os->unregister_shortcut(accelerator);
  return os->register_shortcut(accelerator);
}

// Records the binding; a registry damaged meanwhile takes nothing, and the grab or chord
// just made is let go so no key stays taken without an entry.
base::Status record(framework::App& app, ShortcutRegistry& registry, const std::string& action,
                    std::string_view accelerator, bool chord) {
  const bool recorded = registry.with_bindings([&](ShortcutRegistry::Bindings& b) {
    if (b.damaged) return false;
    b.by_action[action] = std::string(accelerator);
    return true;
  });
  if (recorded) return {};
  if (chord) {
    voice::unbind(app, action);
  } else {
    release(accelerator);
  }
  return base::fail(std::string(kDamaged));
}

}  // namespace

base::Result<std::optional<std::string>> take_previous(ShortcutRegistry& registry, std::string_view action,
                                                       std::string_view accelerator) {
  return registry.with_bindings([&](ShortcutRegistry::Bindings& b) -> base::Result<std::optional<std::string>> {
    if (b.damaged) return base::fail(std::string(kDamaged));
    // The whole table is searched before the entry is touched, so a refusal leaves the action's
    // old binding in place. The action's own entry is skipped, which lets it be bound again to the
    // same keys.
    for (const auto& [other, held] : b.by_action) {
      if (other == action) continue;
      if (held == accelerator || same_keys(held, accelerator) || voice::same_chord(held, accelerator))
        return base::fail(fmt::format("Shortcut '{}' is already bound to '{}'.", accelerator, other));
    }
    auto it = b.by_action.find(action);
    if (it == b.by_action.end()) return std::optional<std::string>();
    auto previous = std::move(it->second);
    b.by_action.erase(it);
    return std::optional<std::string>(std::move(previous));
  });
}

base::Status register_global_shortcut(framework::App& app, std::optional<std::string> requested,
                                      std::string_view accelerator) {
  const std::string action = requested.value_or(std::string(kDefaultAction));
  ASSIGN_OR_RETURN(auto route, voice::route(action, accelerator));

  if (auto* chord = std::get_if<voice::Chord>(&route)) {
    auto* registry = app.state<ShortcutRegistry>();
    if (!registry) return base::fail(std::string(kNotReady));
    ASSIGN_OR_RETURN(auto previous, take_previous(*registry, action, accelerator));
    // The action may have held a regular grab until now, which has to go before the chord takes
    // over.
    if (previous) release(*previous);
    TRY(voice::bind(app, action, *chord));
    return record(app, *registry, action, accelerator, true);
  }

  // Parsed before the registry is touched, so a malformed text leaves the old binding alone.
  if (auto parsed = gs::parse_accelerator(accelerator); !parsed)
    return base::fail("Invalid shortcut format: " + parsed.error());
  auto* registry = app.state<ShortcutRegistry>();
  if (!registry) return base::fail(std::string(kNotReady));
  ASSIGN_OR_RETURN(auto previous, take_previous(*registry, action, accelerator));
  // An unchanged text is left to grab, which drops the old grab itself. The unbind after it covers
  // an action that held a chord until now. The entry is already out of the table, so a refused
  // grab leaves the action unbound.
  if (previous && *previous != accelerator) release(*previous);
  voice::unbind(app, action);
  if (!grab(accelerator))
    return base::fail(fmt::format("Shortcut '{}' could not be registered. It might already be in use.", accelerator));
  return record(app, *registry, action, accelerator, false);
}

base::Status unregister_global_shortcut(framework::App& app, std::optional<std::string> requested) {
  const std::string action = requested.value_or(std::string(kDefaultAction));
  // Comes before the registry test, so a chord is unbound even when the registry is missing or
  // damaged.
  voice::unbind(app, action);
  auto* registry = app.state<ShortcutRegistry>();
  if (!registry) return base::fail(std::string(kNotReady));
  ASSIGN_OR_RETURN(auto held, registry->with_bindings(
                                  [&](ShortcutRegistry::Bindings& b) -> base::Result<std::optional<std::string>> {
                                    if (b.damaged) return base::fail(std::string(kDamaged));
                                    auto node = b.by_action.extract(action);
                                    // An action without a binding is no error.
                                    if (node.empty()) return std::optional<std::string>();
                                    return std::optional<std::string>(std::move(node.mapped()));
                                  }));
  if (held) release(*held);
  return {};
}

std::optional<std::string> resolve_action(framework::App& app, std::string_view shortcut) {
  auto* registry = app.state<ShortcutRegistry>();
  if (!registry) return std::nullopt;
  auto fired = gs::parse_accelerator(shortcut);
  if (!fired) return std::nullopt;
  return registry->with_bindings([&](const ShortcutRegistry::Bindings& b) -> std::optional<std::string> {
    if (b.damaged) return std::nullopt;
    // Compares parsed keys rather than text, because the reported shortcut may be spelled
    // differently from the stored one.
    for (const auto& [action, accelerator] : b.by_action) {
      if (auto parsed = gs::parse_accelerator(accelerator); parsed && *parsed == *fired) return action;
    }
    return std::nullopt;
  });
}

}  // namespace shell_ui
