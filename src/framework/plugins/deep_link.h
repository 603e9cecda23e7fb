#pragma once
// Deep links: URLs of the application's own scheme in the first launch's arguments or in
// a handed-over launch become the current links and are announced once as
// "deep-link://new-url", to the pages and to the application's listeners. Command: get_current →
// the last delivered URLs, or null.
//
// Thread-safety: thread-safe; deliveries and listeners run on the main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {
class App;
}

namespace framework::plugins {

inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

// The arguments that are URLs of `scheme` ("dev.ambrel.desktop"), in order.
std::vector<std::string> deep_links_in(const std::vector<std::string>& argv, std::string_view scheme);

// Called with the URLs of every delivery, after the pages got the event.
using DeepLinkListener = std::function<void(App&, const std::vector<std::string>&)>;

// What an application keeps of its deep links (in its plugin state).
struct DeepLinkRecord {
  std::optional<std::vector<std::string>> current;
  std::vector<std::string> launch;  // until announced
  std::vector<DeepLinkListener> listeners;
};

// Makes `urls` the current links and announces them; nothing when empty.
void deliver_deep_links(App& app, std::vector<std::string> urls);
// The launch's own links: current from the start, announced once the loop runs.
void set_launch_deep_links(App& app, std::vector<std::string> urls);
void announce_launch_deep_links(App& app);

void listen_deep_links(App& app, DeepLinkListener listener);

}  // namespace framework::plugins
