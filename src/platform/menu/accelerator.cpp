// The accelerator grammar, predefined item names and tree walks; pure, no display needed.
#include <gdk/gdk.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "platform/menu/menu.h"

#include <X11/keysym.h>

#include <map>
#include <vector>

#include "base/ascii.h"
#include "base/trim.h"
#include "platform/menu/internal/accelerator.h"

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
  auto combination = parse_key_combination(text);
  if (!combination) return std::nullopt;
  Accelerator out;
  out.key = combination->keysym;
  if (combination->modifiers & kModShift) out.modifiers |= GDK_SHIFT_MASK;
  if (combination->modifiers & kModControl) out.modifiers |= GDK_CONTROL_MASK;
  if (combination->modifiers & kModAlt) out.modifiers |= GDK_MOD1_MASK;
  if (combination->modifiers & kModSuper) out.modifiers |= GDK_SUPER_MASK;
  return out;
}

namespace {

std::optional<unsigned> modifier_of(std::string_view piece) {
  const std::string w = base::ascii_upper(piece);
  if (w == "CTRL" || w == "CONTROL" || w == "CMDORCTRL" || w == "CMDORCONTROL" || w == "COMMANDORCTRL" ||
      w == "COMMANDORCONTROL")
    return kModControl;
  if (w == "ALT" || w == "OPTION") return kModAlt;
  if (w == "SHIFT") return kModShift;
  if (w == "SUPER" || w == "CMD" || w == "COMMAND") return kModSuper;
  return std::nullopt;
}

std::optional<std::uint32_t> keysym_of(std::string_view piece) {
  if (piece.size() == 1) {
    const auto c = static_cast<unsigned char>(piece[0]);
    // Printable ASCII key symbols are their Latin-1 codes; letters are named by their
    // lower-case symbol, the one on the key.
    if (c > 0x20 && c < 0x7f) return static_cast<std::uint32_t>(base::ascii_lower(piece[0]));
  }
  const std::string w = base::ascii_upper(piece);
  static const std::map<std::string, std::uint32_t, std::less<>> kNamed = {
      {"SPACE", XK_space},
      {"ENTER", XK_Return},
      {"RETURN", XK_Return},
      {"TAB", XK_Tab},
      {"ESCAPE", XK_Escape},
      {"ESC", XK_Escape},
      {"BACKSPACE", XK_BackSpace},
      {"DELETE", XK_Delete},
      {"DEL", XK_Delete},
      {"INSERT", XK_Insert},
      {"HOME", XK_Home},
      {"END", XK_End},
      {"PAGEUP", XK_Page_Up},
      {"PAGEDOWN", XK_Page_Down},
      {"UP", XK_Up},
      {"ARROWUP", XK_Up},
      {"DOWN", XK_Down},
      {"ARROWDOWN", XK_Down},
      {"LEFT", XK_Left},
      {"ARROWLEFT", XK_Left},
      {"RIGHT", XK_Right},
      {"ARROWRIGHT", XK_Right},
      {"PLUS", XK_plus},
      {"MINUS", XK_minus},
      {"EQUAL", XK_equal},
      {"COMMA", XK_comma},
      {"PERIOD", XK_period},
      {"SLASH", XK_slash},
      {"BACKSLASH", XK_backslash},
      {"SEMICOLON", XK_semicolon},
      {"QUOTE", XK_apostrophe},
      {"BACKQUOTE", XK_grave},
      {"BRACKETLEFT", XK_bracketleft},
      {"BRACKETRIGHT", XK_bracketright},
      {"NUMPADADD", XK_KP_Add},
      {"NUMPADSUBTRACT", XK_KP_Subtract},
      {"NUMPADMULTIPLY", XK_KP_Multiply},
      {"NUMPADDIVIDE", XK_KP_Divide},
      {"NUMPADDECIMAL", XK_KP_Decimal},
      {"NUMPADENTER", XK_KP_Enter},
      {"PRINTSCREEN", XK_Print},
      {"SCROLLLOCK", XK_Scroll_Lock},
      {"PAUSE", XK_Pause},
      {"CONTEXTMENU", XK_Menu},
  };
  if (auto it = kNamed.find(w); it != kNamed.end()) return it->second;
  auto number = [&](std::string_view prefix, int lo, int hi) -> std::optional<int> {
    if (!w.starts_with(prefix) || w.size() == prefix.size() || w.size() > prefix.size() + 2) return std::nullopt;
    int n = 0;
    for (char c : std::string_view(w).substr(prefix.size())) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n < lo || n > hi) return std::nullopt;
    return n;
  };
  if (auto n = number("F", 1, 24)) return XK_F1 + static_cast<std::uint32_t>(*n - 1);
  if (auto n = number("NUMPAD", 0, 9)) return XK_KP_0 + static_cast<std::uint32_t>(*n);
  if (auto n = number("NUM", 0, 9)) return XK_KP_0 + static_cast<std::uint32_t>(*n);
  if (auto n = number("DIGIT", 0, 9)) return XK_0 + static_cast<std::uint32_t>(*n);
  if (w.size() == 4 && w.starts_with("KEY") && std::isalpha(static_cast<unsigned char>(w[3])))
    return static_cast<std::uint32_t>(base::ascii_lower(w[3]));
  return std::nullopt;
}

}  // namespace

base::Result<KeyCombination> parse_key_combination(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::fail("invalid accelerator '" + std::string(text) + "': " + std::string(why));
  };
  if (text.empty()) return bad("it is empty");
  std::vector<std::string_view> pieces;
  if (text.find('+') == std::string_view::npos) {
    pieces.push_back(text);
  } else {
    std::string_view rest = base::trim_ascii_space(text);
    bool plus_key = false;
    // "Ctrl++": the last key is the plus key itself.
    if (rest == "+" || rest.ends_with("++")) {
      plus_key = true;
      rest = rest.substr(0, rest.size() - (rest == "+" ? 1 : 2));
    }
    if (!rest.empty() || !plus_key) {
      for (std::size_t start = 0;;) {
        auto end = rest.find('+', start);
        pieces.push_back(
            base::trim_ascii_space(rest.substr(start, end == std::string_view::npos ? rest.npos : end - start)));
        if (end == std::string_view::npos) break;
        start = end + 1;
      }
    }
    if (plus_key) pieces.push_back("+");
  }
  KeyCombination out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto piece = pieces[i];
    if (piece.empty()) return bad("it has an empty part");
    const bool last = i + 1 == pieces.size();
    if (auto mod = modifier_of(piece)) {
      if (last) return bad("no key after the modifiers");
      out.modifiers |= *mod;
      continue;
    }
    if (!last) return bad("unknown modifier '" + std::string(piece) + "'");
    auto sym = keysym_of(piece);
    if (!sym) return bad("unknown key '" + std::string(piece) + "'");
    out.keysym = *sym;
  }
  return out;
}

}  // namespace platform::menu
