#pragma once
// Building a window of ours: the GTK window with the look its record asks for, and its web
// view in the back end's web context with the page scripts every page of ours runs. The back
// end connects the signals, lists the window and loads its page. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <optional>

#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/internal/window_list.h"

namespace framework::gtk::internal {

// The web engine keeps its data and cache in folders of the program's own, private to the
// user; left to itself it would name them after the executable. Without them it keeps
// nothing on disk. A new reference.
WebKitWebContext* make_web_context(const AppPaths& paths);

// The window is not shown yet.
View build_window(const WindowSpec& spec, const GtkOptions& options, WebKitWebContext* context, bool made_at_run_time);

// A window held at one size by equal minimum and maximum hints (see build_window).
bool fixed_size(GtkWidget* window);
// Holds a fixed window at `width` × `height`: the user cannot resize it, the program can move
// the hints along with its own size changes.
void hold_size(GtkWidget* window, int width, int height);

// The web view's background: `rgba`, else clear for a transparent window, else white.
void apply_background(const View& v, std::optional<std::uint32_t> rgba);

}  // namespace framework::gtk::internal
