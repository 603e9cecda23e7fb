// The tray plugin: status-area icons by id, each a resource (the program's own tray among them).
// Closing its rid removes the icon.
#include <map>

#include "framework/app.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/menu_group.h"
#include "framework/plugins/internal/menu_group_internal.h"
#include "platform/tray/tray.h"

namespace framework::plugins::internal {
namespace {
namespace fs = std::filesystem;

// Owns one tray icon while its rid is open. on_close() moves the icon out and leaves `icon_` null,
// so icon() must not be called after that.
class TrayResource final : public Resource {
 public:
  TrayResource(App& app, std::string id, std::unique_ptr<platform::tray::TrayIcon> icon)
      : app_(app), id_(std::move(id)), icon_(std::move(icon)) {}
  platform::tray::TrayIcon& icon() { return *icon_; }
  const std::string& id() const { return id_; }
  void on_close() override;

 private:
  App& app_;
  std::string id_;
  std::unique_ptr<platform::tray::TrayIcon> icon_;
};

// Open trays by their id.
std::map<std::string, std::uint64_t, std::less<>>& trays() {
  // Has no lock: command handlers use it on the main thread, and on_close() posts its own access
  // there.
  static std::map<std::string, std::uint64_t, std::less<>> m;
  return m;
}

void TrayResource::on_close() {
  // GTK objects go on the main thread; a close from elsewhere hands the icon over.
  std::shared_ptr<platform::tray::TrayIcon> icon(std::move(icon_));
  // Copied, as the resource may be gone by the time the posted function runs; `drop` therefore
  // captures no `this`.
  std::string id = id_;
  // The icon is held by a shared pointer so that this lambda can be copied: one copy is posted,
  // and the one kept here can still run in place when posting is refused.
  auto drop = [icon, id]() mutable {
    if (auto it = trays().find(id); it != trays().end()) trays().erase(it);
    icon.reset();
  };
  // Once the loop has ended only the main thread is left.
  if (!app_.post_main(drop)) drop();
}

fs::path default_icon_parent(const App& app) {
  const auto& p = app.paths();
  return !p.runtime_dir.empty() ? p.runtime_dir : p.cache_dir;
}

// A folder the page names for icon files: only inside the app's runtime or cache folder.
base::Result<fs::path> icon_parent_arg(const App& app, const ArgReader& args, std::string_view key) {
  ASSIGN_OR_RETURN(auto text, args.opt_string(key));
  if (!text) return default_icon_parent(app);
  // Normalised before the comparison: with the runtime folder /run/app, "/run/app/../other"
  // becomes "/run/other" and is refused.
  fs::path path = fs::path(*text).lexically_normal();
  auto inside = [&](const fs::path& dir) {
    if (dir.empty() || !path.is_absolute()) return false;
    // Compares whole path parts, not characters: /run/app accepts itself and /run/app/icons but
    // not /run/application, which a plain string prefix would let through.
    auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return d == dir.end();
  };
  if (text->find('\0') != std::string::npos || std::find(path.begin(), path.end(), fs::path("..")) != path.end() ||
      !(inside(app.paths().runtime_dir) || inside(app.paths().cache_dir))) {
    return base::fail("folder not allowed for tray icons: " + *text);
  }
  return path;
}

base::Result<std::shared_ptr<TrayResource>> tray_arg(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto rid, args.u64("rid"));
  return resource_as<TrayResource>(rid);
}

base::Status set_menu(App& app, platform::tray::TrayIcon& icon, const ArgReader& args) {
  ASSIGN_OR_RETURN(auto rid, args.opt_u64("menu"));
  std::shared_ptr<platform::menu::Node> menu;
  if (rid) {
    ASSIGN_OR_RETURN(menu, menu_from_rid(*rid));
  }
  // Without a "menu" argument the menu and its handler are both null, which is how a page takes a
  // menu away.
  icon.set_menu(menu, menu ? activation_handler(app) : nullptr);
  return {};
}

// A new icon with its image, not yet known by its id.
base::Result<std::unique_ptr<platform::tray::TrayIcon>> make_icon(const std::string& tray_id, const fs::path& parent,
                                                                  const std::optional<platform::menu::Rgba>& image) {
  // new_tray() has checked this already, but build_tray_icon() comes here directly.
  if (trays().contains(tray_id)) return base::fail("a tray icon with id " + tray_id + " exists already");
  std::error_code ec;
  // Makes the folders above `parent`, not `parent` itself.
  fs::create_directories(parent.parent_path(), ec);
  ASSIGN_OR_RETURN(auto icon, platform::tray::TrayIcon::create(std::string(kBundleId) + "-" + tray_id, parent));
  // If the image is refused, the icon is destroyed on return; neither the resource table nor
  // trays() knows of it yet.
  TRY(icon->set_icon(image));
  return icon;
}

// The resource table takes ownership of the icon, while trays() maps the id to the rid and owns
// nothing. Callers must have made sure that the id is free, since an existing entry would be
// overwritten.
std::uint64_t keep_icon(App& app, const std::string& tray_id, std::unique_ptr<platform::tray::TrayIcon> icon) {
  std::uint64_t rid = add_resource(std::make_shared<TrayResource>(app, tray_id, std::move(icon)));
  trays()[tray_id] = rid;
  return rid;
}

base::Result<Json> new_tray(IpcInvocation& inv, const ArgReader& args) {
  static std::uint64_t next = 1;
  ASSIGN_OR_RETURN(auto id, args.opt_string("id"));
  // An empty id counts as none. The counter advances only when a name is made up here, so the
  // first made-up name ends in 1.
  std::string tray_id = id && !id->empty() ? *id : "ambrel-tray-" + std::to_string(next++);
  if (trays().contains(tray_id)) return base::fail("a tray icon with id " + tray_id + " exists already");
  ASSIGN_OR_RETURN(auto parent, icon_parent_arg(*inv.app, args, "tempDirPath"));
  ASSIGN_OR_RETURN(auto image, image_arg(args, "icon"));
  ASSIGN_OR_RETURN(auto tooltip, args.opt_string("tooltip"));
  ASSIGN_OR_RETURN(auto title, args.opt_string("title"));
  ASSIGN_OR_RETURN(auto menu_rid, args.opt_u64("menu"));
  // Looked up here just so that a bad menu rid fails before an icon is created; set_menu() looks
  // it up again to use it.
  if (menu_rid) TRY(menu_from_rid(*menu_rid));
  // The value is not used; reading it makes an unreadable argument fail the call.
  TRY(args.opt_bool("iconAsTemplate"));
  ASSIGN_OR_RETURN(auto on_left, args.opt_bool("showMenuOnLeftClick"));
  ASSIGN_OR_RETURN(auto icon, make_icon(tray_id, parent, image));
  TRY(set_menu(*inv.app, *icon, args));
  // A left click opens the menu unless the page says otherwise.
  icon->set_menu_on_left_click(on_left.value_or(true));
  icon->set_tooltip(tooltip);
  icon->set_title(title);
  std::uint64_t rid = keep_icon(*inv.app, tray_id, std::move(icon));
  // Answers both parts, for example [5, "main"], because a page that gave no id has to learn the
  // one made up for it.
  return Json::array({rid, tray_id});
}

// Registers a command on a tray resource.
void add_tray(CommandTable& table, std::string_view command,
              std::function<base::Status(App&, platform::tray::TrayIcon&, const ArgReader&)> body) {
  add(table, "tray", command,
      [body = std::move(body)](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
        // This pointer keeps the resource alive while the body runs.
        ASSIGN_OR_RETURN(auto tray, tray_arg(args));
        TRY(body(*inv.app, tray->icon(), args));
        return nullptr;
      });
}

}  // namespace

void register_tray_plugin(CommandTable& table) {
  using platform::tray::TrayIcon;
  add(table, "tray", "new", new_tray);
  add(table, "tray", "get_by_id", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto id, args.string("id"));
    auto it = trays().find(id);
    if (it == trays().end()) return nullptr;
    return it->second;
  });
  add(table, "tray", "remove_by_id", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto id, args.string("id"));
    auto it = trays().find(id);
    // Removing an unknown id succeeds, so a page may remove a tray twice.
    if (it == trays().end()) return nullptr;
    // Copied out first, because erasing the entry invalidates `it`.
    std::uint64_t rid = it->second;
    trays().erase(it);
    TRY(close_resource(rid));
    return nullptr;
  });
  add_tray(table, "set_icon", [](App&, TrayIcon& icon, const ArgReader& args) -> base::Status {
    ASSIGN_OR_RETURN(auto image, image_arg(args, "icon"));
    return icon.set_icon(image);
  });
  add_tray(table, "set_icon_with_as_template", [](App&, TrayIcon& icon, const ArgReader& args) -> base::Status {
    ASSIGN_OR_RETURN(auto image, image_arg(args, "icon"));
    // Checked before the icon is touched, so a bad flag leaves the old image in place.
    TRY(args.boolean("asTemplate"));
    return icon.set_icon(image);
  });
  // Hosts colour icons by their own rules: the switch is read and has nothing to change.
  add_tray(table, "set_icon_as_template", [](App&, TrayIcon&, const ArgReader& args) -> base::Status {
    TRY(args.boolean("asTemplate"));
    return {};
  });
  add_tray(table, "set_show_menu_on_left_click", [](App&, TrayIcon& icon, const ArgReader& args) -> base::Status {
    ASSIGN_OR_RETURN(auto on_left, args.boolean("onLeft"));
    icon.set_menu_on_left_click(on_left);
    return {};
  });
  add_tray(table, "set_menu",
           [](App& app, TrayIcon& icon, const ArgReader& args) { return set_menu(app, icon, args); });
  add_tray(table, "set_tooltip", [](App&, TrayIcon& icon, const ArgReader& args) -> base::Status {
    // A missing text is not an error: the empty optional is passed on to the icon.
    ASSIGN_OR_RETURN(auto text, args.opt_string("tooltip"));
    icon.set_tooltip(text);
    return {};
  });
  add_tray(table, "set_title", [](App&, TrayIcon& icon, const ArgReader& args) -> base::Status {
    ASSIGN_OR_RETURN(auto text, args.opt_string("title"));
    icon.set_title(text);
    return {};
  });
  add_tray(table, "set_visible", [](App&, TrayIcon& icon, const ArgReader& args) -> base::Status {
    ASSIGN_OR_RETURN(auto visible, args.boolean("visible"));
    icon.set_visible(visible);
    return {};
  });
  add_tray(table, "set_temp_dir_path", [](App& app, TrayIcon& icon, const ArgReader& args) -> base::Status {
    // Without a "path" this gives the default folder, so a page can go back to it by leaving the
    // argument out.
    ASSIGN_OR_RETURN(auto parent, icon_parent_arg(app, args, "path"));
    std::error_code ec;
    fs::create_directories(parent.parent_path(), ec);
    return icon.set_icon_parent(parent);
  });
}

}  // namespace framework::plugins::internal

namespace framework::plugins {

// Builds a tray for native code along the same path as the "new" command, but with the caller's
// own callbacks in place of activation_handler(). The rid is not returned; a page can still get it
// with get_by_id, since the tray is kept in trays() like the others.
base::Status build_tray_icon(App& app, NativeTray tray) {
  using namespace internal;
  ASSIGN_OR_RETURN(auto icon, make_icon(tray.id, default_icon_parent(app), tray.icon));
  icon->set_menu(std::move(tray.menu), std::move(tray.on_menu));
  icon->set_menu_on_left_click(tray.menu_on_left_click);
  icon->set_on_icon_event(std::move(tray.on_icon_event));
  keep_icon(app, tray.id, std::move(icon));
  return {};
}

// Replaces the menu and its handler together on a tray that is already open. The id leads to a rid
// and the rid to the resource, so an unknown id and a rid that no longer resolves both come back
// as errors.
base::Status set_tray_menu(std::string_view id, std::shared_ptr<platform::menu::Node> menu,
                           platform::menu::Activate on_menu) {
  using namespace internal;
  auto it = trays().find(id);
  if (it == trays().end()) return base::fail("no tray icon with id " + std::string(id));
  ASSIGN_OR_RETURN(auto tray, resource_as<TrayResource>(it->second));
  tray->icon().set_menu(std::move(menu), std::move(on_menu));
  return {};
}

}  // namespace framework::plugins
