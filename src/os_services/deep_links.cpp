/*
 * Hands the URLs of an open request to the front end, through a queue until the first take and as
 * an event afterwards.
 */
#include "os_services/deep_links.h"

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "framework/app.h"
#include "shell_ui/hidden_launch.h"
#include "shell_ui/main_window.h"

void deep_link_handler(framework::App& app, const std::vector<std::string>& urls) {
  std::vector<std::string> texts;
  for (const auto& url : urls) {
    auto parsed = base::Url::parse(url);
    // Leaves before anything is queued or emitted, so one bad URL drops the whole request.
    if (!parsed) return;
    texts.push_back(parsed->href());
  }
  auto* pending = app.state<PendingDeepLinks>();
  if (!pending) return;
  if (pending->ready.load()) {
    focus_main_window(app);
    // The payload is a JSON array of strings; invalid UTF-8 is replaced, where dump would
    // otherwise throw.
    app.emit(kDeepLinkEvent, nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return;
  }
  pending->queue.with_lock(
      [&](std::vector<std::string>& queue) { queue.insert(queue.end(), texts.begin(), texts.end()); });
  if (auto* launch = app.state<HiddenLaunch>()) {
    // The start-up reveal shows main now; once painted, it comes forward at once.
    launch->hidden = false;
    if (launch->painted.load()) focus_main_window(app);
  }
}

std::vector<std::string> take_pending_deep_links(PendingDeepLinks& pending) {
  pending.ready = true;
  // The exchange leaves an empty queue, so a second call returns nothing.
  return pending.queue.with_lock([](std::vector<std::string>& queue) { return std::exchange(queue, {}); });
}
