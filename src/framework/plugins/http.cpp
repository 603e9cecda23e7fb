// http: requests the front end makes natively, bounded by each command's scope (the HTTP origin
// list). Every redirect hop is checked against the scope again; localhost names reach loopback
// only; proxies come from the environment, never from the page.
//   fetch {url, method?, headers?, body?, maxRedirections?, connectTimeout?} → rid
//     headers: {name: value} or [[name, value], …]; body: a string or an array of bytes;
//     maxRedirections (default 20, 0 = answer the redirect itself); connectTimeout in ms.
//   fetch_send {rid} → {status, statusText, url, headers: [[name, value], …]}
//   fetch_read_body {rid, streamChannel} → null once the body is sent: its chunks go to the
//     channel as binary messages, then one empty message marks the end. While the channel is
//     full the body is not read from the network.
//   fetch_cancel {rid}, fetch_cancel_body {rid} → null; the request and its rid are dropped.
#include <mutex>

#include "base/guarded.h"
#include "framework/acl/acl.h"
#include "framework/acl/internal/scope.h"
#include "framework/app.h"
#include "framework/plugins/http_client.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/internal/net_group.h"
#include "framework/plugins/plugin_registry.h"
#include "framework/plugins/internal/resources.h"

namespace framework::plugins::internal {
namespace {

// What the transfer's events reach; it outlives the rid, so a cancelled read is still answered.
struct Exchange {
  struct Progress {
    bool head_received = false;
    bool reading = false;
    IpcResolver body_resolver;
  };
  base::Guarded<Progress> progress;  // how far the response has come and who waits for its end
  // Set under the progress lock by read_body, before on_data can run.
  Channel channel;
  std::weak_ptr<net::Transfer> transfer;  // set with channel
};

struct HttpRequest : Resource {
  struct Sending {
    net::Request request;
    bool sent = false;
    bool cancelled = false;
    std::shared_ptr<net::Transfer> transfer;
  };
  explicit HttpRequest(net::Request request) : sending(Sending{.request = std::move(request)}) {}

  std::uint64_t rid = 0;           // set before the resource is shared
  base::Guarded<Sending> sending;  // the request until it is sent, and its transfer afterwards
  std::shared_ptr<Exchange> exchange = std::make_shared<Exchange>();

  void on_close() override {
    auto t = sending.with_lock([](Sending& s) {
      s.cancelled = true;
      return s.transfer;
    });
    if (t) t->cancel();
  }
};

acl::Scope command_scope(const IpcInvocation& inv) {
  if (!inv.access || !inv.access->grant) return {};  // nothing granted: every URL is refused
  return inv.access->grant->command_scope;
}

base::Result<std::vector<std::uint8_t>> read_body(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto raw, args.raw("body", true));
  if (!raw) return std::vector<std::uint8_t>{};
  if (raw->starts_with('"')) {
    ASSIGN_OR_RETURN(auto text, args.string("body"));
    return std::vector<std::uint8_t>(text.begin(), text.end());
  }
  return args.bytes("body");
}

base::Result<std::shared_ptr<HttpRequest>> request_of(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto rid, args.u64("rid"));
  return resource_as<HttpRequest>(rid);
}

Json head_json(const net::ResponseHead& head) {
  Json headers = Json::array();
  for (const auto& [name, value] : head.headers) headers.push_back(Json::array({name, value}));
  Json out = Json::object();
  out["status"] = head.status;
  out["statusText"] = head.status_text;
  out["url"] = head.url;
  out["headers"] = std::move(headers);
  return out;
}

// The transfer thread ends with the application.
void stop_transfers_on_exit(App* app) {
  static std::once_flag once;
  if (!app) return;
  std::call_once(once, [app] {
    app->on_run_event([](RunEvent& event) {
      if (event.kind == RunEventKind::Exit) net::shutdown();
    });
  });
}

void send(IpcInvocation& inv, const ArgReader& args) {
  auto found = request_of(args);
  if (!found) return inv.resolver.reject(found.error());
  auto req = *found;
  auto exchange = req->exchange;
  const std::uint64_t rid = req->rid;
  IpcResolver resolver = inv.resolver;
  net::Events events;
  events.on_head = [exchange, rid, resolver](base::Result<net::ResponseHead> head) {
    if (!head) {
      resolver.reject(head.error());
      (void)close_resource(rid);
      return;
    }
    exchange->progress.with_lock([](Exchange::Progress& p) { p.head_received = true; });
    answer(resolver, head_json(*head));
  };
  // Set before read_body, and on_data only runs after it, so channel and transfer need no lock.
  events.on_data = [exchange](std::vector<std::uint8_t> chunk) {
    if (exchange->channel.send_bytes(std::move(chunk)) == ChannelRoom::Open) return net::BodyFlow::More;
    exchange->channel.when_ready([transfer = exchange->transfer] {
      if (auto t = transfer.lock()) t->resume_body();
    });
    return net::BodyFlow::Hold;
  };
  events.on_end = [exchange, rid](base::Status status) {
    IpcResolver done = exchange->progress.with_lock([&](const Exchange::Progress& p) {
      if (status && p.reading) exchange->channel.send_bytes({});
      return p.body_resolver;
    });
    if (status)
      done.resolve_null();
    else
      done.reject(status.error());
    (void)close_resource(rid);
  };
  req->sending.with_lock([&](HttpRequest::Sending& s) {
    if (s.cancelled) return inv.resolver.reject("request cancelled");
    if (s.sent) return inv.resolver.reject("the request was already sent");
    s.sent = true;
    auto transfer = net::start(std::move(s.request), std::move(events));
    if (!transfer) return inv.resolver.reject(transfer.error());
    s.transfer = *transfer;
  });
}

void read_body_command(IpcInvocation& inv, const ArgReader& args) {
  auto found = request_of(args);
  if (!found) return inv.resolver.reject(found.error());
  auto channel = args.channel("streamChannel");
  if (!channel) return inv.resolver.reject(channel.error());
  auto req = *found;
  auto transfer = req->sending.with_lock([](const HttpRequest::Sending& s) { return s.transfer; });
  auto& ex = *req->exchange;
  const bool started = ex.progress.with_lock([&](Exchange::Progress& p) {
    if (!transfer || !p.head_received) {
      inv.resolver.reject("the response has not arrived yet (call fetch_send first)");
      return false;
    }
    if (p.reading) {
      inv.resolver.reject("the body is already being read");
      return false;
    }
    p.reading = true;
    ex.channel = *channel;
    ex.transfer = transfer;
    p.body_resolver = inv.resolver;
    return true;
  });
  if (started) transfer->read_body();
}

// Both cancels end the request: before its head, fetch_send fails; during the body,
// fetch_read_body fails; the rid is gone afterwards.
base::Result<Json> cancel(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto req, request_of(args));
  TRY(close_resource(req->rid));
  return nullptr;
}

}  // namespace

base::Result<net::Headers> read_headers(const ArgReader& args) {
  ASSIGN_OR_RETURN(auto value, args.opt_json("headers"));
  net::Headers headers;
  if (!value) return headers;
  const auto bad = [&] {
    return base::fail(args.wrap("headers", "expected an object of strings or a list of [name, value] pairs"));
  };
  if (value->is_object()) {
    for (const auto& [name, v] : value->items()) {
      if (!v.is_string()) return bad();
      headers.emplace_back(name, v.get<std::string>());
    }
  } else if (value->is_array()) {
    for (const auto& pair : *value) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return bad();
      headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  } else {
    return bad();
  }
  for (const auto& [name, v] : headers) TRY(net::check_header(name, v));
  return headers;
}

void register_http_plugin(CommandTable& table) {
  add(table, "http", "fetch", [](IpcInvocation& inv, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto url, args.string("url"));
    ASSIGN_OR_RETURN(auto method, args.opt_string("method"));
    ASSIGN_OR_RETURN(auto headers, read_headers(args));
    ASSIGN_OR_RETURN(auto body, read_body(args));
    ASSIGN_OR_RETURN(auto max_redirections, args.opt_u32("maxRedirections"));
    ASSIGN_OR_RETURN(auto connect_timeout, args.opt_u64("connectTimeout"));
    auto scope = command_scope(inv);
    TRY(acl::check_http_url(scope, url));
    ASSIGN_OR_RETURN(auto parsed, base::Url::parse(url));
    if (parsed.scheme != "http" && parsed.scheme != "https")
      return base::fail("url not allowed on the configured scope: " + url);
    stop_transfers_on_exit(inv.app);

    net::Request request;
    request.method = method.value_or("GET");
    request.url = parsed.href();
    request.headers = std::move(headers);
    request.body = std::move(body);
    if (max_redirections) request.max_redirections = *max_redirections;
    if (connect_timeout) request.connect_timeout = std::chrono::milliseconds(*connect_timeout);
    request.check_url = [scope = std::move(scope)](std::string_view target) {
      return acl::check_http_url(scope, target);
    };
    auto req = std::make_shared<HttpRequest>(std::move(request));
    req->rid = add_resource(req);
    return req->rid;
  });
  table.add("plugin:http|fetch_send", [](IpcInvocation&& inv) {
    ArgReader args(inv);
    send(inv, args);
  });
  table.add("plugin:http|fetch_read_body", [](IpcInvocation&& inv) {
    ArgReader args(inv);
    read_body_command(inv, args);
  });
  add(table, "http", "fetch_cancel", [](IpcInvocation&, const ArgReader& args) { return cancel(args); });
  add(table, "http", "fetch_cancel_body", [](IpcInvocation&, const ArgReader& args) { return cancel(args); });
}

}  // namespace framework::plugins::internal
