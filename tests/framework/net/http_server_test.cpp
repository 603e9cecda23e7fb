/*
 * Drives HttpServer over real loopback sockets and compares the bytes on the wire with exact
 * expectations. A test starts a server on a kernel-chosen port, connects a plain client, writes a
 * request by hand, takes the parsed Exchange from next(), answers it and reads back the reply.
 * Requests reach the test thread that way except where a per-connection handler is installed or
 * the server refuses a malformed request itself. An Exchange stands for one request on its
 * connection, and dropping it unanswered ends that connection. Later tests hand over sockets
 * accepted elsewhere and end the server while callers, writers or exchanges are still active.
 */
#include "framework/plugins/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/unique_fd.h"
#include "support/raw_http.h"

namespace framework::net {
namespace {

// The port stays zero, so bind() lets the kernel pick a free one and parallel runs do not collide.
// The socket is bound but not yet listening; accepted_elsewhere() calls listen() itself.
base::UniqueFd bound_loopback() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

using Client = test_support::RawHttpClient;

struct Served {
  std::unique_ptr<HttpServer> server;
  std::uint16_t port = 0;
};

// Sends `raw` and takes the request the server makes of it.
std::optional<Exchange> request(Served& s, Client& client, std::string_view raw) {
  client.send(raw);
  return s.server->next();
}

Served start(ServerOptions options = {}) {
  auto server = HttpServer::serve(bound_loopback(), options);
  EXPECT_TRUE(server.has_value()) << server.error();
  // Must be read before the pointer is moved out. Braced initializers run left to right, so
  // calling port() inside the returned list would come after the move and dereference an empty
  // pointer.
  const auto port = (*server)->port();
  return {std::move(*server), port};
}

// The target must arrive undecoded and unresolved: %2e%2e is an encoded ".." and stays as sent, as
// does the query. Headers keep their order, spelling and duplicates, while lookup by name ignores
// case and yields the first match, so "accept" finds "a" and not "b".
TEST(HttpServer, HandsOverTheRequestAsReceived) {
  auto s = start();
  Client client(s.port);
  auto exchange =
      request(s, client,
              "PURGE /T/a/%2e%2e/b?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nx-Second: 2\r\nAccept: a\r\nAccept: b\r\n"
              "Content-Length: 0\r\n\r\n");
  ASSERT_TRUE(exchange);
  const auto& request = exchange->request();
  EXPECT_EQ(request.method, "PURGE");
  EXPECT_EQ(request.target, "/T/a/%2e%2e/b?x=1");
  EXPECT_EQ(request.version, 11u);
  const Headers expected{
      {"Host", "127.0.0.1"}, {"x-Second", "2"}, {"Accept", "a"}, {"Accept", "b"}, {"Content-Length", "0"}};
  EXPECT_EQ(request.headers, expected);
  EXPECT_EQ(request.header("accept"), "a");
  EXPECT_TRUE(request.remote.starts_with("127.0.0.1:"));
}

TEST(HttpServer, WritesHeadersInOrderAndNothingElse) {
  auto s = start();
  Client client(s.port);
  auto exchange = request(s, client, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  ASSERT_TRUE(exchange->respond(ServerResponse{404, {{"X-B", "1"}, {"x-a", "2"}, {"X-B", "3"}}, "hello"}));
  const std::string expected = "HTTP/1.1 404 Not Found\r\nX-B: 1\r\nx-a: 2\r\nX-B: 3\r\nContent-Length: 5\r\n\r\nhello";
  EXPECT_EQ(client.read(expected.size()), expected);
}

TEST(HttpServer, ServesPipelinedRequestsOnOneConnectionInTurn) {
  auto s = start();
  Client client(s.port);
  // All three requests arrive in one write. Nothing but Content-Length: 3 separates "abc" from
  // "GET /3", so a body reader that took one byte more or less would spoil the third request line.
  client.send(
      "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabcGET /3 "
      "HTTP/1.1\r\n\r\n");
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  for (const char* target : {"/1", "/2", "/3"}) {
    auto exchange = s.server->next();
    ASSERT_TRUE(exchange);
    EXPECT_EQ(exchange->request().target, target);
    if (exchange->request().method == "POST") {
      EXPECT_EQ(exchange->read_body_up_to(100), "abc");
    }
    ASSERT_TRUE(exchange->respond(ServerResponse{200, {}, "ok"}));
    EXPECT_EQ(client.read(ok.size()), ok);
  }
}

TEST(HttpServer, SendsTheInterimReplyOnlyWhenAsked) {
  auto s = start();
  Client client(s.port);
  auto exchange =
      request(s, client, "POST /c HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  ASSERT_TRUE(exchange);
  EXPECT_TRUE(exchange->request().expects_continue());
  // The client holds its body back until it has seen the interim reply, so this comes before the
  // body is read. The 25 bytes read next are the 21 of the status line plus two line ends.
  ASSERT_TRUE(exchange->send_continue());
  EXPECT_EQ(client.read(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("0123456789");
  // The limit leaves the rest unread, so the connection cannot carry another request.
  EXPECT_EQ(exchange->read_body_up_to(4), "0123");
  ASSERT_TRUE(exchange->respond(ServerResponse{200, {}, ""}));
  EXPECT_EQ(client.read(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(HttpServer, DecodesAChunkedRequestBody) {
  auto s = start();
  Client client(s.port);
  client.send("PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
  auto exchange = s.server->next();
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->read_body_up_to(1000), "abcde");
}

TEST(HttpServer, StreamsSizedAndChunkedBodies) {
  auto s = start();
  Client client(s.port);
  auto exchange = request(s, client, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  int pieces = 0;
  auto source = [&](std::span<char> out) -> base::Result<std::size_t> {
    if (pieces == 2) return 0;
    ++pieces;
    out[0] = 'x';
    return 1;
  };
  // With no length given the reply is chunked: each one-byte piece travels as its own chunk of
  // size 1, and the source's zero becomes the closing chunk of size 0.
  ASSERT_TRUE(exchange->respond(StreamedResponse{200, {{"A", "1"}}, std::nullopt, source}));
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nA: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n1\r\nx\r\n0\r\n\r\n";
  EXPECT_EQ(client.read(chunked.size()), chunked);

  exchange = request(s, client, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  pieces = 0;
  // Announced 5, the source ends after 2: the connection ends instead of a short body.
  EXPECT_FALSE(exchange->respond(StreamedResponse{200, {}, 5, source}));
  // The head has already gone out with length 5, so no error status can follow. Closing early is
  // what tells the client that the body is incomplete.
  EXPECT_EQ(client.read(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nxx");
}

TEST(HttpServer, AsksTheSourceForNoMoreThanTheAnnouncedLength) {
  auto s = start();
  Client client(s.port);
  auto exchange = request(s, client, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  // Fills whatever span it is given and never reports an end. The byte count can only come out
  // right if the server shrinks the last span to what remains of the 100,000.
  auto endless = [](std::span<char> out) -> base::Result<std::size_t> {
    std::fill(out.begin(), out.end(), 'y');
    return out.size();
  };
  ASSERT_TRUE(exchange->respond(StreamedResponse{200, {}, 100'000, endless}));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  EXPECT_EQ(client.read(head.size() + 100'000), head + std::string(100'000, 'y'));
}

TEST(HttpServer, SendsASizedBodyFromAFileAndEndsWhenItIsShort) {
  auto s = start();
  Client client(s.port);
  base::UniqueFd file(::memfd_create("body", MFD_CLOEXEC));
  ASSERT_EQ(::write(file.get(), "0123456789", 10), 10);
  ASSERT_EQ(::lseek(file.get(), 2, SEEK_SET), 2);
  auto exchange = request(s, client, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  StreamedResponse sized{200, {}, 5, {}};
  // Only the descriptor number is passed; file still owns it and must stay open during respond().
  // Five bytes from offset 2 are "23456", which leaves the offset at 7 for the second response.
  sized.body_file = file.get();
  ASSERT_TRUE(exchange->respond(std::move(sized)));
  EXPECT_EQ(client.read(43), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n23456");

  exchange = request(s, client, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  StreamedResponse longer{200, {}, 10, {}};
  longer.body_file = file.get();  // three bytes left at its offset
  EXPECT_FALSE(exchange->respond(std::move(longer)));
  EXPECT_EQ(client.read(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n789");
}

// A sized body from memory goes out as it lies; memory shorter than the length ends the connection.
TEST(HttpServer, SendsASizedBodyStraightFromMemory) {
  auto s = start();
  Client client(s.port);
  const std::string kept = "0123456789";
  auto exchange = request(s, client, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  StreamedResponse sized{200, {}, 4, {}};
  // The view holds seven bytes from '3' on, but the length of 4 decides, so "3456" is sent. It
  // borrows from kept, which has to outlive respond().
  sized.body_bytes = std::string_view(kept).substr(3);
  ASSERT_TRUE(exchange->respond(std::move(sized)));
  EXPECT_EQ(client.read(42), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n3456");

  exchange = request(s, client, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  StreamedResponse longer{200, {}, 12, {}};
  longer.body_bytes = kept;
  EXPECT_FALSE(exchange->respond(std::move(longer)));
  EXPECT_EQ(client.read(), "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n0123456789");
}

// The reply to HEAD announces Content-Length: 5 but carries none of the five bytes. Connection:
// close makes the server end the connection, so reading to the end would reveal a stray body.
TEST(HttpServer, AnswersHeadWithoutBody) {
  auto s = start();
  Client client(s.port);
  auto exchange = request(s, client, "HEAD /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(exchange);
  ASSERT_TRUE(exchange->respond(ServerResponse{200, {}, "hello"}));
  EXPECT_EQ(client.read(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n");
}

TEST(HttpServer, RefusesAMalformedRequestItself) {
  auto s = start();
  Client client(s.port);
  client.send("GET / HTTP/1.1\r\nBad Header\r\n\r\n");
  EXPECT_EQ(client.read(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(HttpServer, ClosesTheConnectionOfADroppedRequest) {
  auto s = start();
  Client client(s.port);
  client.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  { auto exchange = s.server->next(); }
  EXPECT_TRUE(client.closed());
}

// A client accepted elsewhere, whose first bytes its acceptor already read.
struct Accepted {
  std::unique_ptr<Client> client;
  base::UniqueFd fd;
};
// Connects and accepts on one thread: the kernel completes the connection from the listen backlog,
// so the client need not wait for accept4(). The listener closes on return, while the accepted
// connection lives on in the returned descriptor.
Accepted accepted_elsewhere() {
  base::UniqueFd listener = bound_loopback();
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  sockaddr_in address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto client = std::make_unique<Client>(ntohs(address.sin_port));
  base::UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(fd);
  return {std::move(client), std::move(fd)};
}

TEST(HttpServer, AdoptsAClientWithWhatWasReadFromItFirst) {
  auto s = start();
  auto [client, fd] = accepted_elsewhere();
  // The head is cut between what was read already and what still waits in the socket.
  client->send("st: h\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  // The server has to put these bytes ahead of what it reads from the socket: "Ho" and "st: h"
  // join into one Host header.
  ASSERT_TRUE(s.server->adopt(std::move(fd), "POST /a HTTP/1.1\r\nHo"));
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  auto first = s.server->next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request().target, "/a");
  EXPECT_EQ(first->request().header("host"), "h");
  EXPECT_EQ(first->read_body_up_to(100), "abc");
  ASSERT_TRUE(first->respond(ServerResponse{200, {}, "ok"}));
  EXPECT_EQ(client->read(ok.size()), ok);
  auto second = s.server->next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request().target, "/b");
  ASSERT_TRUE(second->respond(ServerResponse{200, {}, "ok"}));
  EXPECT_EQ(client->read(ok.size()), ok);
}

TEST(HttpServer, AdoptsNoClientOnceUnblocked) {
  auto s = start();
  auto [client, fd] = accepted_elsewhere();
  s.server->unblock();
  EXPECT_FALSE(s.server->adopt(std::move(fd), "GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(client->closed());
}

TEST(HttpServer, UnblockEndsTheSequenceForAWaitingCaller) {
  auto s = start();
  // Starts out holding a value, so an empty result afterwards proves that next() returned without
  // a request.
  std::optional<Exchange> seen = Exchange(nullptr);
  std::jthread waiter([&] { seen = s.server->next(); });
  // May run before or after the waiter enters next(); both orders must end the wait. The effect
  // lasts, since a later next() is empty too.
  s.server->unblock();
  waiter.join();
  EXPECT_FALSE(seen.has_value());
  EXPECT_FALSE(s.server->next().has_value());
}

TEST(HttpServer, ServesEachConnectionOnItsOwnThreadWithAHandlerOfItsOwn) {
  // Each handler counts its connection's requests and answers from the thread it runs on.
  std::atomic<int> made{0};
  // Both counters are declared ahead of the server, so they are destroyed after it and outlive the
  // connection threads that update them.
  std::atomic<int> dropped{0};
  ServerOptions options;
  options.per_connection = [&]() -> RequestHandler {
    struct Count {
      explicit Count(std::atomic<int>& count) : dropped(count) {}
      std::atomic<int>& dropped;
      int served = 0;
      std::thread::id thread = std::this_thread::get_id();
      ~Count() { dropped.fetch_add(1); }
    };
    made.fetch_add(1);
    // Copies of the handler share one Count, so served keeps counting across requests and dropped
    // rises just once, when the last copy goes.
    auto count = std::make_shared<Count>(dropped);
    return [count](Exchange exchange) {
      const bool same_thread = count->thread == std::this_thread::get_id();
      const std::string body = std::to_string(++count->served) + (same_thread ? " here" : " elsewhere");
      (void)exchange.respond(ServerResponse{200, {}, body});
    };
  };
  auto s = start(options);
  {
    Client first(s.port);
    Client second(s.port);
    first.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    second.send("GET /c HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n1 here";
    EXPECT_EQ(first.read(2 * two.size()), two + "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n2 here");
    EXPECT_EQ(second.read(), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\n1 here");
  }
  EXPECT_EQ(made.load(), 2);
  s.server->shutdown();
  EXPECT_EQ(dropped.load(), 2);  // each handler went with its connection
}

TEST(HttpServer, ShutdownEndsAnAnswerToAClientThatReadsNothing) {
  // Without the shutdown the writer would wait the whole stall limit.
  ServerOptions patient;
  patient.write_stall_limit = std::chrono::hours(1);
  auto s = start(patient);
  Client client(s.port);
  auto exchange = request(s, client, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  std::atomic<bool> started{false};
  base::Status sent;
  std::jthread writer([&] {
    // Never ends and leaves its buffer unfilled, as the content does not matter here. Since the
    // client reads nothing, the socket buffers fill up and respond() is left waiting to write.
    auto endless = [&](std::span<char> out) -> base::Result<std::size_t> {
      started.store(true);
      return out.size();
    };
    sent = exchange->respond(StreamedResponse{200, {}, std::nullopt, endless});
  });
  ASSERT_TRUE(client.readable_within(10'000));  // the answer is under way
  s.server->shutdown();
  writer.join();
  EXPECT_TRUE(started.load());
  EXPECT_FALSE(sent);
}

TEST(HttpServer, AnExchangeOutlivingTheServerFailsInsteadOfHanging) {
  auto s = start();
  Client client(s.port);
  auto exchange = request(s, client, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(exchange);
  // The exchange object outlives the server, but its connection must not remain usable. The source
  // has no end, so respond() can return only through a failed write.
  s.server.reset();
  auto endless = [](std::span<char> out) -> base::Result<std::size_t> { return out.size(); };
  EXPECT_FALSE(exchange->respond(StreamedResponse{200, {}, std::nullopt, endless}));
}

}  // namespace
}  // namespace framework::net
