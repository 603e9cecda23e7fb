/* A bare WebKitGTK window: shown at once, 1200 x 800, loading the built-in main page from the
 * front-end folder over a custom scheme. The floor the program's start is measured against; in C,
 * so that it pays for nothing but GTK and WebKitGTK.
 *
 * Usage: bench_bare_window <frontend folder> */
#include <gtk/gtk.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static char frontend[PATH_MAX];

static void on_request(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  while (path && *path == '/') ++path;
  char* joined = g_build_filename(frontend, path && *path ? path : "index.html", NULL);
  char file[PATH_MAX];
  const size_t root = strlen(frontend);
  gchar* data = NULL;
  gsize length = 0;
  /* Only files inside the folder, as the program's own scheme handler serves them. */
  const gboolean inside = realpath(joined, file) && strncmp(file, frontend, root) == 0 && file[root] == '/';
  g_free(joined);
  if (!inside || !g_file_get_contents(file, &data, &length, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  gboolean uncertain = FALSE;
  gchar* type = g_content_type_guess(file, NULL, 0, &uncertain);
  gchar* mime = g_content_type_get_mime_type(type);
  GInputStream* stream = g_memory_input_stream_new_from_data(data, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, mime);
  g_object_unref(stream);
  g_free(mime);
  g_free(type);
}

int main(int argc, char** argv) {
  if (argc != 2 || !realpath(argv[1], frontend)) {
    g_printerr("usage: %s <frontend folder>\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "ambrel");
  webkit_web_context_register_uri_scheme(context, "ambrel", on_request, NULL, NULL);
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
