/*
 * Makes blocking calls on the system bus: one asks logind for an inhibitor and wraps the
 * descriptor it returns, the other reads a UPower property. The first reports failures as error
 * text, while the second turns each of them into false.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "platform/power/power.h"

namespace platform::power {
namespace {

constexpr int kTimeoutMs = 2000;

std::string error_text(const GError* error) { return error ? error->message : "unknown D-Bus failure"; }

}  // namespace

base::Result<Inhibitor> inhibit(std::string_view what, std::string_view who, std::string_view why,
                                std::string_view mode) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) return base::fail(error_text(error));
  g_dbus_connection_set_exit_on_close(bus, FALSE);  // a bus that goes away must not end the program
  g_autoptr(GUnixFDList) fds = nullptr;
  // The string copies give the views the terminating null that "s" needs, and live until the call
  // returns.
  g_autoptr(GVariant) reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", std::string(what).c_str(), std::string(who).c_str(), std::string(why).c_str(),
                    std::string(mode).c_str()),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &fds, nullptr, &error);
  if (!reply) return base::fail(error_text(error));
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  // The reply holds only an index into the descriptor list. g_unix_fd_list_get returns a
  // duplicate, so the inhibition outlasts the list, which closes its own copy on return.
  int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  // Without a list no error is set, hence the fixed text.
  if (fd < 0) return base::fail(error ? error_text(error) : std::string("Inhibit returned no file descriptor"));
  return Inhibitor(fd);
}

bool on_battery() {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  if (!bus) return false;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.UPower", "OnBattery"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kTimeoutMs, nullptr, nullptr);
  if (!reply) return false;
  g_autoptr(GVariant) value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A property reply may wrap a value of any type, so the type is checked before the boolean is
  // read.
  bool battery = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  return battery;
}

}  // namespace platform::power
