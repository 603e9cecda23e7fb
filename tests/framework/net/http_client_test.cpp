// The transfer layer under the http plugin and the updater: header rules, the loopback names, and
// redirects against a real loopback server.
#include "framework/plugins/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <clocale>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "base/unique_fd.h"
#include "support/framework/net/test_support.h"
#include "support/scoped_env.h"
#include "support/shell.h"

namespace {

using framework::net::check_header;

// Names must be non-empty and free of spaces, colons and line breaks, while a value may be empty
// but must not contain CR, LF or NUL. A lone CR or LF is refused just like the pair, since either
// could split one header into two.
TEST(HttpHeaders, LineBreaksAndBadNamesAreRefused) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  // The NUL case passes its length explicitly: built from the bare literal, the string would end
  // at the NUL and become the valid value "a".
  for (const auto& c : std::initializer_list<Case>{{"X-Token", "abc", true},
                                                   {"Accept", "", true},
                                                   {"X-Odd!#$%&'*+.^_`|~", "v", true},
                                                   {"X-Injected", "a\r\nHost: evil.example", false},
                                                   {"X-Injected", "a\nb", false},
                                                   {"X-Injected", "a\rb", false},
                                                   {"X-Injected", std::string("a\0b", 3), false},
                                                   {"X-Bad\r\nHost", "v", false},
                                                   {"X Space", "v", false},
                                                   {"X:Colon", "v", false},
                                                   {"", "v", false}}) {
    EXPECT_EQ(static_cast<bool>(check_header(c.name, c.value)), c.ok) << c.name << ": " << c.value;
  }
  // The message names the header but does not repeat the refused value.
  EXPECT_EQ(check_header("X-Injected", "a\r\nb").error(),
            "invalid HTTP header value for X-Injected: line breaks and NUL are not allowed");
}

// Under a single-byte locale the C library calls Latin-1 letters alphanumeric; a header name
// must still be ASCII, whatever locale the toolkit set for the process.
TEST(HttpHeaders, NamesStayAsciiUnderALatin1Locale) {
  base::TempDir locales;
  // The locale is built into a temporary folder because a machine need not have it installed; -c
  // makes localedef write its output even when it has warnings.
  const auto built = test_support::run_shell("localedef -c -i de_DE -f ISO-8859-1 '" +
                                             (locales.path() / "de_DE.ISO-8859-1").string() + "' >/dev/null 2>&1");
  if (built.status != 0) {
    std::fprintf(stderr, "no Latin-1 locale could be built here\n");
    // This ends the whole program at once with status 77, so tests that would follow in the same
    // process do not run either.
    std::_Exit(77);
  }
  // glibc searches LOCPATH for locales, so it has to be set before setlocale asks for the new one.
  test_support::ScopedEnv locpath("LOCPATH", locales.path().c_str());
  ASSERT_NE(std::setlocale(LC_CTYPE, "de_DE.ISO-8859-1"), nullptr);
  ASSERT_TRUE(std::isalnum(0xE4));  // the locale does what makes the check matter
  // The locale applies to the whole process, so the result is stored and "C" restored before
  // anything is reported or another test runs. Byte 0xE4 is a letter in ISO-8859-1, so a check
  // built on isalnum would accept this name.
  const bool name_ok = static_cast<bool>(check_header("X-\xE4", "v"));
  std::setlocale(LC_CTYPE, "C");
  EXPECT_FALSE(name_ok);
}

TEST(HttpLoopback, RefusedLocalAddressesIncludeTheMetadataAddresses) {
  // Text that does not parse as IPv4 is tried as IPv6, and the family is filled in to match. The
  // EXPECT catches a misspelt address in the lists, which would otherwise be tested as "::" and
  // count as refused.
  const auto refused = [](const char* text) {
    sockaddr_in a{};
    sockaddr_in6 b{};
    if (inet_pton(AF_INET, text, &a.sin_addr) == 1) {
      a.sin_family = AF_INET;
      return framework::net::is_refused_local_address(reinterpret_cast<sockaddr*>(&a));
    }
    EXPECT_EQ(inet_pton(AF_INET6, text, &b.sin6_addr), 1) << text;
    b.sin6_family = AF_INET6;
    return framework::net::is_refused_local_address(reinterpret_cast<sockaddr*>(&b));
  };
  for (const char* text : {"127.0.0.1", "0.0.0.0", "169.254.169.254", "169.254.0.1", "100.100.100.200", "::1", "::",
                           "fe80::1", "fd00:ec2::254", "::ffff:100.100.100.200", "::ffff:169.254.1.1", "::ffff:0.0.0.0",
                           "0.1.2.3", "127.0.0.2", "::ffff:127.0.0.1", "fd20:ce::254", "169.254.170.2"})
    EXPECT_TRUE(refused(text)) << text;
  // Private ranges stay reachable: intranet servers are a normal target.
  for (const char* text : {"10.0.0.1", "192.168.1.1", "172.16.0.1", "100.64.0.1", "100.100.100.201", "8.8.8.8",
                           "fd00:ec2::253", "fd00::1", "2001:db8::1", "::ffff:10.0.0.1"})
    EXPECT_FALSE(refused(text)) << text;
}

class HttpTransfers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new net_test::Server({"/usr/bin/python3", std::string(AMBREL_NET_TEST_DIR) + "/http_server.py"});
    ASSERT_GT(server_->port(), 0);
  }
  static void TearDownTestSuite() { delete server_; }
  static std::string url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  static net_test::Server* server_;
};
net_test::Server* HttpTransfers::server_ = nullptr;

// Reads an answer of the server's /echo path, which describes the request it received. Text that
// is not JSON throws, which gtest reports as a failure of the test.
nlohmann::json body_json(const framework::net::Response& r) {
  return nlohmann::json::parse(std::string(r.body.begin(), r.body.end()));
}

TEST_F(HttpTransfers, EveryHopPassesTheCheck) {
  std::vector<std::string> seen;
  framework::net::Request req;
  // The target is encoded once per hop. The first hop decodes it to /redirect?to=%2Fhello, with
  // %252F becoming %2F, and the second hop decodes that to /hello.
  req.url = url("/redirect?to=%2Fredirect%3Fto%3D%252Fhello");
  req.check_url = [&](std::string_view u) -> base::Status {
    seen.emplace_back(u);
    return {};
  };
  auto r = framework::net::fetch_blocking(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.url, url("/hello"));
  EXPECT_EQ(std::string(r->body.begin(), r->body.end()), "hello");
  // The check sees the first URL as well as both redirect targets, in the order they are
  // requested.
  EXPECT_EQ(seen, (std::vector<std::string>{url("/redirect?to=%2Fredirect%3Fto%3D%252Fhello"),
                                            url("/redirect?to=%2Fhello"), url("/hello")}));

  // A refused hop ends the request with the check's text.
  req.check_url = [&](std::string_view u) -> base::Status {
    // Both redirect URLs contain "hello" too, inside their query. Only the final /hello has no
    // "redirect" in it, so the refusal comes at the last hop.
    if (u.find("hello") != std::string_view::npos && u.find("redirect") == std::string_view::npos)
      return base::fail("no");
    return {};
  };
  auto refused = framework::net::fetch_blocking(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no");

  // The chain needs two redirects, so a limit of 1 fails at the second. The check is removed so
  // that the limit alone decides.
  req.max_redirections = 1;
  req.check_url = {};
  auto too_many = framework::net::fetch_blocking(req);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "too many redirects (more than 1)");

  // With no following the redirect itself is the answer.
  req.max_redirections = 0;
  // Zero is not treated as a limit that was exceeded: the call succeeds and hands back the 302
  // itself.
  auto own = framework::net::fetch_blocking(req);
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(own->head.status, 302);
  EXPECT_EQ(own->head.status_text, "Found");
}

TEST_F(HttpTransfers, RedirectsChangeMethodAndDropCredentialsElsewhere) {
  // One redirect of a POST, and what the final request should still carry.
  struct Case {
    int code;
    bool same_origin;
    std::string method;
    bool has_body;
    bool has_auth;
  };
  // The same server and port under another host name. That makes it a different origin, so
  // credentials must not follow, though the request still arrives.
  const std::string other = "http://localhost:" + std::to_string(server_->port()) + "/echo";
  // 301, 302 and 303 turn the POST into a GET without a body, while 307 and 308 repeat the method
  // and body. Authorization depends on the origin alone: the 308 row resends its payload to the
  // other host but without the header.
  for (const auto& c : std::initializer_list<Case>{{303, true, "GET", false, true},
                                                   {302, true, "GET", false, true},
                                                   {307, true, "POST", true, true},
                                                   {308, false, "POST", true, false},
                                                   {301, false, "GET", false, false}}) {
    framework::net::Request req;
    req.method = "POST";
    std::string to = c.same_origin ? "/echo" : other;
    req.url = url("/redirect?code=" + std::to_string(c.code) + "&to=" + (c.same_origin ? "%2Fecho" : other));
    req.headers = {{"Authorization", "Bearer secret"}, {"Content-Type", "text/plain"}};
    std::string payload = "payload";
    req.body.assign(payload.begin(), payload.end());
    auto r = framework::net::fetch_blocking(req);
    ASSERT_TRUE(r) << r.error();
    auto doc = body_json(*r);
    EXPECT_EQ(doc["method"], c.method) << c.code;
    EXPECT_EQ(doc["body"] == "payload", c.has_body) << c.code;
    // The echoed header names are looked up in lower case, whatever case the request used.
    EXPECT_EQ(doc["headers"].contains("authorization"), c.has_auth) << c.code;
  }
}

TEST_F(HttpTransfers, CancelEndsARequestThatWaitsForItsBody) {
  // The callbacks refer to these locals, so the test waits for on_end before it returns.
  std::promise<base::Status> ended;
  std::promise<long> head;
  framework::net::Events ev;
  ev.on_head = [&](base::Result<framework::net::ResponseHead> h) { head.set_value(h ? h->status : -1); };
  ev.on_data = [](std::vector<std::uint8_t>) { return framework::net::BodyFlow::More; };
  ev.on_end = [&](base::Status st) { ended.set_value(st); };
  framework::net::Request req;
  // The test never calls read_body, so the transfer has its head and is still waiting when cancel
  // comes.
  req.url = url("/body?n=50000000");
  auto t = framework::net::start(req, ev);
  ASSERT_TRUE(t) << t.error();
  // Waiting for the head first makes sure that the cancel hits a running transfer and not one
  // still connecting.
  EXPECT_EQ(head.get_future().get(), 200);
  (*t)->cancel();
  // A cancel is reported through on_end as a failure with its own text. This wait has no time
  // limit, so a lost on_end would hang the test.
  auto st = ended.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "request cancelled");
}

// A receiver that answers Hold gets nothing more until it resumes, and the body still arrives
// whole and in order.
TEST_F(HttpTransfers, HoldStopsTheBodyUntilResumed) {
  // 64 MiB, or 67108864 bytes, so that the body comes in many chunks and is far from done after
  // three.
  constexpr std::size_t kSize = 64u << 20;
  struct Seen {
    std::mutex mutex;  // guards the fields below
    std::condition_variable cv;
    std::vector<std::uint8_t> body;
    int chunks = 0;
    bool hold = true;
    std::optional<base::Status> end;
  };
  // The callbacks share ownership of this state, so it stays alive for them even if a failed
  // ASSERT leaves the test early.
  auto seen = std::make_shared<Seen>();
  std::promise<long> head;
  framework::net::Events ev;
  ev.on_head = [&](base::Result<framework::net::ResponseHead> h) { head.set_value(h ? h->status : -1); };
  ev.on_data = [seen](std::vector<std::uint8_t> chunk) {
    std::lock_guard lock(seen->mutex);
    seen->body.insert(seen->body.end(), chunk.begin(), chunk.end());
    seen->chunks++;
    seen->cv.notify_all();
    // The answer is read under the mutex, so the change of hold in the test below applies to the
    // next chunk as a whole.
    return seen->hold ? framework::net::BodyFlow::Hold : framework::net::BodyFlow::More;
  };
  ev.on_end = [seen](base::Status st) {
    std::lock_guard lock(seen->mutex);
    seen->end = st;
    seen->cv.notify_all();
  };
  framework::net::Request req;
  req.url = url("/body?n=" + std::to_string(kSize));
  auto t = framework::net::start(req, ev);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(head.get_future().get(), 200);
  (*t)->read_body();
  // read_body lets the first chunk through and each resume_body one more, as long as the answer is
  // Hold. After round 3 hold is off, so that last resume releases chunk 4 and everything behind
  // it.
  for (int round = 1; round <= 3; ++round) {
    std::unique_lock lock(seen->mutex);
    // The count must equal the round exactly; a chunk too many fails here just as one too few
    // does.
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen->chunks == round; }))
        << "round " << round << ": " << seen->chunks << " chunks";
    // Unheld, the loopback body would be through in this time.
    EXPECT_FALSE(seen->cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return seen->chunks > round; }));
    // hold has to change before resume_body, or the next chunk could still be answered with Hold
    // and nobody would resume it. The mutex is released first because on_data needs it to take
    // that chunk.
    if (round == 3) seen->hold = false;
    lock.unlock();
    (*t)->resume_body();
  }
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen->end.has_value(); }));
  ASSERT_TRUE(*seen->end) << seen->end->error();
  ASSERT_EQ(seen->body.size(), kSize);
  // http_server.py's pattern: block i of 64 KiB holds the bytes (i + k) % 251.
  for (std::size_t at = 0; at < kSize; at += 4099) {
    // The step of 4099 does not divide the block size, so the samples fall on shifting offsets,
    // and a lost, repeated or swapped piece shows up. At 65584, for example, block is 1 and k is
    // 48, so the byte must be 49.
    const std::size_t block = at / 65536, k = at % 65536 % 251;
    ASSERT_EQ(seen->body[at], std::uint8_t((block + k) % 251)) << at;
  }
}

// fetch_into first shows the head to one callback, which may refuse it, and then passes the body
// piece by piece to the sink. An error from either ends the call and becomes its result.
TEST_F(HttpTransfers, ASinkGetsTheWholeBodyInOrderAndItsFailureEndsTheTransfer) {
  constexpr std::size_t kSize = 48u << 20;
  framework::net::Request req;
  req.url = url("/body?n=" + std::to_string(kSize));
  std::vector<std::uint8_t> body;
  int calls = 0;
  // A slow sink at first, so the network is held and resumed more than once.
  auto got = framework::net::fetch_into(
      req,
      [](const framework::net::ResponseHead& h) { return h.status == 200 ? base::Status{} : base::fail("status"); },
      [&](std::span<const std::uint8_t> bytes) {
        // The first 39 calls sleep for 5 ms each, about 0.2 s altogether; later ones run at full
        // speed so the test stays short.
        if (++calls < 40) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the sink's pace
        body.insert(body.end(), bytes.begin(), bytes.end());
        return base::Status{};
      });
  ASSERT_TRUE(got) << got.error();
  // The result describes the head; the body has gone to the sink alone.
  EXPECT_EQ(got->content_length, kSize);
  ASSERT_EQ(body.size(), kSize);
  for (std::size_t at = 0; at < kSize; at += 4099) {
    const std::size_t block = at / 65536, k = at % 65536 % 251;
    ASSERT_EQ(body[at], std::uint8_t((block + k) % 251)) << at;
  }

  // The head callback fails, or else the sink fails once it has taken 1 MiB.
  struct Case {
    bool accept_fails;
    std::string error;
  };
  for (const auto& c : {Case{true, "not this head"}, Case{false, "disk full"}}) {
    std::size_t sunk = 0;
    auto failed = framework::net::fetch_into(
        req, [&](const framework::net::ResponseHead&) { return c.accept_fails ? base::fail(c.error) : base::Status{}; },
        [&](std::span<const std::uint8_t> bytes) {
          sunk += bytes.size();
          return sunk >= (1u << 20) ? base::fail(c.error) : base::Status{};
        });
    ASSERT_FALSE(failed) << c.error;
    EXPECT_EQ(failed.error(), c.error);
    // Nothing more is handed over once the sink failed.
    EXPECT_LT(sunk, c.accept_fails ? 1u : (1u << 20) + (1u << 17)) << c.error;
  }
}

// Each way a streamed download fails is named, so a caller can word it.
TEST_F(HttpTransfers, AStreamedDownloadSaysWhereItFailed) {
  // A port nobody listens on: taken, then closed again.
  base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one at bind and getsockname reads it back. The
  // socket never listens, and after the reset a connection to that port is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  probe.reset();

  using framework::net::FetchStep;
  struct Case {
    std::string url;
    std::string method;
    bool accept_fails;
    FetchStep step;
  };
  // One row per step: a method with a space fails before anything is sent, a refused connection
  // fails while waiting for the head, an error from the accept callback is the caller's own, and a
  // body cut after 1000 of 1000000 bytes fails while it is being read.
  const Case cases[] = {
      {url("/body?n=1000"), "GE T", false, FetchStep::Start},
      {closed, "GET", false, FetchStep::Head},
      {url("/body?n=1000"), "GET", true, FetchStep::Caller},
      {url("/body?n=1000000&cut=1000"), "GET", false, FetchStep::Body},
  };
  for (const auto& c : cases) {
    framework::net::Request req;
    req.url = c.url;
    req.method = c.method;
    std::size_t sunk = 0;
    auto got = framework::net::fetch_into_steps(
        req, [&](const framework::net::ResponseHead&) { return c.accept_fails ? base::fail("mine") : base::Status{}; },
        [&](std::span<const std::uint8_t> bytes) {
          sunk += bytes.size();
          return base::Status{};
        });
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().step, c.step) << c.url << ": " << got.error().text;
    EXPECT_FALSE(got.error().text.empty());
    // The caller's error comes back word for word, so it can be recognised.
    if (c.step == FetchStep::Caller) {
      EXPECT_EQ(got.error().text, "mine");
    }
    if (c.step == FetchStep::Body) {
      // What came before the hang-up reaches the sink only when the body was asked for before
      // the failure arrived; never more than the peer sent.
      EXPECT_LE(sunk, 1000u);
    }
  }
  // The plain form gives the same text.
  framework::net::Request req;
  req.url = url("/body?n=1000000&cut=1000");
  // An empty accept callback is allowed and lets any head pass.
  auto plain = framework::net::fetch_into(req, {}, [](std::span<const std::uint8_t>) { return base::Status{}; });
  ASSERT_FALSE(plain);
  EXPECT_FALSE(plain.error().empty());
}

// A pin belongs to its request: a later request to the same name and port without one resolves
// the name itself (here: nowhere), while a pinned request still in flight goes on undisturbed.
TEST_F(HttpTransfers, APinEndsWithItsRequest) {
  // The top-level name .invalid is reserved and never resolves, so only the pin can lead to the
  // test server.
  const std::string origin = "http://gepinnt.invalid:" + std::to_string(server_->port());
  framework::net::Request pinned;
  pinned.proxy = "";
  pinned.resolve_to = "127.0.0.1";
  pinned.url = origin + "/body?n=" + std::to_string(1u << 20);

  struct Seen {
    std::mutex mutex;  // guards the fields below
    std::condition_variable cv;
    std::size_t bytes = 0;
    std::optional<base::Status> end;
  };
  auto seen = std::make_shared<Seen>();
  std::promise<long> head;
  framework::net::Events ev;
  ev.on_head = [&](base::Result<framework::net::ResponseHead> h) { head.set_value(h ? h->status : -1); };
  ev.on_data = [seen](std::vector<std::uint8_t> chunk) {
    std::lock_guard lock(seen->mutex);
    seen->bytes += chunk.size();
    return framework::net::BodyFlow::More;
  };
  ev.on_end = [seen](base::Status st) {
    std::lock_guard lock(seen->mutex);
    seen->end = st;
    seen->cv.notify_all();
  };
  // This transfer has its head but gets no read_body until the end of the test, so it is still
  // open while the two other requests run.
  auto first = framework::net::start(pinned, ev);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(head.get_future().get(), 200);

  // A second pinned request to the same name and port must work beside the first one.
  pinned.url = origin + "/hello";
  auto second = framework::net::fetch_blocking(pinned);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(std::string(second->body.begin(), second->body.end()), "hello");

  framework::net::Request plain;
  plain.proxy = "";
  plain.url = origin + "/hello";
  // This comes straight after a pinned success to the same origin, so an address remembered from
  // it, or a connection reused, would let this request through and fail the test.
  auto unpinned = framework::net::fetch_blocking(plain);
  EXPECT_FALSE(unpinned) << "reached the address pinned for other requests";

  (*first)->read_body();
  std::unique_lock lock(seen->mutex);
  ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen->end.has_value(); }));
  ASSERT_TRUE(*seen->end) << seen->end->error();
  // The first transfer has to deliver its full 1048576 bytes, untouched by the requests that ended
  // in between.
  EXPECT_EQ(seen->bytes, 1u << 20);
}

// Every refusal comes straight from start, so no server answer and no callbacks are needed. Each
// step undoes the previous mistake before making the next, so the expected error has one possible
// cause.
TEST_F(HttpTransfers, BadRequestsAreRefusedBeforeSending) {
  framework::net::Request req;
  req.url = url("/echo");
  req.method = "GET";
  req.body = {1};
  EXPECT_EQ(framework::net::start(req, {}).error(), "a GET request cannot have a body");
  req.body.clear();
  req.method = "GE T";
  EXPECT_EQ(framework::net::start(req, {}).error(), "invalid HTTP method: GE T");
  req.method = "GET";
  // Sent as it stands, this value would become a second header, X-B.
  req.headers = {{"X-A", "1\r\nX-B: 2"}};
  EXPECT_FALSE(framework::net::start(req, {}));
}

// Starts a transfer to a peer that never answers, then ends the program.
[[noreturn]] void exit_while_a_transfer_waits() {
  // Every setup step that fails leaves with its own status, 3, 4 or 5. The caller expects 0, so
  // such a failure is not taken for a pass, and the status tells which step it was.
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 4) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    std::_Exit(3);
  framework::net::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/never";
  framework::net::Events ev;
  // The parent process reads this line from stderr, the only way the child can show that the
  // transfer heard of its end.
  ev.on_head = [](base::Result<framework::net::ResponseHead> h) {
    std::fprintf(stderr, "head: %s\n", h ? "answered" : h.error().c_str());
  };
  auto t = framework::net::start(req, ev);
  if (!t) std::_Exit(4);
  // The connection waits in the listener's queue: the transfer has begun.
  pollfd waiting{listener.get(), POLLIN, 0};
  // A listening socket becomes readable when a connection waits to be accepted. The kernel
  // completes the connection without accept, so the client is connected and gets no reply.
  if (::poll(&waiting, 1, 10'000) != 1) std::_Exit(5);
  // std::exit runs the exit handlers and static destructors under test here, which std::_Exit
  // would skip. It does not unwind this function, so t is still held and its destructor cannot be
  // what ends the transfer.
  std::exit(0);
}

// A program that ends while a transfer waits: the transfer thread is stopped and joined on the
// way out, so the transfer hears why it ended and nothing runs on after the exit.
TEST(HttpExit, ExitEndsAWaitingTransferBeforeTheProcessGoes) {
  // With "threadsafe" the child starts the test program afresh instead of going on from a fork,
  // which matters because a fork would not carry over threads that earlier tests started.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit_while_a_transfer_waits(), ::testing::ExitedWithCode(0), "head: request cancelled");
}

}  // namespace

namespace {

// A loopback port: listening (connections complete, nothing is ever answered) or closed again.
struct LoopbackPort {
  base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int port = 0;
  // The port comes from the kernel as the address leaves it at 0. EXPECT is used because ASSERT
  // returns from the function, which a constructor does not allow. A listening port lasts only as
  // long as the object, so keep it alive while requests use it.
  explicit LoopbackPort(bool listening) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    EXPECT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    if (listening)
      EXPECT_EQ(::listen(fd.get(), 8), 0);
    else
      fd.reset();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

}  // namespace

TEST_F(HttpTransfers, AFailureTellsItsKind) {
  using framework::net::FailureKind;
  const LoopbackPort closed(false);
  const LoopbackPort silent(true);
  using framework::net::FetchStep;
  struct Case {
    std::string url;
    FailureKind kind;
    FetchStep step;
  };
  // The silent port accepts the connection and then says nothing, so it counts as a timeout and
  // not as a missing connection. An unsupported scheme is reported at the Head step, unlike a bad
  // method, which the end of this test expects at Start.
  const Case cases[] = {
      {closed.url(), FailureKind::NoConnection, FetchStep::Head},
      {silent.url(), FailureKind::TimedOut, FetchStep::Head},
      {url("/body?n=1000000&cut=1000"), FailureKind::Other, FetchStep::Body},
      {"ftp://127.0.0.1/", FailureKind::Other, FetchStep::Head},
  };
  for (const auto& c : cases) {
    framework::net::Request req;
    req.url = c.url;
    req.proxy = "";
    // The silent port connects at once, so it is the overall limit of 400 ms that ends that
    // request, not the 300 ms for connecting.
    req.connect_timeout = std::chrono::milliseconds(300);
    req.timeout = std::chrono::milliseconds(400);
    auto got = framework::net::fetch_response(req);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().kind, c.kind) << c.url << ": " << got.error().text;
    EXPECT_EQ(got.error().step, c.step) << c.url << ": " << got.error().text;
    EXPECT_FALSE(got.error().text.empty());
  }
  framework::net::Request bad;
  bad.url = url("/hello");
  bad.method = "GE T";
  auto refused = framework::net::fetch_response(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, FetchStep::Start);
}

TEST_F(HttpTransfers, ABodyPastItsLimitIsDroppedOrKeptUpToIt) {
  using framework::net::BodyLimit;
  using framework::net::OverLimit;
  framework::net::Request req;
  req.url = url("/body?n=300000");
  // Without a limit the body is kept whole; it serves as the reference for the limited fetches
  // below.
  auto whole = framework::net::fetch_response(req);
  ASSERT_TRUE(whole) << whole.error().text;
  ASSERT_EQ(whole->body.size(), 300000u);
  EXPECT_FALSE(whole->body_cut);

  // 100001 is no multiple of a usual buffer size, so the cut has to fall inside a piece. Going
  // over the limit is no error: the request succeeds and body_cut says that bytes are missing.
  auto kept = framework::net::fetch_response(req, BodyLimit{100001, OverLimit::KeepFirst});
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_TRUE(kept->body_cut);
  ASSERT_EQ(kept->body.size(), 100001u);
  EXPECT_TRUE(std::equal(kept->body.begin(), kept->body.end(), whole->body.begin()));

  // A body of exactly the limit is not over it, so nothing is cut. A comparison off by one would
  // show here.
  auto exact = framework::net::fetch_response(req, BodyLimit{300000, OverLimit::KeepFirst});
  ASSERT_TRUE(exact) << exact.error().text;
  EXPECT_FALSE(exact->body_cut);
  EXPECT_EQ(exact->body, whole->body);

  // Drop gives up the bytes within the limit too. Only body_cut then tells this result from a body
  // that really was empty.
  auto dropped = framework::net::fetch_response(req, BodyLimit{100001, OverLimit::Drop});
  ASSERT_TRUE(dropped) << dropped.error().text;
  EXPECT_TRUE(dropped->body_cut);
  EXPECT_TRUE(dropped->body.empty());
}

TEST(HttpTls, AnUntrustedCertificateIsAcceptedOnlyWhenAsked) {
  base::TempDir dir;
  const auto d = dir.path();
  // A self-signed certificate made for this run, with -nodes so the server can load the key
  // without a passphrase. Its name matches the address in the URL, so what fails is trust in the
  // issuer.
  ASSERT_EQ(net_test::sh("cd '" + d.string() +
                         "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 "
                         "-subj /CN=127.0.0.1 >/dev/null 2>&1"),
            0);
  net_test::write_file(d / "root/page.txt", "self-signed");
  net_test::Server server({"/usr/bin/python3", std::string(AMBREL_NET_TEST_DIR) + "/https_server.py",
                           (d / "root").string(), (d / "cert.pem").string(), (d / "key.pem").string(),
                           (d / "requests.log").string()});
  ASSERT_GT(server.port(), 0);
  framework::net::Request req;
  req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/page.txt";
  req.proxy = "";
  auto verified = framework::net::fetch_response(req);
  ASSERT_FALSE(verified);
  // A certificate that is not trusted must not look like a server that cannot be reached, so the
  // kind is neither NoConnection nor TimedOut.
  EXPECT_EQ(verified.error().kind, framework::net::FailureKind::Other) << verified.error().text;

  // Nothing but this flag changes between the two fetches, so it alone decides the outcome.
  req.insecure_tls = true;
  auto accepted = framework::net::fetch_response(req);
  ASSERT_TRUE(accepted) << accepted.error().text;
  EXPECT_EQ(accepted->head.status, 200);
  EXPECT_EQ(std::string(accepted->body.begin(), accepted->body.end()), "self-signed");
}

// A pin names one address; a connection anywhere else, even to a name that means this machine, is refused.
TEST_F(HttpTransfers, APinnedRequestConnectsOnlyToItsAddress) {
  framework::net::Request req;
  req.proxy = "";
  // The name cannot resolve by itself, so a 200 proves that the connection went to the pinned
  // address.
  req.url = "http://pinned.invalid:" + std::to_string(server_->port()) + "/hello";
  req.resolve_to = "127.0.0.1";
  auto pinned = framework::net::fetch_response(req);
  ASSERT_TRUE(pinned) << pinned.error().text;
  EXPECT_EQ(pinned->head.status, 200);

  // localhost would normally lead to the same server, yet the request has to fail: the pin must be
  // an address, and a name is not resolved in its place.
  req.resolve_to = "localhost";
  auto by_name = framework::net::fetch_response(req);
  ASSERT_FALSE(by_name) << "connected through a name";
  EXPECT_NE(by_name.error().text.find("the connection did not go to localhost"), std::string::npos)
      << by_name.error().text;
}
