#pragma once
// The desktop's proxy settings for this process: GNOME's, in GSettings' memory back end, which
// GIO's default resolver then follows. Call before anything in the process uses GIO. Exits 77
// (skipped) where the settings' schema is not installed.

#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

inline void set_desktop_https_proxy(const std::string& host, int port, const std::vector<const char*>& ignore_hosts) {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      schemas ? g_settings_schema_source_lookup(schemas, "org.gnome.system.proxy", TRUE) : nullptr;
  if (!schema) {
    std::fprintf(stderr, "skipped: the org.gnome.system.proxy settings schema is not installed\n");
    std::_Exit(77);
  }
  g_settings_schema_unref(schema);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  std::vector<const char*> hosts = ignore_hosts;
  hosts.push_back(nullptr);
  g_settings_set_strv(proxy, "ignore-hosts", hosts.data());
  g_settings_set_string(proxy, "mode", "manual");
  GSettings* https = g_settings_new("org.gnome.system.proxy.https");
  g_settings_set_string(https, "host", host.c_str());
  g_settings_set_int(https, "port", port);
  g_object_unref(https);
  g_object_unref(proxy);
}

}  // namespace test_support
