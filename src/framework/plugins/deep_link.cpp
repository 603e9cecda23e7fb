#include "framework/plugins/deep_link.h"

#include <mutex>
#include <optional>

#include "framework/app.h"
#include "framework/plugins/internal.h"

namespace framework::plugins {
namespace {

std::mutex g_mutex;
std::optional<std::vector<std::string>> g_current;
std::vector<std::string> g_launch;
std::vector<DeepLinkListener> g_listeners;

void announce(App& app, const std::vector<std::string>& urls) {
  app.emit(kDeepLinkEvent, internal::Json(urls).dump(-1, ' ', false, internal::Json::error_handler_t::replace));
  std::vector<DeepLinkListener> listeners;
  {
    std::lock_guard lock(g_mutex);
    listeners = g_listeners;
  }
  for (const auto& listener : listeners) listener(app, urls);
}

}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& argv, std::string_view scheme) {
  std::vector<std::string> urls;
  std::string prefix = std::string(scheme) + ":";
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].starts_with(prefix)) urls.push_back(argv[i]);
  }
  return urls;
}

void deliver_deep_links(App& app, std::vector<std::string> urls) {
  if (urls.empty()) return;
  {
    std::lock_guard lock(g_mutex);
    g_current = urls;
  }
  announce(app, urls);
}

void set_launch_deep_links(std::vector<std::string> urls) {
  std::lock_guard lock(g_mutex);
  g_launch = urls;
  if (!urls.empty()) g_current = std::move(urls);
}

void announce_launch_deep_links(App& app) {
  std::vector<std::string> urls;
  {
    std::lock_guard lock(g_mutex);
    urls = std::exchange(g_launch, {});
  }
  if (!urls.empty()) announce(app, urls);
}

void listen_deep_links(DeepLinkListener listener) {
  std::lock_guard lock(g_mutex);
  g_listeners.push_back(std::move(listener));
}

void register_deep_link_plugin() {
  internal::add("deep-link", "get_current", [](IpcInvocation&, const ArgReader&) -> base::Result<internal::Json> {
    std::lock_guard lock(g_mutex);
    if (!g_current) return nullptr;
    return internal::Json(*g_current);
  });
}

}  // namespace framework::plugins
