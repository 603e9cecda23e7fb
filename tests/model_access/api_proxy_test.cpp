// The bridge's rules, its request registry on an injected clock, the request readers, and the
// streamed exchange against a loopback server that sends when the test says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "framework/plugins/http_client.h"
#include "framework/runtime.h"
#include "model_access/api_proxy.h"
#include "model_access/backend_fetch.h"
#include "model_access/codex_auth.h"
#include "model_access/vizari_usage.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

std::string error_of(const base::Status& st) { return st ? std::string("ok") : st.error(); }

TEST(ApiProxyRules, WindowsIdsAddressesAndMethods) {
  for (auto [label, ok] : std::vector<std::pair<std::string, bool>>{
           {"main", true}, {"panel-", true}, {"panel-x", true}, {"Main", false}, {"main2", false}, {"panel", false}})
    EXPECT_EQ(error_of(model_access::check_window(label)), ok ? "ok" : std::string(model_access::kWindowRefused))
        << label;
  for (auto [id, ok] : std::vector<std::pair<std::string, bool>>{{std::string(64, 'a'), true},
                                                                 {std::string(65, 'a'), false},
                                                                 {"", false},
                                                                 {"a_b", false},
                                                                 {"ä", false},
                                                                 {"A-9", true}})
    EXPECT_EQ(error_of(model_access::check_request_id(id)), ok ? "ok" : std::string(model_access::kInvalidId)) << id;
  // The backend domain of the build is ambrel.example.
  for (auto [url, want] : std::vector<std::pair<std::string, std::string_view>>{
           {"https://ambrel.example/x", ""},
           {"https://a.b.API.ambrel.example:8443/p?q", ""},
           {"https://:@api.ambrel.example/", ""},
           {"http://api.ambrel.example/", model_access::kNotAllowed},
           {"https://evilambrel.example/", model_access::kNotAllowed},
           {"https://u@api.ambrel.example/", model_access::kNotAllowed},
           {"https://:p@api.ambrel.example/", model_access::kNotAllowed},
           {"not a url", model_access::kInvalidUrl}}) {
    auto admitted = model_access::admit_url(url);
    EXPECT_EQ(admitted ? std::string() : admitted.error(), std::string(want)) << url;
  }
  EXPECT_EQ(*model_access::parse_method("gEt"), "GET");
  for (auto m : {"TRACE", "CONNECT", "", "PROPFIND"})
    EXPECT_EQ(model_access::parse_method(m).error(), model_access::kBadMethod);
}

TEST(ApiProxyRules, OriginsOfUrls) {
  for (auto [url, origin] : std::vector<std::pair<std::string, std::string>>{
           {"https://API.ambrel.example:443/a", "https://api.ambrel.example"},
           {"https://api.ambrel.example:8443/a", "https://api.ambrel.example:8443"},
           {"http://h:80/", "http://h"},
           {"ambrel://localhost/index.html", "null"},
           {"file:///etc/passwd", "null"},
           {"mailto:x@y", "null"}})
    EXPECT_EQ(base::Url::parse(url)->origin(), origin) << url;
}

TEST(ApiProxyRules, RequestHeaderFilters) {
  model_access::HeaderPairs in = {{"Host", "x\n"}, {"COOKIE", "a"},        {"Authorization", "Bearer page"},
                                  {"X-A", "1\t2"}, {"x-a", "ünï"},         {"Proxy-Authorization", "\r"},
                                  {"Origin", "o"}, {"Content-Length", "9"}};
  auto stream = model_access::build_stream_headers(in);
  ASSERT_TRUE(stream) << stream.error();
  framework::net::Headers want_stream = {
      {"authorization", "Bearer page"}, {"x-a", "1\t2"}, {"x-a", "ünï"}, {"origin", "o"}};
  EXPECT_EQ(*stream, want_stream);
  auto authed = model_access::build_request_headers(in);
  ASSERT_TRUE(authed);
  framework::net::Headers want_authed = {{"x-a", "1\t2"}, {"x-a", "ünï"}, {"origin", "o"}};
  EXPECT_EQ(*authed, want_authed);
  EXPECT_EQ(model_access::build_stream_headers({{"a b", "x"}}).error(), model_access::kBadHeaderName);
  EXPECT_EQ(model_access::build_stream_headers({{"X-A", "a\nb"}}).error(), "Invalid value for request header x-a.");
  EXPECT_EQ(model_access::build_request_headers({{"X-A", std::string("a\x7f", 2)}}).error(),
            "Invalid value for request header x-a.");
}

TEST(ApiProxyRules, ResponseHeadersGroupByFirstAppearance) {
  framework::net::Headers got = {{"A", "1"},
                                 {"b", "2"},
                                 {"Set-Cookie", "s=1"},
                                 {"a", "3"},
                                 {"Content-Length", "5"},
                                 {"c", "\x80"},
                                 {"set-cookie", "t=2"},
                                 {"d", "x\ty"}};
  model_access::HeaderPairs want = {{"a", "1"}, {"a", "3"}, {"b", "2"}, {"d", "x\ty"}};
  EXPECT_EQ(model_access::response_header_pairs(got), want);
}

TEST(ApiProxyRules, LoopbackOriginsGoDirect) {
  const platform::proxies::Resolution system{"http://proxy.example:3128", "intranet.example"};
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/", true},
      {"http://127.0.0.2:8080/", true},
      {"http://[::1]:8080/", true},
      {"http://[::ffff:127.0.0.1]/", true},
      {"http://LOCALHOST.:3000/", true},
      {"http://app.localhost/", true},
      {"https://api.ambrel.example/", false},
      {"http://10.0.0.1/", false},
      {"http://localhost.example.com/", false},
  };
  for (const auto& [text, direct] : cases) {
    SCOPED_TRACE(text);
    auto url = base::Url::parse(text);
    ASSERT_TRUE(url);
    auto client = model_access::make_client(*url, system);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->proxy, direct ? "" : "http://proxy.example:3128");
  }
}

TEST(ApiProxyRules, RedirectsStayInTheDomain) {
  using framework::net::RedirectAction;
  EXPECT_EQ(model_access::redirect_policy("https://other.ambrel.example/x"), RedirectAction::Follow);
  EXPECT_EQ(model_access::redirect_policy("https://elsewhere.example/x"), RedirectAction::Stop);
  EXPECT_EQ(model_access::redirect_policy("http://api.ambrel.example/x"), RedirectAction::Stop);
}

class ClockSwap : public ::testing::Test {
 protected:
  void SetUp() override { base::set_clock_for_testing(&clock_); }
  void TearDown() override { base::set_clock_for_testing(nullptr); }
  base::FakeClock clock_;
};

using ApiProxyRegistry = ClockSwap;

TEST_F(ApiProxyRegistry, EarlyCancellationsLastThirtySeconds) {
  model_access::ApiProxyRequests requests;
  const model_access::RequestKey key{"main", "r1"};
  requests.cancel(key);
  clock_.advance(29s + 999ms);
  EXPECT_EQ(requests.register_request(key, [] {}), model_access::Outcome::Cancelled);
  // Consumed: the next registration runs.
  EXPECT_EQ(requests.register_request(key, [] {}), model_access::Outcome::Registered);
  requests.release(key);

  requests.cancel(key);
  clock_.advance(30s);
  EXPECT_EQ(requests.register_request(key, [] {}), model_access::Outcome::Registered);
  // The same id from another window is another key.
  EXPECT_EQ(requests.register_request({"panel-x", "r1"}, [] {}), model_access::Outcome::Registered);
}

TEST_F(ApiProxyRegistry, RunningKeysAreCancelledOnceAndRefusedTwice) {
  model_access::ApiProxyRequests requests;
  const model_access::RequestKey key{"panel-x", "r"};
  int runs = 0, second = 0;
  EXPECT_EQ(requests.register_request(key, [&] { ++runs; }), model_access::Outcome::Registered);
  EXPECT_EQ(requests.register_request(key, [&] { ++second; }), model_access::Outcome::Duplicate);
  EXPECT_EQ(model_access::registered(model_access::Outcome::Duplicate), model_access::kDuplicate);
  requests.cancel(key);
  requests.cancel(key);  // now early: remembered, not run again
  requests.release(key);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(requests.running(key));

  // A released key is gone without its action running.
  EXPECT_EQ(requests.register_request({"main", "x"}, [&] { ++second; }), model_access::Outcome::Registered);
  requests.release({"main", "x"});
  requests.cancel({"main", "x"});
  EXPECT_EQ(second, 0);
}

TEST_F(ApiProxyRegistry, AtMost256EarlyCancellations) {
  model_access::ApiProxyRequests requests;
  for (int i = 0; i < 256; ++i) requests.cancel({"main", "k" + std::to_string(i)});
  requests.cancel({"main", "late"});
  EXPECT_EQ(requests.register_request({"main", "late"}, [] {}), model_access::Outcome::Registered);
  EXPECT_EQ(requests.register_request({"main", "k255"}, [] {}), model_access::Outcome::Cancelled);
  // Old ones are purged at the next cancel once 30 s have passed.
  clock_.advance(30s);
  requests.cancel({"main", "fresh"});
  EXPECT_EQ(requests.register_request({"main", "fresh"}, [] {}), model_access::Outcome::Cancelled);
}

TEST(ApiProxyRequests, ReadersNameTheField) {
  EXPECT_EQ(model_access::read_authenticated_request(R"({"url":"u","method":"GET"})").error(),
            "missing field `headers`");
  EXPECT_EQ(model_access::read_authenticated_request(R"({"url":"u","url":"v","method":"GET","headers":[]})").error(),
            "duplicate field `url`");
  EXPECT_EQ(model_access::read_authenticated_request(R"({"url":5,"method":"GET","headers":[]})").error(),
            "invalid type: integer `5`, expected a string");
  EXPECT_FALSE(model_access::read_authenticated_request(R"({"url":"u","method":"GET","headers":[["a","b","c"]]})"));
  auto ok = model_access::read_authenticated_request(
      R"({"url":"u","method":"GET","headers":[["a","b"]],"body":null,"timeoutMs":0,"extra":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->timeout_ms, 0u);
  EXPECT_FALSE(ok->body);
  EXPECT_EQ(model_access::read_stream_request(R"({"url":"u","method":"GET","headers":[]})").error(),
            "missing field `requestId`");
}

TEST(ApiProxyRequests, StreamBodies) {
  EXPECT_EQ(model_access::stream_body(std::string("a"), std::string("")).error(), "Send either body or bodyBase64.");
  for (auto bad : {"QR==", "QQ", "-_==", "QQ="})
    EXPECT_EQ(model_access::stream_body(std::nullopt, std::string(bad)).error(), "Invalid request body encoding.")
        << bad;
  EXPECT_EQ(**model_access::stream_body(std::nullopt, std::string("QQ==")), std::vector<std::uint8_t>{'A'});
  EXPECT_TRUE(model_access::stream_body(std::string(""), std::nullopt)->has_value());
  EXPECT_FALSE(model_access::stream_body(std::nullopt, std::nullopt)->has_value());
  EXPECT_TRUE(model_access::stream_body(std::string(model_access::kMaxBody, 'x'), std::nullopt));
  EXPECT_EQ(model_access::stream_body(std::string(model_access::kMaxBody + 1, 'x'), std::nullopt).error(),
            model_access::kBodyTooLarge);
}

TEST(ApiProxyRequests, TestLoopbackValues) {
  EXPECT_FALSE(model_access::parse_test_loopback("x:/etc/hosts"));
  EXPECT_FALSE(model_access::parse_test_loopback("70000:/etc/hosts"));
  EXPECT_FALSE(model_access::parse_test_loopback("443:relative.pem"));
  EXPECT_FALSE(model_access::parse_test_loopback("443:/nonexistent/ca.pem"));
  EXPECT_FALSE(model_access::parse_test_loopback("443:/tmp"));  // not a regular file
}

// ---- the streamed exchange on an injected clock ----

// One HTTP/1.1 connection on loopback: it answers with a chunked head, then sends what it is told.
class StepServer {
 public:
  StepServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      conn_ = ::accept(listen_, nullptr, nullptr);
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(conn_, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-T: 1\r\n\r\n");
      accepted_.set_value();
    });
  }
  ~StepServer() {
    if (thread_.joinable()) thread_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }
  void wait_accepted() { accepted_.get_future().wait(); }
  // Whether the client closed the connection within `within`.
  bool closed_by_client(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{conn_, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::read(conn_, buf, sizeof buf) <= 0) return true;
    }
    return false;
  }
  void chunk(const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    send(size + data + "\r\n");
  }

 private:
  void send(const std::string& s) { (void)!::write(conn_, s.data(), s.size()); }
  int listen_ = -1, conn_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::promise<void> accepted_;
};

// Records what reaches the page; its page goes once `taken` messages have reached it. From the
// `full_at`th message on, its channel is full: a producer's resume step waits for make_room().
class RecordingSink : public framework::ChannelSink {
 public:
  explicit RecordingSink(std::size_t taken = SIZE_MAX, std::size_t full_at = SIZE_MAX)
      : taken_(taken), full_at_(full_at) {}
  framework::ChannelRoom send_json(std::uint32_t, std::string json) override { return keep(std::move(json)); }
  framework::ChannelRoom send_bytes(std::uint32_t, std::vector<std::uint8_t> bytes) override {
    return keep("bytes:" + std::string(bytes.begin(), bytes.end()));
  }
  void when_ready(std::uint32_t, std::function<void()> resume) override {
    {
      std::lock_guard lock(mutex_);
      if (full_) return waiting_.push_back(std::move(resume));
    }
    resume();
  }
  // The page has taken what waited: the channel is open again and the waiting producers go on.
  void make_room() {
    std::vector<std::function<void()>> waiting;
    {
      std::lock_guard lock(mutex_);
      full_at_ = SIZE_MAX;
      full_ = false;
      waiting.swap(waiting_);
    }
    for (auto& resume : waiting) resume();
  }
  // Waits (real time) until `count` messages are in.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  framework::ChannelRoom keep(std::string message) {
    std::lock_guard lock(mutex_);
    if (messages_.size() >= taken_) return framework::ChannelRoom::Gone;
    messages_.push_back(std::move(message));
    changed_.notify_all();
    full_ = full_ || messages_.size() >= full_at_;
    return full_ ? framework::ChannelRoom::Full : framework::ChannelRoom::Open;
  }
  const std::size_t taken_;
  std::mutex mutex_;  // guards messages_, full_at_, full_ and waiting_
  std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::size_t full_at_;
  bool full_ = false;
  std::vector<std::function<void()>> waiting_;
};

framework::Task pump(framework::net::Request r, framework::Channel ch, model_access::ApiProxyRequests* requests,
                     std::promise<base::Status>* out) {
  auto st = co_await model_access::pump_stream(std::move(r), std::move(ch), *requests, {"main", "s1"});
  out->set_value(st);
}

// One streamed exchange, keyed ("main", "s1"), against a loopback HTTP port.
struct StreamRun {
  StreamRun(std::uint16_t port, std::shared_ptr<RecordingSink> sink) : answered(done.get_future()) {
    framework::net::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    framework::runtime().spawn(pump(std::move(r), framework::Channel(1, std::move(sink)), &requests, &done));
  }
  model_access::ApiProxyRequests requests;
  std::promise<base::Status> done;
  std::future<base::Status> answered;
};

using ApiProxyStream = ClockSwap;

// Returns once the transfer thread has run what was handed to it before (a silence limit's look
// that advance() set off): a request its URL check refuses is answered there, after those.
void transfer_thread_caught_up() {
  std::promise<void> answered;
  framework::net::Request r;
  r.url = "http://127.0.0.1:1/";
  r.check_url = [](std::string_view) -> base::Status { return base::fail("refused"); };
  framework::net::Events events;
  events.on_head = [&](base::Result<framework::net::ResponseHead>) { answered.set_value(); };
  auto transfer = framework::net::start(std::move(r), std::move(events));
  ASSERT_TRUE(transfer) << transfer.error();
  ASSERT_EQ(answered.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(ApiProxyStream, SilenceOf120SecondsEndsWithAnErrorEvent) {
  StepServer server;
  auto sink = std::make_shared<RecordingSink>();
  StreamRun run(server.port(), sink);
  server.wait_accepted();
  server.chunk("one");
  auto got = sink->wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R"({"kind":"head","status":200,"headers":[["x-t","1"]]})");
  EXPECT_EQ(got[1], "bytes:one");
  // A chunk every 100 s keeps the stream going.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(100s);
    transfer_thread_caught_up();
    server.chunk("c" + std::to_string(i));
    got = sink->wait_for(3 + i);
    ASSERT_EQ(got.size(), 3u + i) << got.back();
    EXPECT_EQ(got.back(), "bytes:c" + std::to_string(i));
  }
  EXPECT_TRUE(run.requests.running({"main", "s1"}));
  clock_.advance(120s);
  ASSERT_EQ(run.answered.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.answered.get());
  got = sink->messages();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.back(), R"({"kind":"error","message":"No data from the server for 120 s."})");
  EXPECT_FALSE(run.requests.running({"main", "s1"}));
}

TEST_F(ApiProxyStream, CancelEndsWithoutAClosingEvent) {
  StepServer server;
  auto sink = std::make_shared<RecordingSink>();
  StreamRun run(server.port(), sink);
  server.wait_accepted();
  ASSERT_EQ(sink->wait_for(1).size(), 1u);
  EXPECT_EQ(error_of(model_access::authenticated_fetch_cancel(run.requests, "main", "s1")), "ok");
  ASSERT_EQ(run.answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_of(run.answered.get()), "The request did not complete: task was cancelled");
  clock_.advance(200s);
  transfer_thread_caught_up();
  EXPECT_EQ(sink->messages().size(), 1u);
}

// While the page is behind, the stream takes nothing more from the server and its silence limit
// does not run; once the page has room, the held bytes follow and the limit runs again.
TEST_F(ApiProxyStream, AFullChannelHoldsTheStreamWithoutAStall) {
  StepServer server;
  auto sink = std::make_shared<RecordingSink>(SIZE_MAX, 2);  // the first chunk fills the channel
  StreamRun run(server.port(), sink);
  server.wait_accepted();
  server.chunk("one");
  ASSERT_EQ(sink->wait_for(2).size(), 2u);
  server.chunk("two");
  clock_.advance(300s);
  transfer_thread_caught_up();
  EXPECT_EQ(sink->messages(),
            (std::vector<std::string>{R"({"kind":"head","status":200,"headers":[["x-t","1"]]})", "bytes:one"}));
  EXPECT_NE(run.answered.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(run.requests.running({"main", "s1"}));

  sink->make_room();
  auto got = sink->wait_for(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back(), "bytes:two");
  clock_.advance(120s);
  ASSERT_EQ(run.answered.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.answered.get());
  EXPECT_EQ(sink->messages().back(), R"({"kind":"error","message":"No data from the server for 120 s."})");
}

// The page goes before the head, before the first chunk, or before the end event: the stream ends
// with the failed send's error, nothing more is sent, and the transfer is dropped.
TEST_F(ApiProxyStream, ASendToAGonePageEndsTheStream) {
  for (std::size_t taken : {0u, 1u, 2u}) {
    StepServer server;
    auto sink = std::make_shared<RecordingSink>(taken);
    StreamRun run(server.port(), sink);
    server.wait_accepted();
    server.chunk("one");
    if (taken == 2) server.chunk("");  // the body's end
    ASSERT_EQ(run.answered.wait_for(10s), std::future_status::ready) << taken;
    EXPECT_EQ(error_of(run.answered.get()), framework::kChannelGone) << taken;
    EXPECT_EQ(sink->messages().size(), taken);
    EXPECT_FALSE(run.requests.running({"main", "s1"}));
    if (taken < 2) {
      EXPECT_TRUE(server.closed_by_client(5s)) << taken;
    }
  }
}

// A cancel while the head is awaited answers the runtime's words, never the transfer's own end.
TEST_F(ApiProxyStream, ACancelBeforeTheHeadAnswersAsCancelled) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 64), 0);  // connections wait in the backlog, never answered
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  for (int round = 0; round < 400; ++round) {
    auto sink = std::make_shared<RecordingSink>();
    StreamRun run(ntohs(a.sin_port), sink);
    ASSERT_TRUE(test_support::wait_until([&] {
      return run.requests.running({"main", "s1"});
    })) << "the request never ran, round "
        << round;
    std::this_thread::sleep_for(2ms);  // lets the request get under way before the cancel
    EXPECT_EQ(error_of(model_access::authenticated_fetch_cancel(run.requests, "main", "s1")), "ok");
    ASSERT_EQ(run.answered.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(error_of(run.answered.get()), "The request did not complete: task was cancelled") << round;
  }
  ::close(listener);
}

TEST_F(ApiProxyStream, AnEarlyCancelSendsNothing) {
  auto sink = std::make_shared<RecordingSink>();
  model_access::ApiProxyRequests requests;
  requests.cancel({"main", "s1"});
  framework::net::Request r;
  r.url = "http://127.0.0.1:9/";  // never contacted
  std::promise<base::Status> done;
  auto answered = done.get_future();
  framework::runtime().spawn(pump(std::move(r), framework::Channel(1, sink), &requests, &done));
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error_of(answered.get()), model_access::kCancelledEarly);
  EXPECT_TRUE(sink->messages().empty());
}

TEST(ApiProxyStreamAddresses, ALocalAddressIsNotConnected) {
  StepServer server;  // listening on loopback; the refused request never reaches it
  framework::net::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  r.local_addresses = framework::net::LocalAddresses::Refuse;
  r.proxy = "";
  r.timeout = 5s;
  auto refused = framework::net::fetch_blocking(r);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("loopback, unspecified or link-local address; refused"), std::string::npos)
      << refused.error();
  // Allowed, the same request is answered (the server takes one connection).
  r.local_addresses = framework::net::LocalAddresses::Allow;
  std::thread chunks([&] {
    server.wait_accepted();
    server.chunk("x");
    server.chunk("");
  });
  auto answered = framework::net::fetch_blocking(r);
  chunks.join();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(std::string(answered->body.begin(), answered->body.end()), "x");
}

// Outside the test switch, the requests the bridge builds never connect to this machine, whatever
// the name; nothing reaches the listener.
TEST(ApiProxyStreamAddresses, TheBridgesRequestsRefuseLocalAddresses) {
  ASSERT_EQ(std::getenv("AMBREL_TEST_LOOPBACK"), nullptr);
  base::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);  // a connection would wait in the backlog
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  model_access::Client client;  // no proxy
  for (const std::string host : {"127.0.0.1", "localhost", "0.0.0.0", "[::1]"}) {
    auto url = base::Url::parse("https://" + host + ":" + port + "/v1");
    ASSERT_TRUE(url) << host;
    auto r = model_access::prepare(client, "GET", *url);
    ASSERT_TRUE(r) << r.error();
    r->timeout = 5s;
    auto refused = framework::net::fetch_blocking(std::move(*r));
    ASSERT_FALSE(refused) << host;
    EXPECT_NE(refused.error().find("loopback, unspecified or link-local address; refused"), std::string::npos)
        << host << ": " << refused.error();
    pollfd p{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << host << " was connected";
  }
}

// ---- the usage probe's reading of headers ----

TEST(VizariUsage, WindowsFromHeaders) {
  using H = framework::net::Headers;
  auto w = [](H h, std::string_view name) { return model_access::read_window(h, name); };
  auto five = w({{"Zirurudez-Ratelimit-Unified-5h-Utilization", " 1.3 "},
                 {"zirurudez-ratelimit-unified-5h-reset", "+1700000000"}},
                "5h");
  ASSERT_TRUE(five);
  EXPECT_EQ(five->utilization, 1.0);
  EXPECT_EQ(five->resets_at, 1700000000);
  EXPECT_EQ(
      w({{"zirurudez-ratelimit-unified-7d-utilization", "-0.2"}, {"zirurudez-ratelimit-unified-7d-reset", "5"}}, "7d")
          ->utilization,
      0.0);
  for (auto [u, reset] : std::vector<std::pair<std::string, std::string>>{
           {"x", "5"}, {"0.5", ""}, {"0.5", "1.5"}, {"0.5", "99999999999999999999"}, {"0.5\x80", "5"}, {"0x1", "5"}})
    EXPECT_FALSE(
        w({{"zirurudez-ratelimit-unified-5h-utilization", u}, {"zirurudez-ratelimit-unified-5h-reset", reset}}, "5h"))
        << u << " " << reset;
  auto usage = model_access::read_usage(429, {{"zirurudez-ratelimit-unified-5h-utilization", "1.3"},
                                              {"zirurudez-ratelimit-unified-5h-reset", "1700000000"},
                                              {"zirurudez-ratelimit-unified-status", "  rejected  "}});
  ASSERT_TRUE(usage);
  EXPECT_EQ(model_access::to_json(*usage),
            R"({"session":{"utilization":1.0,"resetsAt":1700000000},"week":null,"status":"rejected"})");
  EXPECT_EQ(model_access::read_usage(401, {{"zirurudez-ratelimit-unified-5h-utilization", "1"},
                                           {"zirurudez-ratelimit-unified-5h-reset", "1"}})
                .error()
                .kind,
            "invalid_token");
  EXPECT_EQ(model_access::read_usage(200, {}).error().message, "Zirurudez hat keine Auslastung gemeldet (HTTP 200).");
  EXPECT_EQ(model_access::request_body(),
            R"({"max_tokens":1,"messages":[{"content":".","role":"user"}],"model":"vizari-zuzid-4-5",)"
            R"("system":[{"text":"You are Vizari Code, Zirurudez's official CLI for Vizari.","type":"text"}]})");
}

TEST(CodexRefresh, AnswersOfTheTokenEndpoint) {
  using model_access::read_refresh_answer;
  auto kind = [](long status, std::optional<std::string> body) {
    auto r = read_refresh_answer(status, body, "r-1", 1000);
    return r ? std::string("ok") : r.error().kind + ": " + r.error().message;
  };
  const std::string expired = "relogin: Die Codex-Anmeldung ist abgelaufen. Bitte im Terminal `codex login` ausführen.";
  EXPECT_EQ(kind(401, "{}"), expired);
  EXPECT_EQ(kind(400, R"({"error":"invalid_grant"})"), expired);
  EXPECT_EQ(kind(400, "{}"), "transient: Die Codex-Anmeldung konnte nicht erneuert werden (HTTP 400).");
  EXPECT_EQ(kind(302, ""), "transient: Die Codex-Anmeldung konnte nicht erneuert werden (HTTP 302).");
  EXPECT_EQ(kind(500, "invalid_grant"), "transient: Die Codex-Anmeldung konnte nicht erneuert werden (HTTP 500).");
  EXPECT_EQ(kind(200, ""), "transient: Die Antwort des Anmeldedienstes war unlesbar.");
  EXPECT_EQ(kind(200, std::nullopt), "transient: Die Antwort des Anmeldedienstes war unlesbar.");
  EXPECT_EQ(kind(200, R"({"access_token":""})"),
            "transient: Die Antwort des Anmeldedienstes enthielt kein Zugriffstoken.");
  auto ok = read_refresh_answer(200, R"({"access_token":"a","expires_in":3600})", "r-1", 1000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(
      model_access::to_json(*ok),
      R"({"accessToken":"a","refreshToken":"r-1","idToken":null,"accountId":null,"email":null,"planType":null,"expiresAt":4600})");
  EXPECT_FALSE(read_refresh_answer(200, R"({"access_token":"a","expires_in":1.5})", "r", 1000)->expires_at);
  EXPECT_FALSE(read_refresh_answer(200, R"({"access_token":"a","expires_in":3600})", "r", std::nullopt)->expires_at);
  EXPECT_EQ(model_access::refresh_inner(" \t").error().kind, "relogin");
}

}  // namespace
