// The model's key-combination texts, the key names' X key symbols, and screenshot points.
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "platform/synthetic_input/synthetic_input.h"

namespace platform::synthetic_input {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 13> kAliases{{
    {"esc", "escape"},
    {"del", "forwarddelete"},
    {"entf", "forwarddelete"},
    {"backspace", "delete"},
    {"rücktaste", "delete"},
    {"enter", "return"},
    {"eingabe", "return"},
    {"leer", "space"},
    {"leertaste", "space"},
    {"arrowup", "up"},
    {"arrowdown", "down"},
    {"arrowleft", "left"},
    {"arrowright", "right"},
}};

enum class Modifier { kCommand, kShift, kOption, kControl };

constexpr std::array<std::pair<std::string_view, Modifier>, 18> kModifiers{{
    {"cmd", Modifier::kCommand},
    {"command", Modifier::kCommand},
    {"meta", Modifier::kCommand},
    {"super", Modifier::kCommand},
    {"befehl", Modifier::kCommand},
    {"⌘", Modifier::kCommand},
    {"shift", Modifier::kShift},
    {"umschalt", Modifier::kShift},
    {"⇧", Modifier::kShift},
    {"alt", Modifier::kOption},
    {"opt", Modifier::kOption},
    {"option", Modifier::kOption},
    {"wahl", Modifier::kOption},
    {"⌥", Modifier::kOption},
    {"ctrl", Modifier::kControl},
    {"control", Modifier::kControl},
    {"strg", Modifier::kControl},
    {"⌃", Modifier::kControl},
}};

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 29> kNamedKeys{{
    {"return", XK_Return}, {"tab", XK_Tab},
    {"space", XK_space},   {"delete", XK_BackSpace},
    {"escape", XK_Escape}, {"forwarddelete", XK_Delete},
    {"home", XK_Home},     {"end", XK_End},
    {"pageup", XK_Prior},  {"pagedown", XK_Next},
    {"left", XK_Left},     {"right", XK_Right},
    {"up", XK_Up},         {"down", XK_Down},
    {"f1", XK_F1},         {"f2", XK_F2},
    {"f3", XK_F3},         {"f4", XK_F4},
    {"f5", XK_F5},         {"f6", XK_F6},
    {"f7", XK_F7},         {"f8", XK_F8},
    {"f9", XK_F9},         {"f10", XK_F10},
    {"f11", XK_F11},       {"f12", XK_F12},
    {"`", XK_grave},       {"'", XK_apostrophe},
    {"\\", XK_backslash},
}};

// The one-character keys of the layout the names come from; each is its own Latin-1 key symbol.
constexpr std::string_view kCharacterKeys = "abcdefghijklmnopqrstuvwxyz0123456789=-][;,/.";

}  // namespace

std::optional<std::uint32_t> key_code(std::string_view name) {
  for (const auto& [key, sym] : kNamedKeys)
    if (key == name) return sym;
  if (name.size() == 1 && kCharacterKeys.find(name[0]) != std::string_view::npos)
    return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0]));
  return std::nullopt;
}

base::Result<KeyCombo> parse_key_combo(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    const std::string_view part = base::trim_unicode_white_space(
        text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (!part.empty()) parts.push_back(base::unicode_lower(part));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (parts.empty()) return base::fail("Leere Tastenkombination.");
  KeyCombo combo;
  combo.key = parts.back();
  for (const auto& [alias, key] : kAliases)
    if (alias == combo.key) combo.key = std::string(key);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto found =
        std::ranges::find(kModifiers, std::string_view(parts[i]), &std::pair<std::string_view, Modifier>::first);
    if (found == kModifiers.end()) return base::fail("Unbekannter Modifikator: " + parts[i]);
    switch (found->second) {
      case Modifier::kCommand: combo.command = true; break;
      case Modifier::kShift: combo.shift = true; break;
      case Modifier::kOption: combo.option = true; break;
      case Modifier::kControl: combo.control = true; break;
    }
  }
  if (!key_code(combo.key)) return base::fail("Unbekannte Taste: " + combo.key);
  return combo;
}

KeyCombo as_sent(KeyCombo combo) {
  combo.control = combo.control || combo.command;
  combo.command = false;
  return combo;
}

bool leaves_text_alone(const KeyCombo& combo) {
  if (combo.command || combo.control || combo.option) return false;
  constexpr std::string_view kMoving[] = {"tab",  "escape", "return", "left",   "right",   "up",
                                          "down", "home",   "end",    "pageup", "pagedown"};
  if (std::ranges::find(kMoving, std::string_view(combo.key)) != std::end(kMoving)) return true;
  // The function keys.
  return combo.key.size() >= 2 && combo.key[0] == 'f' &&
         std::ranges::all_of(combo.key.substr(1), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::pair<double, double>> image_point_to_screen(const Frame& window, std::uint32_t width,
                                                               std::uint32_t height, double x, double y) {
  if (width == 0 || height == 0 || x < 0 || y < 0 || x > width || y > height) return std::nullopt;
  return std::pair{window.x + x * window.width / width, window.y + y * window.height / height};
}

std::string_view typed_name(Typed typed) { return typed == Typed::kInserted ? "inserted" : "typed"; }

std::string_view pressed_name(Pressed pressed) {
  switch (pressed) {
    case Pressed::kMenu: return "menu";
    case Pressed::kPressed: return "pressed";
    case Pressed::kClicked: return "clicked";
  }
  return "clicked";
}

}  // namespace platform::synthetic_input
