#pragma once
// Native menus on GTK: a menu is a tree of `Node`s that callers own and change; GTK widgets
// are rendered from it (a popup GtkMenu, a window's GtkMenuBar, a tray's menu) and follow
// every change announced with `refresh`. A user's choice reaches the `Activate` handler of
// the rendering it was made in, once.
//
// Thread-safety: main thread only, nodes included. Without an open display (`available()`
// false) every rendering call fails and nothing else touches GTK.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::menu {

enum class Kind { Menu, Submenu, Normal, Check, Icon, Predefined };

// What a predefined item does; the editing ones act on the focused widget of its window.
enum class Predefined {
  Separator,
  Copy,
  Cut,
  Paste,
  SelectAll,
  Undo,
  Redo,
  Minimize,
  Maximize,
  Fullscreen,
  Hide,
  CloseWindow,
  Quit,
  About,
  // Parts of a macOS application menu: kept in the tree, never rendered here.
  Services,
  HideOthers,
  ShowAll
};
// "separator", "select_all", "close_window", … ; nullopt for an unknown name.
std::optional<Predefined> predefined_from_name(std::string_view name);
// Its caption when the caller gives none.
std::string_view predefined_caption(Predefined p);

struct Rgba {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4
};

struct Node {
  Kind kind = Kind::Normal;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;                    // Check
  std::optional<std::string> accelerator;  // e.g. "CmdOrCtrl+Shift+K"
  std::optional<Rgba> icon;                // Icon
  Predefined predefined = Predefined::Separator;
  std::vector<std::shared_ptr<Node>> items;  // Menu, Submenu

  bool is_container() const { return kind == Kind::Menu || kind == Kind::Submenu; }
};

// Whether `node` is `tree` or one of its entries, at any depth; a tree deeper than any menu
// rendered here counts as holding it (a loop).
bool contains(const Node& tree, const Node& node, int depth = 0);

struct Accelerator {
  unsigned key = 0;        // a GDK key value
  unsigned modifiers = 0;  // GdkModifierType bits
};
// "CmdOrControl+Shift+O", "Alt+F4", "Ctrl+," …; nullopt for text that is no accelerator.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// The item chosen (check items already carry their new state). Predefined items do their
// native act instead, except Quit, which is left to the handler.
using Activate = std::function<void(const Node& item)>;

bool available();

// Shows `menu` as a popup in the window labelled `window_label` (empty: the active window of
// ours, else any visible one), at `position` in the window's logical pixels, or at the pointer.
struct Position {
  double x = 0, y = 0;
};
base::Status popup(std::shared_ptr<Node> menu, std::string_view window_label, std::optional<Position> position,
                   Activate on_activate);

// Puts `menu` as a menu bar above the content of the window labelled `window_label`,
// replacing the bar it had. The window's content widget stays the same widget.
base::Status set_window_menu(std::string_view window_label, std::shared_ptr<Node> menu, Activate on_activate);

// Brings every rendering of `node` up to date; for a container also its entries.
void refresh(const Node& node);

}  // namespace platform::menu
