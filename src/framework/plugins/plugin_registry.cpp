#include "framework/plugins/plugin_registry.h"

#include <atomic>
#include <map>
#include <mutex>

namespace framework::plugins {
namespace {

std::map<std::string, Handler, std::less<>>& table() {
  static std::map<std::string, Handler, std::less<>> t;
  return t;
}

AppInfo& info_cell() {
  static AppInfo info;
  return info;
}

}  // namespace

void register_command(std::string key, Handler handler) { table()[std::move(key)] = std::move(handler); }

const Handler* find_command(std::string_view key) {
  auto it = table().find(key);
  return it == table().end() ? nullptr : &it->second;
}

void set_app_info(AppInfo info) { info_cell() = std::move(info); }
const AppInfo& app_info() { return info_cell(); }

}  // namespace framework::plugins
