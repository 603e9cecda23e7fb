/*
 * Keeps an application's deep links in its plugin state and passes them on, first to the pages as
 * an event and then to the native listeners. Launch links are stored first and announced later,
 * whereas links handed over later are stored and announced in one go. Both paths end in announce,
 * and get_current reads the same locked record.
 */
#include "framework/plugins/deep_link.h"

#include "framework/app.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/plugin_registry.h"

namespace framework::plugins {
namespace {

base::Guarded<DeepLinkRecord>& record(App& app) { return app.plugins().deep_links; }

void announce(App& app, const std::vector<std::string>& urls) {
  // Arguments may hold bytes that are not UTF-8; the replace handler substitutes them, where the
  // default one would throw.
  app.emit(kDeepLinkEvent, internal::Json(urls).dump(-1, ' ', false, internal::Json::error_handler_t::replace));
  // The listeners are copied and called outside the lock, so one of them may itself add a listener
  // or deliver links.
  const std::vector<DeepLinkListener> listeners =
      record(app).with_lock([](const DeepLinkRecord& held) { return held.listeners; });
  for (const auto& listener : listeners) listener(app, urls);
}

}  // namespace

std::vector<std::string> deep_links_in(const std::vector<std::string>& argv, std::string_view scheme) {
  std::vector<std::string> urls;
  std::string prefix = std::string(scheme) + ":";
  // Starts at 1 to pass over the program name.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].starts_with(prefix)) urls.push_back(argv[i]);
  }
  return urls;
}

void deliver_deep_links(App& app, std::vector<std::string> urls) {
  if (urls.empty()) return;
  // Stored before announcing, so a page that asks get_current on the event sees the new links.
  record(app).with_lock([&](DeepLinkRecord& held) { held.current = urls; });
  announce(app, urls);
}

void set_launch_deep_links(App& app, std::vector<std::string> urls) {
  record(app).with_lock([&](DeepLinkRecord& held) {
    held.launch = urls;
    if (!urls.empty()) held.current = std::move(urls);
  });
}

void announce_launch_deep_links(App& app) {
  // Taking the list out under the lock makes a second call find nothing.
  std::vector<std::string> urls =
      record(app).with_lock([](DeepLinkRecord& held) { return std::exchange(held.launch, {}); });
  if (!urls.empty()) announce(app, urls);
}

void listen_deep_links(App& app, DeepLinkListener listener) {
  record(app).with_lock([&](DeepLinkRecord& held) { held.listeners.push_back(std::move(listener)); });
}

namespace internal {

void register_deep_link_plugin(CommandTable& table) {
  add(table, "deep-link", "get_current", [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
    return record(*inv.app).with_lock([](const DeepLinkRecord& held) -> Json {
      if (!held.current) return nullptr;
      return Json(*held.current);
    });
  });
}

}  // namespace internal
}  // namespace framework::plugins
