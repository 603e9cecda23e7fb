/*
 * Checks global shortcuts from the accelerator text to the event a page receives. The parser tests
 * need no display; the others run against Xvfb, where xdotool's key presses reach the shortcut
 * service, the registry picks the action, and a fake backend records the emitted "global-shortcut"
 * event. Events arrive through the main loop, so a test must pump it before looking at them, which
 * dispatched() does. Each test counts only events that came after its set-up.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <X11/keysym.h>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "support/framework/desktop/x_clients.h"
#include "platform/global_shortcut/global_shortcut.h"
#include "shell_ui/global_shortcuts.h"
#include "shell_ui/shortcut_registry.h"
#include "support/fake_backend.h"

namespace {

// One "global-shortcut" event as the page receives it.
struct DispatchedShortcut {
  std::string action;
  std::string key_state;
  friend bool operator==(const DispatchedShortcut&, const DispatchedShortcut&) = default;
};

using platform::global_shortcut::Accelerator;
using platform::global_shortcut::parse_accelerator;

// The X modifier bits as key grabs use them, with Alt on Mod1 and Super on Mod4.
constexpr std::uint16_t kShift = XCB_MOD_MASK_SHIFT, kCtrl = XCB_MOD_MASK_CONTROL, kAlt = XCB_MOD_MASK_1,
                        kSuper = XCB_MOD_MASK_4;

TEST(AcceleratorTest, ParsesTheSpellingsInUse) {
  struct Case {
    const char* text;
    Accelerator want;
  };
  // Names match in any letter case, and spaces around a plus are ignored. "CmdOrControl" means
  // Ctrl while "cmd" alone means Super. A letter gives its lower-case keysym even with Shift, so
  // "Shift+K" holds XK_k. In "Ctrl++" the first plus separates and the second is the key.
  const Case cases[] = {
      {"ctrl+alt+space", {kCtrl | kAlt, XK_space}},
      {"CmdOrControl+Shift+K", {kCtrl | kShift, XK_k}},
      {"CommandOrControl+P", {kCtrl, XK_p}},
      {"Super+Alt+F12", {kSuper | kAlt, XK_F12}},
      {"cmd + shift + ArrowUp", {kSuper | kShift, XK_Up}},
      {"Ctrl++", {kCtrl, XK_plus}},
      {"Option+Digit4", {kAlt, XK_4}},
      {"Shift+KeyQ", {kShift, XK_q}},
      {"ctrl+alt+Return", {kCtrl | kAlt, XK_Return}},
      {"Escape", {0, XK_Escape}},
      {"ctrl+NumpadAdd", {kCtrl, XK_KP_Add}},
  };
  for (const auto& c : cases) {
    auto got = parse_accelerator(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(AcceleratorTest, RefusesWhatNamesNoKey) {
  // The messages quote the text as it was given. "ctrl+" ends in a separator with nothing after
  // it, unlike "Ctrl++", which names the plus key.
  const std::pair<const char*, const char*> cases[] = {
      {"", "invalid accelerator '': it is empty"},
      {"ctrl+alt", "invalid accelerator 'ctrl+alt': no key after the modifiers"},
      {"ctrl++space", "invalid accelerator 'ctrl++space': it has an empty part"},
      {"hyper+x", "invalid accelerator 'hyper+x': unknown modifier 'hyper'"},
      {"ctrl+nokey", "invalid accelerator 'ctrl+nokey': unknown key 'nokey'"},
      {"ctrl+", "invalid accelerator 'ctrl+': it has an empty part"},
  };
  for (const auto& [text, error] : cases) {
    auto got = parse_accelerator(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error(), error);
  }
}

// Gives each test its own application and backend, with the shortcut service running on the Xvfb
// display.
class GlobalShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(desktop_test::XvfbDisplay::get().ok()) << "Xvfb did not start";
    // The registry is managed before the listener starts, so it is there when the first shortcut
    // needs an action.
    app_.states().manage(std::make_shared<shell_ui::ShortcutRegistry>(), "ShortcutRegistry");
    shell_ui::start_global_shortcuts(app_);
    shortcuts_ = platform::global_shortcut::installed();
    ASSERT_TRUE(shortcuts_);
    // The baseline that dispatched() skips.
    already_ = shortcut_events().size();
  }
  void TearDown() override {
    // Drops the fixture's own reference first, so that it does not keep the service alive past the
    // uninstall.
    shortcuts_.reset();
    platform::global_shortcut::install(nullptr);
  }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    desktop_test::run_on_display(std::move(args));
  }

  std::vector<DispatchedShortcut> shortcut_events() const {
    std::vector<DispatchedShortcut> out;
    for (const auto& e : backend_.emitted()) {
      // Other events the application emits are passed over, so they cannot upset the counts.
      if (e.event != "global-shortcut") continue;
      auto payload = nlohmann::json::parse(e.payload);
      out.push_back({payload.at("action").get<std::string>(), payload.at("state").get<std::string>()});
    }
    return out;
  }

  // What was dispatched since the test began, once `count` events arrived (or time ran out).
  std::vector<DispatchedShortcut> dispatched(std::size_t count) {
    // Waits for at least `count` events, and the return below hands over all of them. A surplus or
    // a shortfall after the time limit thus shows in the caller's comparison.
    desktop_test::pump_until([&] { return shortcut_events().size() >= already_ + count; });
    auto all = shortcut_events();
    return {all.begin() + static_cast<std::ptrdiff_t>(already_), all.end()};
  }

  // The listener's events reach the registry on the main loop, as in the program.
  test_support::FakeBackend backend_{
      {}, test_support::FakeBackend::Shown::kNo, test_support::FakeBackend::Posting::kMainLoop};
  // Declared after backend_, whose address it takes, so it is destroyed before the backend.
  framework::App app_{framework::AppPaths{}, &backend_};
  std::shared_ptr<platform::global_shortcut::GlobalShortcuts> shortcuts_;
  std::size_t already_ = 0;
};

TEST_F(GlobalShortcutTest, UnboundShortcutPressesAndReleasesQuickInput) {
  // No binding names this combination, so its events carry the action "quick-input".
  ASSERT_TRUE(shortcuts_->register_shortcut("ctrl+alt+space"));
  EXPECT_TRUE(shortcuts_->is_registered("ctrl+alt+space"));
  xdotool({"key", "ctrl+alt+space"});
  EXPECT_THAT(dispatched(2), ::testing::ElementsAre(DispatchedShortcut{"quick-input", "pressed"},
                                                    DispatchedShortcut{"quick-input", "released"}));
}

TEST_F(GlobalShortcutTest, BoundShortcutDispatchesItsActionAlsoWithNumLockOn) {
  {
    auto* registry = app_.state<shell_ui::ShortcutRegistry>();
    // Binds the action only; the key itself is grabbed by register_shortcut below.
    registry->with_bindings(
        [](shell_ui::ShortcutRegistry::Bindings& b) { b.by_action["dictation"] = "CmdOrControl+Shift+D"; });
  }
  ASSERT_TRUE(shortcuts_->register_shortcut("CmdOrControl+Shift+D"));
  // Num Lock adds a modifier bit to every key event, and X matches a grab's modifiers exactly. A
  // grab of Ctrl+Shift alone would miss this press.
  xdotool({"key", "Num_Lock"});
  xdotool({"key", "ctrl+shift+d"});
  // Pressed again to leave the lock off.
  xdotool({"key", "Num_Lock"});
  EXPECT_THAT(dispatched(2), ::testing::ElementsAre(DispatchedShortcut{"dictation", "pressed"},
                                                    DispatchedShortcut{"dictation", "released"}));
}

TEST_F(GlobalShortcutTest, OtherKeysAndUnregisteredShortcutsDispatchNothing) {
  ASSERT_TRUE(shortcuts_->register_shortcut("ctrl+alt+j"));
  xdotool({"key", "ctrl+j"});            // a modifier short
  xdotool({"key", "ctrl+alt+shift+j"});  // one too many, not grabbed
  ASSERT_TRUE(shortcuts_->unregister_shortcut("ctrl+alt+j"));
  EXPECT_FALSE(shortcuts_->is_registered("ctrl+alt+j"));
  xdotool({"key", "ctrl+alt+j"});
  // A registered one afterwards shows the listener was alive all along.
  ASSERT_TRUE(shortcuts_->register_shortcut("ctrl+alt+m"));
  xdotool({"key", "ctrl+alt+m"});
  // Had one of the "j" presses been dispatched, its events would stand here too and make more than
  // two.
  EXPECT_THAT(dispatched(2), ::testing::ElementsAre(DispatchedShortcut{"quick-input", "pressed"},
                                                    DispatchedShortcut{"quick-input", "released"}));
}

TEST_F(GlobalShortcutTest, HeldKeyPressesOnceDespiteAutoRepeat) {
  ASSERT_TRUE(shortcuts_->register_shortcut("ctrl+alt+h"));
  xdotool({"keydown", "ctrl+alt+h"});
  // Long enough for the server's auto-repeat to send further presses of the held key.
  xdotool({"sleep", "1.2"});
  // The letter goes up first, while the modifiers are still down.
  xdotool({"keyup", "h"});
  xdotool({"keyup", "ctrl+alt"});
  EXPECT_THAT(dispatched(2), ::testing::ElementsAre(DispatchedShortcut{"quick-input", "pressed"},
                                                    DispatchedShortcut{"quick-input", "released"}));
  // Nothing more trickles in after the release.
  desktop_test::pump_until([] { return false; });
  // The pump above never sees its condition met, so it runs to its time limit. A late repeat or
  // second release would raise this count.
  EXPECT_EQ(dispatched(2).size(), 2u);
}

TEST_F(GlobalShortcutTest, ARegisteredActionIsDispatchedByItsCombination) {
  // Binds the action and grabs the combination in one call, so the events carry "x" and not
  // "quick-input".
  ASSERT_TRUE(shell_ui::register_global_shortcut(app_, "x", "CmdOrControl+Alt+U"));
  xdotool({"key", "ctrl+alt+u"});
  EXPECT_THAT(dispatched(2),
              ::testing::ElementsAre(DispatchedShortcut{"x", "pressed"}, DispatchedShortcut{"x", "released"}));
  // Unregistering goes by action name; the check below, by combination, shows that the grab went
  // with it.
  ASSERT_TRUE(shell_ui::unregister_global_shortcut(app_, "x"));
  EXPECT_FALSE(shortcuts_->is_registered("CmdOrControl+Alt+U"));
}

TEST_F(GlobalShortcutTest, CombinationHeldByAnotherProgramIsRefused) {
  // A connection of its own makes this a different X client, and the server refuses a key grab
  // that another client already holds.
  xcb_connection_t* other = xcb_connect(desktop_test::XvfbDisplay::get().name().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
  // The key code of "k" on Xvfb's default keyboard.
  auto* mapping = xcb_get_keyboard_mapping_reply(
      other,
      xcb_get_keyboard_mapping(other, xcb_get_setup(other)->min_keycode,
                               xcb_get_setup(other)->max_keycode - xcb_get_setup(other)->min_keycode + 1),
      nullptr);
  ASSERT_TRUE(mapping);
  xcb_keycode_t code = 0;
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
  // The keysyms form one flat table with keysyms_per_keycode entries for each key code. With 7
  // entries per code and a lowest code of 8, index 15 belongs to code 8 + 15 / 7 = 10. The loop
  // stops at the first hit.
  for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(mapping) && !code; ++i)
    if (syms[i] == XK_k)
      code = static_cast<xcb_keycode_t>(xcb_get_setup(other)->min_keycode + i / mapping->keysyms_per_keycode);
  std::free(mapping);
  ASSERT_NE(code, 0);
  // The checked request waits for the server's verdict, null meaning no error, so the grab is in
  // place before the service tries the same keys.
  ASSERT_EQ(xcb_request_check(other, xcb_grab_key_checked(other, 1, root, kCtrl | kAlt, code, XCB_GRAB_MODE_ASYNC,
                                                          XCB_GRAB_MODE_ASYNC)),
            nullptr);
  auto st = shortcuts_->register_shortcut("ctrl+alt+k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "the shortcut ctrl+alt+k is already taken by another program");
  EXPECT_FALSE(shortcuts_->is_registered("ctrl+alt+k"));
  // The registry's command says so in its own words and binds nothing.
  auto bound = shell_ui::register_global_shortcut(app_, "x", "CmdOrControl+Alt+K");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "Shortcut 'CmdOrControl+Alt+K' could not be registered. It might already be in use.");
  // Once the other program lets go (the round trip makes sure the server has done it), the
  // combination can be had.
  xcb_ungrab_key(other, code, root, kCtrl | kAlt);
  std::free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
  xcb_disconnect(other);
  // Also shows that the two refused attempts left nothing behind that blocks a new one.
  EXPECT_TRUE(shortcuts_->register_shortcut("ctrl+alt+k"));
}

}  // namespace
