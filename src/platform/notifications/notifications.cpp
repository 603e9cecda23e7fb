#include "platform/notifications/notifications.h"

#include <gio/gio.h>

#include "platform/internal/glib_owner.h"

namespace platform::notifications {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kTimeoutMs = 5000;

std::string error_text(const GError* error) { return error ? error->message : "unknown error"; }

base::Result<platform::GObjectOwner<GDBusConnection>> session_bus() {
  g_autoptr(GError) error = nullptr;
  platform::GObjectOwner<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) return base::fail("no session bus: " + error_text(error));
  return bus;
}

// The service takes a name or a URI; a bare path becomes a file: URI.
std::string icon_text(const std::string& icon) {
  if (!icon.starts_with('/')) return icon;
  g_autofree gchar* uri = g_filename_to_uri(icon.c_str(), nullptr, nullptr);
  if (!uri) return icon;
  return uri;
}

}  // namespace

base::Result<std::uint32_t> notify(const Notification& n) {
  ASSIGN_OR_RETURN(auto bus, session_bus());
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  const std::string icon = icon_text(n.icon);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus.get(), kName, kPath, kName, "Notify",
                                  g_variant_new("(susssasa{sv}i)", n.app_name.c_str(), 0u, icon.c_str(),
                                                n.title.c_str(), n.body.c_str(), &actions, &hints, -1),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (!reply) return base::fail("the notification was not shown: " + error_text(error));
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  return id;
}

bool service_available() {
  auto bus = session_bus();
  if (!bus) return false;
  g_autoptr(GVariant) reply =
      g_dbus_connection_call_sync(bus->get(), kName, kPath, kName, "GetServerInformation", nullptr,
                                  G_VARIANT_TYPE("(ssss)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, nullptr);
  return reply != nullptr;
}

}  // namespace platform::notifications
