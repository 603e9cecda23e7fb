/*
 * Checks how a dev server start is judged ready, exited or timed out, and the texts that report
 * it, against real loopback sockets. An Answerer plays the server on its own thread, server_on()
 * builds the record that points at its port, and wait_until_ready() probes it. Where time matters
 * a fake clock is installed, so ages and deadlines are exact. GreeterWait combines these and runs
 * the wait on a second thread, which lets a test move the clock or end the process meanwhile.
 */
#include "preview_servers/internal/readiness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/beside.h"
#include "base/clock.h"
#include "base/thread_group.h"
#include "base/unique_fd.h"
#include "base/wake_fd.h"
#include "preview_servers/internal/loopback_socket.h"
#include "support/wait_until.h"

namespace preview_servers {
namespace {

using namespace std::chrono_literals;

// A loopback listener that answers every connection with the given pieces and closes it.
class Answerer {
 public:
  // The port in addr stays 0, so the kernel picks a free one, which getsockname then writes back
  // into addr for port().
  explicit Answerer(std::vector<std::string> pieces, internal::Loopback family = internal::Loopback::V4)
      : pieces_(std::move(pieces)) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == internal::Loopback::V4) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    }
    listener_ = base::UniqueFd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int only = 1;
    if (family == internal::Loopback::V6)
      (void)::setsockopt(listener_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    // The first failing step skips the others and leaves bound_ false and the port 0. len goes in
    // as the size of the address and comes back from getsockname as the size written.
    bound_ = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
             ::listen(listener_.get(), 16) == 0 &&
             ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(family == internal::Loopback::V4 ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    // Started last, since serve() reads listener_ and pieces_ from the new thread at once.
    threads_.start("answerer", [this] { serve(); });
  }
  ~Answerer() {
    // serve() polls without a timeout, so the flag has to be set before the join, or the join
    // could wait forever.
    stop_.set();
    threads_.join_all();
  }
  std::uint16_t port() const { return port_; }
  bool bound() const { return bound_; }
  // Connections taken so far: each probe pass makes some.
  int connections() const { return connections_.load(); }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || p[1].revents) return;
      base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) continue;
      connections_.fetch_add(1);
      // MSG_NOSIGNAL turns a prober that has already hung up into a failed send instead of a
      // SIGPIPE that would end the test program. conn closes at the end of this round, after the
      // last piece.
      for (const auto& piece : pieces_) (void)!::send(conn.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
    }
  }
  std::vector<std::string> pieces_;
  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  bool bound_ = false;
  std::atomic<int> connections_{0};
  base::WakeFd stop_;
  base::ThreadGroup threads_;
};

// The log, exit status and detected URL are held by shared pointers, so a test can still set them
// while a wait is using the server.
AgentServer server_on(std::uint16_t port, Instant started) {
  AgentServer s;
  s.name = "web";
  s.id = "1";
  s.started = s.last_used = started;
  s.log = std::make_shared<base::Guarded<terminals::LogRing>>();
  s.exit_status = std::make_shared<terminals::ExitCell>();
  s.detected_url = std::make_shared<base::Guarded<std::optional<std::string>>>();
  s.port = port;
  return s;
}

std::uint16_t closed_port() {
  auto port = internal::free_loopback_port();
  EXPECT_TRUE(port);
  return port.value_or(1);
}

TEST(AnnouncedPort, TakesTheDigitsAfterTheLastColonOfTheHost) {
  struct Case {
    const char* url;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http://localhost:5173/", 5173},
      {"http://127.0.0.1:+8080/x:9", 8080},
      {"https://[::1]:8443", 8443},
      {"http://localhost/", std::nullopt},
      {"http://localhost:abc/", std::nullopt},
      {"http://localhost:/", std::nullopt},
      {"http://localhost:+/", std::nullopt},
      {"http://localhost:65536/", std::nullopt},
      {"localhost:3000", std::nullopt},
      {"http://localhost:65535", 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(announced_port(c.url), c.port) << c.url;
}

TEST(StartupFailure, HeadlineByWhenAndHowItEnded) {
  EXPECT_EQ(startup_failure_message("web", 3000, 1, true, {"[stderr] boom", "bye"}),
            "The dev server \"web\" exited during startup (code 1). Fix the error in the output below, then start the "
            "server again with previewStart.\n\nOutput:\n[stderr] boom\nbye");
  EXPECT_EQ(startup_failure_message("web", 3000, std::nullopt, false, {}),
            "The dev server \"web\" exited before it answered on port 3000 (ended by a signal). Fix the error in the "
            "output below, then start the server again with previewStart.\n\nOutput:\n(no output)");
}

TEST(StartReply, KeysInOrderAndNoEmptyOutput) {
  StartContext context{"Web", "/p", server_on(3000, {}), false};
  context.server.command = "npm run dev";
  // The line "x" is passed in, but a ready reply leaves recentOutput out; the waiting reply below
  // carries it as the last key.
  EXPECT_EQ(finish_start(context, "http://localhost:3000", 3000, true, {"x"}).to_json(),
            std::string(R"({"name":"Web","folder":"/p","command":"npm run dev","url":"http://localhost:3000",)") +
                R"("port":3000,"reused":false,"ready":true,"note":")" + std::string(kReadyNote) + R"("})");
  const auto waiting = finish_start(context, "http://localhost:3000", 3000, false, {"a", "b"}).to_json();
  EXPECT_TRUE(waiting.ends_with(R"(Check previewLogs before you continue.","recentOutput":["a","b"]})")) << waiting;
  EXPECT_NE(waiting.find("did not answer HTTP within 120 s."), std::string::npos);
}

TEST(Readiness, AnEndedProcessIsReportedWithoutAProbe) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  Answerer http({"HTTP/1.1 200 OK\r\n\r\n"});
  // Exactly 3 s after the start still counts as early, while 3001 ms below does not. The listener
  // would answer 200, so getting Exited shows that a recorded exit wins over a port that answers.
  auto early = server_on(http.port(), clock.steady_now() - 3s);
  early.exit_status->set_once(1);
  auto outcome = wait_until_ready(early);
  ASSERT_TRUE(std::holds_alternative<Exited>(outcome));
  EXPECT_EQ(std::get<Exited>(outcome).code, 1);
  EXPECT_TRUE(std::get<Exited>(outcome).early);
  auto late = server_on(http.port(), clock.steady_now() - 3001ms);
  late.exit_status->set_once(std::nullopt);
  outcome = wait_until_ready(late);
  ASSERT_TRUE(std::holds_alternative<Exited>(outcome));
  EXPECT_EQ(std::get<Exited>(outcome).code, std::nullopt);
  EXPECT_FALSE(std::get<Exited>(outcome).early);
  base::set_clock_for_testing(nullptr);
}

// The recorded port is closed, so the answer has to come from the announced one. The pieces join
// to a 404 answer, which is enough to be ready, and the reported URL loses the trailing slash of
// the announced one.
TEST(Readiness, AnswersInPiecesCountAndTheAnnouncedPortIsTried) {
  Answerer http({"HT", "TP", "/1.0 404 Not Found\r\n\r\n"});
  auto server = server_on(closed_port(), base::clock().steady_now());
  server.detected_url->with_lock([&](auto& url) { url = "http://localhost:" + std::to_string(http.port()) + "/"; });
  auto outcome = wait_until_ready(server);
  ASSERT_TRUE(std::holds_alternative<Ready>(outcome));
  EXPECT_EQ(std::get<Ready>(outcome).port, http.port());
  EXPECT_EQ(std::get<Ready>(outcome).url, "http://localhost:" + std::to_string(http.port()));
}

TEST(Readiness, AServerOnIpv6LoopbackOnlyIsFound) {
  Answerer http({"HTTP/1.1 200 OK\r\n\r\n"}, internal::Loopback::V6);
  if (!http.bound()) GTEST_SKIP() << "no IPv6 loopback";
  auto outcome = wait_until_ready(server_on(http.port(), base::clock().steady_now()));
  ASSERT_TRUE(std::holds_alternative<Ready>(outcome));
  EXPECT_EQ(std::get<Ready>(outcome).port, http.port());
}

// Started long ago and never answered: one probe pass, then the deadline has passed.
TEST(Readiness, AServerPastItsDeadlineGetsOnePass) {
  base::FakeClock clock;
  base::set_clock_for_testing(&clock);
  {
    Answerer greeter({"SSH-2.0-x\r\n"});
    auto outcome = wait_until_ready(server_on(greeter.port(), clock.steady_now() - 121s));
    EXPECT_TRUE(std::holds_alternative<TimedOut>(outcome));
    EXPECT_EQ(clock.sleeps_started(), 0u);
  }
  base::set_clock_for_testing(nullptr);
}

// A server that never answers HTTP under a fake clock, waited for on a thread of its own.
struct GreeterWait {
  explicit GreeterWait(std::vector<std::string> answer) : greeter(std::move(answer)) {}
  // A case that failed early still lets the wait end rather than hang.
  ~GreeterWait() {
    // The server was recorded as started at the clock's time on construction, so one full deadline
    // ends the wait wherever the clock stands.
    if (!done.load()) clock.advance(kReadyDeadline);
  }

  // The first probe reached the server.
  bool probed() {
    return test_support::wait_until([&] { return greeter.connections() >= 1; }, std::chrono::seconds(30));
  }

  // Members are built in this order and destroyed in reverse: greeter must be listening and server
  // filled before wait starts its thread, and wait goes away before what that thread uses.
  base::FakeClock clock;
  // A member rather than a plain call, so the clock is uninstalled even when an ASSERT leaves the
  // test early.
  struct Installed {
    explicit Installed(base::FakeClock& c) { base::set_clock_for_testing(&c); }
    ~Installed() { base::set_clock_for_testing(nullptr); }
  } installed{clock};
  Answerer greeter;
  AgentServer server = server_on(greeter.port(), clock.steady_now());
  std::atomic<bool> done{false};
  base::Beside<ReadinessOutcome> wait{"readiness", [this] {
                                        auto outcome = wait_until_ready(server);
                                        // Set once the outcome is known, so a test can look
                                        // without blocking in get().
                                        done.store(true);
                                        return outcome;
                                      }};
};

// A server that only greets, or closes after three bytes, is never ready: the wait ends once the
// fake clock passes 120 s after the start. Between probes it waits on a runtime timer, so no
// thread sleeps on the clock.
TEST(Readiness, AServerThatOnlyGreetsTimesOutAtTheDeadline) {
  for (std::vector<std::string> answer : {std::vector<std::string>{"SSH-2.0-x\r\n"}, std::vector<std::string>{"HTT"}}) {
    GreeterWait w(answer);
    ASSERT_TRUE(w.probed());
    // At 119 s the wait has to be still running; one second more makes exactly 120 s, which
    // already counts as timed out.
    w.clock.advance(119s);
    EXPECT_FALSE(w.done.load());
    w.clock.advance(1s);
    EXPECT_TRUE(std::holds_alternative<TimedOut>(w.wait.get())) << answer.front();
    EXPECT_EQ(w.clock.sleeps_started(), 0u) << "a thread slept on the clock";
  }
}

// The process ending between two probes ends the wait at once, the clock standing still.
TEST(Readiness, AnEndBetweenProbesIsSeenWithoutTheClockMoving) {
  GreeterWait w({"SSH-2.0-x\r\n"});
  ASSERT_TRUE(w.probed());
  w.server.exit_status->set_once(3);
  EXPECT_TRUE(test_support::wait_until([&] { return w.done.load(); }, 30s))
      << "the end was not seen while the clock stood still";
  // If the exit was missed, moving the clock ends the wait by its deadline, so get() returns and
  // the test fails instead of hanging.
  if (!w.done.load()) w.clock.advance(kReadyDeadline);
  const auto outcome = w.wait.get();
  ASSERT_TRUE(std::holds_alternative<Exited>(outcome));
  EXPECT_EQ(std::get<Exited>(outcome).code, 3);
  EXPECT_EQ(w.clock.sleeps_started(), 0u);
}

}  // namespace
}  // namespace preview_servers
