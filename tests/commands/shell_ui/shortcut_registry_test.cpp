// Binding global shortcuts to actions through their commands: the texts of every refusal, the
// conflict test on both the text and the key combination, what the X grabs follow, and what a
// press dispatches.
#include "shell_ui/shortcut_registry.h"

#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "ipc/shell_ui.h"
#include "platform/global_shortcut/global_shortcut.h"
#include "shell_ui/global_shortcuts.h"
#include "support/shell_ui/shell_test_support.h"
#include "support/fake_backend.h"
#include "voice/modifier_hotkey.h"

namespace {

namespace gs = platform::global_shortcut;
using shell_ui::ShortcutRegistry;

// The X server's grabs as the registry drives them; `taken` is held by another client.
class FakeGrabs : public gs::GlobalShortcuts {
 public:
  std::set<std::string> taken;
  std::set<std::string> grabbed;
  std::function<void()> on_register;

  base::Status register_shortcut(std::string_view accelerator) override {
    TRY(gs::parse_accelerator(accelerator));
    if (on_register) on_register();
    if (taken.contains(std::string(accelerator))) return base::fail("taken");
    grabbed.insert(std::string(accelerator));
    return {};
  }
  base::Status unregister_shortcut(std::string_view accelerator) override {
    grabbed.erase(std::string(accelerator));
    return {};
  }
  bool is_registered(std::string_view accelerator) const override { return grabbed.contains(std::string(accelerator)); }
};

class ShortcutRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.states().manage(registry_, "ShortcutRegistry");
    app_.states().manage(std::make_shared<voice::ModifierHotkeys>(), "ModifierHotkeys");
    gs::install(grabs_);
  }
  void TearDown() override { gs::install(nullptr); }

  std::string reg(std::string accelerator, std::optional<std::string> action = std::nullopt) {
    nlohmann::json args{{"accelerator", accelerator}};
    if (action) args["action"] = *action;
    return shell_test::call(app_, &ipc::register_global_shortcut, "register_global_shortcut", args.dump());
  }
  std::string unreg(std::optional<std::string> action = std::nullopt) {
    nlohmann::json args = nlohmann::json::object();
    if (action) args["action"] = *action;
    return shell_test::call(app_, &ipc::unregister_global_shortcut, "unregister_global_shortcut", args.dump());
  }
  std::map<std::string, std::string, std::less<>> bindings() {
    return registry_->with_bindings([](ShortcutRegistry::Bindings& b) { return b.by_action; });
  }
  void damage() {
    registry_->with_bindings([](ShortcutRegistry::Bindings& b) { b.damaged = true; });
  }

  test_support::FakeBackend backend_{{"main", "quick-input"}};
  framework::App app_{framework::AppPaths{}, &backend_};
  std::shared_ptr<ShortcutRegistry> registry_ = std::make_shared<ShortcutRegistry>();
  std::shared_ptr<FakeGrabs> grabs_ = std::make_shared<FakeGrabs>();
};

TEST_F(ShortcutRegistryTest, BindsAndRebindsAnActionAndTheGrabsFollow) {
  EXPECT_EQ(reg("CmdOrControl+Alt+K", "x"), "ok null");
  EXPECT_EQ(grabs_->grabbed, (std::set<std::string>{"CmdOrControl+Alt+K"}));
  // The same text again for the same action is no conflict.
  EXPECT_EQ(reg("CmdOrControl+Alt+K", "x"), "ok null");
  EXPECT_EQ(reg("Ctrl+Shift+F5", "x"), "ok null");
  EXPECT_EQ(grabs_->grabbed, (std::set<std::string>{"Ctrl+Shift+F5"}));
  EXPECT_EQ(reg("Alt+Space"), "ok null");
  EXPECT_EQ(bindings(),
            (std::map<std::string, std::string, std::less<>>{{"quick-input", "Alt+Space"}, {"x", "Ctrl+Shift+F5"}}));
  EXPECT_EQ(unreg(), "ok null");
  EXPECT_EQ(unreg("never-bound"), "ok null");
  EXPECT_EQ(grabs_->grabbed, (std::set<std::string>{"Ctrl+Shift+F5"}));
  EXPECT_EQ(bindings().size(), 1u);
}

TEST_F(ShortcutRegistryTest, Refusals) {
  ASSERT_EQ(reg("CmdOrControl+Alt+K", "x"), "ok null");
  grabs_->taken = {"CmdOrControl+Alt+L"};
  struct Case {
    const char* accelerator;
    const char* action;
    std::string answer;
  };
  const std::vector<Case> cases{
      {"CmdOrControl+Alt+K", "y", R"(err "Shortcut 'CmdOrControl+Alt+K' is already bound to 'x'.")"},
      // One grab for both would be released by either.
      {"Ctrl+Alt+K", "y", R"(err "Shortcut 'Ctrl+Alt+K' is already bound to 'x'.")"},
      {"alt + control + k", "y", R"(err "Shortcut 'alt + control + k' is already bound to 'x'.")"},
      {"Ctrl+Nokey", "y", R"(err "Invalid shortcut format: invalid accelerator 'Ctrl+Nokey': unknown key 'Nokey'")"},
      {"Ctrl++K", "y", R"(err "Invalid shortcut format: invalid accelerator 'Ctrl++K': it has an empty part")"},
      {"CmdOrControl+Alt+L", "y",
       R"(err "Shortcut 'CmdOrControl+Alt+L' could not be registered. It might already be in use.")"},
      {"Cmd+Option", "y", R"(err "Shortcut 'Cmd+Option' needs a regular key in addition to the modifiers.")"},
      {"Ctrl+Shift", "dictation", R"(err "Shortcut 'Ctrl+Shift' needs Win/Cmd plus at least one more modifier key.")"},
      {"Cmd+Option", "dictation", R"(err "Shortcut could not be registered: no X display")"},
  };
  for (const auto& c : cases) EXPECT_EQ(reg(c.accelerator, c.action), c.answer) << c.accelerator;
  EXPECT_EQ(bindings(), (std::map<std::string, std::string, std::less<>>{{"x", "CmdOrControl+Alt+K"}}));
  EXPECT_EQ(grabs_->grabbed, (std::set<std::string>{"CmdOrControl+Alt+K"}));
}

TEST_F(ShortcutRegistryTest, AFailedRebindLeavesTheActionWithoutAShortcut) {
  ASSERT_EQ(reg("Ctrl+Alt+J", "x"), "ok null");
  grabs_->taken = {"Ctrl+Alt+L"};
  EXPECT_EQ(reg("Ctrl+Alt+L", "x"),
            R"(err "Shortcut 'Ctrl+Alt+L' could not be registered. It might already be in use.")");
  EXPECT_TRUE(bindings().empty());
  EXPECT_TRUE(grabs_->grabbed.empty());
}

TEST_F(ShortcutRegistryTest, NotReadyAndDamaged) {
  {
    test_support::FakeBackend backend;
    framework::App bare{framework::AppPaths{}, &backend};
    EXPECT_EQ(shell_test::call(bare, &ipc::register_global_shortcut, "register_global_shortcut",
                               R"({"accelerator":"Ctrl+K"})"),
              R"(err "Shortcut-Registry ist noch nicht bereit.")");
    EXPECT_EQ(shell_test::call(bare, &ipc::unregister_global_shortcut, "unregister_global_shortcut", "{}"),
              R"(err "Shortcut-Registry ist noch nicht bereit.")");
    EXPECT_EQ(shell_ui::resolve_action(bare, "Ctrl+K"), std::nullopt);
  }
  // Damaged while the grab was being made: the key is let go again and nothing is recorded.
  grabs_->on_register = [&] { damage(); };
  EXPECT_EQ(reg("Ctrl+Alt+K", "x"), R"(err "Shortcut-Registry ist beschädigt.")");
  EXPECT_TRUE(grabs_->grabbed.empty());
  EXPECT_EQ(reg("Ctrl+Alt+M", "x"), R"(err "Shortcut-Registry ist beschädigt.")");
  EXPECT_EQ(unreg("x"), R"(err "Shortcut-Registry ist beschädigt.")");
}

TEST_F(ShortcutRegistryTest, AnExceptionUnderTheLockLeavesItDamaged) {
  EXPECT_THROW(registry_->with_bindings([](ShortcutRegistry::Bindings&) -> int { throw std::runtime_error("midway"); }),
               std::runtime_error);
  EXPECT_EQ(reg("Ctrl+Alt+K", "x"), R"(err "Shortcut-Registry ist beschädigt.")");
}

TEST_F(ShortcutRegistryTest, APressResolvesByKeyCombinationAndDispatches) {
  ASSERT_EQ(reg("CmdOrControl+Alt+K", "x"), "ok null");
  ASSERT_EQ(reg("Ctrl+Shift+Q", "computer-use-stop"), "ok null");
  EXPECT_EQ(shell_ui::resolve_action(app_, "control+alt+k"), "x");
  EXPECT_EQ(shell_ui::resolve_action(app_, "Ctrl+Alt+J"), std::nullopt);

  backend_.clear();
  shell_ui::on_global_shortcut(app_, "CmdOrControl+Alt+K", gs::KeyState::Pressed);
  shell_ui::on_global_shortcut(app_, "CmdOrControl+Alt+K", gs::KeyState::Released);
  // Unbound: quick input, which shows its window on the press only.
  shell_ui::on_global_shortcut(app_, "Ctrl+Alt+J", gs::KeyState::Released);
  shell_ui::on_global_shortcut(app_, "Ctrl+Alt+J", gs::KeyState::Pressed);
  EXPECT_EQ(backend_.effects(), (std::vector<std::string>{
                                    R"(global-shortcut {"action":"x","state":"pressed"})",
                                    R"(global-shortcut {"action":"x","state":"released"})",
                                    R"(global-shortcut {"action":"quick-input","state":"released"})",
                                    R"(global-shortcut {"action":"quick-input","state":"pressed"})",
                                    "show quick-input",
                                    "focus quick-input",
                                }));
}
}  // namespace
