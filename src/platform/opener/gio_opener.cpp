/*
 * Turns a local path or URI into the text GIO launches with, then hands it to the default
 * application, to the program of a given desktop file, or to the file manager over the session
 * bus. Failures from GIO and D-Bus pass through one helper that makes them a Status. Revealing an
 * item falls back on the default handler when the bus call fails. The desktop file lookup reads
 * the environment anew on each call and keeps no state.
 */
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>

#include "platform/opener/opener.h"

namespace platform::opener {
namespace {

std::string uri_of(std::string_view path_or_uri) {
  if (!path_or_uri.starts_with('/')) return std::string(path_or_uri);
  g_autofree gchar* uri = g_filename_to_uri(std::string(path_or_uri).c_str(), nullptr, nullptr);
  return uri ? uri : "";
}

// A GError's message wins over the fallback, which covers a failure that set no error.
base::Status status_of(gboolean ok, const GError* error, std::string_view fallback) {
  if (error) return base::fail(error->message);
  if (!ok) return base::fail(std::string(fallback));
  return {};
}

// Launches through a context of our own: the default one of the thread is not needed and no
// startup notification is sent to a display we may not have.
GAppLaunchContext* launch_context() { return g_app_launch_context_new(); }

base::Status show_items(const std::string& uri) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return status_of(FALSE, error, "no session bus");
  g_dbus_connection_set_exit_on_close(bus, FALSE);  // a bus that goes away must not end the program
  const gchar* uris[] = {uri.c_str(), nullptr};
  // A null reply covers an error answer, a missing service and the 2000 ms running out; reveal()
  // treats them alike.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  return status_of(reply != nullptr, error, "ShowItems failed");
}

}  // namespace

base::Status open_with_default(std::string_view path_or_uri) {
  std::string uri = uri_of(path_or_uri);
  if (uri.empty()) return base::fail("not a valid path: " + std::string(path_or_uri));
  g_autoptr(GAppLaunchContext) context = launch_context();
  g_autoptr(GError) error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  return status_of(ok, error, "no application could open " + uri);
}

base::Status open_with_desktop_file(const std::filesystem::path& desktop_file, std::string_view path_or_uri) {
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(desktop_file.c_str());
  if (!info) return base::fail("not a usable desktop file: " + desktop_file.string());
  std::string uri = uri_of(path_or_uri);
  g_autoptr(GList) uris = g_list_append(nullptr, uri.data());  // the list only, the text stays ours
  g_autoptr(GAppLaunchContext) context = launch_context();
  g_autoptr(GError) error = nullptr;
  gboolean ok = g_app_info_launch_uris(G_APP_INFO(info), uris, context, &error);
  return status_of(ok, error, "could not start " + desktop_file.string());
}

base::Status reveal(const std::filesystem::path& item) {
  std::string uri = uri_of(item.string());
  if (uri.empty()) return base::fail("not a valid path: " + item.string());
  // The bus error is dropped here, so the caller sees only the fallback's result.
  if (show_items(uri)) return {};
  // No file manager on the bus: the folder that holds the item.
  return open_with_default(item.parent_path().string());
}

std::vector<std::filesystem::path> application_folders() {
  std::vector<std::filesystem::path> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // The home folder is used also when XDG_DATA_HOME is set but not absolute; with neither usable,
  // the list starts with the system folders.
  if (data_home && *data_home == '/') {
    folders.emplace_back(std::filesystem::path(data_home) / "applications");
  } else if (home && *home) {
    folders.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  }
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string_view list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  while (!list.empty()) {
    auto colon = list.find(':');
    // With "/a::b:/c" the entries are "/a", "", "b" and "/c"; only the first and last are absolute
    // and kept. The last has no colon, so substr takes the rest and the list becomes empty, ending
    // the loop.
    std::string_view entry = list.substr(0, colon);
    if (entry.starts_with('/')) folders.emplace_back(std::filesystem::path(entry) / "applications");
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return folders;
}

std::optional<std::filesystem::path> find_desktop_file(const std::vector<std::string>& ids) {
  // Folders are the outer loop, so a later id in an earlier folder wins over the first id in a
  // later one.
  for (const auto& folder : application_folders()) {
    for (const auto& id : ids) {
      std::error_code ec;
      auto candidate = folder / (id + ".desktop");
      // The error_code overload makes a missing or unreadable folder count as not found instead of
      // throwing.
      if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace platform::opener
