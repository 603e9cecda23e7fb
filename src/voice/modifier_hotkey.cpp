#include "voice/modifier_hotkey.h"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/trim.h"
#include "framework/app.h"

namespace modifier_hotkey {
namespace {

std::optional<unsigned> modifier_of(std::string_view token) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 13> kNames{{
      {"cmd", kCommand},
      {"command", kCommand},
      {"meta", kCommand},
      {"super", kCommand},
      {"cmdorctrl", kCommand},
      {"cmdorcontrol", kCommand},
      {"commandorctrl", kCommand},
      {"commandorcontrol", kCommand},
      {"ctrl", kControl},
      {"control", kControl},
      {"alt", kAlt},
      {"option", kAlt},
      {"shift", kShift},
  }};
  for (const auto& [name, bit] : kNames) {
    if (base::ascii_iequals(name, token)) return bit;
  }
  return std::nullopt;
}

// The modifiers of a modifier-only text; nullopt when any token is something else.
std::optional<unsigned> chord_of(std::string_view text) {
  unsigned modifiers = 0;
  bool any = false;
  for (std::size_t start = 0; start <= text.size();) {
    auto end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    const auto token = base::trim_ascii_space(text.substr(start, end - start));
    start = end + 1;
    if (token.empty()) continue;
    auto bit = modifier_of(token);
    if (!bit) return std::nullopt;
    modifiers |= *bit;
    any = true;
  }
  if (!any) return std::nullopt;
  return modifiers;
}

bool accepted(unsigned modifiers) { return (modifiers & kCommand) && (modifiers & ~unsigned(kCommand)); }

}  // namespace

base::Result<Route> route(std::string_view action, std::string_view accelerator) {
  auto chord = chord_of(accelerator);
  if (!chord) return Route(Regular{});
  if (action != "dictation")
    return base::fail(fmt::format("Shortcut '{}' needs a regular key in addition to the modifiers.", accelerator));
  if (!accepted(*chord))
    return base::fail(fmt::format("Shortcut '{}' needs Win/Cmd plus at least one more modifier key.", accelerator));
  return Route(Chord{*chord});
}

bool same_chord(std::string_view a, std::string_view b) {
  auto x = chord_of(a), y = chord_of(b);
  return x && y && accepted(*x) && *x == *y;
}

base::Status bind(framework::App& app, std::string_view, Chord) {
  if (!app.state<ModifierHotkeys>()) return base::fail("Shortcut-Registry ist noch nicht bereit.");
  return base::fail("Shortcut could not be registered: modifier-only shortcuts are not available yet");
}

void unbind(framework::App&, std::string_view) {}

}  // namespace modifier_hotkey
