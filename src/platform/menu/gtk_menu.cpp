// Menu trees rendered to GTK widgets. Every rendered widget keeps a binding to its node, so
// `refresh` finds all renderings of a node; the binding dies with the widget.
#include <webkit2/webkit2.h>

#include <map>

#include "base/panic_barrier.h"
#include "platform/dialogs/windows.h"
#include "platform/internal/glib_owner.h"
#include "platform/menu/internal/gtk_menu.h"
#include "platform/menu/menu.h"

namespace platform::menu {
namespace {

// What all widgets of one rendering share.
struct Rendering {
  Activate on_activate;
  std::string guard_label;
  GObjectOwner<GtkAccelGroup> accels;  // a window's menu bar: accelerators fire
};

std::shared_ptr<Rendering> make_rendering(Activate on_activate, std::string guard_label, GtkAccelGroup* accels) {
  auto r = std::make_shared<Rendering>();
  r->on_activate = std::move(on_activate);
  r->guard_label = std::move(guard_label);
  r->accels.reset(accels);
  return r;
}

struct Binding {
  std::shared_ptr<Node> node;
  std::shared_ptr<Rendering> rendering;
  GtkWidget* item = nullptr;   // the menu item; nullptr for a root menu or bar
  GtkWidget* shell = nullptr;  // the menu shell holding a container's entries
  GtkWidget* label = nullptr;  // the item's caption
  GtkWidget* image = nullptr;  // Icon
  std::optional<Accelerator> accel;
};

// Bindings by node; entries leave when their widget is destroyed, which may be as late as
// the static destructors at exit: the table itself is never destroyed.
std::multimap<const Node*, Binding*>& bindings() {
  static auto* all = new std::multimap<const Node*, Binding*>();
  return *all;
}

// Set while widgets are brought up to date, so GTK's own signals are not taken as choices.
bool syncing = false;

constexpr int kMaxDepth = 32;

void fill_shell(GtkWidget* shell, const std::shared_ptr<Node>& node, const std::shared_ptr<Rendering>& r, int depth);

void forget_binding(GtkWidget*, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  auto [first, last] = bindings().equal_range(b->node.get());
  for (auto it = first; it != last; ++it) {
    if (it->second == b) {
      bindings().erase(it);
      break;
    }
  }
  delete b;
}

Binding* bind(GtkWidget* owner, std::shared_ptr<Node> node, std::shared_ptr<Rendering> r) {
  auto* b = new Binding{node, std::move(r)};
  bindings().emplace(node.get(), b);
  g_signal_connect(owner, "destroy", G_CALLBACK(forget_binding), b);
  return b;
}

using dialogs::is_our_window;

// The active window of ours, else a visible one.
GtkWindow* active_window() {
  GtkWindow *active = nullptr, *visible = nullptr;
  for (const dialogs::LabelledWindow& ours : dialogs::our_windows()) {
    GtkWindow* w = ours.window;
    if (gtk_window_is_active(w) && !active) active = w;
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && !visible) visible = w;
  }
  return active ? active : visible;
}

// The window a menu item belongs to: up through the menus' attach widgets.
GtkWindow* window_of(GtkWidget* widget) {
  for (int i = 0; widget && i < kMaxDepth; ++i) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (GTK_IS_WINDOW(top) && is_our_window(GTK_WINDOW(top))) return GTK_WINDOW(top);
    GtkWidget* menu = gtk_widget_get_ancestor(widget, GTK_TYPE_MENU);
    widget = menu ? gtk_menu_get_attach_widget(GTK_MENU(menu)) : nullptr;
  }
  return active_window();
}

WebKitWebView* web_view_in(GtkWidget* widget) {
  if (!widget) return nullptr;
  if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  WebKitWebView* found = nullptr;
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* l = children; l && !found; l = l->next) found = web_view_in(GTK_WIDGET(l->data));
  return found;
}

void edit(GtkWindow* window, const char* webkit_command, const char* gtk_signal) {
  GtkWidget* focus = gtk_window_get_focus(window);
  if (focus && !WEBKIT_IS_WEB_VIEW(focus)) {
    if (gtk_signal && g_signal_lookup(gtk_signal, G_OBJECT_TYPE(focus))) g_signal_emit_by_name(focus, gtk_signal);
    return;
  }
  if (WebKitWebView* view = focus ? WEBKIT_WEB_VIEW(focus) : web_view_in(GTK_WIDGET(window))) {
    webkit_web_view_execute_editing_command(view, webkit_command);
  }
}

// The native act of a predefined item; false when it is left to the handler.
bool act(Predefined p, GtkWindow* w) {
  if (p == Predefined::Quit) return false;
  if (p == Predefined::About) {
    gtk_show_about_dialog(w, "program-name", g_get_application_name(), nullptr);
    return true;
  }
  if (!w) return true;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  switch (p) {
    case Predefined::Copy: edit(w, WEBKIT_EDITING_COMMAND_COPY, "copy-clipboard"); break;
    case Predefined::Cut: edit(w, WEBKIT_EDITING_COMMAND_CUT, "cut-clipboard"); break;
    case Predefined::Paste: edit(w, WEBKIT_EDITING_COMMAND_PASTE, "paste-clipboard"); break;
    case Predefined::SelectAll: edit(w, WEBKIT_EDITING_COMMAND_SELECT_ALL, nullptr); break;
    case Predefined::Undo: edit(w, WEBKIT_EDITING_COMMAND_UNDO, nullptr); break;
    case Predefined::Redo: edit(w, WEBKIT_EDITING_COMMAND_REDO, nullptr); break;
    case Predefined::Minimize: gtk_window_iconify(w); break;
    case Predefined::Maximize:
      if (gtk_window_is_maximized(w)) {
        gtk_window_unmaximize(w);
      } else {
        gtk_window_maximize(w);
      }
      break;
    case Predefined::Fullscreen:
      if (state & GDK_WINDOW_STATE_FULLSCREEN) {
        gtk_window_unfullscreen(w);
      } else {
        gtk_window_fullscreen(w);
      }
      break;
    case Predefined::Hide: gtk_widget_hide(GTK_WIDGET(w)); break;
    // A close request, so the window's own close rules apply.
    case Predefined::CloseWindow: gtk_window_close(w); break;
    default: break;
  }
  return true;
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  if (syncing) return;
  auto* b = static_cast<Binding*>(data);
  // The node and rendering must outlive a handler that rebuilds this very menu.
  auto node = b->node;
  auto rendering = b->rendering;
  base::guard_os_callback(rendering->guard_label, [&] {
    if (node->kind == Kind::Check) {
      node->checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
      refresh(*node);
    }
    if (node->kind == Kind::Predefined && act(node->predefined, window_of(GTK_WIDGET(item)))) return;
    if (rendering->on_activate) rendering->on_activate(*node);
  });
}

std::optional<Accelerator> default_accelerator(Predefined p) {
  switch (p) {
    case Predefined::Copy: return parse_accelerator("Ctrl+C");
    case Predefined::Cut: return parse_accelerator("Ctrl+X");
    case Predefined::Paste: return parse_accelerator("Ctrl+V");
    case Predefined::SelectAll: return parse_accelerator("Ctrl+A");
    case Predefined::Undo: return parse_accelerator("Ctrl+Z");
    case Predefined::Redo: return parse_accelerator("Ctrl+Shift+Z");
    case Predefined::CloseWindow: return parse_accelerator("Ctrl+W");
    case Predefined::Quit: return parse_accelerator("Ctrl+Q");
    default: return std::nullopt;
  }
}

std::optional<Accelerator> accelerator_of(const Node& node) {
  if (node.accelerator) return parse_accelerator(*node.accelerator);
  if (node.kind == Kind::Predefined) return default_accelerator(node.predefined);
  return std::nullopt;
}

std::string caption_of(const Node& node) {
  if (node.kind == Kind::Predefined && node.text.empty()) return std::string(predefined_caption(node.predefined));
  return node.text;
}

// Brings one rendered item up to date with its node.
void sync_item(Binding& b) {
  const Node& n = *b.node;
  if (!b.item) return;
  if (b.label) gtk_label_set_text(GTK_LABEL(b.label), caption_of(n).c_str());
  gtk_widget_set_sensitive(b.item, n.enabled);
  if (n.kind == Kind::Check && GTK_IS_CHECK_MENU_ITEM(b.item) &&
      bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(b.item))) != n.checked) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(b.item), n.checked);
  }
  if (b.image) {
    g_autoptr(GdkPixbuf) pix = n.icon ? internal::pixbuf_of(*n.icon) : nullptr;
    gtk_image_set_from_pixbuf(GTK_IMAGE(b.image), pix);
  }
  auto accel = accelerator_of(n);
  bool same = accel.has_value() == b.accel.has_value() &&
              (!accel || (accel->key == b.accel->key && accel->modifiers == b.accel->modifiers));
  if (same) return;
  GtkAccelGroup* group = b.rendering->accels.get();
  if (group && b.accel) {
    gtk_widget_remove_accelerator(b.item, group, b.accel->key, GdkModifierType(b.accel->modifiers));
  }
  if (group && accel) {
    gtk_widget_add_accelerator(b.item, "activate", group, accel->key, GdkModifierType(accel->modifiers),
                               GtkAccelFlags(0));
  }
  if (b.label && GTK_IS_ACCEL_LABEL(b.label)) {
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(b.label), accel ? accel->key : 0,
                              GdkModifierType(accel ? accel->modifiers : 0));
  }
  b.accel = accel;
}

GtkWidget* render_item(const std::shared_ptr<Node>& node, const std::shared_ptr<Rendering>& r, int depth) {
  GtkWidget* item = nullptr;
  GtkWidget* label = nullptr;
  GtkWidget* image = nullptr;
  switch (node->kind) {
    case Kind::Predefined:
      if (node->predefined == Predefined::Separator) {
        item = gtk_separator_menu_item_new();
        bind(item, node, r);
        return item;
      }
      if (node->predefined >= Predefined::Services) return nullptr;
      item = gtk_menu_item_new_with_label("");
      break;
    case Kind::Check: item = gtk_check_menu_item_new_with_label(""); break;
    case Kind::Icon: {
      item = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      image = gtk_image_new();
      label = gtk_accel_label_new("");
      gtk_label_set_xalign(GTK_LABEL(label), 0);
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), item);
      gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(item), box);
      break;
    }
    default: item = gtk_menu_item_new_with_label(""); break;
  }
  if (!label) label = gtk_bin_get_child(GTK_BIN(item));
  Binding* b = bind(item, node, r);
  b->item = item;
  b->label = label;
  b->image = image;
  if (node->is_container()) {
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
    b->shell = submenu;
    if (depth < kMaxDepth) fill_shell(submenu, node, r, depth + 1);
  } else {
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), b);
  }
  syncing = true;
  sync_item(*b);
  syncing = false;
  return item;
}

void fill_shell(GtkWidget* shell, const std::shared_ptr<Node>& node, const std::shared_ptr<Rendering>& r, int depth) {
  g_autoptr(GList) old = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = old; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  for (const auto& child : node->items) {
    if (GtkWidget* w = render_item(child, r, depth)) {
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), w);
      gtk_widget_show_all(w);
    }
  }
}

// A root shell (a popup menu or a menu bar) bound to `menu`.
GtkWidget* render_root(GtkWidget* shell, std::shared_ptr<Node> menu, const std::shared_ptr<Rendering>& r) {
  Binding* b = bind(shell, menu, r);
  b->shell = shell;
  fill_shell(shell, menu, r, 0);
  return shell;
}

// A synthetic press, so the popup has the trigger event GTK wants.
GdkEvent* trigger_event(GdkWindow* window, GdkDevice* pointer, double x, double y) {
  GdkEvent* ev = gdk_event_new(GDK_BUTTON_PRESS);
  ev->button.window = GDK_WINDOW(g_object_ref(window));
  ev->button.time = GDK_CURRENT_TIME;
  ev->button.button = 3;
  ev->button.x = x;
  ev->button.y = y;
  gdk_event_set_device(ev, pointer);
  return ev;
}

}  // namespace

namespace internal {

GtkWidget* render_popup_menu(std::shared_ptr<Node> menu, Activate on_activate, std::string guard_label) {
  auto r = make_rendering(std::move(on_activate), std::move(guard_label), nullptr);
  GtkWidget* shell = gtk_menu_new();
  g_object_ref_sink(shell);
  return render_root(shell, std::move(menu), r);
}

// The release of PopupMenu's owner, so the unref that matches render_popup_menu's ref_sink stays
// by hand.
void destroy_popup_menu(GtkWidget* menu) {
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

namespace {
std::map<int, RefreshListener>& refresh_listeners() {
  static auto* all = new std::map<int, RefreshListener>();
  return *all;
}
}  // namespace

int add_refresh_listener(RefreshListener listener) {
  static int next = 0;
  refresh_listeners().emplace(++next, std::move(listener));
  return next;
}

void remove_refresh_listener(int handle) { refresh_listeners().erase(handle); }

GdkPixbuf* pixbuf_of(const Rgba& image) {
  if (image.width == 0 || image.height == 0 || image.width > 8192 || image.height > 8192 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4) {
    return nullptr;
  }
  g_autoptr(GBytes) bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  return gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height),
                                   int(image.width) * 4);
}

}  // namespace internal

bool available() { return gdk_display_get_default() != nullptr; }

void refresh(const Node& node) {
  // Rebuilding entries destroys bindings: work on a copy and skip the ones gone meanwhile.
  std::vector<Binding*> current;
  auto [first, last] = bindings().equal_range(&node);
  for (auto it = first; it != last; ++it) current.push_back(it->second);
  bool was_syncing = syncing;
  syncing = true;
  for (Binding* b : current) {
    bool alive = false;
    auto [f, l] = bindings().equal_range(&node);
    for (auto it = f; it != l; ++it) alive = alive || it->second == b;
    if (!alive) continue;
    sync_item(*b);
    if (b->shell && node.is_container()) fill_shell(b->shell, b->node, b->rendering, 1);
  }
  syncing = was_syncing;
  // A listener may remove itself: call a copy.
  auto listeners = internal::refresh_listeners();
  for (auto& [handle, listener] : listeners) {
    if (internal::refresh_listeners().contains(handle)) listener(node);
  }
}

base::Status popup(std::shared_ptr<Node> menu, std::string_view window_label, std::optional<Position> position,
                   Activate on_activate) {
  if (!available()) return base::fail("menus need a display");
  GtkWindow* window = window_label.empty() ? active_window() : dialogs::window_for_label(window_label);
  if (!window) {
    return base::fail(window_label.empty() ? "no window to show the menu in"
                                           : "window not found: " + std::string(window_label));
  }
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk_window || !gtk_widget_get_mapped(GTK_WIDGET(window))) {
    return base::fail("window is not visible: " + std::string(window_label));
  }
  GtkWidget* shell = internal::render_popup_menu(std::move(menu), std::move(on_activate), "menu");
  gtk_menu_attach_to_widget(GTK_MENU(shell), GTK_WIDGET(window), nullptr);
  // A popup lives until it closes; an item's activation runs before the idle destroy.
  g_signal_connect(shell, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     g_idle_add(
                         +[](gpointer w) -> gboolean {
                           internal::destroy_popup_menu(GTK_WIDGET(w));
                           return G_SOURCE_REMOVE;
                         },
                         m);
                   }),
                   nullptr);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk_window)));
  double x = 0, y = 0;
  if (position) {
    // The page's coordinates start at the content, below a menu bar if there is one.
    GtkWidget* content = gtk_bin_get_child(GTK_BIN(window));
    if (content && g_object_get_data(G_OBJECT(content), "ambrel-menu-box")) {
      g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(content));
      GList* last = g_list_last(children);
      content = last ? GTK_WIDGET(last->data) : content;
    }
    int wx = int(position->x), wy = int(position->y);
    if (content) gtk_widget_translate_coordinates(content, GTK_WIDGET(window), wx, wy, &wx, &wy);
    x = wx;
    y = wy;
  } else if (pointer) {
    gdk_window_get_device_position_double(gdk_window, pointer, &x, &y, nullptr);
  }
  GdkRectangle rect{int(x), int(y), 1, 1};
  g_autoptr(GdkEvent) ev = trigger_event(gdk_window, pointer, x, y);
  gtk_menu_popup_at_rect(GTK_MENU(shell), gdk_window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, ev);
  return {};
}

base::Status set_window_menu(std::string_view window_label, std::shared_ptr<Node> menu, Activate on_activate) {
  if (!available()) return base::fail("menus need a display");
  GtkWindow* window = dialogs::window_for_label(window_label);
  if (!window) return base::fail("window not found: " + std::string(window_label));
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
  GtkWidget* box = child && g_object_get_data(G_OBJECT(child), "ambrel-menu-box") ? child : nullptr;
  if (!box) {
    // The content moves into a box below the bar; the same widget, so whoever holds it
    // keeps a valid pointer.
    box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_set_data(G_OBJECT(box), "ambrel-menu-box", box);
    if (child) {
      // Held across the move: removing it drops the window's reference.
      g_autoptr(GtkWidget) held = GTK_WIDGET(g_object_ref(child));
      gtk_container_remove(GTK_CONTAINER(window), held);
      gtk_box_pack_end(GTK_BOX(box), held, TRUE, TRUE, 0);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
  }
  if (auto* old = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(box), "ambrel-menu-bar"))) {
    if (auto* group = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(old), "ambrel-menu-accels"))) {
      gtk_window_remove_accel_group(window, group);
    }
    gtk_widget_destroy(old);
  }
  auto r = make_rendering(std::move(on_activate), "app-menu", gtk_accel_group_new());
  gtk_window_add_accel_group(window, r->accels.get());
  GtkWidget* bar = gtk_menu_bar_new();
  g_object_set_data(G_OBJECT(bar), "ambrel-menu-accels", r->accels.get());
  render_root(bar, std::move(menu), r);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box), bar, 0);
  g_object_set_data(G_OBJECT(box), "ambrel-menu-bar", bar);
  gtk_widget_show_all(bar);
  return {};
}

}  // namespace platform::menu
