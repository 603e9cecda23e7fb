// oauth: the loopback listener a sign-in in the browser is redirected to.
//   start {} → port: listens on 127.0.0.1 at a free port. The first GET whose Host names this
//     listener (127.0.0.1:port or localhost:port) is emitted to the caller's window as
//     "oauth-redirect" with its full URL, answered with a short German page, and the listener
//     closes: it answers one request only. Connections that send anything else are dropped.
//   cancel {port} → null: stops that listener (a port that is not listening any more is no error).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/panic_barrier.h"
#include "base/trim.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "framework/plugins/internal.h"
#include "framework/plugins/net_group.h"
#include "framework/runtime.h"

namespace framework::plugins::internal {
namespace {

constexpr std::string_view kPage =
    "<!DOCTYPE html><html lang=\"de\"><head><meta charset=\"utf-8\"><title>Anmeldung abgeschlossen</title></head>"
    "<body><p>Die Anmeldung ist abgeschlossen. Du kannst dieses Fenster schließen und zur App zurückkehren.</p>"
    "</body></html>";
constexpr std::size_t kMaxHead = 16 * 1024;
constexpr std::size_t kMaxConnections = 16;
constexpr auto kConnectionTimeout = std::chrono::seconds(30);

class Listener {
 public:
  Listener(base::UniqueFd fd, base::UniqueFd wake_read, base::UniqueFd wake_write, std::uint16_t port, App* app,
           std::string window)
      : fd_(std::move(fd)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        port_(port),
        app_(app),
        window_(std::move(window)) {}
  void stop() {
    char b = 1;
    (void)!::write(wake_write_.get(), &b, 1);
  }
  void run();
  std::uint16_t port() const { return port_; }

 private:
  struct Connection {
    base::UniqueFd fd;
    std::string head;
    std::chrono::steady_clock::time_point deadline;
  };
  // The URL of a GET addressed to this listener, else nothing.
  std::optional<std::string> redirect_url(const std::string& head) const;
  void answer(int fd) const;

  base::UniqueFd fd_, wake_read_, wake_write_;
  std::uint16_t port_;
  App* app_;
  std::string window_;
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

std::optional<std::string> Listener::redirect_url(const std::string& head) const {
  auto line_end = head.find("\r\n");
  std::string_view line(head.data(), line_end);
  if (!line.starts_with("GET ")) return std::nullopt;
  auto target_end = line.find(' ', 4);
  if (target_end == std::string_view::npos || !line.substr(target_end + 1).starts_with("HTTP/1.")) return std::nullopt;
  std::string target(line.substr(4, target_end - 4));
  if (!target.starts_with('/')) return std::nullopt;
  // A page elsewhere that reaches us through a rebound DNS name sends its own Host.
  std::optional<std::string> host;
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    std::string_view h(head.data() + pos, end - pos);
    if (auto colon = h.find(':'); colon != std::string_view::npos && base::ascii_iequals(h.substr(0, colon), "host")) {
      auto v = base::trim(h.substr(colon + 1), " \t");
      if (host) return std::nullopt;  // two Host lines
      host = std::string(v);
    }
    pos = end + 2;
  }
  if (!host) return std::nullopt;
  const std::string p = ":" + std::to_string(port_);
  if (!base::ascii_iequals(*host, "127.0.0.1" + p) && !base::ascii_iequals(*host, "localhost" + p)) return std::nullopt;
  return "http://" + *host + target;
}

void Listener::answer(int fd) const {
  std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(kPage.size()) +
      "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + std::string(kPage);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)base::write_all(fd, response);
  ::shutdown(fd, SHUT_WR);
}

void Listener::run() {
  std::vector<Connection> conns;
  const auto drop = [&](std::size_t i) { conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i)); };
  for (;;) {
    std::vector<pollfd> fds{{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    auto now = std::chrono::steady_clock::now();
    int timeout = -1;
    for (auto& c : conns) {
      fds.push_back({c.fd.get(), POLLIN, 0});
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
      timeout = timeout < 0 ? static_cast<int>(std::max<long>(left, 0))
                            : std::min(timeout, static_cast<int>(std::max<long>(left, 0)));
    }
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (fds[1].revents) break;  // cancelled
    now = std::chrono::steady_clock::now();
    for (std::size_t i = conns.size(); i-- > 0;) {
      const auto& pfd = fds[i + 2];
      if (pfd.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        ssize_t got = ::recv(conns[i].fd.get(), buf, sizeof buf, 0);
        if (got <= 0) {
          if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
          drop(i);
          continue;
        }
        conns[i].head.append(buf, static_cast<std::size_t>(got));
        if (conns[i].head.find("\r\n\r\n") == std::string::npos) {
          if (conns[i].head.size() > kMaxHead) drop(i);
          continue;
        }
        auto url = redirect_url(conns[i].head);
        if (!url) {
          drop(i);
          continue;
        }
        // The one request: nothing else can connect from here on.
        fd_.reset();
        app_->emit_to(window_, "oauth-redirect", json_string(*url));
        answer(conns[i].fd.get());
        return;
      } else if (now >= conns[i].deadline) {
        drop(i);
      }
    }
    if (fds[0].revents & POLLIN) {
      base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (c && conns.size() < kMaxConnections) conns.push_back({std::move(c), {}, now + kConnectionTimeout});
    }
  }
}

base::Result<std::shared_ptr<Listener>> listen_loopback(App* app, std::string window) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::fail(base::IoError::last().text());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 8) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return base::fail(base::IoError::last().text());
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return base::fail(base::IoError::last().text());
  return std::make_shared<Listener>(std::move(fd), base::UniqueFd(wake[0]), base::UniqueFd(wake[1]),
                                    ntohs(addr.sin_port), app, std::move(window));
}

void stop_all() {
  listeners().with_lock([](Listeners& by_port) {
    for (auto& [port, l] : by_port) l->stop();
  });
}

}  // namespace

void register_oauth_plugin() {
  add("oauth", "start", [](IpcInvocation& inv, const ArgReader&) -> base::Result<Json> {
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
  add("oauth", "cancel", [](IpcInvocation&, const ArgReader& args) -> base::Result<Json> {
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
