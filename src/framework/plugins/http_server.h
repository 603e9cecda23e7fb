#pragma once
// The one HTTP/1.1 server of the program's loopback listeners (no TLS). It serves a listening
// socket the caller bound (so the caller decides the address and port) and hands out the requests
// one by one as a sequence: next() blocks until a request's head has arrived and returns it as an
// Exchange, which the caller answers on any thread. Requests come as received: the method text
// as sent, the raw target, every header in arrival order with its name as written and duplicates
// kept. The body is read only when asked (after an interim 100 reply where the client waits for
// one), and answers are sized (exactly the declared bytes, or the connection ends) or streamed.
// The server adds no header of its own besides the framing (Content-Length, Transfer-Encoding,
// Connection: close).
//
// Threads: one accept thread and one thread per open connection, owned by the server and joined
// by its destructor; every wait is a poll on the socket and the server's stop descriptor. A
// connection reads its next request only after the previous one was answered (or dropped). With
// a per-connection handler in the options, requests are served on their connection's own thread
// instead of being handed out by next().
//
// Thread-safety: next() and unblock() from any thread; an Exchange belongs to one thread at a
// time. Exchanges may outlive the server: their calls then fail.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "framework/plugins/http_client.h"  // Headers

namespace framework::net {

struct ServerRequest {
  std::string method;     // as received
  std::string target;     // the raw request target
  unsigned version = 11;  // 10 or 11
  Headers headers;        // in arrival order, names as written, duplicates kept
  std::string remote;     // the peer's address and port ("127.0.0.1:5000", "[::1]:5000")

  // The value of the first header of this name (ASCII case ignored).
  [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
  // An Expect header asks for "100-continue".
  [[nodiscard]] bool expects_continue() const;
};

// A whole answer in memory.
struct ServerResponse {
  unsigned status = 200;
  Headers headers;  // written in this order, before the framing headers
  std::string body;
};

// Fills the buffer with the next bytes of a body; 0 ends it. A failure ends the connection after
// what was sent so far.
using BodySource = std::function<base::Result<std::size_t>(std::span<char> buffer)>;

struct StreamedResponse {
  unsigned status = 200;
  Headers headers;
  // Sized: exactly this many bytes go out (an early end or a failure of the source ends the
  // connection; more bytes than this are never asked for). None: chunked to an HTTP/1.1 client,
  // else the connection ends with the body.
  std::optional<std::uint64_t> length;
  BodySource body;
  // A sized body sent straight from this descriptor at its offset (the kernel copies it); `body`
  // is not asked then. The caller keeps it open until respond returns.
  int body_file = -1;
  // A sized body sent straight from memory the caller keeps until respond returns (no copy
  // through a buffer); used when not empty and `body_file` is not set.
  std::string_view body_bytes;
};

class Connection;

// One request and the connection that owes its answer. Dropping an Exchange unanswered closes
// that connection without a reply.
class Exchange {
 public:
  explicit Exchange(std::shared_ptr<Connection> connection);
  Exchange(Exchange&&) noexcept;
  Exchange& operator=(Exchange&&) noexcept;
  ~Exchange();

  // The request; valid until it is answered.
  [[nodiscard]] const ServerRequest& request() const;

  // Sends the interim "100 Continue" once, when the request expects it; otherwise nothing.
  [[nodiscard]] base::Status send_continue();
  // Reads the next body bytes into the buffer; 0 at the end of the body. Does not send the
  // interim reply by itself.
  [[nodiscard]] base::Result<std::size_t> read_body(std::span<char> buffer);
  // Reads the body up to `limit` bytes; the rest stays unread.
  [[nodiscard]] base::Result<std::string> read_body_up_to(std::size_t limit);

  // Answers the request (once; a HEAD request gets the head only). A failure means the client
  // went away or the source failed; the connection is then closed.
  [[nodiscard]] base::Status respond(ServerResponse response);
  [[nodiscard]] base::Status respond(StreamedResponse response);

 private:
  // The connection, while this request is its current one; after the answer it moves on.
  [[nodiscard]] base::Result<Connection*> current();

  std::shared_ptr<Connection> connection_;
  bool answered_ = false;
};

// Serves one request on its connection's thread; dropping the exchange unanswered closes it.
using RequestHandler = std::function<void(Exchange)>;

struct ServerOptions {
  // A connection idle this long between requests, or this long in the middle of a request's
  // head or body, is closed.
  std::chrono::milliseconds idle_limit{60'000};
  // A client that takes no bytes for this long while we write is dropped.
  std::chrono::milliseconds write_stall_limit{60'000};
  std::size_t header_limit = 64 * 1024;  // request line and headers together
  std::size_t max_connections = 512;     // further clients wait in the listen queue
  // The kernel's send buffer of each connection, when set: large bodies then go out with fewer
  // wake-ups of the writing thread.
  std::optional<int> send_buffer_bytes;
  // When set, each connection gets a handler of its own, made on its thread before its first
  // request and dropped when it ends (so what the handler holds lasts as long as the client's
  // connection), and next() hands out nothing.
  std::function<RequestHandler()> per_connection;
};

class HttpServer {
 public:
  // Serves `listener`, a socket the caller bound (listen() is called here). The accept thread
  // starts at once; a failure to listen or to start it is the error.
  [[nodiscard]] static base::Result<std::unique_ptr<HttpServer>> serve(base::UniqueFd listener,
                                                                       ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The next request, waiting as long as it takes; none once unblock() was called (also for
  // callers already waiting) or the listener failed.
  [[nodiscard]] std::optional<Exchange> next();
  // Ends the request sequence: every waiting and later next() returns none and no connection is
  // accepted any more. Requests already handed out can still be answered.
  void unblock();

  // unblock(), and every connection ends: an answer being written fails at once and the
  // server's threads are joined. The destructor does this too.
  void shutdown();

  [[nodiscard]] std::uint16_t port() const;

  // Serves a client connected elsewhere as if accepted here; `received` holds what was already
  // read from it (a first head, say) and is parsed before the socket is read, and `held` is kept
  // alive until the connection goes (a count of open connections, say). Fails once unblocked
  // or shut down, or when no thread can start; the client is closed then.
  [[nodiscard]] base::Status adopt(base::UniqueFd client, std::string received = {}, std::shared_ptr<void> held = {});

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace framework::net
