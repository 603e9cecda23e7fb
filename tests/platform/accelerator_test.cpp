// One accelerator grammar serves the menus and the system-wide grabs: a text names the same
// combination in both, and both refuse the same texts.
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include "platform/global_shortcut/global_shortcut.h"
#include "platform/menu/internal/accelerator.h"
#include "platform/menu/menu.h"

namespace {

using platform::menu::KeyCombination;
using platform::menu::kModAlt;
using platform::menu::kModControl;
using platform::menu::kModShift;
using platform::menu::kModSuper;

// GdkModifierType's bits (this test binary has no GTK headers).
constexpr unsigned kGdkShift = 1u << 0, kGdkControl = 1u << 2, kGdkAlt = 1u << 3, kGdkSuper = 1u << 26;

// Each text goes through three parsers: the shared one, whose result is compared whole, then the
// menu's and the grab's, which must agree with it on key and modifiers.
TEST(AcceleratorGrammar, MenusAndGrabsReadEveryTextAlike) {
  struct Case {
    const char* text;
    KeyCombination want;
  };
  // "CmdOrControl" and its variants mean Control, while "Cmd" and "Command" alone mean Super.
  // Names ignore case, and spaces around the parts are dropped. A letter gives its lower-case key
  // symbol however it is written; Shift counts only when named. "Ctrl++" is Control with the plus
  // key, and a key without modifiers is accepted.
  const Case cases[] = {
      {"CmdOrControl+Alt+K", {kModControl | kModAlt, XK_k}},
      {"Ctrl+Alt+K", {kModControl | kModAlt, XK_k}},
      {"commandorctrl+shift+o", {kModControl | kModShift, XK_o}},
      {"CmdOrCtrl+,", {kModControl, XK_comma}},
      {"Command+KeyQ", {kModSuper, XK_q}},
      {" Super + Option + Digit4 ", {kModSuper | kModAlt, XK_4}},
      {"Cmd+ArrowUp", {kModSuper, XK_Up}},
      {"Alt+F24", {kModAlt, XK_F24}},
      {"Ctrl+Numpad7", {kModControl, XK_KP_7}},
      {"Ctrl+Num7", {kModControl, XK_KP_7}},
      {"Ctrl+NumpadAdd", {kModControl, XK_KP_Add}},
      {"Shift+Esc", {kModShift, XK_Escape}},
      {"Ctrl+Space", {kModControl, XK_space}},
      {"Ctrl+BracketLeft", {kModControl, XK_bracketleft}},
      {"Ctrl++", {kModControl, XK_plus}},
      {"Enter", {0, XK_Return}},
  };
  for (const auto& c : cases) {
    auto got = platform::menu::parse_key_combination(c.text);
    // Stops the test here, because the result is dereferenced next.
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;

    auto menu = platform::menu::parse_accelerator(c.text);
    ASSERT_TRUE(menu) << c.text;
    EXPECT_EQ(menu->key, c.want.keysym) << c.text;
    // Menus use GDK bits and grabs use X masks, so the raw values differ from the shared ones.
    // Each modifier is therefore compared as present or absent.
    EXPECT_EQ(bool(menu->modifiers & kGdkControl), bool(c.want.modifiers & kModControl)) << c.text;
    EXPECT_EQ(bool(menu->modifiers & kGdkSuper), bool(c.want.modifiers & kModSuper)) << c.text;
    EXPECT_EQ(bool(menu->modifiers & kGdkAlt), bool(c.want.modifiers & kModAlt)) << c.text;
    EXPECT_EQ(bool(menu->modifiers & kGdkShift), bool(c.want.modifiers & kModShift)) << c.text;

    auto grab = platform::global_shortcut::parse_accelerator(c.text);
    ASSERT_TRUE(grab) << c.text << ": " << grab.error();
    EXPECT_EQ(grab->keysym, c.want.keysym) << c.text;
    EXPECT_EQ(bool(grab->modifiers & XCB_MOD_MASK_CONTROL), bool(c.want.modifiers & kModControl)) << c.text;
    // On the X side Super is expected as Mod4 and Alt as Mod1.
    EXPECT_EQ(bool(grab->modifiers & XCB_MOD_MASK_4), bool(c.want.modifiers & kModSuper)) << c.text;
    EXPECT_EQ(bool(grab->modifiers & XCB_MOD_MASK_1), bool(c.want.modifiers & kModAlt)) << c.text;
    EXPECT_EQ(bool(grab->modifiers & XCB_MOD_MASK_SHIFT), bool(c.want.modifiers & kModShift)) << c.text;
  }
}

TEST(AcceleratorGrammar, BothRefuseWhatIsNoCombination) {
  // Modifiers must come first, so in "K+Ctrl" the K is read as a modifier. An empty part is
  // refused except where a doubled plus ends the text: "Ctrl++" is valid, "Ctrl++K" is not.
  // Function keys end at F24.
  const std::pair<const char*, const char*> cases[] = {
      {"", "it is empty"},
      {"Cmd+Option", "no key after the modifiers"},
      {"Ctrl+", "it has an empty part"},
      {"Ctrl++K", "it has an empty part"},
      {"K+Ctrl", "unknown modifier 'K'"},
      {"Meta+K", "unknown modifier 'Meta'"},
      {"Hyper+K", "unknown modifier 'Hyper'"},
      {"Ctrl+KK", "unknown key 'KK'"},
      {"Ctrl+F25", "unknown key 'F25'"},
      // Without "+" the text is the key as it stands, spaces included.
      {" A", "unknown key ' A'"},
      {"Shift", "no key after the modifiers"},
  };
  for (const auto& [text, why] : cases) {
    auto got = platform::menu::parse_key_combination(text);
    ASSERT_FALSE(got) << text;
    // The message quotes the text exactly as given, and the grab parser must return the same
    // message word for word.
    EXPECT_EQ(got.error(), "invalid accelerator '" + std::string(text) + "': " + why);
    EXPECT_FALSE(platform::menu::parse_accelerator(text)) << text;
    auto grab = platform::global_shortcut::parse_accelerator(text);
    ASSERT_FALSE(grab) << text;
    EXPECT_EQ(grab.error(), got.error());
  }
}

}  // namespace
