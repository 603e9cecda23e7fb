/* A bare WebKitGTK window: shown at once, 1200 x 800, loading the built-in main page from the
 * front-end folder over a custom scheme. The floor the program's start is measured against; in C,
 * so that it pays for nothing but GTK and WebKitGTK.
 *
 * Usage: bench_bare_window <frontend folder> */
#include "../common/frontend_scheme.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  if (argc != 2 || !frontend_scheme_register(context, argv[1])) {
    g_printerr("usage: %s <frontend folder>\n", argv[0]);
    return 2;
  }
  GtkWidget* view = webkit_web_view_new_with_context(context);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Ambrel");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "ambrel://localhost/index.html");
  gtk_main();
  return 0;
}
