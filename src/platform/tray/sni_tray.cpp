// The status-area icon as our own StatusNotifierItem. The item object, its dbusmenu export and
// the watcher's name watch live on the shared session connection on the main loop; each bus
// call is asynchronous and a cancellable ends those in flight when the icon goes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "base/io_error.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "platform/internal/glib_owner.h"
#include "platform/menu/internal/gtk_menu.h"
#include "platform/tray/tray.h"

namespace platform::tray {
namespace fs = std::filesystem;

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kMaxDepth = 32;
// A watcher answers at once; a hung one must not keep the registration open for ever.
constexpr int kCallTimeoutMs = 5000;

constexpr const char* kIntrospection = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconThemePath" type="s" access="read"/>
  <property name="OverlayIconName" type="s" access="read"/>
  <property name="AttentionIconName" type="s" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <property name="XAyatanaLabel" type="s" access="read"/>
  <property name="XAyatanaLabelGuide" type="s" access="read"/>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewAttentionIcon"/>
  <signal name="NewOverlayIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
  <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
 </interface>
</node>)xml";

GDBusNodeInfo* introspection() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

void remove_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
}

base::Status write_png(const menu::Rgba& icon, const fs::path& file) {
  g_autoptr(GdkPixbuf) pix = menu::internal::pixbuf_of(icon);
  if (!pix) return base::fail("the icon's size does not match its bytes");
  g_autoptr(GError) error = nullptr;
  if (!gdk_pixbuf_save(pix, file.c_str(), "png", &error, nullptr))
    return base::fail(std::string("cannot write the tray icon: ") + (error ? error->message : "unknown error"));
  return {};
}

bool cancelled(const GError* error) { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

}  // namespace

struct TrayIcon::Native {
  std::string bus_id;
  std::string item_path;
  std::string menu_path;
  GObjectOwner<GCancellable> cancellable{g_cancellable_new()};
  GObjectOwner<GDBusConnection> bus;  // once the bus is reached
  guint object_id = 0;
  guint watch_id = 0;
  bool registered = false;  // the watcher took the item
  GObjectOwner<DbusmenuServer> server;
  GObjectOwner<DbusmenuMenuitem> root;
  std::map<const menu::Node*, gint> ids;  // the exported item id of each node
  gint last_id = 0;
  std::shared_ptr<menu::Node> tree;
  menu::Activate on_activate;
  OnIconEvent on_icon_event;
  bool menu_on_left_click = true;
  std::string title, tooltip, icon_name, icon_theme_path;
  bool visible = true;
  int refresh_listener = 0;
  // The stand-in while no watcher takes the item.
  GObjectOwner<GtkStatusIcon> fallback;
  menu::internal::PopupMenu fallback_menu;
  GObjectOwner<GdkPixbuf> fallback_image;

  ~Native() {
    g_cancellable_cancel(cancellable.get());
    if (refresh_listener) menu::internal::remove_refresh_listener(refresh_listener);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (bus && object_id) g_dbus_connection_unregister_object(bus.get(), object_id);
    // The export goes before the connection it lives on; the cancellable goes last.
    server.reset();
    root.reset();
    bus.reset();
    drop_fallback();
    fallback_image.reset();
  }

  void emit(const char* signal, GVariant* args = nullptr) {
    if (!bus || !object_id) {
      // Nothing sends it: sink the floating value so that it is freed.
      g_autoptr(GVariant) unsent = args ? g_variant_ref_sink(args) : nullptr;
      return;
    }
    g_dbus_connection_emit_signal(bus.get(), nullptr, item_path.c_str(), kItemInterface, signal, args, nullptr);
  }

  // --- the bus side ---------------------------------------------------------------------

  void start() {
    g_bus_get(G_BUS_TYPE_SESSION, cancellable.get(), &Native::on_bus, this);
    refresh_listener = menu::internal::add_refresh_listener([this](const menu::Node& node) {
      if (tree && menu::contains(*tree, node)) export_menu();
    });
  }

  static void on_bus(GObject*, GAsyncResult* result, gpointer self) {
    g_autoptr(GError) error = nullptr;
    GObjectOwner<GDBusConnection> bus(g_bus_get_finish(result, &error));
    if (cancelled(error)) return;
    base::guard_os_callback("tray-bus", [&] {
      auto* n = static_cast<Native*>(self);
      if (!bus) {
        base::log("tray", std::string("no session bus, the tray stands in with a status icon: ") +
                              (error ? error->message : "unknown error"));
        return n->show_fallback();
      }
      n->bus = std::move(bus);
      n->connect();
    });
  }

  void connect() {
    static const GDBusInterfaceVTable vtable{&Native::on_method, &Native::on_get, nullptr, {}};
    g_autoptr(GError) error = nullptr;
    object_id = g_dbus_connection_register_object(bus.get(), item_path.c_str(), introspection()->interfaces[0], &vtable,
                                                  this, nullptr, &error);
    if (!object_id) {
      base::log("tray", std::string("the tray item could not be exported: ") + (error ? error->message : "?"));
      return show_fallback();
    }
    server.reset(dbusmenu_server_new(menu_path.c_str()));
    export_menu();
    watch_id =
        g_bus_watch_name_on_connection(bus.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Native::on_watcher_appeared, &Native::on_watcher_vanished, this, nullptr);
  }

  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
    base::guard_os_callback("tray-bus", [&] {
      auto* n = static_cast<Native*>(self);
      g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                             g_variant_new("(s)", n->item_path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             kCallTimeoutMs, n->cancellable.get(), &Native::on_registered, n);
    });
  }

  static void on_registered(GObject* source, GAsyncResult* result, gpointer self) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (cancelled(error)) return;
    base::guard_os_callback("tray-bus", [&] {
      auto* n = static_cast<Native*>(self);
      if (error) {
        base::log("tray", std::string("the StatusNotifierWatcher refused the tray item: ") + error->message);
        return n->show_fallback();
      }
      n->registered = true;
      n->drop_fallback();
    });
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
    base::guard_os_callback("tray-bus", [&] {
      auto* n = static_cast<Native*>(self);
      n->registered = false;
      n->show_fallback();
    });
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                        GDBusMethodInvocation* invocation, gpointer self) {
    // Answered first: the host must not wait on what the click does.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    base::guard_os_callback("tray-bus", [&] {
      auto* n = static_cast<Native*>(self);
      if (g_strcmp0(method, "Activate") == 0) {
        n->icon_event(IconEvent::LeftClickUp);
      } else if (g_strcmp0(method, "SecondaryActivate") == 0) {
        n->icon_event(IconEvent::Other);
      }
      // ContextMenu and Scroll: the host shows the exported menu itself; a wheel does nothing.
    });
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer self) {
    GVariant* value = nullptr;
    base::guard_os_callback("tray-bus", [&] { value = static_cast<Native*>(self)->property(name); });
    return value;
  }

  GVariant* property(const gchar* name) {
    auto text = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
    if (g_strcmp0(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
    if (g_strcmp0(name, "Id") == 0) return text(bus_id);
    if (g_strcmp0(name, "Title") == 0) return text(tooltip);
    if (g_strcmp0(name, "Status") == 0) return g_variant_new_string(visible ? "Active" : "Passive");
    if (g_strcmp0(name, "WindowId") == 0) return g_variant_new_int32(0);
    if (g_strcmp0(name, "IconName") == 0) return text(icon_name);
    if (g_strcmp0(name, "IconThemePath") == 0) return text(icon_theme_path);
    if (g_strcmp0(name, "OverlayIconName") == 0 || g_strcmp0(name, "AttentionIconName") == 0 ||
        g_strcmp0(name, "XAyatanaLabelGuide") == 0)
      return g_variant_new_string("");
    if (g_strcmp0(name, "ToolTip") == 0)
      return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "", "");
    if (g_strcmp0(name, "ItemIsMenu") == 0) return g_variant_new_boolean(menu_on_left_click);
    if (g_strcmp0(name, "Menu") == 0) return g_variant_new_object_path(menu_path.c_str());
    if (g_strcmp0(name, "XAyatanaLabel") == 0) return text(title);
    return nullptr;
  }

  void icon_event(IconEvent event) {
    if (on_icon_event) on_icon_event(event);
  }

  // --- the exported menu ------------------------------------------------------------------

  // Rebuilt whole: a tray menu is a handful of entries, and a new root is one layout update.
  // A node keeps its item id across rebuilds, so a host's click on the layout it has still finds
  // the item.
  void export_menu() {
    if (!server) return;
    std::map<const menu::Node*, gint> old_ids;
    old_ids.swap(ids);
    GObjectOwner<DbusmenuMenuitem> fresh(dbusmenu_menuitem_new_with_id(0));
    if (tree) fill(fresh.get(), *tree, 0, old_ids);
    dbusmenu_server_set_root(server.get(), fresh.get());
    root = std::move(fresh);
  }

  gint id_of(const menu::Node* node, const std::map<const menu::Node*, gint>& old_ids) {
    auto it = old_ids.find(node);
    gint id = it != old_ids.end() ? it->second : ++last_id;
    ids[node] = id;
    return id;
  }

  void fill(DbusmenuMenuitem* parent, const menu::Node& container, int depth,
            const std::map<const menu::Node*, gint>& old_ids) {
    if (depth >= kMaxDepth) return;
    for (const auto& node : container.items) {
      if (!node) continue;
      GObjectOwner<DbusmenuMenuitem> item(render(node, depth, old_ids));
      if (!item) continue;
      dbusmenu_menuitem_child_append(parent, item.get());  // the parent takes a reference of its own
    }
  }

  DbusmenuMenuitem* render(const std::shared_ptr<menu::Node>& node, int depth,
                           const std::map<const menu::Node*, gint>& old_ids) {
    using menu::Kind;
    using menu::Predefined;
    if (node->kind == Kind::Predefined) {
      // Parts of a macOS application menu have nothing to do here.
      if (node->predefined == Predefined::Services || node->predefined == Predefined::HideOthers ||
          node->predefined == Predefined::ShowAll)
        return nullptr;
    }
    DbusmenuMenuitem* item = dbusmenu_menuitem_new_with_id(id_of(node.get(), old_ids));
    if (node->kind == Kind::Predefined && node->predefined == Predefined::Separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
      return item;
    }
    std::string caption = node->text;
    if (node->kind == Kind::Predefined && caption.empty())
      caption = std::string(menu::predefined_caption(node->predefined));
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, caption.c_str());
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, node->enabled);
    if (node->kind == Kind::Check) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
      dbusmenu_menuitem_property_set_int(
          item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
          node->checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    if (node->kind == Kind::Icon && node->icon) {
      if (g_autoptr(GdkPixbuf) pix = menu::internal::pixbuf_of(*node->icon)) {
        g_autofree gchar* png = nullptr;
        gsize size = 0;
        if (gdk_pixbuf_save_to_buffer(pix, &png, &size, "png", nullptr, nullptr))
          dbusmenu_menuitem_property_set_byte_array(item, DBUSMENU_MENUITEM_PROP_ICON_DATA,
                                                    reinterpret_cast<const guchar*>(png), size);
      }
    }
    if (node->is_container()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                     DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
      fill(item, *node, depth + 1, old_ids);
      return item;
    }
    g_object_set_data_full(
        G_OBJECT(item), "ambrel-node", new std::shared_ptr<menu::Node>(node),
        +[](gpointer p) { delete static_cast<std::shared_ptr<menu::Node>*>(p); });
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Native::on_item_activated), this);
    return item;
  }

  static void on_item_activated(DbusmenuMenuitem* item, guint, gpointer self) {
    base::guard_os_callback("tray-menu", [&] {
      auto* n = static_cast<Native*>(self);
      auto* held = static_cast<std::shared_ptr<menu::Node>*>(g_object_get_data(G_OBJECT(item), "ambrel-node"));
      if (!held || !*held) return;
      // The handler may replace the menu, and with it this item: keep the node.
      std::shared_ptr<menu::Node> node = *held;
      n->choose(node);
    });
  }

  void choose(const std::shared_ptr<menu::Node>& node) {
    if (!node->enabled) return;
    if (node->kind == menu::Kind::Predefined && node->predefined != menu::Predefined::Quit) return;
    if (node->kind == menu::Kind::Check) {
      node->checked = !node->checked;
      menu::refresh(*node);
    }
    if (auto handler = on_activate) handler(*node);
  }

  // --- the stand-in -------------------------------------------------------------------------

  void show_fallback() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!fallback) {
      fallback.reset(gtk_status_icon_new());
      g_signal_connect(fallback.get(), "activate", G_CALLBACK(&Native::on_fallback_activate), this);
      g_signal_connect(fallback.get(), "popup-menu", G_CALLBACK(&Native::on_fallback_popup), this);
      sync_fallback();
    }
    gtk_status_icon_set_visible(fallback.get(), visible);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void drop_fallback() {
    fallback.reset();
    fallback_menu.reset();
  }

  void sync_fallback() {
    if (!fallback) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // No image: the icon goes without one, as the item does.
    gtk_status_icon_set_from_pixbuf(fallback.get(), fallback_image.get());
    gtk_status_icon_set_tooltip_text(fallback.get(), tooltip.empty() ? nullptr : tooltip.c_str());
    gtk_status_icon_set_visible(fallback.get(), visible);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  void popup_fallback_menu() {
    if (!fallback_menu) {
      auto shown = tree;
      if (!shown) {
        shown = std::make_shared<menu::Node>();
        shown->kind = menu::Kind::Menu;
      }
      fallback_menu.reset(menu::internal::render_popup_menu(shown, on_activate, "tray-menu"));
    }
    gtk_menu_popup_at_pointer(GTK_MENU(fallback_menu.get()), nullptr);
  }

  static void on_fallback_activate(GtkStatusIcon*, gpointer self) {
    base::guard_os_callback("tray-icon", [&] {
      auto* n = static_cast<Native*>(self);
      if (n->menu_on_left_click) return n->popup_fallback_menu();
      n->icon_event(IconEvent::LeftClickUp);
    });
  }

  static void on_fallback_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    base::guard_os_callback("tray-icon", [&] { static_cast<Native*>(self)->popup_fallback_menu(); });
  }
};

base::Result<fs::path> make_private_folder(const fs::path& parent, std::string_view prefix) {
  if (!parent.is_absolute()) return base::fail("not an absolute folder: " + parent.string());
  if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail("cannot make " + parent.string() + ": " + base::os_error_text(errno));
  }
  struct stat st {};
  if (::lstat(parent.c_str(), &st) != 0) return base::fail(parent.string() + ": " + base::os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
    return base::fail("not a private folder of ours: " + parent.string());
  }
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data()))
    return base::fail("cannot make a folder in " + parent.string() + ": " + base::os_error_text(errno));
  return fs::path(tmpl);
}

base::Result<std::unique_ptr<TrayIcon>> TrayIcon::create(std::string bus_id, const fs::path& icon_parent) {
  if (!menu::available()) return base::fail("the tray needs a display");
  ASSIGN_OR_RETURN(auto folder, make_private_folder(icon_parent, "tray-"));
  // One process may show several icons: each gets paths of its own on the shared connection.
  static unsigned next = 0;
  const std::string n = std::to_string(++next);
  std::unique_ptr<TrayIcon> tray(new TrayIcon());
  tray->folder_ = std::move(folder);
  tray->native_ = std::make_unique<Native>();
  tray->native_->bus_id = std::move(bus_id);
  tray->native_->item_path = "/StatusNotifierItem/" + n;
  tray->native_->menu_path = "/StatusNotifierItem/" + n + "/Menu";
  tray->native_->icon_theme_path = tray->folder_.string();
  tray->native_->start();
  return tray;
}

TrayIcon::~TrayIcon() {
  native_.reset();
  remove_folder(folder_);
}

base::Status TrayIcon::set_icon(const std::optional<menu::Rgba>& icon) {
  Native& n = *native_;
  n.fallback_image.reset();
  if (!icon) {
    n.icon_name.clear();
    icon_.reset();
    n.emit("NewIcon");
    n.sync_fallback();
    return {};
  }
  // Hosts cache icons by name: each image gets a name of its own.
  std::string name = "icon-" + std::to_string(++serial_);
  TRY(write_png(*icon, folder_ / (name + ".png")));
  n.icon_name = name;
  if (serial_ > 1) {
    std::error_code ec;
    fs::remove(folder_ / ("icon-" + std::to_string(serial_ - 1) + ".png"), ec);
  }
  icon_ = icon;
  n.fallback_image.reset(menu::internal::pixbuf_of(*icon));
  n.emit("NewIcon");
  n.sync_fallback();
  return {};
}

base::Status TrayIcon::set_icon_parent(const fs::path& icon_parent) {
  ASSIGN_OR_RETURN(auto folder, make_private_folder(icon_parent, "tray-"));
  fs::path old = folder_;
  folder_ = std::move(folder);
  if (icon_) {
    if (auto st = set_icon(icon_); !st) {
      remove_folder(folder_);
      folder_ = old;
      return st;
    }
  }
  native_->icon_theme_path = folder_.string();
  native_->emit("NewIcon");
  remove_folder(old);
  return {};
}

void TrayIcon::set_menu(std::shared_ptr<menu::Node> tree, menu::Activate on_activate) {
  Native& n = *native_;
  n.tree = std::move(tree);
  n.on_activate = std::move(on_activate);
  n.export_menu();
  n.fallback_menu.reset();
}

void TrayIcon::set_menu_on_left_click(bool on) {
  native_->menu_on_left_click = on;
  // ItemIsMenu has no change signal; hosts read it again with the item's other properties.
  native_->emit("NewStatus", g_variant_new("(s)", native_->visible ? "Active" : "Passive"));
}

void TrayIcon::set_on_icon_event(OnIconEvent handler) { native_->on_icon_event = std::move(handler); }

void TrayIcon::set_title(const std::optional<std::string>& title) {
  native_->title = title.value_or("");
  native_->emit("XAyatanaNewLabel", g_variant_new("(ss)", native_->title.c_str(), ""));
}

void TrayIcon::set_tooltip(const std::optional<std::string>& tooltip) {
  native_->tooltip = tooltip.value_or("");
  native_->emit("NewTitle");
  native_->emit("NewToolTip");
  native_->sync_fallback();
}

void TrayIcon::set_visible(bool visible) {
  native_->visible = visible;
  native_->emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
  native_->sync_fallback();
}

}  // namespace platform::tray
