/*
 * Locates the accessibility bus through the session bus and tests it by connecting to it. Both
 * public functions open a session connection of their own, ask for the address and close that
 * connection once they have what they need. Errors from GIO are discarded, so a failure shows only
 * as null, nullopt or false.
 */
#include "platform/accessibility/accessibility.h"

#include <gio/gio.h>

#include <string>

namespace platform::accessibility {
namespace {

constexpr const char* kName = "org.a11y.Bus";
constexpr const char* kPath = "/org/a11y/bus";
constexpr int kTimeoutMs = 5000;

GVariant* call(GDBusConnection* bus, const char* iface, const char* method, GVariant* args, const GVariantType* reply) {
  // Null stands for any failure, including an answer whose type differs from `reply`. A floating
  // `args` is consumed by the call.
  return g_dbus_connection_call_sync(bus, kName, kPath, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
                                     nullptr, nullptr);
}

// A private connection to the session bus: the shared one would outlive us with a dead address
// cached.
GDBusConnection* session_bus() {
  g_autofree gchar* session_address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session_address) return nullptr;
  return g_dbus_connection_new_for_address_sync(
      session_address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

std::optional<std::string> address_on(GDBusConnection* session) {
  g_autoptr(GVariant) reply = call(session, "org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  // "&s" borrows the text from the reply, so it is copied into a string before the reply is
  // released.
  g_variant_get(reply, "(&s)", &address);
  return std::string(address);
}

}  // namespace

std::optional<std::string> bus_address() {
  g_autoptr(GDBusConnection) session = session_bus();
  if (!session) return std::nullopt;
  auto address = address_on(session);
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  return address;
}

bool probe(Enable enable) {
  g_autoptr(GDBusConnection) session = session_bus();
  if (!session) return false;
  const auto address = address_on(session);
  if (!address) return false;
  // Without the message-bus flag GIO authenticates but sends no Hello, which is enough to show
  // that the bus takes connections.
  g_autoptr(GDBusConnection) a11y = g_dbus_connection_new_for_address_sync(
      address->c_str(), G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, nullptr);
  if (!a11y) return false;
  g_dbus_connection_close_sync(a11y, nullptr, nullptr);

  if (enable == Enable::kYes) {
    // The answer is only held to be released. probe reports reachability, so a refused Set still
    // returns true.
    g_autoptr(GVariant) set =
        call(session, "org.freedesktop.DBus.Properties", "Set",
             g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr);
  }
  g_dbus_connection_close_sync(session, nullptr, nullptr);
  return true;
}

}  // namespace platform::accessibility
