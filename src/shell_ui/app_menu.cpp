/*
 * Turns captions and settings into a tree of menu nodes, attaches it to the main window and
 * answers the choices made in it. The node's id is the only link between the two halves:
 * build_menu writes it, and handle_menu_choice compares it with the same literal.
 * update_native_menu runs the whole chain from build to install and ends with the tray. Each
 * update makes a new tree instead of editing the installed one, so no state is kept here between
 * calls.
 */
#include "shell_ui/app_menu.h"

#include <array>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/panic_barrier.h"
#include "framework/app.h"
#include "shell_ui/main_window.h"
#include "shell_ui/internal/tray.h"

namespace {

using platform::menu::Kind;
using platform::menu::Node;
using platform::menu::Predefined;
using NodePtr = std::shared_ptr<Node>;

constexpr std::string_view kMainWindow = "main";

// The custom items that only tell the front end; "hide-window" acts here instead.
constexpr std::array<std::string_view, 21> kForwarded{"new-chat",          "search-chat",         "product-switcher",
                                                      "zorivu-product",    "code-product",        "messages-product",
                                                      "learning-product",  "workflows-product",   "lodestar-product",
                                                      "gallery-view",      "toggle-sidebar",      "agent-mode",
                                                      "profile-view",      "profile-skills-view", "profile-tasks-view",
                                                      "integrations-view", "app-settings",        "logout",
                                                      "help-feedback",     "help-contact",        "help-status"};

// Sets no id, so a choice of such a node has to be recognised by its kind, as app_menu_handler
// does.
NodePtr standard(Predefined p) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::Predefined;
  node->predefined = p;
  return node;
}

NodePtr submenu(std::string_view title, std::vector<NodePtr> items) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::Submenu;
  node->text = std::string(title);
  node->items = std::move(items);
  return node;
}

}  // namespace

// The configured text wins over the default even when it is empty or unreadable; the default
// counts only when the id has no entry. For "new-chat", no entry gives "CmdOrControl+Shift+O",
// while an entry of "" gives no shortcut at all. With suspend_accelerators set, neither source is
// consulted and the item stays choosable without a shortcut.
NodePtr menu_item(const MenuConfig& config, std::string_view id, std::string_view caption,
                  std::string_view default_accelerator) {
  auto node = std::make_shared<Node>();
  node->kind = Kind::Normal;
  node->id = std::string(id);
  node->text = std::string(caption);
  if (!config.suspend_accelerators) {
    auto it = config.accelerators.find(std::string(id));
    std::string_view text = it != config.accelerators.end() ? std::string_view(it->second) : default_accelerator;
    // An unreadable text leaves the item without a shortcut rather than failing the menu.
    if (!text.empty() && platform::menu::parse_accelerator(text)) node->accelerator = std::string(text);
  }
  return node;
}

// An id used here must also stand in kForwarded or be "hide-window"; otherwise the item appears
// but choosing it does nothing.
base::Result<NodePtr> build_menu(framework::App&, const MenuLabels& l, const MenuConfig& c) {
  // Makes a new node per call, so that no separator is shared between two places of the tree.
  const auto sep = [] { return standard(Predefined::Separator); };
  auto app_menu = submenu(
      "Ambrel", {standard(Predefined::About), sep(), standard(Predefined::Services), sep(), standard(Predefined::Hide),
                 standard(Predefined::HideOthers), standard(Predefined::ShowAll), sep(), standard(Predefined::Quit)});

  // Kept as a vector because the next items depend on the configuration; the order of the pushes
  // is the order in the menu.
  std::vector<NodePtr> dialog{menu_item(c, "new-chat", l.new_chat, "CmdOrControl+Shift+O"),
                              menu_item(c, "search-chat", l.search_chat, "CmdOrControl+K"),
                              sep(),
                              menu_item(c, "product-switcher", l.product_switcher, "CmdOrControl+Shift+K"),
                              menu_item(c, "zorivu-product", l.zorivu_product, "CmdOrControl+Shift+C"),
                              menu_item(c, "code-product", l.code_product, "CmdOrControl+Shift+D"),
                              menu_item(c, "messages-product", l.messages_product, "CmdOrControl+Shift+N"),
                              menu_item(c, "learning-product", l.learning_product, "CmdOrControl+Shift+A")};
  // With this flag off and lodestar on, "lodestar-product" directly follows "learning-product".
  // The ids of left-out items stay in kForwarded, which does no harm since no node carries them.
  if (c.workflows_enabled)
    dialog.push_back(menu_item(c, "workflows-product", l.workflows_product, "CmdOrControl+Shift+W"));
  if (c.lodestar_enabled)
    dialog.push_back(menu_item(c, "lodestar-product", l.lodestar_product, "CmdOrControl+Shift+B"));
  dialog.push_back(menu_item(c, "gallery-view", l.gallery_view, "CmdOrControl+Shift+G"));

  auto edit =
      submenu(l.edit, {standard(Predefined::Undo), standard(Predefined::Redo), sep(), standard(Predefined::Cut),
                       standard(Predefined::Copy), standard(Predefined::Paste), standard(Predefined::SelectAll)});
  auto view = submenu(l.view, {menu_item(c, "toggle-sidebar", l.toggle_sidebar, "CmdOrControl+B"),
                               menu_item(c, "agent-mode", l.agent_mode, "CmdOrControl+Shift+M")});
  // "logout" has an empty default, as the help items do: it gets a shortcut only if the
  // configuration names one.
  auto settings =
      submenu(l.settings, {menu_item(c, "profile-view", l.profile_view, "CmdOrControl+P"),
                           menu_item(c, "profile-skills-view", l.profile_skills_view, "CmdOrControl+Shift+S"),
                           menu_item(c, "profile-tasks-view", l.profile_tasks_view, "CmdOrControl+Shift+T"), sep(),
                           menu_item(c, "integrations-view", l.integrations_view, "CmdOrControl+Shift+E"),
                           menu_item(c, "app-settings", l.app_settings, "CmdOrControl+,"), sep(),
                           menu_item(c, "logout", l.logout, "")});
  auto window =
      submenu(l.window, {menu_item(c, "hide-window", l.hide_window, "CmdOrControl+W"), standard(Predefined::Minimize)});
  auto help = submenu(
      l.help, {menu_item(c, "help-feedback", l.help_feedback, ""), menu_item(c, "help-contact", l.help_contact, ""),
               sep(), menu_item(c, "help-status", l.help_status, "")});

  auto bar = std::make_shared<Node>();
  bar->kind = Kind::Menu;
  bar->id = "app-menu";
  bar->items = {std::move(app_menu), submenu(l.dialog, std::move(dialog)),
                std::move(edit),     std::move(view),
                std::move(settings), std::move(window),
                std::move(help)};
  return bar;
}

// The handler keeps a reference to `app`, so the application must outlive the installed menu.
base::Status install_app_menu(framework::App& app, NodePtr menu) {
  return platform::menu::set_window_menu(kMainWindow, std::move(menu), app_menu_handler(app));
}

// The steps run in this order so that a failed build leaves the installed menu alone. A failed
// install returns before the tray is touched, while a failed tray update leaves the new
// application menu in place.
base::Status update_native_menu(framework::App& app, const MenuConfig& config) {
  ASSIGN_OR_RETURN(auto menu, build_menu(app, config.labels, config));
  TRY(install_app_menu(app, std::move(menu)));
  return update_tray_menu(app, config.labels);
}

void handle_menu_choice(framework::App& app, std::string_view id) {
  if (id == "hide-window") {
    // Without a main window the choice is dropped; it is not forwarded to the front end either.
    if (app.window(kMainWindow)) shell_ui::hide_main_window(app, kMainWindow);
    return;
  }
  for (auto forwarded : kForwarded) {
    // The payload is a JSON string, quotes included: new-chat is sent as "new-chat". Plain dump()
    // would throw on invalid UTF-8, but an id that got here equals one of the ASCII literals
    // above.
    if (forwarded == id) return app.emit("menu-navigate", nlohmann::json(std::string(id)).dump());
  }
}

platform::menu::Activate app_menu_handler(framework::App& app) {
  return [&app](const Node& item) {
    base::guard_os_callback("app-menu", [&] {
      // Has to come before the id is looked at, because standard items carry none. Quit is the one
      // standard item that needs work here, and it asks for exit code 0.
      if (item.kind == Kind::Predefined) {
        if (item.predefined == Predefined::Quit) app.request_exit(0);
        return;
      }
      handle_menu_choice(app, item.id);
    });
  };
}
