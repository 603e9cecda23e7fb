#pragma once
// Rendering a menu tree into GTK widgets, for the facilities of this layer that show menus
// of their own (the tray). Main thread only.

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/internal/glib_owner.h"
#include "platform/menu/menu.h"

namespace platform::menu::internal {

// A GtkMenu (with a reference the caller owns) bound to `menu` for refreshes; choices reach
// `on_activate` behind the panic barrier labelled `guard_label`.
GtkWidget* render_popup_menu(std::shared_ptr<Node> menu, Activate on_activate, std::string guard_label);

// Destroys a rendered popup menu and drops the reference render_popup_menu handed out.
void destroy_popup_menu(GtkWidget* menu);
using PopupMenu = GlibOwner<GtkWidget, &destroy_popup_menu>;

// Called after `refresh` brought the GTK renderings of a node up to date, for renderings that
// are no GTK widgets (the tray's exported menu). Answers a handle for `remove_refresh_listener`.
using RefreshListener = std::function<void(const Node& node)>;
int add_refresh_listener(RefreshListener listener);
void remove_refresh_listener(int handle);

// The pixbuf of an RGBA image (a new reference); nullptr when its size and bytes disagree.
GdkPixbuf* pixbuf_of(const Rgba& image);

}  // namespace platform::menu::internal
