// The raw relays: which heads are relayed, a network upgrade's answer as the page gets it, and
// relays ended by their proxy's registry.
#include "preview_inspect/internal/proxy_relays.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/io_error.h"
#include "preview_inspect/internal/cookie_jar.h"
#include "preview_inspect/internal/proxy_dispatch.h"

namespace preview_inspect {
namespace {

using namespace std::chrono_literals;

// Two connected ends: the code under test gets near, and the test plays the peer on far. Both are
// closed when the pair goes out of scope.
struct Pair {
  base::UniqueFd near, far;
};
Pair socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// A write larger than the socket buffer blocks until the other end reads, so big inputs need a
// thread of their own. A failed ASSERT leaves only this helper.
void put(int fd, std::string_view bytes) { ASSERT_EQ(base::write_all(fd, bytes), 0); }

// Everything until the peer's end.
std::string drain(int fd) {
  // Returns on a read error as well as at the end of the stream, and otherwise waits until the
  // peer shuts its sending side.
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(RelayTests, WhichHeadsAreRelayed) {
  // Names match in any case and the space after the colon is optional, but a blank value, a longer
  // name or a space before the colon does not count as an upgrade.
  const std::pair<std::string, bool> upgrades[] = {
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nUPGRADE:websocket\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nUpgrade:   \r\n\r\n", false},
      {"GET / HTTP/1.1\r\nX-Upgrade: websocket\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nUpgrade : websocket\r\n\r\n", false},
  };
  for (const auto& [head, expected] : upgrades) EXPECT_EQ(is_upgrade_request(head), expected) << head;
  EXPECT_TRUE(is_event_stream_request("GET / HTTP/1.1\r\nAccept: text/html, TEXT/EVENT-STREAM\r\n\r\n"));
  EXPECT_FALSE(is_event_stream_request("GET / HTTP/1.1\r\nAccept: text/event\r\n\r\n"));
  EXPECT_EQ(head_status("HTTP/1.1 101 Switching Protocols\r\n\r\n"), 101);
  // The status parser accepts several spaces and a plus sign, but gives no status when the number
  // is missing or as large as 70000.
  EXPECT_EQ(head_status("HTTP/1.1   +204\r\n\r\n"), 204);
  EXPECT_FALSE(head_status("HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(head_status("HTTP/1.1 70000 x\r\n\r\n"));
  // The old Connection header is removed whatever its case, and the new one goes right after the
  // status line. The expected pages further down depend on that position.
  EXPECT_EQ(with_connection("HTTP/1.1 200 OK\r\nA: 1\r\nconnection: keep-alive\r\n\r\n", "close"),
            "HTTP/1.1 200 OK\r\nConnection: close\r\nA: 1\r\n\r\n");
}

TEST(RelayTests, HeadAndLineReadNothingBeyondThemselves) {
  auto [near, far] = socket_pair();
  // Head and first frame arrive in one write, so a reader that fetched whole buffers would swallow
  // frame bytes the relay has to pass on.
  put(far.get(), "HTTP/1.1 101 X\r\nA: b\r\n\r\nframe-bytes");
  EXPECT_EQ(read_head(near.get()).value_or(""), "HTTP/1.1 101 X\r\nA: b\r\n\r\n");
  put(far.get(), "\nline two\n");
  // The line joins the rest of the first write with the line break that begins the second one.
  EXPECT_EQ(read_line(near.get()).value_or(""), "frame-bytes\n");
  EXPECT_EQ(read_line(near.get()).value_or(""), "line two\n");
  // A head cut by the peer's end, and one that never ends within 64 KiB, fail.
  put(far.get(), std::string(kMaxHeadBytes, 'a'));
  EXPECT_FALSE(read_head(near.get()));
  far.reset();
  EXPECT_FALSE(read_line(near.get()));
}

TEST(RelayTests, HeadOfExactlyTheLimitIsTaken) {
  auto [near, far] = socket_pair();
  std::string head = "HTTP/1.1 200 OK\r\nX: ";
  // The 4 leaves room for the closing "\r\n\r\n", so the head is exactly kMaxHeadBytes long: 20
  // bytes of start, the filler, then the 4.
  head += std::string(kMaxHeadBytes - head.size() - 4, 'x') + "\r\n\r\n";
  // Written from a second thread because a head of this size may not fit into the socket buffer
  // before reading begins.
  std::thread writer([&, fd = far.get()] { put(fd, head); });
  EXPECT_EQ(read_head(near.get()).value_or("").size(), kMaxHeadBytes);
  writer.join();
}

// A network upgrade's answer, sent by a fake upstream; what the page gets and what the relay says.
struct Exchange {
  bool switched = false;
  std::string page;
  std::string left_upstream;  // what the relay did not read of the upstream's bytes
};
// Plays a complete upgrade exchange in one thread: the upstream's bytes are already waiting in its
// socket when the relay starts, so they must fit into the socket buffer.
Exchange answer_upgrade(std::string_view upstream_sends, ClearableJar* jar, bool close_upstream = true,
                        std::chrono::milliseconds wait = kUpgradeAnswerWait) {
  auto upstream = socket_pair();
  auto client = socket_pair();
  put(upstream.far.get(), upstream_sends);
  // Ends only the upstream's sending direction. Leaving it open lets a test show that the relay
  // finishes without waiting for that end.
  if (close_upstream) ::shutdown(upstream.far.get(), SHUT_WR);
  Exchange out;
  out.switched = relay_upgrade_head(upstream.near.get(), client.near.get(), jar,
                                    std::string("http://intranet.test:8080/socket"), wait);
  // When there was no switch, the relay itself must have ended the page's direction; otherwise the
  // drain below would wait forever, as client.near is still open.
  if (out.switched) {
    ::shutdown(client.near.get(), SHUT_WR);
    // A switched relay leaves the frames in the socket for the copy phase.
    char buffer[256];
    // MSG_DONTWAIT keeps the helper from hanging when the relay has left nothing in the socket.
    const ssize_t n = ::recv(upstream.near.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) out.left_upstream.assign(buffer, static_cast<std::size_t>(n));
  }
  out.page = drain(client.far.get());
  return out;
}

TEST(RelayTests, SwitchKeepsCookiesInTheJar) {
  ClearableJar jar(std::make_shared<std::atomic<bool>>(false));
  // A space before the colon does not let a cookie slip past: the second one must reach the jar
  // too. The header with a bare carriage return is dropped from the page's head.
  const auto got = answer_upgrade(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nSet-Cookie: a=1\r\nset-cookie : b=2; Path=/\r\n"
      "X-Split: a\rInjected: 1\r\nConnection: Upgrade\r\n\r\n\x81\x02hi",
      &jar);
  EXPECT_TRUE(got.switched);
  EXPECT_EQ(got.page, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_EQ(got.left_upstream, "\x81\x02hi");
  const auto cookies = jar.cookies("http://intranet.test:8080/socket").value_or("");
  EXPECT_NE(cookies.find("a=1"), std::string::npos);
  EXPECT_NE(cookies.find("b=2"), std::string::npos);
}

TEST(RelayTests, AnswersOtherThanASwitchEndTheExchange) {
  ClearableJar jar(std::make_shared<std::atomic<bool>>(false));
  // The Content-Length of 216 in the first case counts this text in UTF-8 bytes: 214 characters,
  // two of which take two bytes. Text and number have to change together.
  const std::string refusal_body(
      "Der Server verlangt eine HTTP-Anmeldung. Die Vorschau unterstützt das nicht, öffne die Seite im Browser. / The "
      "server asks for HTTP authentication, which the preview does not support. Open the page in your browser.");
  struct Case {
    std::string upstream, page;
  };
  // The relay must find the end of each body: "helloEXTRA" is cut after 5 bytes, and a chunked
  // body ends with its zero chunk. A bad chunk size ends it after that line, a cut chunk passes as
  // far as it came, and an unreadable Content-Length means reading to the upstream's end.
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=x\r\nContent-Length: 3\r\n\r\nno!",
       "HTTP/1.1 403 Forbidden\r\nX-Zorv-Preview-Proxy-Error: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Length: 216\r\nConnection: close\r\n\r\n" +
           refusal_body},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nContent-Length: 3\r\n\r\nno!",
       "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nWWW-Authenticate: Bearer\r\nContent-Length: 3\r\n\r\nno!"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhelloEXTRA",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\nEXTRA",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
      {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nto the end",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: x\r\n\r\nto the end"},
      {"HTTP/1.1 403 Forbidden\r\nSet-Cookie: c=3\r\n\r\n", "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const auto got = answer_upgrade(c.upstream, &jar);
    EXPECT_FALSE(got.switched) << c.upstream;
    EXPECT_EQ(got.page, c.page) << c.upstream;
  }
  // The cookie named no path, so it gets the default for /socket, which is "/", and is found for
  // this address.
  EXPECT_NE(jar.cookies("http://intranet.test:8080/").value_or("").find("c=3"), std::string::npos);
  // 204 and 304 carry no body: the relay does not wait for the upstream's end.
  for (std::string status : {"204 No Content", "304 Not Modified"}) {
    const auto got = answer_upgrade("HTTP/1.1 " + status + "\r\n\r\n", &jar, /*close_upstream=*/false);
    EXPECT_EQ(got.page, "HTTP/1.1 " + status + "\r\nConnection: close\r\n\r\n");
  }
}

TEST(RelayTests, UpstreamThatNeverAnswersIsGivenUp) {
  // The short wait replaces kUpgradeAnswerWait to keep the test quick. The page gets no bytes,
  // only the end of its stream.
  const auto got = answer_upgrade("", nullptr, /*close_upstream=*/false, 200ms);
  EXPECT_FALSE(got.switched);
  EXPECT_EQ(got.page, "");
}

TEST(RelayTests, BothWaysUntilBothEnd) {
  auto client = socket_pair();
  auto upstream = socket_pair();
  // The relay returns only when both directions have ended, so it needs its own thread while the
  // test plays both peers.
  std::thread relay([&] { relay_both_ways(client.near.get(), upstream.near.get()); });
  put(client.far.get(), "to upstream");
  ::shutdown(client.far.get(), SHUT_WR);
  // This drain returns only because the relay passes the page's half-close on to the upstream.
  EXPECT_EQ(drain(upstream.far.get()), "to upstream");
  // The page's direction ended; the upstream's runs on.
  put(upstream.far.get(), "to page");
  ::shutdown(upstream.far.get(), SHUT_WR);
  EXPECT_EQ(drain(client.far.get()), "to page");
  relay.join();
}

TEST(RelayTests, RegistryShutsOpenRelays) {
  auto registry = std::make_shared<RelayRegistry>();
  auto client = socket_pair();
  auto upstream = socket_pair();
  std::atomic<bool> ended{false};
  std::thread relay([&] {
    // The relay counts as open for as long as this entry lives, so it must be held until the
    // copying is over.
    auto entry = RelayRegistry::track(registry, client.near.get(), upstream.near.get());
    ASSERT_TRUE(entry);
    relay_both_ways(client.near.get(), upstream.near.get());
    ended = true;
  });
  put(client.far.get(), "x");
  char byte;
  // The byte can arrive only after track has run, so the count checked next does not race with the
  // thread's start.
  ASSERT_EQ(::read(upstream.far.get(), &byte, 1), 1);  // the relay runs
  EXPECT_EQ(registry->open(), 1u);
  // Neither peer has closed anything, so the join below depends on this call ending both
  // directions.
  registry->shut_all();
  relay.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(registry->open(), 0u);
  EXPECT_EQ(drain(client.far.get()), "");
  // After shut_all the registry takes no new relay, so one that starts late cannot outlive its
  // proxy.
  EXPECT_FALSE(RelayRegistry::track(registry, client.near.get(), upstream.near.get()));
}

}  // namespace
}  // namespace preview_inspect
