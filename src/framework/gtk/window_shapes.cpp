/*
 * Shapes a window for click-through and for a visible edge ring. The setters store the wanted
 * state on the widget, make sure watch() has connected its handlers, and call apply(), which
 * rebuilds both shapes from the stored state. Storing first matters: before the window is realized
 * apply() does nothing, and the map handler applies the state later.
 */
#include "framework/gtk/internal/window_shapes.h"

#include "base/panic_barrier.h"

namespace framework::gtk::internal {
namespace {

constexpr char kClickThrough[] = "ambrel-click-through";
constexpr char kRing[] = "ambrel-edge-ring";
constexpr char kWatched[] = "ambrel-shape-watched";

void apply(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return;
  if (g_object_get_data(G_OBJECT(window), kClickThrough)) {
    // An empty input region catches no pointer events, so they fall to what lies below; the null
    // region in the other branch removes the restriction.
    cairo_region_t* none = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, none, 0, 0);
    cairo_region_destroy(none);
  } else {
    gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  }
  const int ring = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kRing));
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(window));
  if (ring > 0 && !composited) {
    const int w = gdk_window_get_width(gdk), h = gdk_window_get_height(gdk);
    const cairo_rectangle_int_t outer{0, 0, w, h};
    cairo_region_t* shape = cairo_region_create_rectangle(&outer);
    // A 100 by 50 window with ring 4 loses an inner 92 by 42 and keeps the border. At a width of 8
    // nothing would be left inside, so the shape stays whole.
    if (w > 2 * ring && h > 2 * ring) {
      const cairo_rectangle_int_t inner{ring, ring, w - 2 * ring, h - 2 * ring};
      cairo_region_subtract_rectangle(shape, &inner);
    }
    gdk_window_shape_combine_region(gdk, shape, 0, 0);
    cairo_region_destroy(shape);
  } else {
    gdk_window_shape_combine_region(gdk, nullptr, 0, 0);
  }
}

void watch(GtkWidget* window) {
  // The mark keeps repeated setter calls from connecting the handlers twice.
  if (g_object_get_data(G_OBJECT(window), kWatched)) return;
  g_object_set_data(G_OBJECT(window), kWatched, GINT_TO_POINTER(1));
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     base::guard_os_callback("window-shape", [&] { apply(w); });
                     return FALSE;
                   }),
                   nullptr);
  // Connected after the default handling, so apply() reads the new size; the ring has to be cut
  // afresh for each size.
  g_signal_connect_after(window, "size-allocate", G_CALLBACK(+[](GtkWidget* w, GdkRectangle*, gpointer) {
                           base::guard_os_callback("window-shape", [&] { apply(w); });
                         }),
                         nullptr);
}

}  // namespace

void set_click_through(GtkWidget* window, bool click_through) {
  g_object_set_data(G_OBJECT(window), kClickThrough, GINT_TO_POINTER(click_through ? 1 : 0));
  watch(window);
  apply(window);
}

void set_edge_ring(GtkWidget* window, int thickness) {
  g_object_set_data(G_OBJECT(window), kRing, GINT_TO_POINTER(thickness > 0 ? thickness : 0));
  watch(window);
  apply(window);
}

}  // namespace framework::gtk::internal
