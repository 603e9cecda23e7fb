// Whole proxies started by the proxy state, driven on their front port with raw sockets against a
// real upstream (proxy_upstream.py): upgrades and event streams relayed, a network upgrade's
// cookies kept in the jar, and stop ending an open relay.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/ascii.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/preview_console.h"
#include "support/preview_inspect/proxy_test_support.h"
#include "web_fetch/own_ports.h"

namespace preview_inspect {
namespace {

using json = nlohmann::json;

using proxy_test::dial;
using proxy_test::read_until;
using proxy_test::send_text;

// With no delimiter the read goes on until the peer ends the connection, so callers either ask for
// Connection: close or stop the proxy first.
std::string read_to_end(int fd) { return read_until(fd); }

class ProxyFront : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so no started proxy outlives its test. The first test has
  // already stopped its origin by then, so stop must also cope with a repeated call.
  void TearDown() override { state.stop(nullptr, std::nullopt); }

  std::string upstream_get(const std::string& path) { return upstream.get(path); }
  json seen(const std::string& path) { return upstream.seen(path); }
  static std::optional<std::string> seen_header(const json& entry, std::string_view name) {
    return proxy_test::Upstream::header(entry, name);
  }

  proxy_test::Upstream upstream;
  // Members are initialised in declaration order, so upstream has to stay above this line.
  const std::uint16_t upstream_port = upstream.port();
  InspectProxyState state;
  std::shared_ptr<preview_inspect::ConsoleBuffer> console = std::make_shared<preview_inspect::ConsoleBuffer>();
};

// Follows one upgrade through its whole life: the switch, an echo over the raw relay, then a stop
// while the page still holds its connection open.
TEST_F(ProxyFront, LoopbackUpgradeEchoesUntilStopEndsIt) {
  const std::string origin = "http://localhost:" + std::to_string(upstream_port);
  const auto started = state.ensure_started(nullptr, origin, std::nullopt, console);
  ASSERT_TRUE(started) << started.error();
  const std::uint16_t port = started->front_port;
  auto page = dial(port);
  ASSERT_TRUE(page);
  ASSERT_TRUE(send_text(page.get(), "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"));
  // Reading stops at the blank line, so the exact comparison of the echo below starts with the
  // first relayed byte. The echoed text has no WebSocket framing, which the relay does not mind
  // because it copies bytes.
  const std::string head = read_until(page.get(), "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  ASSERT_TRUE(send_text(page.get(), "frame one"));
  EXPECT_EQ(read_until(page.get(), "frame one"), "frame one");
  EXPECT_EQ(seen_header(seen("/ws"), "Host"), "localhost:" + std::to_string(upstream_port));
  EXPECT_TRUE(web_fetch::is_own_port(port));

  // The page has not closed its side, so the read to the end below returns only because stop shuts
  // the relay.
  state.stop(nullptr, origin);
  EXPECT_EQ(read_to_end(page.get()), "");  // the open relay ended with the proxy
  EXPECT_FALSE(dial(port));
  EXPECT_FALSE(web_fetch::is_own_port(port));
}

// A proxy that collected the whole answer before passing it on would hang here: the upstream holds
// event 1 back until /release, and /release is requested only after event 0 has arrived.
TEST_F(ProxyFront, LoopbackEventStreamEventByEvent) {
  const auto started =
      state.ensure_started(nullptr, "http://localhost:" + std::to_string(upstream_port), std::nullopt, console);
  ASSERT_TRUE(started) << started.error();
  auto page = dial(started->front_port);
  ASSERT_TRUE(send_text(page.get(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(started->front_port) +
                                        "\r\nAccept: text/event-stream\r\n\r\n"));
  // The upstream sends the next event only once this one was read here.
  const std::string first = read_until(page.get(), "data: event 0\n\n");
  EXPECT_NE(first.find("text/event-stream"), std::string::npos);
  EXPECT_EQ(first.find("event 1"), std::string::npos);
  (void)upstream_get("/release");
  // Equality rather than a search shows that no extra bytes come between the two events.
  EXPECT_EQ(read_until(page.get(), "data: event 1\n\n"), "data: event 1\n\n");
  (void)upstream_get("/release");
}

TEST_F(ProxyFront, NetworkUpgradeCookiesReachTheJarOnly) {
  const std::string origin = "http://intranet.test:" + std::to_string(upstream_port);
  // The address is handed in with the origin, so intranet.test needs no name lookup and the
  // connection goes to the upstream on this machine.
  const std::vector<web_fetch::SocketAddress> resolved = {{web_fetch::Ipv4{127, 0, 0, 1}, upstream_port}};
  const auto started = state.ensure_started(nullptr, origin, resolved, console);
  ASSERT_TRUE(started) << started.error();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(started->front_port) + "\r\n";
  auto page = dial(started->front_port);
  // Sec-Fetch-Site: same-origin marks the request as coming from the proxied page. ProxyLoop's
  // NetworkProxyAdmission shows the 403 a network proxy gives when neither this nor a token is
  // present.
  ASSERT_TRUE(send_text(page.get(), "GET /ws-cookie HTTP/1.1\r\n" + host +
                                        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-Fetch-Site: same-origin\r\n"
                                        "Cookie: page=1\r\n\r\n"));
  const std::string head = read_until(page.get(), "\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  // Header names ignore case, so the head is lowered first to catch every spelling of Set-Cookie.
  EXPECT_EQ(base::ascii_lower(head).find("set-cookie"), std::string::npos) << head;
  EXPECT_FALSE(seen_header(seen("/ws-cookie"), "Cookie"));  // the page's own cookie stays home
  ASSERT_TRUE(send_text(page.get(), "echo"));
  EXPECT_EQ(read_until(page.get(), "echo"), "echo");
  page.reset();

  // The next request of the entry carries the cookie the upgrade answer set.
  auto next = dial(started->front_port);
  ASSERT_TRUE(send_text(next.get(),
                        "GET /app HTTP/1.1\r\n" + host + "Sec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n"));
  const std::string answer = read_to_end(next.get());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
  // The exact match also proves that the page's own page=1 was not taken into the jar during the
  // upgrade.
  EXPECT_EQ(seen_header(seen("/app"), "Cookie"), "ws=1");
}

TEST_F(ProxyFront, UnattendedTurnsClearAndSuspendTheJar) {
  const std::string origin = "http://intranet.test:" + std::to_string(upstream_port);
  const std::vector<web_fetch::SocketAddress> resolved = {{web_fetch::Ipv4{127, 0, 0, 1}, upstream_port}};
  const auto started = state.ensure_started(nullptr, origin, resolved, console);
  ASSERT_TRUE(started) << started.error();
  // Each call uses a connection of its own. The differing queries on /app keep the entries apart
  // in the upstream's record, so each phase can be checked separately.
  const auto fetch = [&](const std::string& path) {
    auto page = dial(started->front_port);
    (void)send_text(page.get(), "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(started->front_port) +
                                    "\r\nSec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n");
    return read_to_end(page.get());
  };
  (void)fetch("/cookie");
  (void)fetch("/app?before");
  // A search is used because /cookie sets more than one cookie. A missing header becomes an empty
  // string, in which the search fails as it should.
  EXPECT_NE(seen_header(seen("/app?before"), "Cookie").value_or("").find("up=1"), std::string::npos);
  const std::vector<std::string> unattended = {"conversation-1"};
  state.set_unattended_turns(unattended);
  (void)fetch("/cookie");  // offered while unattended: not kept
  (void)fetch("/app?during");
  EXPECT_FALSE(seen_header(seen("/app?during"), "Cookie"));
  // An empty list ends the suspension. The cookie from before must stay gone, while the later
  // /cookie request fills the jar again.
  state.set_unattended_turns({});
  (void)fetch("/app?after");
  EXPECT_FALSE(seen_header(seen("/app?after"), "Cookie"));  // cleared, not just paused
  (void)fetch("/cookie");
  (void)fetch("/app?again");
  EXPECT_NE(seen_header(seen("/app?again"), "Cookie").value_or("").find("up=1"), std::string::npos);
}

}  // namespace
}  // namespace preview_inspect
