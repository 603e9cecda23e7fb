// Accelerator texts, predefined item names and tree walks; pure, no display needed.
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/menu/menu.h"

#include "base/ascii.h"

namespace platform::menu {
namespace {

constexpr std::array<std::pair<std::string_view, Predefined>, 17> kPredefined{{
    {"separator", Predefined::Separator},
    {"copy", Predefined::Copy},
    {"cut", Predefined::Cut},
    {"paste", Predefined::Paste},
    {"select_all", Predefined::SelectAll},
    {"undo", Predefined::Undo},
    {"redo", Predefined::Redo},
    {"minimize", Predefined::Minimize},
    {"maximize", Predefined::Maximize},
    {"fullscreen", Predefined::Fullscreen},
    {"hide", Predefined::Hide},
    {"close_window", Predefined::CloseWindow},
    {"quit", Predefined::Quit},
    {"about", Predefined::About},
    {"services", Predefined::Services},
    {"hide_others", Predefined::HideOthers},
    {"show_all", Predefined::ShowAll},
}};

// Keys with a name of their own, beside single characters and F1–F24.
unsigned named_key(const std::string& k) {
  static constexpr std::array<std::pair<std::string_view, unsigned>, 26> kNames{{
      {"space", GDK_KEY_space},
      {"tab", GDK_KEY_Tab},
      {"enter", GDK_KEY_Return},
      {"return", GDK_KEY_Return},
      {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},
      {"backspace", GDK_KEY_BackSpace},
      {"delete", GDK_KEY_Delete},
      {"insert", GDK_KEY_Insert},
      {"home", GDK_KEY_Home},
      {"end", GDK_KEY_End},
      {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down},
      {"up", GDK_KEY_Up},
      {"down", GDK_KEY_Down},
      {"left", GDK_KEY_Left},
      {"right", GDK_KEY_Right},
      {"arrowup", GDK_KEY_Up},
      {"arrowdown", GDK_KEY_Down},
      {"arrowleft", GDK_KEY_Left},
      {"arrowright", GDK_KEY_Right},
      {"plus", GDK_KEY_plus},
      {"minus", GDK_KEY_minus},
      {"comma", GDK_KEY_comma},
      {"period", GDK_KEY_period},
      {"printscreen", GDK_KEY_Print},
  }};
  for (const auto& [name, key] : kNames) {
    if (name == k) return key;
  }
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' && std::all_of(k.begin() + 1, k.end(), ::isdigit)) {
    int n = std::stoi(k.substr(1));
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + unsigned(n - 1);
  }
  return 0;
}

}  // namespace

bool contains(const Node& tree, const Node& node, int depth) {
  if (&tree == &node) return true;
  if (depth > 32) return true;
  for (const auto& item : tree.items) {
    if (item && contains(*item, node, depth + 1)) return true;
  }
  return false;
}

std::optional<Predefined> predefined_from_name(std::string_view name) {
  for (const auto& [n, p] : kPredefined) {
    if (n == name) return p;
  }
  return std::nullopt;
}

std::string_view predefined_caption(Predefined p) {
  switch (p) {
    case Predefined::Separator: return "";
    case Predefined::Copy: return "Kopieren";
    case Predefined::Cut: return "Ausschneiden";
    case Predefined::Paste: return "Einfügen";
    case Predefined::SelectAll: return "Alles auswählen";
    case Predefined::Undo: return "Widerrufen";
    case Predefined::Redo: return "Wiederholen";
    case Predefined::Minimize: return "Minimieren";
    case Predefined::Maximize: return "Maximieren";
    case Predefined::Fullscreen: return "Vollbild";
    case Predefined::Hide: return "Ausblenden";
    case Predefined::CloseWindow: return "Fenster schließen";
    case Predefined::Quit: return "Beenden";
    case Predefined::About: return "Über";
    case Predefined::Services: return "Dienste";
    case Predefined::HideOthers: return "Andere ausblenden";
    case Predefined::ShowAll: return "Alle einblenden";
  }
  return "";
}

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  std::size_t start = 0;
  bool have_key = false;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // "Ctrl++" ends in the plus key itself.
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    std::string part =
        base::ascii_lower(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    start = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
    if (part.empty() || have_key) return std::nullopt;
    if (plus != std::string_view::npos) {
      if (part == "cmdorctrl" || part == "cmdorcontrol" || part == "commandorcontrol" || part == "commandorctrl" ||
          part == "ctrl" || part == "control") {
        acc.modifiers |= GDK_CONTROL_MASK;
      } else if (part == "shift") {
        acc.modifiers |= GDK_SHIFT_MASK;
      } else if (part == "alt" || part == "option") {
        acc.modifiers |= GDK_MOD1_MASK;
      } else if (part == "super" || part == "cmd" || part == "command" || part == "meta") {
        acc.modifiers |= GDK_SUPER_MASK;
      } else {
        return std::nullopt;
      }
      continue;
    }
    unsigned key = named_key(part);
    if (!key && part.size() == 1 && std::isprint(static_cast<unsigned char>(part[0]))) {
      // GDK's key value of a printable ASCII character is its code point.
      key = static_cast<unsigned char>(part[0]);
    }
    if (!key) return std::nullopt;
    acc.key = key;
    have_key = true;
  }
  if (!have_key) return std::nullopt;
  return acc;
}

}  // namespace platform::menu
