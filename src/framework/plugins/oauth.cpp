// oauth: the loopback listener a sign-in in the browser is redirected to.
//   start {} → port: listens on 127.0.0.1 at a free port. The first GET whose Host names this
//     listener (127.0.0.1:port or localhost:port) is emitted to the caller's window as
//     "oauth-redirect" with its full URL, answered with a short German page, and the listener
//     closes: it answers one request only. Connections that send anything else are dropped.
//   cancel {port} → null: stops that listener (a port that is not listening any more is no error).
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>

#include "base/ascii.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/panic_barrier.h"
#include "base/trim.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "framework/plugins/http_server.h"
#include "framework/plugins/internal/shared.h"
#include "framework/plugins/internal/net_group.h"
#include "framework/runtime.h"

namespace framework::plugins::internal {
namespace {

constexpr std::string_view kPage =
    "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Anmeldung abgeschlossen</title></head>"
    "<body><p>Die Anmeldung ist abgeschlossen. Du kannst dieses Fenster schließen und zur App zurückkehren.</p>"
    "</body></html>";

net::ServerOptions listener_options() {
  net::ServerOptions options;
  options.idle_limit = std::chrono::seconds(30);
  options.write_stall_limit = std::chrono::seconds(5);
  options.header_limit = 16 * 1024;
  options.max_connections = 16;
  return options;
}

class Listener {
 public:
  Listener(std::unique_ptr<net::HttpServer> server, App* app, std::string window)
      : port_(server->port()), app_(app), window_(std::move(window)), server_(std::move(server)) {}
  // From any thread: no request is taken any more and run() ends.
  void stop() {
    server_.with_lock([](auto& server) {
      if (server) server->unblock();
    });
  }
  // Serves until the one request or stop(); the listener is closed when it returns.
  void run();
  std::uint16_t port() const { return port_; }

 private:
  // The URL of a GET addressed to this listener, else nothing.
  std::optional<std::string> redirect_url(const net::ServerRequest& request) const;

  std::uint16_t port_;
  App* app_;
  std::string window_;
  // Only run() lets it go, so it may use it unlocked meanwhile.
  base::Guarded<std::unique_ptr<net::HttpServer>> server_;
};

using Listeners = std::map<std::uint16_t, std::shared_ptr<Listener>>;
// The running listeners by port.
base::Guarded<Listeners>& listeners() {
  static base::Guarded<Listeners> l;
  return l;
}

void forget(std::uint16_t port, const Listener* listener) {
  listeners().with_lock([&](Listeners& by_port) {
    auto it = by_port.find(port);
    if (it != by_port.end() && it->second.get() == listener) by_port.erase(it);
  });
}

std::optional<std::string> Listener::redirect_url(const net::ServerRequest& request) const {
  if (request.method != "GET" || !request.target.starts_with('/')) return std::nullopt;
  // A page elsewhere that reaches us through a rebound DNS name sends its own Host.
  std::optional<std::string_view> host;
  for (const auto& [name, value] : request.headers) {
    if (!base::ascii_iequals(name, "host")) continue;
    if (host) return std::nullopt;  // two Host lines
    host = base::trim(value, " \t");
  }
  if (!host) return std::nullopt;
  const std::string p = ":" + std::to_string(port_);
  if (!base::ascii_iequals(*host, "127.0.0.1" + p) && !base::ascii_iequals(*host, "localhost" + p)) return std::nullopt;
  return "http://" + std::string(*host) + request.target;
}

void Listener::run() {
  net::HttpServer* server = server_.with_lock([](auto& s) { return s.get(); });
  while (auto exchange = server->next()) {
    auto url = redirect_url(exchange->request());
    if (!url) continue;  // dropped unanswered: its connection closes
    // The one request: nothing else is taken from here on.
    server->unblock();
    app_->emit_to(window_, "oauth-redirect", json_string(*url));
    (void)exchange->respond(net::ServerResponse{
        200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::string(kPage)});
    break;
  }
  // Closes the listening socket, so later connections are refused.
  auto gone = server_.with_lock([](auto& s) { return std::move(s); });
  gone.reset();
}

base::Result<std::shared_ptr<Listener>> listen_loopback(App* app, std::string window) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail(base::IoError::last().text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(base::IoError::last().text());
  }
  ASSIGN_OR_RETURN(auto server, net::HttpServer::serve(std::move(fd), listener_options()));
  return std::make_shared<Listener>(std::move(server), app, std::move(window));
}

void stop_all() {
  listeners().with_lock([](Listeners& by_port) {
    for (auto& [port, l] : by_port) l->stop();
  });
}

}  // namespace

void register_oauth_plugin(CommandTable& table) {
  add(table, "oauth", "start", [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
    if (!inv.app) return base::fail("no application");
    static std::once_flag once;
    std::call_once(once, [&] {
      inv.app->on_run_event([](RunEvent& event) {
        if (event.kind == RunEventKind::Exit) stop_all();
      });
    });
    ASSIGN_OR_RETURN(auto listener, listen_loopback(inv.app, inv.caller.window_label));
    const std::uint16_t port = listener->port();
    listeners().with_lock([&](Listeners& by_port) { by_port[port] = listener; });
    auto job = [listener, port] {
      base::guard_os_callback("oauth", [&] { listener->run(); });
      forget(port, listener.get());
    };
    if (!runtime().blocking().submit(std::move(job))) {
      forget(port, listener.get());
      return base::fail("the application is shutting down");
    }
    return port;
  });
  add(table, "oauth", "cancel", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
    ASSIGN_OR_RETURN(auto port, args.u32("port"));
    listeners().with_lock([&](Listeners& by_port) {
      if (auto it = by_port.find(static_cast<std::uint16_t>(port)); it != by_port.end()) {
        it->second->stop();
        by_port.erase(it);
      }
    });
    return nullptr;
  });
}

}  // namespace framework::plugins::internal
