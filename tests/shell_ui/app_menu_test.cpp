// The application menu's tree, the accelerator each custom item gets, the strict reading of
// the front end's configuration, and what a choice does.
#include "shell_ui/app_menu.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "ipc/shell_ui.h"
#include "support/shell_ui/shell_test_support.h"
#include "support/fake_backend.h"
#include "update_and_reporting/error_reporting.h"

namespace {

using platform::menu::Kind;
using platform::menu::Node;
using platform::menu::Predefined;

// The 27 required captions, each given as "<key>!" so a test sees which one was taken.
nlohmann::json required_labels() {
  // Holds just the captions without a default. Tests change the returned copy, so each starts from
  // a complete set.
  nlohmann::json l = nlohmann::json::object();
  for (const char* key : {"dialog",
                          "edit",
                          "view",
                          "settings",
                          "window",
                          "help",
                          "newChat",
                          "searchChat",
                          "productSwitcher",
                          "zorivuProduct",
                          "messagesProduct",
                          "galleryView",
                          "agentMode",
                          "toggleSidebar",
                          "hideWindow",
                          "profileView",
                          "profileSkillsView",
                          "profileTasksView",
                          "integrationsView",
                          "appSettings",
                          "logout",
                          "helpFeedback",
                          "helpContact",
                          "helpStatus",
                          "trayOpen",
                          "trayQuickInput",
                          "trayQuit"})
    l[key] = std::string(key) + "!";
  return l;
}

std::shared_ptr<Node> build(const MenuConfig& config) {
  test_support::FakeBackend backend;
  framework::App app{framework::AppPaths{}, &backend};
  auto menu = build_menu(app, config.labels, config);
  EXPECT_TRUE(menu.has_value());
  // The tree outlives the app and backend of this function, because the caller shares ownership of
  // its nodes. On failure the caller gets a null pointer after the failed check above.
  return menu ? *menu : nullptr;
}

// "id" for custom items, "-" for separators, "std:<n>" for other standard items.
std::vector<std::string> shape(const Node& submenu) {
  std::vector<std::string> out;
  for (const auto& item : submenu.items) {
    // The kind is tested first because predefined has a meaning for standard items alone.
    if (item->kind != Kind::Predefined)
      out.push_back(item->id);
    else if (item->predefined == Predefined::Separator)
      out.push_back("-");
    else
      out.push_back("std:" + std::to_string(int(item->predefined)));
  }
  return out;
}

// Searches the node itself and then its children in order, and returns the first hit. The pointer
// belongs to the tree, so the caller has to keep the tree's owner alive while using it.
const Node* find(const Node& node, std::string_view id) {
  // Submenus and standard items are passed over even if their id matches; the search still goes
  // into their children.
  if (node.id == id && node.kind == Kind::Normal) return &node;
  for (const auto& item : node.items) {
    if (auto* found = find(*item, id)) return found;
  }
  return nullptr;
}

TEST(AppMenu, HasTheSevenSubmenusWithTheirEntriesInOrder) {
  // A default configuration: German captions, both optional products off, accelerators on.
  auto bar = build(MenuConfig{});
  ASSERT_EQ(bar->kind, Kind::Menu);
  std::vector<std::string> titles;
  for (const auto& sub : bar->items) {
    EXPECT_EQ(sub->kind, Kind::Submenu);
    titles.push_back(sub->text);
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Ambrel", "Dialog", "Bearbeiten", "Darstellung", "Einstellungen",
                                              "Fenster", "Hilfe"}));
  // Submenus are reached by position, in the order of the titles above: 1 is Dialog, 3
  // Darstellung, 4 Einstellungen and 6 Hilfe.
  EXPECT_EQ(shape(*bar->items[1]),
            (std::vector<std::string>{"new-chat", "search-chat", "-", "product-switcher", "zorivu-product",
                                      "code-product", "messages-product", "learning-product", "gallery-view"}));
  EXPECT_EQ(shape(*bar->items[3]), (std::vector<std::string>{"toggle-sidebar", "agent-mode"}));
  EXPECT_EQ(shape(*bar->items[4]),
            (std::vector<std::string>{"profile-view", "profile-skills-view", "profile-tasks-view", "-",
                                      "integrations-view", "app-settings", "-", "logout"}));
  EXPECT_EQ(shape(*bar->items[6]), (std::vector<std::string>{"help-feedback", "help-contact", "-", "help-status"}));
  // Services, Hide Others and Show All stay in the tree; the renderer leaves them out.
  const auto& app_items = bar->items[0]->items;
  ASSERT_EQ(app_items.size(), 9u);
  EXPECT_EQ(app_items[2]->predefined, Predefined::Services);
  EXPECT_EQ(app_items[8]->predefined, Predefined::Quit);
  // The close entry is a custom item ahead of the standard Minimize, so a choice of it goes
  // through the app's own handler.
  EXPECT_EQ(bar->items[5]->items[0]->id, "hide-window");
  EXPECT_EQ(bar->items[5]->items[1]->predefined, Predefined::Minimize);
  EXPECT_EQ(find(*bar, "hide-window")->text, "Fenster schließen");
  EXPECT_EQ(find(*bar, "app-settings")->text, "Einstellungen...");
}

TEST(AppMenu, TheTwoOptionalProductsStandBeforeTheGallery) {
  MenuConfig config;
  config.workflows_enabled = config.lodestar_enabled = true;
  auto bar = build(config);
  auto items = shape(*bar->items[1]);
  // Nine entries by default plus the two products. The separator counts as an entry.
  ASSERT_EQ(items.size(), 11u);
  // Seven entries stand before learning-product, so position 7 starts the part that the options
  // change.
  EXPECT_EQ(std::vector<std::string>(items.begin() + 7, items.end()),
            (std::vector<std::string>{"learning-product", "workflows-product", "lodestar-product", "gallery-view"}));
  config.lodestar_enabled = false;
  // The temporary tree lives until the end of this statement, and shape() copies the ids into
  // strings, so items does not depend on it afterwards.
  items = shape(*build(config)->items[1]);
  EXPECT_EQ(items.size(), 10u);
  // With one product off the gap closes: workflows-product stays at 8 and the gallery moves up to
  // 9.
  EXPECT_EQ(items[8], "workflows-product");
}

TEST(AppMenu, AcceleratorOfACustomItem) {
  struct Case {
    const char* name;
    // From item id to accelerator text. An entry here replaces the default even when its text is
    // empty or cannot be read.
    std::map<std::string, std::string> overrides;
    bool suspend;
    const char* id;
    // The text as written on the node; nullopt means that the item has no shortcut.
    std::optional<std::string> expected;
  };
  // Suspending outranks an override, and an override outranks the default. An override that names
  // an unknown modifier leaves the item without a shortcut and does not bring the default back,
  // while one under a differently cased id matches no item and changes nothing.
  const std::vector<Case> cases{
      {"default", {}, false, "search-chat", "CmdOrControl+K"},
      {"default of the settings item", {}, false, "app-settings", "CmdOrControl+,"},
      {"an item without a default", {}, false, "logout", std::nullopt},
      {"override", {{"search-chat", "CmdOrControl+J"}}, false, "search-chat", "CmdOrControl+J"},
      {"override gives a shortcut to an item without one", {{"logout", "Ctrl+L"}}, false, "logout", "Ctrl+L"},
      {"empty override removes it", {{"search-chat", ""}}, false, "search-chat", std::nullopt},
      {"unknown modifier leaves none", {{"search-chat", "Hyper+K"}}, false, "search-chat", std::nullopt},
      {"key compared case-sensitively", {{"Search-Chat", "Ctrl+J"}}, false, "search-chat", "CmdOrControl+K"},
      {"suspended, default", {}, true, "new-chat", std::nullopt},
      {"suspended, override", {{"search-chat", "CmdOrControl+J"}}, true, "search-chat", std::nullopt},
      {"hide-window takes Ctrl+W", {}, false, "hide-window", "CmdOrControl+W"},
  };
  for (const auto& c : cases) {
    MenuConfig config;
    config.accelerators = c.overrides;
    config.suspend_accelerators = c.suspend;
    // Kept in a variable because the pointer from find() leads into this tree.
    auto bar = build(config);
    auto* item = find(*bar, c.id);
    ASSERT_NE(item, nullptr) << c.name;
    EXPECT_EQ(item->accelerator, c.expected) << c.name;
  }
}

TEST(AppMenu, SuspendingLeavesNoCustomAcceleratorButTheStandardOnesKeepTheirs) {
  MenuConfig config;
  config.suspend_accelerators = true;
  // Both products are switched on so that the walk covers their items too.
  config.workflows_enabled = config.lodestar_enabled = true;
  auto bar = build(config);
  int custom = 0;
  // A std::function with a name, because the lambda has to call itself for the children.
  std::function<void(const Node&)> visit = [&](const Node& n) {
    if (n.kind == Kind::Normal) {
      ++custom;
      EXPECT_EQ(n.accelerator, std::nullopt) << n.id;
    }
    // Standard items take GTK's own shortcuts (Ctrl+Q, Ctrl+Z), never one from the tree.
    if (n.kind == Kind::Predefined) {
      EXPECT_EQ(n.accelerator, std::nullopt);
    }
    for (const auto& i : n.items) visit(*i);
  };
  visit(*bar);
  // Dialog 10, Darstellung 2, Einstellungen 6, Fenster 1 and Hilfe 3. The count shows that the
  // walk reached the items; without it an empty tree would pass.
  EXPECT_EQ(custom, 22);
}

TEST(MenuConfigReading, Cases) {
  struct Case {
    const char* name;
    // Damages a configuration that would otherwise read, so the error comes from this one change.
    std::function<void(nlohmann::json&)> change;
    std::string error;  // empty: reads
  };
  // Absent and null are different things here: an optional caption may be left out but not set to
  // null, and the same goes for a switch. A value of the wrong type is named with what was
  // expected, while unknown keys are passed over whatever they hold.
  const std::vector<Case> cases{
      {"only labels", [](nlohmann::json&) {}, ""},
      {"missing labels", [](nlohmann::json& c) { c.erase("labels"); }, "missing field `labels`"},
      {"help and newChat missing: the earlier is named",
       [](nlohmann::json& c) {
         // Removed in the opposite order to the expected one, so the error must follow the
         // reader's order and not that of the removal.
         c["labels"].erase("newChat");
         c["labels"].erase("help");
       },
       "missing field `help`"},
      {"last caption missing", [](nlohmann::json& c) { c["labels"].erase("trayQuit"); }, "missing field `trayQuit`"},
      {"caption as number", [](nlohmann::json& c) { c["labels"]["logout"] = 5; },
       "invalid type: integer `5`, expected a string"},
      {"caption as null", [](nlohmann::json& c) { c["labels"]["logout"] = nullptr; },
       "invalid type: null, expected a string"},
      {"optional caption as null", [](nlohmann::json& c) { c["labels"]["codeProduct"] = nullptr; },
       "invalid type: null, expected a string"},
      {"switch as null", [](nlohmann::json& c) { c["workflowsEnabled"] = nullptr; },
       "invalid type: null, expected a boolean"},
      {"accelerator as number",
       [](nlohmann::json& c) {
         // A list of one pair that starts with a string becomes a JSON object, so this is a map
         // with a number as its value.
         c["accelerators"] = {{"search-chat", 1}};
       },
       "invalid type: integer `1`, expected a string"},
      {"accelerators as list", [](nlohmann::json& c) { c["accelerators"] = nlohmann::json::array(); },
       "invalid type: sequence, expected a map"},
      {"extra keys ignored",
       [](nlohmann::json& c) {
         c["labels"]["nothing"] = 1;
         c["other"] = nullptr;
       },
       ""},
      {"empty caption", [](nlohmann::json& c) { c["labels"]["logout"] = ""; }, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so one change does not reach the next.
    nlohmann::json config = {{"labels", required_labels()}};
    c.change(config);
    auto read = read_menu_config(config);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error();
    } else {
      // If a bad configuration is accepted, the comparison shows "read" against the expected error
      // and error() is not called on a value.
      EXPECT_EQ(read ? "read" : read.error(), c.error) << c.name;
    }
  }
}

TEST(MenuConfigReading, FourCaptionsFallBackToTheirDefaultsAndTheRestIsTaken) {
  // The required captions alone are enough: the other four captions, the accelerators and the
  // three switches all have defaults.
  auto read = read_menu_config({{"labels", required_labels()}});
  ASSERT_TRUE(read.has_value());
  const MenuLabels defaults;
  EXPECT_EQ(read->labels.code_product, "Code");
  EXPECT_EQ(read->labels.learning_product, defaults.learning_product);
  EXPECT_EQ(read->labels.workflows_product, defaults.workflows_product);
  EXPECT_EQ(read->labels.lodestar_product, "Lodestar");
  // The "!" shows that the caption came from the input and not from the built-in text.
  EXPECT_EQ(read->labels.tray_quit, "trayQuit!");
  EXPECT_EQ(read->labels.new_chat, "newChat!");
  EXPECT_TRUE(read->accelerators.empty());
  EXPECT_FALSE(read->suspend_accelerators || read->workflows_enabled || read->lodestar_enabled);
}

TEST(MenuCommands, ABadConfigurationNamesKeyAndCommandAndChangesNothing) {
  test_support::FakeBackend backend{{"main"}};
  framework::App app{framework::AppPaths{}, &backend};
  auto labels = required_labels();
  labels.erase("help");
  labels.erase("newChat");
  // Goes through the command with its arguments as JSON text, which adds what the reader alone
  // does not know: the argument's name and the command's.
  EXPECT_EQ(shell_test::call(app, &ipc::update_native_menu, "update_native_menu",
                             nlohmann::json{{"config", {{"labels", labels}}}}.dump()),
            R"(err "invalid args `config` for command `update_native_menu`: missing field `help`")");
  // The valid call beside the bad ones shows that the command works and that the refusal below
  // comes from the value's type.
  EXPECT_EQ(shell_test::call(app, &ipc::set_native_menu_theme, "set_native_menu_theme", R"({"dark":true})"), "ok null");
  EXPECT_EQ(
      shell_test::call(app, &ipc::set_native_menu_theme, "set_native_menu_theme", R"({"dark":"yes"})"),
      R"(err "invalid args `dark` for command `set_native_menu_theme`: invalid type: string \"yes\", expected a boolean")");
  // Covers all three calls: neither the refused ones nor the accepted theme may touch the window
  // or send an event.
  EXPECT_TRUE(backend.effects().empty());
}

TEST(MenuChoice, ForwardsCustomItemsOnceAndHidesTheMainWindowItself) {
  test_support::FakeBackend backend{{"main"}, test_support::FakeBackend::Shown::kYes};
  framework::App app{framework::AppPaths{}, &backend};
  // The handler acts through the app it was made with, so its effects land in this test's backend,
  // although build() made the tree with an app of its own.
  auto handler = app_menu_handler(app);
  auto bar = build(MenuConfig{});
  handler(*find(*bar, "logout"));
  handler(*find(*bar, "search-chat"));
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"menu-navigate \"logout\"", "menu-navigate \"search-chat\""}));
  backend.clear();

  // This id is handled here and not forwarded: the sole effect is hiding the window, with no
  // menu-navigate for the front end.
  handler(*find(*bar, "hide-window"));
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"hide main"}));
  backend.clear();

  // Standard items act natively; only Quit reaches the handler's own work.
  for (const auto& std_item : bar->items[0]->items) handler(*std_item);
  // Positions 0 and 2 are the Ambrel and Bearbeiten submenus. The app submenu holds Quit, so both
  // loops together must ask for an exit once, with code 0.
  for (const auto& std_item : bar->items[2]->items) handler(*std_item);
  EXPECT_TRUE(backend.effects().empty());
  EXPECT_EQ(backend.exit_requests(), (std::vector<int>{0}));

  // An id that belongs to the tray and not to this menu: the handler ignores it instead of passing
  // it on to the front end.
  Node stranger;
  stranger.id = "tray-open";
  handler(stranger);
  EXPECT_TRUE(backend.effects().empty());
}

TEST(MenuChoice, APanicInTheHandlerDropsOnlyThatChoiceAndLeavesABreadcrumb) {
  // Starts the error client first, so the breadcrumb that the handler leaves has somewhere to go.
  update_and_reporting::error_client::start(update_and_reporting::error_client::Options{});
  // Breadcrumbs are kept for the whole process and other tests may have left some, so the test
  // compares with the count before the choice.
  const auto before = update_and_reporting::error_client::breadcrumbs().size();
  shell_test::ThrowsOnce backend;
  framework::App app{framework::AppPaths{}, &backend};
  auto handler = app_menu_handler(app);
  Node item;
  item.id = "logout";
  testing::internal::CaptureStderr();
  // The backend throws during this call. The exception has to stop inside the handler, because
  // letting it escape would end the test here and, in the app, would run on into the toolkit's
  // callback.
  handler(item);
  const auto err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("panic in OS callback 'app-menu' \u2014 event dropped\n"), std::string::npos) << err;
  auto crumbs = update_and_reporting::error_client::breadcrumbs();
  // Exactly one more, so a single failure is not recorded twice; the newest stands at the back.
  ASSERT_EQ(crumbs.size(), before + 1);
  auto crumb = nlohmann::json::parse(crumbs.back());
  EXPECT_EQ(crumb["type"], "default");
  EXPECT_EQ(crumb["category"], "os-callback");
  EXPECT_EQ(crumb["message"], "panic caught in 'app-menu'");
  EXPECT_EQ(crumb["level"], "error");
  EXPECT_TRUE(crumb["timestamp"].is_number());
  // The same handler is used again and works. The one effect is from this second call, as the
  // first choice was dropped and not repeated later.
  handler(item);
  EXPECT_EQ(backend.effects(), (std::vector<std::string>{"menu-navigate \"logout\""}));
}

}  // namespace
