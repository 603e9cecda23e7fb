// The inspecting proxy over real sockets: tokens and their store, the target checks, start, reuse
// and stop of proxies, and what the front dispatch does with each first head.
#include "preview_inspect/inspect_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/net_address.h"
#include "base/thread_group.h"
#include "base/wake_fd.h"
#include "preview_inspect/internal/ports.h"
#include "preview_inspect/internal/proxy_dispatch.h"
#include "preview_inspect/preview_console.h"
#include "preview_inspect/internal/proxy_relays.h"
#include "support/preview_inspect/proxy_test_support.h"
#include "web_fetch/own_ports.h"
#include "web_fetch/web_fetch.h"

namespace preview_inspect {
namespace {

using web_fetch::SocketAddress;

constexpr std::string_view kSwitch =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";

std::shared_ptr<preview_inspect::ConsoleBuffer> console_buffer() {
  static preview_inspect::PreviewConsoleState console;
  return console.buffer("default");
}

SocketAddress loopback(std::uint16_t port) { return SocketAddress{web_fetch::Ipv4{127, 0, 0, 1}, port}; }

base::UniqueFd connect_port(std::uint16_t port) {
  auto fd = proxy_test::dial(port);
  if (!fd) return fd;
  // Only a guard against a hang of the code under test; no assertion depends on it.
  timeval guard{60, 0};
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  return fd;
}

void put(int fd, std::string_view bytes) { ASSERT_TRUE(write_raw(fd, bytes)); }

// Everything until the peer's end.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string read_exactly(int fd, std::size_t count) {
  std::string out;
  char buffer[4096];
  while (out.size() < count) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - out.size()), 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// An upstream on 127.0.0.1 that records each request head with the bytes that came right after
// it; upgrades get a switch and then an echo, everything else a short 200.
class Upstream {
 public:
  Upstream() {
    auto bound = bind_loopback_untainted();
    EXPECT_TRUE(bound);
    listener_ = std::move(bound->socket);
    port_ = bound->port;
    EXPECT_EQ(::listen(listener_.get(), 64), 0);
    threads_.start("test-upstream", [this] { accept_loop(); });
  }
  ~Upstream() {
    stop_.store(true);
    connections_.with_lock([](auto& fds) {
      for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    });
    threads_.join_all();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::vector<std::string> heads() {
    return heads_.with_lock([](auto& heads) { return heads; });
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      (void)::poll(waits, 2, -1);
      if (stop_.load()) return;
      auto client = std::make_shared<base::UniqueFd>(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!*client) continue;
      connections_.with_lock([&](auto& fds) { fds.push_back(client->get()); });
      threads_.start("test-upstream-connection", [this, client] { serve(client->get()); });
    }
  }

  void serve(int fd) {
    auto head = read_head(fd);
    if (!head) return;
    heads_.with_lock([&](auto& heads) { heads.push_back(*head); });
    if (!is_upgrade_request(*head)) {
      (void)write_raw(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
      ::shutdown(fd, SHUT_WR);
      return;
    }
    // "/cookie…" sets a cookie with the switch, numbered by the heads seen so far.
    std::string answer(kSwitch);
    if (head_target(*head).starts_with("/cookie")) {
      const auto seen = heads_.with_lock([](auto& heads) { return heads.size(); });
      answer.insert(answer.size() - 2, "Set-Cookie: seen=" + std::to_string(seen) + "\r\n");
    }
    if (!write_raw(fd, answer)) return;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !write_raw(fd, std::string_view(buffer, static_cast<std::size_t>(n)))) break;
    }
    ::shutdown(fd, SHUT_WR);
  }

  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  base::CancelFlag stop_;
  base::Guarded<std::vector<std::string>> heads_;
  base::Guarded<std::vector<int>> connections_;
  base::ThreadGroup threads_;  // last: joined before the members above go
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { internal::reset_tainted_ports(); }

  std::uint16_t start_loopback(const std::string& origin) {
    auto started = state_.ensure_started(nullptr, origin, std::nullopt, console_buffer());
    EXPECT_TRUE(started) << started.error();
    EXPECT_FALSE(started->nav_token);
    return started->front_port;
  }
  // A network proxy pinned to the upstream on loopback: strict, with a jar and tokens.
  StartedProxy start_network(const std::string& origin, std::uint16_t upstream_port) {
    auto started = state_.ensure_started(nullptr, origin, std::vector{loopback(upstream_port)}, console_buffer());
    EXPECT_TRUE(started) << started.error();
    EXPECT_TRUE(started->nav_token);
    return *started;
  }

  InspectProxyState state_;
};

// Asks the front port and returns what came back before the proxy closed.
std::string ask(std::uint16_t port, std::string_view request) {
  auto fd = connect_port(port);
  if (!fd) return "<refused>";
  (void)write_raw(fd.get(), request);
  ::shutdown(fd.get(), SHUT_WR);
  return drain(fd.get());
}

std::string upgrade(std::uint16_t front, std::string_view extra = "", std::string_view target = "/socket") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(front) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + std::string(extra) + "\r\n";
}

TEST(NavTokenTest, TheStoreKeepsTheFourNewest) {
  NavTokens tokens;
  std::vector<std::string> minted;
  for (int i = 0; i < 5; ++i) minted.push_back(tokens.mint());
  for (const auto& token : minted) {
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  }
  EXPECT_FALSE(nav_token_admitted(&tokens, minted[0]));
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(nav_token_admitted(&tokens, minted[i]));
  EXPECT_FALSE(nav_token_admitted(&tokens, std::nullopt));
  EXPECT_FALSE(nav_token_admitted(nullptr, minted[4]));
  EXPECT_FALSE(nav_token_admitted(&tokens, minted[4].substr(0, 31)));
}

TEST(NavTokenTest, AppendGoesIntoTheQueryBeforeTheFragment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/app", "/app?__zorv_nav=T"},
      {"/app?x=1", "/app?x=1&__zorv_nav=T"},
      {"/app?", "/app?__zorv_nav=T"},
      {"/app?x=1&", "/app?x=1&__zorv_nav=T"},
      {"/app?x=1#top?y", "/app?x=1&__zorv_nav=T#top?y"},
      {"#frag", "?__zorv_nav=T#frag"},
      {"", "?__zorv_nav=T"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(append_nav_token(url, "T"), expected) << url;
}

TEST(TargetTest, OriginsAndPathsOfUrls) {
  const std::tuple<std::string_view, std::string_view, std::string_view> cases[] = {
      {"http://host:80/x", "http://host", "/x"},
      {"HTTP://LocalHost:3000/app?x=1#top", "http://localhost:3000", "/app?x=1"},
      {"https://[::1]:8443/a?", "https://[::1]:8443", "/a?"},
      {"https://h.test:443", "https://h.test", "/"},
  };
  for (const auto& [text, origin, path] : cases) {
    auto url = base::Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(origin_of_url(*url), origin) << text;
    EXPECT_EQ(path_and_query(*url), path) << text;
  }
}

TEST(TargetTest, RefusalsAndAcceptedTargets) {
  const std::uint16_t own = 47001;
  web_fetch::register_own_port(own);
  const std::map<std::string, std::vector<SocketAddress>> names = {
      {"lan.test", {SocketAddress{web_fetch::Ipv4{192, 168, 1, 5}, 0}}},
      {"public.test", {SocketAddress{web_fetch::Ipv4{203, 0, 113, 7}, 0}}},
      {"zero.test", {SocketAddress{web_fetch::Ipv4{0, 0, 0, 0}, 0}}},
      {"me.test", {SocketAddress{web_fetch::Ipv4{127, 0, 0, 1}, 0}}},
  };
  const web_fetch::Resolver resolver = [&](const std::string& host,
                                           std::uint16_t port) -> base::Result<std::vector<SocketAddress>> {
    if (auto literal = base::parse_ip_literal(host)) return std::vector{SocketAddress{*literal, port}};
    const auto found = names.find(host);
    if (found == names.end()) return std::unexpected("Name or service not known");
    auto addresses = found->second;
    for (auto& address : addresses) address.port = port;
    return addresses;
  };
  const std::string own_text = std::to_string(own);
  const std::pair<std::string, std::string> refused[] = {
      {"ftp://192.168.1.5/x", "Nur http/https-Vorschau-URLs können inspiziert werden."},
      {"kein url", "Ungültige Vorschau-URL."},
      {"http://public.test/", "previewHostPublic"},
      {"http://nowhere.test/", "previewHostUnresolved"},
      {"http://zero.test:8080/", "previewHostUnresolved"},
      {"http://127.0.0.1:" + own_text + "/", "previewHostOwnPort"},
      {"http://localhost:" + own_text + "/x", "previewHostOwnPort"},
      {"http://me.test:" + own_text + "/", "previewHostOwnPort"},
  };
  for (const auto& [target, text] : refused) {
    auto checked = check_target(target, resolver);
    ASSERT_FALSE(checked) << target;
    EXPECT_EQ(checked.error(), text) << target;
  }

  auto lan = check_target("http://lan.test:" + own_text + "/a?b#c", resolver);
  ASSERT_TRUE(lan) << lan.error();
  EXPECT_EQ(lan->origin, "http://lan.test:" + own_text);
  ASSERT_TRUE(lan->resolved);
  EXPECT_EQ(*lan->resolved, (std::vector{SocketAddress{web_fetch::Ipv4{192, 168, 1, 5}, own}}));
  auto local = check_target("http://[::1]:8080/", resolver);
  ASSERT_TRUE(local) << local.error();
  EXPECT_FALSE(local->resolved);
  web_fetch::remove_own_port(own, web_fetch::PortRole::page);
  EXPECT_TRUE(check_target("http://127.0.0.1:" + own_text + "/", resolver));
}

TEST(ProbeTest, TheOutcomeAsJson) {
  EXPECT_EQ(probe_json({.unreachable = true}), R"({"unreachable":true})");
  EXPECT_EQ(probe_json({.status = 302}), R"({"status":302})");
  EXPECT_EQ(probe_json({.status = 401, .auth_required = true}), R"({"authRequired":true,"status":401})");
}

TEST_F(ProxyTest, ALoopbackOriginKeepsItsPortAndAChangedPinningGetsANewProxy) {
  Upstream upstream;
  const std::string origin = "http://localhost:" + std::to_string(upstream.port());
  const auto front = start_loopback(origin);
  EXPECT_EQ(start_loopback(origin), front);
  EXPECT_TRUE(web_fetch::is_preview_page_port(front));
  const auto inner = state_.inner_port_of(front);
  ASSERT_TRUE(inner);
  EXPECT_TRUE(web_fetch::is_own_port(*inner));
  EXPECT_FALSE(web_fetch::is_preview_page_port(*inner));
  EXPECT_EQ(state_.upstream_of(front), origin);
  EXPECT_FALSE(is_tainted_port(front));

  // The same origin now given addresses: a network proxy replaces the loopback one.
  const auto network = start_network(origin, upstream.port());
  EXPECT_NE(network.front_port, front);
  EXPECT_FALSE(web_fetch::is_own_port(front));
  EXPECT_FALSE(web_fetch::is_own_port(*inner));
  EXPECT_EQ(ask(front, upgrade(front)), "<refused>");
  EXPECT_TRUE(is_tainted_port(network.front_port));
  EXPECT_EQ(state_.pinned_of(origin), loopback(upstream.port()));

  // Still resolving to the pinned address among others: reused, with a new token.
  auto again = state_.ensure_started(
      nullptr, origin, std::vector{SocketAddress{web_fetch::Ipv4{10, 0, 0, 9}, 1}, loopback(upstream.port())},
      console_buffer());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front_port, network.front_port);
  EXPECT_NE(again->nav_token, network.nav_token);
  // Resolving elsewhere now: a new proxy again.
  auto moved = state_.ensure_started(
      nullptr, origin, std::vector{SocketAddress{web_fetch::Ipv4{127, 0, 0, 2}, upstream.port()}}, console_buffer());
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->front_port, network.front_port);
  EXPECT_TRUE(is_tainted_port(network.front_port));

  state_.stop(nullptr, std::nullopt);
  EXPECT_FALSE(web_fetch::is_own_port(moved->front_port));
  EXPECT_FALSE(state_.upstream_of(moved->front_port));
}

TEST_F(ProxyTest, TokensArePerFrontPortAndRefreshedOnlyForOwnPages) {
  Upstream upstream;
  const auto first = start_network("http://one.test:8080", upstream.port());
  const auto second = start_network("http://two.test:8080", upstream.port());
  const auto plain = start_loopback("http://localhost:" + std::to_string(upstream.port()));

  EXPECT_TRUE(state_.nav_token_admits(first.front_port, *first.nav_token));
  EXPECT_FALSE(state_.nav_token_admits(first.front_port, *second.nav_token));
  EXPECT_FALSE(state_.nav_token_admits(first.front_port, std::nullopt));
  EXPECT_TRUE(state_.nav_token_admits(plain, std::nullopt));
  EXPECT_TRUE(state_.nav_token_admits(47002, std::nullopt));

  const std::string page = "http://127.0.0.1:" + std::to_string(first.front_port);
  auto refreshed = state_.refreshed_page_url(page + "/a?x=1&__zorv_nav=" + *first.nav_token + "#f");
  ASSERT_TRUE(refreshed);
  const auto [stripped, token] = strip_nav_token(refreshed->substr(0, refreshed->find('#')));
  EXPECT_EQ(stripped, page + "/a?x=1");
  ASSERT_TRUE(token);
  EXPECT_NE(*token, *first.nav_token);
  EXPECT_TRUE(refreshed->ends_with("&__zorv_nav=" + *token + "#f"));
  // A bare origin gains its path.
  auto bare = state_.refreshed_page_url(page);
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->starts_with(page + "/?__zorv_nav=")) << *bare;
  EXPECT_EQ(bare->size(), page.size() + 13 + 32);

  // Four refreshes push the opening token out.
  const auto opening = *second.nav_token;
  const std::string other = "http://127.0.0.1:" + std::to_string(second.front_port) + "/";
  std::string newest;
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(state_.nav_token_admits(second.front_port, opening)) << i;
    newest = *strip_nav_token(*state_.refreshed_page_url(other)).second;
  }
  EXPECT_FALSE(state_.nav_token_admits(second.front_port, opening));
  EXPECT_TRUE(state_.nav_token_admits(second.front_port, newest));

  const std::string loopback_page = "http://127.0.0.1:" + std::to_string(plain) + "/x?y";
  EXPECT_EQ(state_.refreshed_page_url(loopback_page), loopback_page);
  web_fetch::register_own_port(47003);
  EXPECT_EQ(state_.refreshed_page_url("http://127.0.0.1:47003/tok/f.html"), "http://127.0.0.1:47003/tok/f.html");
  web_fetch::remove_own_port(47003, web_fetch::PortRole::page);
  const std::string first_port = std::to_string(first.front_port);
  for (const std::string& refused : std::vector<std::string>{
           "http://127.0.0.1:47003/tok/f.html", "http://localhost:" + first_port + "/", "http://127.0.0.1/",
           "https://127.0.0.1:" + first_port + "/", "http://u@127.0.0.1:" + first_port + "/", "kein url"}) {
    auto answer = state_.refreshed_page_url(refused);
    ASSERT_FALSE(answer) << refused;
    EXPECT_EQ(answer.error(), "previewNotOwnPage") << refused;
  }
}

TEST_F(ProxyTest, TheJarKeepsUpgradeCookiesAndUnattendedTurnsClearAndSuspendIt) {
  Upstream upstream;
  const auto front = start_network("http://intranet.test:8080", upstream.port()).front_port;
  const std::string same_origin = "Sec-Fetch-Site: same-origin\r\nCookie: page=1\r\n";
  // The cookie line the upstream saw with the last head, if any.
  auto sent_cookie = [&](std::string_view target) -> std::string {
    const auto answer = ask(front, upgrade(front, same_origin, target));
    EXPECT_EQ(answer.substr(0, kSwitch.size()), kSwitch) << target;  // no Set-Cookie reaches the page
    const auto head = upstream.heads().back();
    const auto at = head.find("\r\nCookie: ");
    if (at == std::string::npos) return "";
    return head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
  };
  EXPECT_EQ(sent_cookie("/cookie"), "");
  EXPECT_EQ(sent_cookie("/socket"), "Cookie: seen=1");

  const std::vector<std::string> twice = {"c1", "c1"};
  state_.set_unattended_turns(twice);
  EXPECT_TRUE(state_.cookies_suspended());
  EXPECT_EQ(sent_cookie("/socket"), "");
  EXPECT_EQ(sent_cookie("/cookie"), "");
  EXPECT_EQ(sent_cookie("/socket"), "");

  const std::vector<std::string> none;
  state_.set_unattended_turns(none);
  EXPECT_FALSE(state_.cookies_suspended());
  EXPECT_EQ(sent_cookie("/socket"), "");  // cleared, and nothing was kept meanwhile
  EXPECT_EQ(sent_cookie("/cookie"), "");
  EXPECT_EQ(sent_cookie("/socket"), "Cookie: seen=7");
}

TEST_F(ProxyTest, RefusalsOfTheFrontDispatch) {
  Upstream upstream;
  const auto front = start_loopback("http://localhost:" + std::to_string(upstream.port()));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(front) + "\r\n";
  const std::string bad_request(kReply400);
  const std::string forbidden(kReply403);
  EXPECT_EQ(bad_request.size(), 97u);
  EXPECT_EQ(forbidden.size(), 95u);
  const std::pair<std::string, std::string> cases[] = {
      {"GET http://127.0.0.1:" + std::to_string(front) + "/x HTTP/1.1\r\n" + host + "\r\n", bad_request},
      {"OPTIONS * HTTP/1.1\r\n" + host + "\r\n", bad_request},
      {"GET\r\n" + host + "\r\n", bad_request},
      {"GET /sw.js HTTP/1.1\r\n" + host + "Service-Worker: Script\r\nUpgrade: websocket\r\n\r\n", forbidden},
      {"GET / HTTP/1.1\r\nHost: example.test:" + std::to_string(front) + "\r\nUpgrade: websocket\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(front + 1) + "\r\nUpgrade: websocket\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", ""},
      {"GET / HTTP/1.1\r\n" + host + "Upgrade: websocket\r\n", ""},  // the page ends before its blank line
  };
  for (const auto& [request, reply] : cases) EXPECT_EQ(ask(front, request), reply) << request;
  EXPECT_TRUE(upstream.heads().empty());

  // Any loopback form of the host, with the front port, reaches the upstream of a loopback proxy.
  for (const std::string form : {"127.0.0.1", "localhost", "LOCALHOST", "[::1]"}) {
    const std::string request = "GET /s HTTP/1.1\r\nHost: " + form + ":" + std::to_string(front) +
                                "\r\nUpgrade: websocket\r\nOrigin: http://127.0.0.1:" + std::to_string(front) +
                                "\r\n\r\n";
    EXPECT_EQ(ask(front, request).substr(0, kSwitch.size()), kSwitch) << form;
  }
  ASSERT_EQ(upstream.heads().size(), 4u);
  EXPECT_EQ(upstream.heads()[0],
            "GET /s HTTP/1.1\r\nHost: localhost:" + std::to_string(upstream.port()) +
                "\r\nUpgrade: websocket\r\nOrigin: http://localhost:" + std::to_string(upstream.port()) + "\r\n\r\n");
}

TEST_F(ProxyTest, AHeadIsTakenExactlyAndTheRestRelayedUntouched) {
  Upstream upstream;
  const auto front = start_loopback("http://localhost:" + std::to_string(upstream.port()));
  // A head of exactly 65,536 bytes is served; the frame sent with it reaches the upstream after it.
  std::string head = upgrade(front, "X-Pad: ");
  head.insert(head.size() - 2, std::string(65536 - head.size() - 2, 'p') + "\r\n");
  ASSERT_EQ(head.size(), 65536u);
  auto fd = connect_port(front);
  ASSERT_TRUE(fd);
  put(fd.get(), head + "frame-1");
  EXPECT_EQ(read_exactly(fd.get(), kSwitch.size() + 7), std::string(kSwitch) + "frame-1");
  put(fd.get(), "frame-2");
  EXPECT_EQ(read_exactly(fd.get(), 7), "frame-2");
  ASSERT_EQ(upstream.heads().size(), 1u);
  EXPECT_EQ(upstream.heads()[0].size(), 65536u);
  EXPECT_TRUE(upstream.heads()[0].ends_with(std::string(100, 'p') + "\r\n\r\n"));

  // 65,536 bytes without the blank line: closed unanswered.
  std::string endless = "GET / HTTP/1.1\r\nX-Pad: ";
  endless += std::string(65536 - endless.size(), 'q');
  EXPECT_EQ(ask(front, endless), "");
  EXPECT_EQ(upstream.heads().size(), 1u);
}

TEST_F(ProxyTest, ANetworkProxyAdmitsUpgradesByFetchMetadataOrToken) {
  Upstream upstream;
  const auto started = start_network("http://intranet.test:8080", upstream.port());
  const auto front = started.front_port;
  const std::string own_origin = "Origin: http://127.0.0.1:" + std::to_string(front) + "\r\n";
  const std::string token_target = "/socket?__zorv_nav=" + *started.nav_token;
  const std::string forbidden(kReply403);
  struct Case {
    std::string extra;
    std::string target;
    bool relayed;
  };
  const Case cases[] = {
      {"Sec-Fetch-Site: same-origin\r\n", "/socket", true},
      {"Sec-Fetch-Site: cross-site\r\n", "/socket", false},
      {"Sec-Fetch-Site: same-site\r\n", "/socket", false},
      {"Sec-Fetch-Site: none\r\n", token_target, true},
      {"Sec-Fetch-Site: none\r\n", "/socket", false},
      {"Sec-Fetch-Site: none\r\n", "/socket?__zorv_nav=0123456789abcdef0123456789abcdef", false},
      {own_origin, "/socket", true},
      {"Origin: http://localhost:" + std::to_string(front) + "\r\n", "/socket", false},
      {"", "/socket", false},
  };
  for (const auto& c : cases) {
    const auto answer = ask(front, upgrade(front, c.extra, c.target));
    if (c.relayed) {
      EXPECT_EQ(answer.substr(0, kSwitch.size()), kSwitch) << c.extra << c.target;
    } else {
      EXPECT_EQ(answer, forbidden) << c.extra << c.target;
    }
  }
  // Only 127.0.0.1 with the front port is a host of a network proxy.
  EXPECT_EQ(ask(front, "GET /s HTTP/1.1\r\nHost: localhost:" + std::to_string(front) +
                           "\r\nUpgrade: websocket\r\nSec-Fetch-Site: same-origin\r\n\r\n"),
            "");
  EXPECT_EQ(upstream.heads().size(), 3u);
}

TEST_F(ProxyTest, ANetworkUpgradeGoesUpstreamWithoutTheBrowsersCookiesOrTheToken) {
  Upstream upstream;
  const auto started = start_network("http://intranet.test:8080", upstream.port());
  const auto front = started.front_port;
  const std::string referer =
      "http://127.0.0.1:" + std::to_string(front) + "/page?a=1&__zorv_nav=" + *started.nav_token;
  const auto answer =
      ask(front, "GET /ws?__zorv_nav=" + *started.nav_token + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(front) +
                     "\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nCookie: page=1\r\nOrigin: http://"
                     "127.0.0.1:" +
                     std::to_string(front) + "\r\nReferer: " + referer + "\r\nSec-Fetch-Site: none\r\n\r\n");
  EXPECT_EQ(answer.substr(0, kSwitch.size()), kSwitch);
  ASSERT_EQ(upstream.heads().size(), 1u);
  const std::string head = upstream.heads()[0];
  EXPECT_TRUE(head.starts_with("GET /ws?__zorv_nav=" + *started.nav_token + " HTTP/1.1\r\nConnection: Upgrade\r\n"))
      << head;
  EXPECT_NE(head.find("\r\nHost: intranet.test:8080\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nOrigin: http://intranet.test:8080\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("ookie"), std::string::npos) << head;
  EXPECT_EQ(head.find("keep-alive"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nReferer: http://127.0.0.1:" + std::to_string(front) + "/page?a=1\r\n"), std::string::npos)
      << head;

  // A network proxy to an https origin cannot relay raw.
  const auto tls = start_network("https://secure.test", upstream.port());
  EXPECT_EQ(ask(tls.front_port, upgrade(tls.front_port, "Sec-Fetch-Site: same-origin\r\n")), std::string(kReply502));
  EXPECT_EQ(upstream.heads().size(), 1u);
}

TEST_F(ProxyTest, EventStreamsGoRawOnlyThroughALoopbackProxy) {
  Upstream upstream;
  const auto plain = start_loopback("http://localhost:" + std::to_string(upstream.port()));
  // The forwarding client keeps the origin's port, so the name is pinned to the upstream's.
  const std::string authority = "intranet.test:" + std::to_string(upstream.port());
  const auto network = start_network("http://" + authority, upstream.port()).front_port;
  auto events = [](std::uint16_t front) {
    return "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(front) +
           "\r\nAccept: text/event-stream\r\nSec-Fetch-Site: same-origin\r\n\r\n";
  };
  EXPECT_EQ(ask(plain, events(plain)), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ASSERT_EQ(upstream.heads().size(), 1u);
  EXPECT_EQ(upstream.heads()[0], "GET /events HTTP/1.1\r\nHost: localhost:" + std::to_string(upstream.port()) +
                                     "\r\nAccept: text/event-stream\r\nSec-Fetch-Site: same-origin\r\n\r\n");
  // A network proxy's event stream is an ordinary request of the forwarding loop.
  EXPECT_TRUE(ask(network, events(network)).starts_with("HTTP/1.1 200 "));
  ASSERT_EQ(upstream.heads().size(), 2u);
  const std::string forwarded = upstream.heads()[1];
  EXPECT_NE(forwarded.find("\r\nHost: " + authority + "\r\n"), std::string::npos) << forwarded;
  EXPECT_NE(forwarded.find("identity"), std::string::npos) << forwarded;
}

TEST_F(ProxyTest, StopEndsAnOpenRelayAndUnregistersBothPorts) {
  Upstream upstream;
  const std::string origin = "http://localhost:" + std::to_string(upstream.port());
  const auto front = start_loopback(origin);
  const auto inner = *state_.inner_port_of(front);
  auto fd = connect_port(front);
  ASSERT_TRUE(fd);
  put(fd.get(), upgrade(front));
  EXPECT_EQ(read_exactly(fd.get(), kSwitch.size()), kSwitch);
  put(fd.get(), "ping");
  EXPECT_EQ(read_exactly(fd.get(), 4), "ping");

  state_.stop(nullptr, "http://other.test");  // another origin: nothing changes
  EXPECT_TRUE(web_fetch::is_own_port(front));
  state_.stop(nullptr, origin);
  EXPECT_EQ(drain(fd.get()), "");
  EXPECT_FALSE(web_fetch::is_own_port(front));
  EXPECT_FALSE(web_fetch::is_own_port(inner));
  EXPECT_FALSE(connect_port(front));
}

TEST_F(ProxyTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Upstream upstream;
  const auto front = start_loopback("http://localhost:" + std::to_string(upstream.port()));
  // Each of these sits in its head read until the proxy stops.
  std::vector<base::UniqueFd> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(connect_port(front));
    ASSERT_TRUE(held.back()) << i;
  }
  auto extra = connect_port(front);
  ASSERT_TRUE(extra);
  put(extra.get(), upgrade(front));
  EXPECT_EQ(drain(extra.get()), "");
  EXPECT_TRUE(upstream.heads().empty());
  state_.stop(nullptr, std::nullopt);
  for (auto& fd : held) EXPECT_EQ(drain(fd.get()), "");
}

TEST_F(ProxyTest, ConnectionsKeptOpenAfterAnAnswerCountAgainstTheCap) {
  Upstream upstream;
  const auto front = start_loopback("http://localhost:" + std::to_string(upstream.port()));
  const std::string get = "GET /a HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(front) + "\r\n\r\n";
  // Each is answered and then stays open for its next request.
  std::vector<base::UniqueFd> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    held.push_back(connect_port(front));
    ASSERT_TRUE(held.back()) << i;
    put(held.back().get(), get);
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos || !answer.ends_with("ok")) {
      const ssize_t n = ::recv(held.back().get(), buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << i << ": " << answer;
      answer.append(buffer, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
  }
  auto extra = connect_port(front);
  ASSERT_TRUE(extra);
  put(extra.get(), upgrade(front));
  EXPECT_EQ(drain(extra.get()), "");
  EXPECT_EQ(upstream.heads().size(), kMaxConnections);
  state_.stop(nullptr, std::nullopt);
  for (auto& fd : held) EXPECT_EQ(drain(fd.get()), "");
}

TEST_F(ProxyTest, ThePagesFetchRefusesBothPortsOfAProxy) {
  Upstream upstream;
  const auto front = start_loopback("http://localhost:" + std::to_string(upstream.port()));
  const auto inner = *state_.inner_port_of(front);
  for (const auto port : {front, inner}) {
    auto fetched = web_fetch::fetch_blocking("http://127.0.0.1:" + std::to_string(port) + "/", 1000);
    ASSERT_FALSE(fetched) << port;
    EXPECT_NE(fetched.error().find("app's own preview"), std::string::npos) << fetched.error();
  }
}

}  // namespace
}  // namespace preview_inspect
