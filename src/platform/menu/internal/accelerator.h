#pragma once
// The one accelerator grammar, for menu items and for system-wide grabs alike: "+"-separated
// tokens, each trimmed and read in any case; modifiers first, then exactly one key. Control is
// "Ctrl"/"Control" and the cross-platform "CmdOrCtrl" family (CommandOrControl, CommandOrCtrl,
// CmdOrControl); Super is "Super"/"Cmd"/"Command"; Alt is "Alt"/"Option"; and "Shift". Keys
// are the W3C UI Events code names (KeyA, Digit1, F1–F24, ArrowUp, Numpad0, NumpadAdd, Space,
// Enter, …) with their single-character and short forms (A, 1, ",", Up, Esc, Del, Num0, …).
// "Ctrl++" ends in the plus key. A text without "+" is one key, taken as it is.
//
// Pure and thread-safe; no display needed.

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace platform::menu {

inline constexpr unsigned kModShift = 1u << 0;
inline constexpr unsigned kModControl = 1u << 1;
inline constexpr unsigned kModAlt = 1u << 2;
inline constexpr unsigned kModSuper = 1u << 3;

struct KeyCombination {
  unsigned modifiers = 0;    // kMod… bits
  std::uint32_t keysym = 0;  // an X key symbol, which is also GDK's key value
  friend bool operator==(const KeyCombination&, const KeyCombination&) = default;
};

// Fails with "invalid accelerator '{text}': …" naming what is wrong.
[[nodiscard]] base::Result<KeyCombination> parse_key_combination(std::string_view text);

}  // namespace platform::menu
