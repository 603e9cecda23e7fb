// The running proxies: start, reuse, shut-down, tokens per front port, the unattended turns.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "base/random.h"
#include "base/thread_group.h"
#include "base/wake_fd.h"
#include "framework/plugins/http_server.h"
#include "preview_inspect/internal/cookie_jar.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/preview_devtools.h"
#include "preview_inspect/internal/proxy_dispatch.h"
#include "preview_inspect/internal/proxy_parts.h"
#include "preview_inspect/internal/proxy_record.h"
#include "preview_inspect/internal/proxy_relays.h"
#include "web_fetch/own_ports.h"

namespace preview_inspect {
namespace {

constexpr std::string_view kStartFailed = "Inspektor-Proxy konnte nicht gestartet werden: ";

bool same_pin(const std::optional<std::vector<web_fetch::SocketAddress>>& resolved,
              const std::optional<web_fetch::SocketAddress>& pinned) {
  if (!resolved) return !pinned;
  return pinned && std::ranges::find(*resolved, *pinned) != resolved->end();
}

struct FrontInputs {
  base::UniqueFd listener;
  ConnectionInputs each;  // what every connection gets, its client aside
  std::shared_ptr<base::CancelFlag> stop;
  base::ThreadGroup* threads = nullptr;  // the proxy's, which outlives this loop
};

// One connection beside the loop; its count bounds how many a page can hold open, also those
// the inner server took over.
void start_connection(FrontInputs& front, base::UniqueFd client, std::shared_ptr<std::atomic<int>> open) {
  if (open->load() >= static_cast<int>(kMaxConnections)) return;  // closed unanswered
  struct Counted {
    std::shared_ptr<std::atomic<int>> count;
    ~Counted() { count->fetch_sub(1); }
  };
  open->fetch_add(1);
  auto inputs = std::make_shared<ConnectionInputs>(ConnectionInputs{
      .client = std::move(client),
      .server = front.each.server,
      .front_port = front.each.front_port,
      .origin = front.each.origin,
      .pinned = front.each.pinned,
      .jar = front.each.jar,
      .nav_tokens = front.each.nav_tokens,
      .relays = front.each.relays,
      .stop = front.stop,
      .held = std::make_shared<Counted>(open),
  });
  try {
    front.threads->start("preview-proxy-connection", [inputs] { dispatch_connection(std::move(*inputs)); });
  } catch (const std::system_error&) {
    // The connection is dropped with `inputs`, and counted out with it.
  }
}

void serve_front_loop(FrontInputs front) {
  auto open = std::make_shared<std::atomic<int>>(0);
  for (;;) {
    pollfd waits[2] = {{front.listener.get(), POLLIN, 0}, {front.stop->fd(), POLLIN, 0}};
    (void)::poll(waits, 2, front.stop->poll_limit(-1));
    if (front.stop->load()) break;
    if ((waits[0].revents & POLLIN) == 0) continue;
    base::UniqueFd client(::accept4(front.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (front.stop->load()) break;
    if (!client) continue;  // accept errors are dropped
    start_connection(front, std::move(client), open);
  }
}

base::Result<std::unique_ptr<RunningProxy>> start_proxy(const std::string& origin,
                                                        std::optional<web_fetch::SocketAddress> pinned,
                                                        std::shared_ptr<preview_inspect::ConsoleBuffer> console,
                                                        const std::shared_ptr<std::atomic<bool>>& suspended) {
  auto failed = [](std::string_view cause) { return std::unexpected(std::string(kStartFailed) + std::string(cause)); };
  auto inner = bind_loopback_untainted();
  if (!inner) return failed(inner.error().text());
  const std::uint16_t inner_port = inner->port;
  auto front = bind_loopback_untainted();
  if (!front) return failed(front.error().text());
  if (::listen(front->socket.get(), SOMAXCONN) != 0) return failed(base::IoError::last().text());

  auto proxy = std::make_unique<RunningProxy>();
  proxy->pinned = pinned;
  proxy->stop_flag = std::make_shared<base::CancelFlag>();
  proxy->console = std::make_shared<ConsoleSlot>(std::move(console));
  proxy->front_port = front->port;
  proxy->inner_port = inner_port;
  proxy->relays = std::make_shared<RelayRegistry>();
  proxy->threads = std::make_unique<base::ThreadGroup>();
  if (pinned) {
    proxy->nav_tokens = std::make_shared<NavTokens>();
    proxy->jar = std::make_shared<ClearableJar>(suspended);
  }

  auto forwarding = Forwarding::make(ForwardInputs{
      .origin = origin,
      .pinned = pinned,
      .jar = proxy->jar,
      .nav_tokens = proxy->nav_tokens,
      .front_port = proxy->front_port,
      .console = proxy->console,
      .console_token = base::random_uuid_hex(),
      .stopping = proxy->stop_flag,
  });
  if (!forwarding) return failed(forwarding.error());
  proxy->forwarding = *std::move(forwarding);
  // The inner server's connection threads forward their own requests.
  auto server = framework::net::HttpServer::serve(std::move(inner->socket),
                                                  {.per_connection = proxy->forwarding->per_connection()});
  if (!server) return failed(server.error());
  proxy->server = std::shared_ptr<framework::net::HttpServer>(std::move(*server));
  if (pinned) record_tainted_port(proxy->front_port);

  FrontInputs front_inputs{
      .listener = std::move(front->socket),
      .each = {.server = proxy->server,
               .front_port = proxy->front_port,
               .origin = origin,
               .pinned = pinned,
               .jar = proxy->jar,
               .nav_tokens = proxy->nav_tokens,
               .relays = proxy->relays},
      .stop = proxy->stop_flag,
      .threads = proxy->threads.get(),
  };
  try {
    auto shared_front = std::make_shared<FrontInputs>(std::move(front_inputs));
    proxy->threads->start("preview-proxy-front", [shared_front] { serve_front_loop(std::move(*shared_front)); });
  } catch (const std::system_error& error) {
    proxy->stop_flag->store(true);
    proxy->forwarding->stop();
    proxy->server->shutdown();
    proxy->threads->join_all();
    return failed(error.what());
  }
  web_fetch::register_own_port(proxy->front_port);
  web_fetch::add_own_port(proxy->inner_port, web_fetch::PortRole::inner);
  return proxy;
}

}  // namespace

void shut_down(std::unique_ptr<RunningProxy> proxy, framework::App* app) {
  if (!proxy) return;
  if (proxy->jar) proxy->jar->clear();
  if (app) preview_inspect::close_inspect_window(*app, proxy->front_port);
  proxy->stop_flag->store(true);
  proxy->forwarding->stop();
  proxy->server->unblock();
  // Relays and handed-over connections end here, not when their page lets go.
  proxy->relays->shut_all();
  proxy->server->shutdown();
  web_fetch::remove_own_port(proxy->front_port, web_fetch::PortRole::page);
  web_fetch::remove_own_port(proxy->inner_port, web_fetch::PortRole::inner);
  proxy->threads->join_all();
}

InspectProxyState::InspectProxyState() : cookies_suspended_(std::make_shared<std::atomic<bool>>(false)) {}

InspectProxyState::~InspectProxyState() { stop(nullptr, std::nullopt); }

base::Result<StartedProxy> InspectProxyState::ensure_started(
    framework::App* app, const std::string& origin,
    const std::optional<std::vector<web_fetch::SocketAddress>>& resolved,
    std::shared_ptr<preview_inspect::ConsoleBuffer> console) {
  std::unique_ptr<RunningProxy> replaced;
  auto result = proxies_.with_lock([&](auto& proxies) -> base::Result<StartedProxy> {
    if (auto found = proxies.find(origin); found != proxies.end()) {
      RunningProxy& entry = *found->second;
      if (same_pin(resolved, entry.pinned)) {
        entry.console->with_lock([&](auto& slot) { slot = std::move(console); });
        StartedProxy reused{.front_port = entry.front_port};
        if (entry.nav_tokens) reused.nav_token = entry.nav_tokens->mint();
        return reused;
      }
      replaced = std::move(found->second);
      proxies.erase(found);
    }
    std::optional<web_fetch::SocketAddress> pinned;
    if (resolved && !resolved->empty()) pinned = resolved->front();
    ASSIGN_OR_RETURN(auto proxy, start_proxy(origin, pinned, std::move(console), cookies_suspended_));
    StartedProxy started{.front_port = proxy->front_port};
    if (proxy->nav_tokens) started.nav_token = proxy->nav_tokens->mint();
    proxies.emplace(origin, std::move(proxy));
    return started;
  });
  shut_down(std::move(replaced), app);
  return result;
}

void InspectProxyState::stop(framework::App* app, const std::optional<std::string>& origin) {
  std::vector<std::unique_ptr<RunningProxy>> removed;
  proxies_.with_lock([&](auto& proxies) {
    if (!origin) {
      for (auto& [key, proxy] : proxies) removed.push_back(std::move(proxy));
      proxies.clear();
    } else if (auto found = proxies.find(*origin); found != proxies.end()) {
      removed.push_back(std::move(found->second));
      proxies.erase(found);
    }
  });
  for (auto& proxy : removed) shut_down(std::move(proxy), app);
}

bool InspectProxyState::nav_token_admits(std::uint16_t front_port, std::optional<std::string_view> token) const {
  return proxies_.with_lock([&](const auto& proxies) {
    for (const auto& [origin, proxy] : proxies) {
      if (proxy->front_port != front_port) continue;
      return !proxy->nav_tokens || nav_token_admitted(proxy->nav_tokens.get(), token);
    }
    return true;
  });
}

base::Result<std::string> InspectProxyState::refreshed_page_url(std::string_view text) {
  const std::string refused = "previewNotOwnPage";
  auto url = base::Url::parse(text);
  if (!url || url->scheme != "http" || url->host != "127.0.0.1" || !url->username.empty() || !url->password.empty() ||
      !url->port) {
    return std::unexpected(refused);
  }
  const std::uint16_t port = *url->port;
  return proxies_.with_lock([&](auto& proxies) -> base::Result<std::string> {
    for (auto& [origin, proxy] : proxies) {
      if (proxy->front_port != port) continue;
      if (!proxy->nav_tokens) return std::string(text);
      return append_nav_token(strip_nav_token_from_url(url->href()), proxy->nav_tokens->mint());
    }
    if (web_fetch::is_preview_page_port(port)) return std::string(text);
    return std::unexpected(refused);
  });
}

std::optional<std::string> InspectProxyState::upstream_of(std::uint16_t front_port) const {
  return proxies_.with_lock([&](const auto& proxies) -> std::optional<std::string> {
    for (const auto& [origin, proxy] : proxies) {
      if (proxy->front_port == front_port) return origin;
    }
    return std::nullopt;
  });
}

std::optional<std::uint16_t> InspectProxyState::inner_port_of(std::uint16_t front_port) const {
  return proxies_.with_lock([&](const auto& proxies) -> std::optional<std::uint16_t> {
    for (const auto& [origin, proxy] : proxies) {
      if (proxy->front_port == front_port) return proxy->inner_port;
    }
    return std::nullopt;
  });
}

std::optional<web_fetch::SocketAddress> InspectProxyState::pinned_of(std::string_view origin) const {
  return proxies_.with_lock([&](const auto& proxies) -> std::optional<web_fetch::SocketAddress> {
    const auto found = proxies.find(origin);
    if (found == proxies.end()) return std::nullopt;
    return found->second->pinned;
  });
}

void InspectProxyState::set_unattended_turns(std::span<const std::string> conversation_ids) {
  const bool begins = unattended_.with_lock([&](auto& unattended) {
    const bool was_empty = unattended.empty();
    unattended = std::set<std::string, std::less<>>(conversation_ids.begin(), conversation_ids.end());
    cookies_suspended_->store(!unattended.empty());
    return was_empty && !unattended.empty();
  });
  if (!begins) return;
  proxies_.with_lock([](auto& proxies) {
    for (auto& [origin, proxy] : proxies) {
      if (proxy->jar) proxy->jar->clear();
    }
  });
}

bool InspectProxyState::cookies_suspended() const { return cookies_suspended_->load(); }

}  // namespace preview_inspect
