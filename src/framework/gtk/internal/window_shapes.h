#pragma once
// Window shapes for windows laid over other programs: no input at all (clicks fall through),
// and, where no compositor blends a transparent window, only a ring along the edges shown.
// Both are kept as the window's own settings and applied again whenever it is mapped (a
// window manager only follows an input shape set on a window it already manages) or resized.
// Main thread only.

#include <gtk/gtk.h>

namespace framework::gtk::internal {

void set_click_through(GtkWidget* window, bool click_through);
// 0: the whole window shows again.
void set_edge_ring(GtkWidget* window, int thickness);

}  // namespace framework::gtk::internal
