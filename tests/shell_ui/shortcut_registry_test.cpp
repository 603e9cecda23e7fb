// Which shortcut texts the modifier-only hotkeys take as a chord, which stay regular grabs, and
// the texts of the refusals.
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "voice/modifier_hotkey.h"

namespace {

TEST(ModifierHotkeyRoute, Table) {
  using voice::Chord;
  using voice::Regular;
  struct Case {
    const char* action;
    const char* accelerator;
    // Regular means the text has an ordinary key, Chord carries the bit mask of its modifiers, and
    // a string is the exact refusal shown for that text.
    std::variant<Regular, Chord, std::string> expected;
  };
  // Aliases count once: Cmd+Meta names one modifier twice and is refused like Cmd alone, while
  // CmdOrCtrl stands for Command, so CmdOrCtrl+Ctrl makes a pair. Spaces, letter case and a
  // trailing plus are ignored.
  const std::vector<Case> cases{
      {"x", "Ctrl+K", Regular{}},
      {"dictation", "Cmd+K", Regular{}},
      {"dictation", "Cmd+Option", Chord{voice::kCommand | voice::kAlt}},
      {"dictation", " super + shift + ", Chord{voice::kCommand | voice::kShift}},
      {"dictation", "CmdOrCtrl+Ctrl", Chord{voice::kCommand | voice::kControl}},
      {"dictation", "Cmd", std::string("Shortcut 'Cmd' needs Win/Cmd plus at least one more modifier key.")},
      {"dictation", "Cmd+Meta", std::string("Shortcut 'Cmd+Meta' needs Win/Cmd plus at least one more modifier key.")},
      {"quick-input", "Alt+Shift",
       std::string("Shortcut 'Alt+Shift' needs a regular key in addition to the modifiers.")},
  };
  for (const auto& c : cases) {
    auto got = voice::route(c.action, c.accelerator);
    // Folds the error and the two accepted kinds into one variant, so a single comparison checks
    // both the kind and its content.
    std::variant<Regular, Chord, std::string> seen;
    if (!got)
      seen = got.error();
    else if (std::holds_alternative<Chord>(*got))
      seen = std::get<Chord>(*got);
    else
      seen = Regular{};
    EXPECT_EQ(seen, c.expected) << c.action << " " << c.accelerator;
  }
  // Both texts give the mask kCommand | kAlt, so order and alias do not matter.
  EXPECT_TRUE(voice::same_chord("Cmd+Option", "alt+command"));
  EXPECT_FALSE(voice::same_chord("Cmd+Option", "Cmd+Shift"));
  EXPECT_FALSE(voice::same_chord("Ctrl+Alt", "Ctrl+Alt"));  // no Command: no accepted chord
}

}  // namespace
