#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "platform/power/power.h"

namespace platform::power {
namespace {

constexpr int kTimeoutMs = 2000;

std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown D-Bus failure";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

base::Result<Inhibitor> inhibit(std::string_view what, std::string_view who, std::string_view why,
                                std::string_view mode) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) return base::fail(take_message(error));
  g_dbus_connection_set_exit_on_close(bus, FALSE);  // a bus that goes away must not end the program
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", std::string(what).c_str(), std::string(who).c_str(), std::string(why).c_str(),
                    std::string(mode).c_str()),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &fds, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (fds) g_object_unref(fds);
    return base::fail(take_message(error));
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
  if (fds) g_object_unref(fds);
  if (fd < 0) return base::fail(error ? take_message(error) : std::string("Inhibit returned no file descriptor"));
  return Inhibitor(fd);
}

bool on_battery() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.UPower", "/org/freedesktop/UPower", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.UPower", "OnBattery"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool battery = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return battery;
}

}  // namespace platform::power
