/* A bare WebKitGTK window that takes the pictures the program's window screenshot is measured
 * against: the built-in main page at the given inner size, then `runs` times a snapshot of the
 * visible area (webkit_web_view_get_snapshot) encoded as PNG, each timed from the request to the
 * encoded bytes. Prints one JSON line: {"ms":[...],"width":W,"height":H,"bytes":N}.
 *
 * Usage: bench_bare_snapshot <frontend folder> <width> <height> <runs> */
#include <stdio.h>

#include "../common/frontend_scheme.h"

static int runs_left;
static gint64 started;
static GString* times;
static int shot_width, shot_height;
static gsize png_bytes;

static cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  g_byte_array_append((GByteArray*)closure, data, length);
  return CAIRO_STATUS_SUCCESS;
}

static void take(WebKitWebView* view);

static void taken(GObject* source, GAsyncResult* result, gpointer unused) {
  (void)unused;
  GError* error = NULL;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    g_printerr("snapshot failed: %s\n", error ? error->message : "no image");
    exit(1);
  }
  GByteArray* png = g_byte_array_new();
  cairo_surface_write_to_png_stream(surface, append_png, png);
  const double ms = (double)(g_get_monotonic_time() - started) / 1000.0;
  shot_width = cairo_image_surface_get_width(surface);
  shot_height = cairo_image_surface_get_height(surface);
  png_bytes = png->len;
  g_byte_array_unref(png);
  cairo_surface_destroy(surface);
  g_string_append_printf(times, "%s%.3f", times->len > 0 ? "," : "", ms);
  if (--runs_left > 0) {
    take(WEBKIT_WEB_VIEW(source));
    return;
  }
  printf("{\"ms\":[%s],\"width\":%d,\"height\":%d,\"bytes\":%zu}\n", times->str, shot_width, shot_height, png_bytes);
  fflush(stdout);
  gtk_main_quit();
}

static void take(WebKitWebView* view) {
  started = g_get_monotonic_time();
  webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, NULL, taken, NULL);
}

/* A moment after the load, so the first picture is of a painted page, as the program's is. */
static gboolean start_taking(gpointer view) {
  take(WEBKIT_WEB_VIEW(view));
  return G_SOURCE_REMOVE;
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
  (void)unused;
  if (event == WEBKIT_LOAD_FINISHED) g_timeout_add(500, start_taking, view);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  if (argc != 5 || !frontend_scheme_register(context, argv[1]) || atoi(argv[2]) < 1 || atoi(argv[3]) < 1 ||
      atoi(argv[4]) < 1) {
    g_printerr("usage: %s <frontend folder> <width> <height> <runs>\n", argv[0]);
    return 2;
  }
  runs_left = atoi(argv[4]);
  times = g_string_new(NULL);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Ambrel");
  gtk_widget_set_size_request(view, atoi(argv[2]), atoi(argv[3]));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ambrel://localhost/index.html");
  gtk_main();
  return 0;
}
