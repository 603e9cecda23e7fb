// A loopback proxy's own connection to its upstream, against a scripted upstream on a loopback
// socket: what goes out, how each framing of an answer is read, when the connection is kept, and
// how a kept connection the upstream closed is replaced.
#include "preview_inspect/internal/upstream_link.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/guarded.h"
#include "base/wake_fd.h"
#include "support/wait_until.h"

namespace preview_inspect {
namespace {

namespace net = framework::net;

// One scripted answer. Empty bytes with close set end the connection without an answer. When hold
// is set, the server looks at neither of the other two fields.
struct Reply {
  std::string bytes;
  bool close = false;  // the connection ends after these bytes
  bool hold = false;   // no answer at all, the connection kept open
};

// Answers the requests it gets, over whatever connections come, with the replies in order; a
// request beyond them ends its connection.
class ScriptedUpstream {
 public:
  // The socket listens before the constructor returns, so a link may connect at once; the kernel
  // queues the connection until the thread accepts it. The thread starts last because it uses the
  // listener.
  explicit ScriptedUpstream(std::vector<Reply> replies) : replies_(std::move(replies)) {
    listener_ = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Zeroed, so the port is 0 and the kernel picks a free one. That lets tests run side by side
    // without clashing over a port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    // Reads back the port the kernel chose, in network byte order.
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedUpstream() {
    // Must come before the join: the thread sleeps in poll without a timeout, and only this
    // descriptor wakes it when no client does anything.
    stop_.set();
    thread_.join();
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int connections() const { return connections_.load(); }
  // Returns a copy made under the lock, since the serving thread may still be adding to the list.
  [[nodiscard]] std::vector<std::string> requests() const {
    return requests_.with_lock([](const auto& list) { return list; });
  }

 private:
  // False when the test ends first.
  bool wait(int fd) {
    // Watches the stop descriptor beside the given one, with no time limit, so every blocking step
    // of the thread can be ended by the destructor.
    pollfd waits[2] = {{fd, POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
    (void)::poll(waits, 2, -1);
    // The flag decides and not the poll result, so a stop wins even when the descriptor has data
    // as well.
    return !stop_.is_set();
  }

  // One request's head and the body its Content-Length announces; none at the connection's end.
  std::optional<std::string> read_request(int fd) {
    std::string got;
    // Total length of the request, head and body together. It stays empty until the blank line has
    // arrived, which keeps the loop reading.
    std::optional<std::size_t> wanted;
    while (!wanted || got.size() < *wanted) {
      if (!wait(fd)) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      // A closed connection and a read error are treated alike; a half-read request is dropped and
      // never recorded.
      if (n <= 0) return std::nullopt;
      got.append(chunk, static_cast<std::size_t>(n));
      // Searches everything received so far, because the blank line may be split between two
      // reads.
      const auto end = got.find("\r\n\r\n");
      if (!wanted && end != std::string::npos) {
        // Lower case lets the header match in any spelling. The length stays the same, so
        // positions remain valid.
        const std::string head = base::ascii_lower(got.substr(0, end));
        // The leading line break ties the match to the start of a line, so a header whose name
        // merely ends in these words isn't taken.
        const auto at = head.find("\r\ncontent-length: ");
        // 18 is the length of the search text, and stoul stops at the line's end. For a PUT with
        // the body "xy" this gives the head, 4 bytes for the blank line, and 2. Without the header
        // the request ends at the blank line.
        wanted = end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 18)));
      }
    }
    // Holds all bytes read, so surplus bytes that arrived with a request would show up in a test's
    // comparison.
    return got;
  }

  // Serves one connection at a time and accepts the next only after the current one has ended. The
  // reply index runs on across connections, so a script can describe what happens after a
  // reconnect.
  void serve() {
    std::size_t next = 0;
    base::UniqueFd connection;
    while (!stop_.is_set()) {
      if (!connection) {
        if (!wait(listener_.get())) return;
        connection = base::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        connections_.fetch_add(1);
      }
      auto request = read_request(connection.get());
      // Either the client closed or the test is ending; the loop condition tells the two apart.
      if (!request) {
        connection.reset();
        continue;
      }
      // Recorded before any answer goes out, so a test that has its answer, or has seen the
      // connection close, finds the request in the list.
      requests_.with_lock([&](auto& list) { list.push_back(*request); });
      if (next == replies_.size()) {
        connection.reset();
        continue;
      }
      const Reply& reply = replies_[next++];
      // Goes back to reading on the same connection, which leaves the client waiting on an open
      // socket.
      if (reply.hold) continue;
      (void)::send(connection.get(), reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      // For an answer without a length, this close is what marks the end of its body.
      if (reply.close) connection.reset();
    }
  }

  std::vector<Reply> replies_;
  base::UniqueFd listener_;
  std::uint16_t port_ = 0;
  base::WakeFd stop_;
  // Atomic because the serving thread counts while the test thread reads.
  std::atomic<int> connections_{0};
  // Mutable so that the const getter can take the lock.
  mutable base::Guarded<std::vector<std::string>> requests_;
  std::thread thread_;
};

net::Request request(std::string method, net::Headers headers = {{"Host", "up"}}, std::string body = {}) {
  net::Request out;
  out.method = std::move(method);
  out.headers = std::move(headers);
  out.body.assign(body.begin(), body.end());
  // Only a body that isn't empty sets the mode, so an empty POST shows what the link writes by
  // default.
  if (!out.body.empty()) out.body_mode = net::BodyMode::Always;
  return out;
}

// Uses the numeric address the upstream listens on, so no name has to be resolved. Tests that
// don't cancel anything pass no stop flag.
UpstreamLink link_to(const ScriptedUpstream& upstream, std::shared_ptr<base::CancelFlag> stop = nullptr) {
  auto target = loopback_upstream("http://127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_TRUE(target);
  return UpstreamLink(*target, std::move(stop));
}

// HTTP/1.1 with a length and no Connection header: the smallest answer after which the connection
// can be kept.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(UpstreamLink, OnlyAnHttpOriginOnThisMachine) {
  struct Case {
    std::string origin;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5173", true},     {"http://localhost:3000", true}, {"http://app.localhost", true},
      {"http://[::1]:8080", true},         {"http://127.8.0.1:80", true},   {"https://localhost:5173", false},
      {"http://192.168.1.20:5173", false}, {"http://intranet.test", false}, {"http://localhost.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_upstream(c.origin).has_value(), c.loopback) << c.origin;
  // No port in the origin means the default for http.
  EXPECT_EQ(loopback_upstream("http://localhost")->port, 80);
  EXPECT_FALSE(loopback_upstream("http://localhost:3000")->address);  // both loopback addresses are tried
}

TEST(UpstreamLink, WritesRequestsAsTheHttpClientDoesOverOneKeptConnection) {
  // The last answer announces 2 bytes but sends none, because it goes to the HEAD request. Bytes
  // sent there would be left over on the connection.
  ScriptedUpstream upstream({{kOk}, {kOk}, {kOk}, {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"}});
  auto link = link_to(upstream);
  // The expected text pins the details: Accept is added only when the caller gave none, an empty
  // header value has no space after the colon, and an empty POST announces length 0 while GET and
  // HEAD announce nothing.
  const std::pair<net::Request, std::string> cases[] = {
      {request("GET"), "GET /a?b HTTP/1.1\r\nHost: up\r\nAccept: */*\r\n\r\n"},
      {request("POST", {{"Host", "up"}, {"Accept", "text/html"}, {"X-Empty", ""}}),
       "POST /a?b HTTP/1.1\r\nHost: up\r\nAccept: text/html\r\nX-Empty:\r\nContent-Length: 0\r\n\r\n"},
      {request("PUT", {{"Host", "up"}}, "xy"),
       "PUT /a?b HTTP/1.1\r\nHost: up\r\nAccept: */*\r\nContent-Length: 2\r\n\r\nxy"},
      {request("HEAD"), "HEAD /a?b HTTP/1.1\r\nHost: up\r\nAccept: */*\r\n\r\n"},
  };
  for (const auto& [sent, wire] : cases) {
    auto head = link.begin(sent, "/a?b");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, 200);
    // The body has to be read to its end before the next request, or the connection couldn't be
    // used again.
    auto body = read_body_up_to(link, 100);
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body, sent.method == "HEAD" ? "" : "ok");
    EXPECT_TRUE(link.reusable()) << wire;
  }
  const auto seen = upstream.requests();
  // Stops here on a wrong count, since the loop below indexes both lists.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], cases[i].second);
  EXPECT_EQ(upstream.connections(), 1);
}

TEST(UpstreamLink, AnswersInEveryFraming) {
  struct Case {
    std::string name;
    Reply reply;
    std::string method;
    long status;
    std::optional<std::string> body;  // none: reading it fails
    // The length the head announces, whatever arrives: 5 for the HEAD answer without a body, and
    // 10 for the one cut after 5 bytes.
    std::optional<std::uint64_t> length;
    bool kept;
  };
  // A connection is kept only when the end of the answer is certain and neither side asked to
  // close. In the chunked row 3 and 2 bytes make "hello"; the extension "x=y" is ignored and the
  // trailer must be consumed, or it would stand in front of the next answer. The interim 100 is
  // skipped, and the caller sees the 200 behind it.
  const Case cases[] = {
      {"length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "GET", 200, "hello", 5, true},
      {"chunked",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\nT: 1\r\n\r\n"},
       "GET",
       200,
       "hello",
       std::nullopt,
       true},
      {"until the end", {"HTTP/1.1 200 OK\r\n\r\nhello", true}, "GET", 200, "hello", std::nullopt, false},
      {"HTTP/1.0", {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"}, "GET", 200, "hello", 5, false},
      {"close",
       {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello"},
       "GET",
       200,
       "hello",
       5,
       false},
      {"head", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"}, "HEAD", 200, "", 5, true},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, "GET", 204, "", std::nullopt, true},
      {"interim", {"HTTP/1.1 100 Continue\r\n\r\n" + kOk}, "POST", 200, "ok", 2, true},
      {"cut", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true}, "GET", 200, std::nullopt, 10, false},
      {"bad chunk",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true},
       "GET",
       200,
       std::nullopt,
       std::nullopt,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh upstream and link for each row, so no connection left from the row before can affect
    // the result.
    ScriptedUpstream upstream({c.reply});
    auto link = link_to(upstream);
    auto head = link.begin(request(c.method), "/");
    ASSERT_TRUE(head) << head.error();
    EXPECT_EQ(head->status, c.status);
    EXPECT_EQ(head->content_length, c.length);
    auto body = read_body_up_to(link, 100);
    EXPECT_EQ(body.has_value(), c.body.has_value());
    // Guards the comparison when only one side has a body; the line above has already reported
    // that.
    if (body && c.body) {
      EXPECT_EQ(*body, *c.body);
    }
    // Asked after the body was read, because an unfinished answer rules out reuse.
    EXPECT_EQ(link.reusable(), c.kept);
  }
}

// Five kinds of lines must vanish without failing the answer: a bare carriage return in a value, a
// NUL byte, a folded continuation, a line without a colon, and one without a name. The NUL is
// added as its own string because a literal would end at it.
TEST(UpstreamLink, UnfitHeadLinesAreDropped) {
  ScriptedUpstream upstream(
      {{"HTTP/1.1 200 OK\r\nX-Split: a\rInjected: 1\r\nX-Fine: yes\r\nX-Nul: a" + std::string(1, '\0') +
        "b\r\n folded on\r\nNo colon here\r\n: nameless\r\n"
        "Content-Length: 2\r\n\r\nok"}});
  auto link = link_to(upstream);
  auto head = link.begin(request("GET"), "/");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->status_text, "OK");
  // Both good headers stand among or after the bad ones, so dropping a line must not end the
  // parsing. The length still has to govern the body read below.
  const net::Headers kept{{"X-Fine", "yes"}, {"Content-Length", "2"}};
  EXPECT_EQ(head->headers, kept);
  EXPECT_EQ(*read_body_up_to(link, 10), "ok");
}

TEST(UpstreamLink, AKeptConnectionTheUpstreamClosedIsReplacedAndTheRequestSentAgain) {
  // The second request finds its connection closed without a byte of answer.
  ScriptedUpstream upstream({{kOk}, {"", true}, {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nagain"}});
  auto link = link_to(upstream);
  // Opens the first connection; reading the body completely is what leaves it open for the second
  // request.
  ASSERT_TRUE(link.begin(request("GET"), "/1"));
  EXPECT_EQ(*read_body_up_to(link, 10), "ok");
  // Even a POST is repeated, with its body, because the reused connection gave no byte of answer.
  auto head = link.begin(request("POST", {{"Host", "up"}}, "body"), "/2");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*read_body_up_to(link, 10), "again");
  const auto seen = upstream.requests();
  // Three requests for two calls: the first, the one that met the closed connection, and its
  // repeat. The repeat must be identical and travel over connection 2.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1], seen[2]);
  EXPECT_EQ(upstream.connections(), 2);
}

// The counterpart to the test above. On a connection just opened, silence can't be put down to an
// old idle connection, and repeating a POST could carry it out twice. The second reply stays
// unused.
TEST(UpstreamLink, ANewConnectionClosedUnansweredIsNotAskedAgain) {
  ScriptedUpstream upstream({{"", true}, {kOk}});
  auto link = link_to(upstream);
  EXPECT_FALSE(link.begin(request("POST", {{"Host", "up"}}, "once"), "/"));
  EXPECT_EQ(upstream.requests().size(), 1u);
}

TEST(UpstreamLink, AnAnswerLeftUnreadIsNotTakenForTheNext) {
  ScriptedUpstream upstream({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst"}, {kOk}});
  auto link = link_to(upstream);
  ASSERT_TRUE(link.begin(request("GET"), "/1"));
  // The page went away before the body: nothing of it may answer the next request.
  auto head = link.begin(request("GET"), "/2");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*read_body_up_to(link, 10), "ok");
  // The unread "first" made the old connection unusable. As the upstream serves one connection at
  // a time, the second request could only be answered once the link had closed the first.
  EXPECT_EQ(upstream.connections(), 2);
}

TEST(UpstreamLink, StopEndsTheWaitForAnAnswer) {
  // A held reply: the request is read and recorded, but nothing comes back.
  ScriptedUpstream upstream({{"", false, true}});
  auto stop = std::make_shared<base::CancelFlag>();
  auto link = link_to(upstream, stop);
  std::jthread stopper([&] {
    // The flag is raised only after the request has arrived, so the cancel hits the wait for the
    // answer and not the connect or the sending.
    EXPECT_TRUE(test_support::wait_until([&] { return upstream.requests().size() == 1; }));
    stop->store(true);
  });
  auto head = link.begin(request("GET"), "/");
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().find("request cancelled"), std::string::npos) << head.error();
}

TEST(UpstreamLink, ANameOfThisMachineReachesAnUpstreamOnEitherLoopbackAddress) {
  ScriptedUpstream upstream({{kOk}});
  auto link = UpstreamLink(*loopback_upstream("http://localhost:" + std::to_string(upstream.port())), nullptr);
  auto head = link.begin(request("GET"), "/");
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(*read_body_up_to(link, 10), "ok");
}

}  // namespace
}  // namespace preview_inspect
