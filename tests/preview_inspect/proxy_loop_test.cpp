// The forwarding of the inner server against a real upstream (proxy_upstream.py): what the upstream sees,
// what the page gets back, on a loopback proxy and on a network one pinned to this machine.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/ascii.h"
#include "framework/plugins/http_server.h"
#include "preview_inspect/internal/cookie_jar.h"
#include "preview_inspect/internal/header_policy.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/internal/proxy_parts.h"
#include "preview_inspect/preview_console.h"
#include "preview_inspect/proxy_forward.h"
#include "support/preview_inspect/proxy_test_support.h"

namespace preview_inspect {
namespace {

namespace net = framework::net;
using json = nlohmann::json;

// First path segment of the console route. Tests look for it in the script address put into pages
// and post console batches to it.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// One parsed HTTP answer. Headers keep their order and duplicates, and a lookup returns the first
// match, ignoring case.
struct Answer {
  // Stays 0 when the connection ended before a complete head arrived, so status checks fail
  // without a special case.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // An absent header gives nullopt, which differs from a header that is present but empty.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (base::ascii_iequals(n, name)) return v;
    return std::nullopt;
  }
};

using proxy_test::send_text;

// The answer of one request on a connection of its own; chunked bodies are put together.
Answer parse(const std::string& raw) {
  Answer answer;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return answer;
  std::string_view head(raw.data(), end);
  // "HTTP/1.1 " is nine characters long, so the three digits of the status start at index 9.
  answer.status = std::stoi(std::string(head.substr(9, 3)));
  // Drops the status line. An answer without headers has no line break left in head, and adding 2
  // to npos would wrap round to 1, so that case removes everything instead.
  head.remove_prefix(
      std::min(head.size(), head.find("\r\n") == std::string_view::npos ? head.size() : head.find("\r\n") + 2));
  while (!head.empty()) {
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto colon = line.find(':');
    // Expects exactly one space after the colon: for "X-Kept: 1" the value starts two characters
    // past the colon.
    answer.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    // The head was cut before its blank line, so the last header has no line break behind it and
    // ends the loop.
    if (line_end == std::string_view::npos) break;
    head.remove_prefix(line_end + 2);
  }
  std::string body = raw.substr(end + 4);
  if (answer.header("Transfer-Encoding")) {
    std::string joined;
    std::size_t at = 0;
    // Joins chunks by their hexadecimal sizes. For "5\r\nhello\r\n0\r\n\r\n" line_end is 1, the
    // text is taken from index 3, and at moves to 1 + 2 + 5 + 2 = 10, where the size 0 ends the
    // loop.
    for (;;) {
      const auto line_end = body.find("\r\n", at);
      const auto size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
      if (size == 0) break;
      joined += body.substr(line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    body = joined;
  }
  answer.body = body;
  return answer;
}

// Sends one request and reads until the proxy closes, so the request must carry Connection: close.
// A failed send of the body is tolerated, since a proxy may refuse a request before it has taken
// all of its body.
Answer ask(std::uint16_t port, const std::string& request, std::string_view body = {}) {
  const auto fd = proxy_test::dial(port);
  EXPECT_TRUE(send_text(fd.get(), request));
  if (!body.empty()) (void)send_text(fd.get(), body);
  return parse(proxy_test::read_until(fd.get()));
}

// Drives the forwarding without the front port. Each test calls start first, choosing a loopback
// or a network proxy, and shares the jar, the tokens and the console slot with it.
class ProxyLoop : public ::testing::Test {
 protected:
  void TearDown() override { stop(); }

  // Forwards on an inner server of its own; its port doubles as the front port, so the page's
  // Host names it.
  void start(bool network) {
    // A failed ASSERT in this helper leaves only start(), not the test that called it. The server
    // pointer is then still null, so stop() returns at once.
    auto bound = bind_loopback_untainted();
    ASSERT_TRUE(bound);
    port = bound->port;
    ForwardInputs in;
    in.front_port = port;
    in.console = console_slot;
    in.console_token = kToken;
    in.stopping = stopping;
    // Only the network form gets a pinned address, a jar and navigation tokens. Without them, the
    // loopback tests see cookies pass straight through.
    if (network) {
      in.origin = "http://intranet.test:" + std::to_string(upstream_port);
      // Connections go to this address while the Host sent upstream still names intranet.test.
      in.pinned = web_fetch::SocketAddress{web_fetch::Ipv4{127, 0, 0, 1}, upstream_port};
      in.jar = jar;
      in.nav_tokens = tokens;
    } else {
      in.origin = "http://localhost:" + std::to_string(upstream_port);
    }
    auto made = Forwarding::make(std::move(in));
    ASSERT_TRUE(made);
    forwarding = *std::move(made);
    auto served = net::HttpServer::serve(std::move(bound->socket), {.per_connection = forwarding->per_connection()});
    ASSERT_TRUE(served);
    server = std::shared_ptr<net::HttpServer>(std::move(*served));
  }
  // Raises the shared flag and stops the forwarding before shutting the server down, so that
  // requests still waiting on the upstream are ended first. Resetting the server makes a second
  // call harmless, as when TearDown follows a test that stopped by itself.
  void stop() {
    if (!server) return;
    stopping->store(true);
    forwarding->stop();
    server->shutdown();
    server.reset();
  }

  // Each header line in extra must bring its own line break, because the one added at the end is
  // the blank line that closes the head.
  std::string get(const std::string& target, const std::string& extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n" +
           extra + "\r\n";
  }
  // The start of a path is enough: "/app?first" finds the request for "/app?first=1". The result
  // is null while no such request has arrived, which the waiting loops rely on.
  json seen(const std::string& path) { return upstream.seen(path); }
  static std::optional<std::string> seen_header(const json& entry, std::string_view name) {
    return proxy_test::Upstream::header(entry, name);
  }

  proxy_test::Upstream upstream;
  const std::uint16_t upstream_port = upstream.port();
  std::uint16_t port = 0;
  std::shared_ptr<Forwarding> forwarding;
  std::shared_ptr<net::HttpServer> server;
  std::shared_ptr<base::CancelFlag> stopping = std::make_shared<base::CancelFlag>();
  std::shared_ptr<preview_inspect::ConsoleBuffer> console = std::make_shared<preview_inspect::ConsoleBuffer>();
  std::shared_ptr<ConsoleSlot> console_slot = std::make_shared<ConsoleSlot>(console);
  // The jar holds this same flag, so a test that stores to it suspends the jar inside the running
  // proxy. It must stay declared above jar, whose initialiser uses it.
  std::shared_ptr<std::atomic<bool>> suspended = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ClearableJar> jar = std::make_shared<ClearableJar>(suspended);
  // Shared with the forwarding, so a token minted by a test is one the proxy accepts.
  std::shared_ptr<NavTokens> tokens = std::make_shared<NavTokens>();
};

TEST_F(ProxyLoop, LoopbackPageAsTheUpstreamAndThePageSeeIt) {
  start(false);
  const auto answer = ask(port, get("/app?x=1", "Origin: http://127.0.0.1:" + std::to_string(port) +
                                                    "\r\nAccept-Encoding: gzip\r\nCookie: mine=1\r\n"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.header("X-Frame-Options"));
  EXPECT_FALSE(answer.header("Content-Security-Policy"));
  // On a loopback proxy the upstream's caching rule survives; the network proxy replaces it with
  // no-store.
  EXPECT_EQ(answer.header("Cache-Control"), "max-age=600");
  EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer.header("X-Kept"), "1");
  EXPECT_NE(answer.body.find("/" + kToken + "/__zorv-preview-console"), std::string::npos);
  EXPECT_NE(answer.body.find("ambrel://localhost"), std::string::npos);  // host origins restricted
  EXPECT_NE(answer.body.find("<p>page</p>"), std::string::npos);
  // Inserting the script makes the page longer, so a length copied from the upstream would cut off
  // its end.
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
  const auto request = seen("/app");
  EXPECT_EQ(request["path"], "/app?x=1");
  EXPECT_EQ(seen_header(request, "Host"), "localhost:" + std::to_string(upstream_port));
  // The page offered gzip, but the upstream is asked for plain text, which lets the script be
  // inserted without unpacking.
  EXPECT_EQ(seen_header(request, "Accept-Encoding"), "identity");
  // The page's origin is the proxy's address; it is translated so that the upstream sees a request
  // from its own origin.
  EXPECT_EQ(seen_header(request, "Origin"), "http://localhost:" + std::to_string(upstream_port));
  EXPECT_EQ(seen_header(request, "Cookie"), "mine=1");
}

TEST_F(ProxyLoop, RedirectsAndCodingsAndBadHeaders) {
  start(false);
  auto answer = ask(port, get("/redirect"));
  EXPECT_EQ(answer.status, 302);
  EXPECT_EQ(answer.header("Location"), "http://127.0.0.1:" + std::to_string(port) + "/next?q=1#frag");

  // This upstream path packs its page although it was not offered gzip. The proxy has to unpack it
  // to insert the script, so Content-Encoding must go as well.
  answer = ask(port, get("/gzip-page"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_FALSE(answer.header("Content-Encoding"));
  EXPECT_NE(answer.body.find("<p>page</p>"), std::string::npos);
  EXPECT_NE(answer.body.find("__zorv-preview-console"), std::string::npos);

  // A script receives no insertion, so it passes through still packed and the test unpacks it
  // itself.
  answer = ask(port, get("/gzip-script"));
  EXPECT_EQ(answer.header("Content-Encoding"), "gzip");
  std::string plain(256, '\0');
  uLongf size = plain.size();
  z_stream stream{};
  // Adding 16 to the window bits tells zlib to expect a gzip wrapper instead of a zlib one.
  ASSERT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(answer.body.data());
  stream.avail_in = static_cast<uInt>(answer.body.size());
  stream.next_out = reinterpret_cast<Bytef*>(plain.data());
  stream.avail_out = static_cast<uInt>(size);
  // Z_FINISH in a single call reports Z_STREAM_END only if the whole output fits, so the 256 bytes
  // of plain must stay larger than the unpacked script.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  plain.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(plain, "console.log('packed');");

  answer = ask(port, get("/bare-cr"));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("X-Fine"), "yes");
  // The header holding a bare carriage return is dropped whole. Passing it on could let a reader
  // that breaks lines there see a second header, Injected.
  EXPECT_FALSE(answer.header("X-Split"));
  EXPECT_FALSE(answer.header("Injected"));
}

TEST_F(ProxyLoop, ProxysOwnRefusals) {
  start(false);
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // In order: a full URL as the target, a foreign host name, a service worker script, an upgrade
  // arriving at this inner server, and an announced length of 33554433, one byte over 32 * 1024 *
  // 1024. The last is refused on its header alone, as no body is sent.
  const Case cases[] = {
      {"GET http://127.0.0.1/app HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 400, ""},
      {"GET /app HTTP/1.1\r\nHost: example.test:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n", 403, ""},
      {"GET /sw.js HTTP/1.1\r\n" + host + "Service-Worker: Script\r\nConnection: close\r\n\r\n", 403, ""},
      {"GET /app HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: close\r\n\r\n", 501,
       "WebSocket-Upgrades werden im Inspektionsmodus nicht unterstützt."},
      {"POST /app HTTP/1.1\r\n" + host + "Content-Length: 33554433\r\nConnection: close\r\n\r\n", 413,
       "Die Anfrage ist zu groß für die Vorschau (Limit: 32 MB)."},
  };
  for (const auto& c : cases) {
    const auto answer = ask(port, c.request);
    EXPECT_EQ(answer.status, c.status) << c.request;
    EXPECT_EQ(answer.body, c.body) << c.request;
    // This marker tells the proxy's own refusals from an upstream's error with the same status.
    EXPECT_EQ(answer.header("X-Zorv-Preview-Proxy-Error"), "1") << c.request;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << c.request;
    // Without this header a browser does not let scripts of another origin read the refusal.
    EXPECT_FALSE(answer.header("Access-Control-Allow-Origin")) << c.request;
  }
}

TEST_F(ProxyLoop, BodiesUpToTheLimitAndPagesBeyondIt) {
  start(false);
  const std::string body(kMaxHeldBody, 'b');
  auto answer = ask(port,
                    "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n",
                    body);
  EXPECT_EQ(answer.status, 404);  // the upstream's own answer
  // The upstream records the length of the body it received, not the bytes themselves.
  EXPECT_EQ(seen("/echo")["body"], kMaxHeldBody);
  // One byte more is refused, even when it is sent without announcing its length first.
  answer = ask(port,
               "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                   "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
               "2000001\r\n" + body + "b\r\n0\r\n\r\n");
  // The chunk size 2000001 is hexadecimal for 33554433, which is kMaxHeldBody + 1. It has to be
  // changed together with that constant, or the chunk no longer matches the bytes sent.
  EXPECT_EQ(answer.status, 413);

  answer = ask(port, get("/big-page"));
  EXPECT_EQ(answer.status, 200);
  // A page too large to hold is passed on complete but without the console script, instead of
  // being refused or cut.
  EXPECT_EQ(answer.body.size(), kMaxHeldBody + 100);
  EXPECT_EQ(answer.body.find("__zorv-preview-console"), std::string::npos);
}

TEST_F(ProxyLoop, SlowRequestHoldsNoOther) {
  start(false);
  const auto slow = proxy_test::dial(port);
  ASSERT_TRUE(send_text(slow.get(), get("/slow")));
  // The slow request has reached the upstream before the fast one is asked.
  for (int i = 0; i < 1000 && seen("/slow").is_null(); ++i) std::this_thread::yield();
  // The slow request is still held at this point, since /release follows only after this answer. A
  // proxy handling one request at a time would therefore never get past this line.
  const auto fast = ask(port, get("/app"));
  EXPECT_EQ(fast.status, 200);
  (void)upstream.get("/release");
  const auto answer = parse(proxy_test::read_until(slow.get()));
  EXPECT_EQ(answer.body, "slow");
}

TEST_F(ProxyLoop, AtMostSixteenRequestsAtOnce) {
  start(false);
  std::vector<base::UniqueFd> slow;
  // Fills every slot with requests that the upstream holds. The number in the query keeps them
  // distinguishable in its record.
  for (std::size_t i = 0; i < kMaxRequestsAtOnce; ++i) {
    slow.push_back(proxy_test::dial(port));
    ASSERT_TRUE(send_text(slow.back().get(), get("/slow?" + std::to_string(i))));
  }
  // Asks the upstream directly, not through the proxy, so counting needs no slot and works while
  // all of them are taken.
  const auto count_slow = [&] {
    std::size_t n = 0;
    for (const auto& entry : json::parse(upstream.get("/seen")))
      if (entry["path"].get<std::string>().starts_with("/slow")) ++n;
    return n;
  };
  while (count_slow() < kMaxRequestsAtOnce) std::this_thread::yield();
  // One request more than the limit: the proxy may accept the connection but must not forward it
  // yet.
  const auto fast = proxy_test::dial(port);
  ASSERT_TRUE(send_text(fast.get(), get("/app")));
  // Long enough for an uncapped proxy to have passed the request on by now.
  for (int i = 0; i < 100 && seen("/app").is_null(); ++i) std::this_thread::yield();
  (void)upstream.get("/release");
  EXPECT_EQ(parse(proxy_test::read_until(fast.get())).status, 200);
  // The upstream notes how many slow answers it had given when /app arrived. At least one means
  // that a slot had been freed before the request was passed on.
  EXPECT_GE(seen("/app")["slow_answered_before"].get<int>(), 1);  // it waited for a free slot
  for (auto& fd : slow) EXPECT_EQ(parse(proxy_test::read_until(fd.get())).body, "slow");
}

TEST_F(ProxyLoop, StopEndsRequestsWaitingOnTheirUpstream) {
  start(false);
  const auto slow = proxy_test::dial(port);
  ASSERT_TRUE(send_text(slow.get(), get("/slow")));
  for (int i = 0; i < 1000 && seen("/slow").is_null(); ++i) std::this_thread::yield();
  // Called here rather than left to TearDown, because the checks below need the proxy gone while
  // the upstream still holds its answer.
  stop();
  // It returned while the upstream still held the request, not because the upstream gave up.
  EXPECT_EQ(upstream.get("/slow-answered"), "0");
  EXPECT_EQ(proxy_test::read_until(slow.get()).find("slow"), std::string::npos);
  (void)upstream.get("/release");
}

TEST_F(ProxyLoop, ConsoleRoute) {
  start(false);
  const std::string batch =
      R"({"session":"s","top":true,"url":"http://127.0.0.1/","entries":[{"level":"warn","text":"from page","at":1}]})";
  // The extra ?t=1 shows that a query does not keep the request from matching the console route.
  const auto answer =
      ask(port,
          "POST /" + kToken + "/__zorv-preview-console?t=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
              "\r\nContent-Length: " + std::to_string(batch.size()) + "\r\nConnection: close\r\n\r\n",
          batch);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "");
  EXPECT_FALSE(answer.header("X-Zorv-Preview-Proxy-Error"));
  const auto report = console->read(std::nullopt, std::nullopt);
  ASSERT_EQ(report.entries.size(), 1u);
  EXPECT_EQ(report.entries[0].text, "from page");
  // A reused proxy's slot holds the new key's buffer: the next batch goes there.
  auto reused = std::make_shared<preview_inspect::ConsoleBuffer>();
  // The swap happens under the slot's lock while the server keeps running; the forwarding holds
  // the slot, not the buffer, so no restart is needed.
  console_slot->with_lock([&](auto& current) { current = reused; });
  (void)ask(port,
            "POST /" + kToken + "/__zorv-preview-console HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nContent-Length: " + std::to_string(batch.size()) + "\r\nConnection: close\r\n\r\n",
            batch);
  EXPECT_EQ(reused->read(std::nullopt, std::nullopt).entries.size(), 1u);
  // Still one entry: the second batch went to the new buffer alone and was not written to both.
  EXPECT_EQ(console->read(std::nullopt, std::nullopt).entries.size(), 1u);
  // A wrong token is an ordinary request that goes upstream.
  (void)ask(port, get("/ffffffffffffffffffffffffffffffff/__zorv-preview-console"));
  EXPECT_FALSE(seen("/ffffffffffffffffffffffffffffffff").is_null());
}

TEST_F(ProxyLoop, NetworkProxyKeepsCookiesAndRefusesBrowserAuth) {
  start(true);
  // Sent with each request of this test, because a network proxy refuses requests that are neither
  // same-origin nor carry a token.
  const std::string same = "Sec-Fetch-Site: same-origin\r\n";
  auto answer = ask(port, get("/cookie", same));
  EXPECT_EQ(answer.status, 200);
  // The cookies went into the jar, so the page is not given them; the next request shows them
  // being sent from there.
  EXPECT_FALSE(answer.header("Set-Cookie"));
  EXPECT_EQ(answer.header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  answer = ask(port, get("/app", same + "Cookie: page=1\r\nAuthorization: Basic eDp5\r\n"));
  EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  auto request = seen("/app");
  EXPECT_EQ(seen_header(request, "Host"), "intranet.test:" + std::to_string(upstream_port));
  const auto cookie = seen_header(request, "Cookie").value_or("");
  EXPECT_NE(cookie.find("up=1"), std::string::npos);
  EXPECT_NE(cookie.find("session=s3"), std::string::npos);
  EXPECT_EQ(cookie.find("page=1"), std::string::npos);
  // Basic credentials coming from the browser are removed, while the Bearer header in the
  // following request is passed on.
  EXPECT_FALSE(seen_header(request, "Authorization"));
  (void)ask(port, get("/app?b", same + "Authorization: Bearer tok\r\n"));
  EXPECT_EQ(seen_header(seen("/app?b"), "Authorization"), "Bearer tok");

  answer = ask(port, get("/basic", same));
  // A browser answers a 401 with a Basic challenge by opening its login dialog. Turning it into a
  // 403 with an explanation avoids that; a Bearer challenge opens no dialog and stays a 401.
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, std::string(kAuthRefusalMessage));
  EXPECT_EQ(answer.header("X-Zorv-Preview-Proxy-Error"), "1");
  answer = ask(port, get("/bearer", same));
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.header("WWW-Authenticate"), "Bearer");

  // Suspended: nothing is sent, nothing kept; the jar's earlier cookies are back afterwards.
  suspended->store(true);
  (void)ask(port, get("/app?s", same));
  EXPECT_FALSE(seen_header(seen("/app?s"), "Cookie"));
  suspended->store(false);
}

TEST_F(ProxyLoop, NetworkProxyAdmission) {
  start(true);
  // The same token is used by several requests below, so being accepted once must not use it up.
  const std::string minted = tokens->mint();
  struct Case {
    std::string target, extra;
    int status;
  };
  // A direct navigation needs a known token: none, or one of 32 zeros, gives 403. A cross-site
  // iframe navigation passes with the token, a cross-site image without one is refused, and so is
  // a request without any Sec-Fetch headers.
  const Case cases[] = {
      {"/app?first=1&__zorv_nav=" + minted,
       "Sec-Fetch-Site: none\r\nReferer: http://127.0.0.1/p?__zorv_nav=" + minted + "&k=1\r\n", 200},
      {"/app", "Sec-Fetch-Site: none\r\n", 403},
      {"/app?__zorv_nav=" + std::string(32, '0'), "Sec-Fetch-Site: none\r\n", 403},
      {"/app", "", 403},
      {"/app?__zorv_nav=" + minted,
       "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n", 200},
      {"/app", "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n", 403},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(port, get(c.target, c.extra)).status, c.status) << c.target << c.extra;
  const auto request = seen("/app?first");
  EXPECT_EQ(request["path"], "/app?first=1");  // the token never reaches the upstream
  // The token is cut out of the Referer too, and the parameters around it stay valid:
  // "?__zorv_nav=...&k=1" becomes "?k=1".
  EXPECT_EQ(seen_header(request, "Referer"), "http://127.0.0.1/p?k=1");
  EXPECT_EQ(ask(port, get("/app", "")).body.find("WebKitGTK") != std::string::npos, true);
  // Only 127.0.0.1 with the front port is this proxy's host.
  const auto localhost = ask(port, "GET /app HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                       "\r\nSec-Fetch-Site: same-origin\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(localhost.status, 403);
  EXPECT_EQ(localhost.body, "");
  // A redirect of a token-admitted request keeps the token on the proxy's origin.
  const auto moved = ask(port, get("/redirect-relative?__zorv_nav=" + minted, "Sec-Fetch-Site: none\r\n"));
  // The Location stays relative. As it already has a query, the token is joined with "&", and
  // following the redirect is admitted like the first request.
  EXPECT_EQ(moved.header("Location"), "/next?q=2&__zorv_nav=" + minted);
}

}  // namespace
}  // namespace preview_inspect
