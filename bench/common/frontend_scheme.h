/* The bare WebKitGTK programs' stand-in for the program's own scheme: files of one front-end
 * folder on ambrel://localhost, so that both sides of a comparison load the same page.
 *
 * frontend_scheme_register(context, folder) fails (FALSE) when the folder does not resolve. */
#pragma once

#include <gtk/gtk.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static char frontend_scheme_root[PATH_MAX];

static void frontend_scheme_request(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  const char* path = webkit_uri_scheme_request_get_path(request);
  while (path && *path == '/') ++path;
  char* joined = g_build_filename(frontend_scheme_root, path && *path ? path : "index.html", NULL);
  char file[PATH_MAX];
  const size_t root = strlen(frontend_scheme_root);
  gchar* data = NULL;
  gsize length = 0;
  /* Only files inside the folder, as the program's own scheme handler serves them. */
  const gboolean inside = realpath(joined, file) && strncmp(file, frontend_scheme_root, root) == 0 && file[root] == '/';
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

static gboolean frontend_scheme_register(WebKitWebContext* context, const char* folder) {
  if (!realpath(folder, frontend_scheme_root)) return FALSE;
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "ambrel");
  webkit_web_context_register_uri_scheme(context, "ambrel", frontend_scheme_request, NULL, NULL);
  return TRUE;
}
