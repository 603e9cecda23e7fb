/*
 * Serves HTTP/1.1 by giving each client socket a thread that alternates between parsing a head and
 * waiting for that request's answer. A parsed request travels as an Exchange, either through a
 * locked queue to whoever calls next() or straight into a per-connection handler, and the answer
 * is written to the socket by the thread that holds the Exchange. Control returns to the
 * connection thread through a wake descriptor, so the two threads use the connection's state in
 * turns. Two flags end things in stages: one stops new requests, the other breaks every socket
 * wait. The stop flag and the options sit in a shared block that connections co-own, so an
 * Exchange can still consult them once the server is gone.
 */
#include "framework/plugins/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/thread_group.h"
#include "base/trim.h"
#include "base/wake_fd.h"
#include "framework/plugins/http_body_parser.h"

namespace framework::net {
namespace http = boost::beast::http;

// The returned view points into `headers`, so it lasts only as long as this request is neither
// changed nor reset for the connection's next one.
std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// The whole trimmed value must match: " 100-Continue " counts, while a list such as "100-continue,
// x" does not.
bool ServerRequest::expects_continue() const {
  const auto expect = header("Expect");
  return expect && base::ascii_iequals(base::trim_ascii_space(*expect), "100-continue");
}

namespace {

// Records the head as it arrives.
class RequestParser final : public BodySinkParser<true> {
 public:
  // Keeps a reference only, so the request must outlive the parser and stay at the same address;
  // Connection resets it by assignment and declares it before the parser.
  explicit RequestParser(ServerRequest& request) : request_(request) {}

 private:
  void on_request_impl(http::verb, StringView method, StringView target, int version, ErrorCode&) override {
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
    request_.version = static_cast<unsigned>(version);
  }
  // The parser's interface demands this override; a request has no status line, so there is
  // nothing to record.
  void on_response_impl(int, StringView, int, ErrorCode&) override {}
  void on_field_impl(http::field, StringView name, StringView value, ErrorCode&) override {
    // Copied because the views are good only during the callback: they can point into the receive
    // buffer, which fill() later clears or shifts.
    request_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }

  ServerRequest& request_;
};

std::string peer_text(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // A peer that has already gone has no address to report; the request then carries an empty
  // `remote` and is served all the same.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
  }
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(v4->sin_port));
}

// Fits a limit into poll's int argument. A negative limit becomes 0, since poll would take it as
// "wait forever", and 30 days (2,592,000,000 ms) is cut to 2,147,483,647 rather than overflowing.
int poll_ms(std::chrono::milliseconds limit) {
  return static_cast<int>(std::clamp<std::int64_t>(limit.count(), 0, INT32_MAX));
}

// Statuses whose answers never carry a body or its framing.
bool bodiless_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

}  // namespace

// What the server and its connections share; outlives the server while exchanges remain.
struct Shared {
  ServerOptions options;
  base::CancelFlag stop;  // the server is going: every wait ends
};

// Inside Connection: a failed send ends the connection.
#define TRY_FINISH(...)                                                    \
  do {                                                                     \
    auto ambrel_sent_ = (__VA_ARGS__);                                     \
    if (!ambrel_sent_) return finish(std::move(ambrel_sent_), Close::Now); \
  } while (0)

// One client socket, used in turns by its own thread (read_head, wait_answer, linger) and by the
// holder of the current Exchange (read_body, respond, abandon). The plain members need no lock
// because `done_` marks the hand-back: the holder touches nothing after setting it, and the
// connection thread touches nothing between handing out the request and seeing it set. shut() is
// the exception, called from a stopping thread, and uses only the descriptor.
class Connection {
 public:
  // `received`: bytes already read from the socket by whoever handed it over, parsed first;
  // `held`: what that caller keeps alive while the connection lasts.
  Connection(base::UniqueFd fd, std::shared_ptr<Shared> shared, std::string received = {},
             std::shared_ptr<void> held = {})
      : fd_(std::move(fd)), shared_(std::move(shared)), in_(std::move(received)), held_(std::move(held)) {}

  // Reads the next request's head; false when the connection is to end (closed, idle, malformed
  // or stopping; a malformed head was answered).
  bool read_head() {
    // From here the previous request's strings are gone, which is why request() is valid only
    // until the answer. Bytes in `in_` are kept: they may already hold the next, pipelined
    // request.
    request_ = ServerRequest{};
    request_.remote = peer_text(fd_.get());
    // A Beast parser handles a single message, so each request gets a new one.
    parser_.emplace(request_);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(shared_->options.header_limit, UINT32_MAX)));
    // Lifts Beast's default cap on request bodies. How much to accept is decided by the reader,
    // through the buffer it passes or the limit of read_body_up_to().
    parser_->body_limit(boost::none);
    continue_sent_ = false;
    answered_ = false;
    close_after_ = false;
    while (!parser_->is_header_done()) {
      boost::beast::error_code ec;
      std::size_t used = 0;
      if (in_pos_ < in_.size())
        used = parser_->put(boost::asio::buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
      // Advances even when `ec` is set, because put() can consume part of the input before it asks
      // for more.
      in_pos_ += used;
      if (parser_->is_header_done()) break;
      // need_more only says that the head is incomplete; any other error leaves the stream
      // position unknown, so the client gets a final answer and the connection ends.
      if (ec && ec != http::error::need_more) {
        const bool too_long = ec == http::error::header_limit;
        (void)send_text(fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                                    too_long ? "431 Request Header Fields Too Large" : "400 Bad Request"));
        return false;
      }
      // Progress was made, so the bytes still buffered are offered again before waiting on the
      // socket for more.
      if (used > 0) continue;
      // An unfinished head stays unconsumed in `in_`, so this bounds what a client can pile up
      // there without ever completing it.
      if (in_.size() - in_pos_ >= shared_->options.header_limit) {
        (void)send_text(
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return false;
      }
      if (!fill()) return false;
    }
    return true;
  }

  [[nodiscard]] const ServerRequest& request() const { return request_; }

  base::Status send_continue() {
    // Nothing goes out once the final answer has begun or the body is fully parsed, as the client
    // is then no longer waiting for permission to send.
    if (continue_sent_ || answered_ || !request_.expects_continue() || parser_->is_done()) return {};
    continue_sent_ = true;
    return send_text("HTTP/1.1 100 Continue\r\n\r\n");
  }

  base::Result<std::size_t> read_body(std::span<char> buffer) {
    // Here 0 does not mean the end of the body; only a call with a non-empty buffer can tell that.
    if (buffer.empty()) return 0;
    while (!parser_->is_done()) {
      // The parser writes body bytes straight into the caller's buffer and counts them in
      // `delivered`. Both are set anew for each put(), and the sink is emptied afterwards so that
      // no pointer to the caller's memory remains.
      parser_->sink = buffer;
      parser_->delivered = 0;
      boost::beast::error_code ec;
      std::size_t used = 0;
      if (in_pos_ < in_.size())
        used = parser_->put(boost::asio::buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
      in_pos_ += used;
      const std::size_t got = parser_->delivered;
      parser_->sink = {};
      // Checked before the error, so bytes that were delivered reach the caller even if the same
      // put() also reported a problem.
      if (got > 0) return got;
      if (ec && ec != http::error::need_more) {
        close_after_ = true;
        return base::fail("Der Anfrageinhalt ist fehlerhaft: " + ec.message());
      }
      // Input was consumed without yielding body bytes, as with a chunk-size line, so parsing goes
      // on with what is buffered.
      if (used > 0) continue;
      if (!fill()) {
        close_after_ = true;
        return base::fail("Die Verbindung endete vor dem Ende des Anfrageinhalts.");
      }
    }
    return 0;
  }

  base::Status respond(unsigned status, const Headers& headers, std::optional<std::uint64_t> length,
                       const BodySource& body, int body_file = -1, std::string_view body_bytes = {}) {
    if (answered_) return base::fail("Die Anfrage wurde schon beantwortet.");
    // Set before the checks below, so a refused status or header also uses up the one answer:
    // finish() then closes the connection without a reply.
    answered_ = true;
    // A body left unread would be taken for the next request.
    if (!parser_->is_done() || !parser_->keep_alive() || request_.version < 11) close_after_ = true;
    // Only the body is left out: a HEAD answer still announces the Content-Length or chunked
    // framing given for the body it omits.
    const bool head_only = base::ascii_iequals(request_.method, "HEAD") || bodiless_status(status);
    const bool chunked = !length && !bodiless_status(status) && request_.version >= 11;
    // With neither a length nor chunks, as for an HTTP/1.0 client, the closing connection is what
    // marks the end of the body.
    if (!length && !chunked) close_after_ = true;

    // Beast's field list groups repeated names together; the head goes out in the caller's order.
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(static_cast<long>(status)));
    if (status > 999 || status < 100) return finish(base::fail("Ungültiger Status."));
    const auto add = [&](std::string_view name, std::string_view value) {
      head.append(name).append(": ").append(value).append("\r\n");
    };
    for (const auto& [name, value] : headers) {
      // All headers are checked before the first byte is sent, so a bad one cannot leave half a
      // head on the wire.
      if (auto valid = check_header(name, value); !valid) return finish(valid);
      add(name, value);
    }
    if (length && !bodiless_status(status)) add("Content-Length", std::to_string(*length));
    if (chunked) add("Transfer-Encoding", "chunked");
    if (close_after_ && request_.version >= 11) add("Connection", "close");
    head += "\r\n";
    if (head_only) return finish(send_text(head));
    // The head leaves with the first body bytes rather than in a segment of its own.
    TRY_FINISH(send_bytes(head, /*more=*/chunked || (length && *length > 0)));
    if (body_file >= 0 && length) return finish(send_file(body_file, *length), Close::AfterAnswer);
    if (!body_bytes.empty() && length) {
      // What there is goes out, then the connection closes: the client sees fewer bytes than
      // Content-Length promised and can tell the answer was cut short. Surplus bytes are trimmed
      // below, as they would be read as the start of the next answer.
      if (body_bytes.size() < *length) {
        TRY_FINISH(send_bytes(body_bytes));
        return finish(base::fail("Der Inhalt endete vor der angekündigten Länge."), Close::Now);
      }
      return finish(send_bytes(body_bytes.substr(0, static_cast<std::size_t>(*length))));
    }

    std::vector<char> buffer(64 * 1024);
    std::uint64_t left = length.value_or(0);
    for (;;) {
      // Never asks the source for more than is owed. A length of 100000 gives requests of 65536
      // and then 34464 if the source fills each one, after which `want` is 0 and the loop ends.
      const std::size_t want =
          length ? static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())) : buffer.size();
      if (length && want == 0) break;
      // A missing source counts as one that ends at once: an empty chunked body, or a failure if a
      // length above 0 was declared.
      auto got = body ? body(std::span(buffer.data(), want)) : base::Result<std::size_t>(0);
      // No closing chunk is sent on failure, so a chunked client notices the truncation too.
      if (!got) return finish(base::fail(got.error()), Close::Now);
      // Guards the buffer against a source that reports more bytes than it was given room for.
      const std::size_t n = std::min(*got, want);
      // Must be caught before the chunk framing below, where a chunk of size 0 would itself mean
      // the end of the body.
      if (n == 0) {
        if (length) return finish(base::fail("Der Inhalt endete vor der angekündigten Länge."), Close::Now);
        break;
      }
      if (chunked) {
        // The size line is hexadecimal: a full buffer of 65536 bytes goes out as "10000".
        TRY_FINISH(send_text(fmt::format("{:x}\r\n", n)));
        TRY_FINISH(send_bytes(std::string_view(buffer.data(), n)));
        TRY_FINISH(send_text("\r\n"));
      } else {
        TRY_FINISH(send_bytes(std::string_view(buffer.data(), n)));
      }
      left -= std::min<std::uint64_t>(left, n);
    }
    // The zero-size chunk and the empty line after it complete the body, which lets the connection
    // carry another request.
    if (chunked) return finish(send_text("0\r\n\r\n"));
    return finish({});
  }

  // The holder of the request let it go without an answer.
  void abandon() {
    // Both flags are written before done_.set(), since the connection thread may read or reset
    // them as soon as it wakes.
    close_after_ = true;
    answered_ = true;
    done_.set();
  }

  // Waits until the request was answered or dropped; whether the connection can serve another.
  bool wait_answer() {
    for (;;) {
      // Looked at first, so a stop wins even if the answer was finished at the same moment.
      if (shared_->stop.load()) return false;
      if (done_.is_set()) break;
      pollfd waits[2] = {{done_.fd(), POLLIN, 0}, {shared_->stop.fd(), POLLIN, 0}};
      (void)::poll(waits, 2, done_.poll_limit(-1));
    }
    // Cleared before the next head is read; otherwise the old signal would end the wait for the
    // next request before it was answered.
    done_.clear();
    return !close_after_;
  }

  // Ends reading and writing so a holder still writing fails at once; the descriptor closes with
  // the last owner.
  void shut() { ::shutdown(fd_.get(), SHUT_RDWR); }

  // Closes gracefully after a final answer: the client gets what was sent before it sees the end.
  void linger() {
    ::shutdown(fd_.get(), SHUT_WR);
    // Reads and discards what the client is still sending. Closing a TCP socket with unread input
    // can reset the connection and destroy an answer the client has not read yet. The wait ends
    // when the client closes, after one second of silence, after 1 MiB, or at a stop.
    char scrap[16 * 1024];
    std::size_t drained = 0;
    while (drained < 1024 * 1024) {
      pollfd waits[2] = {{fd_.get(), POLLIN, 0}, {shared_->stop.fd(), POLLIN, 0}};
      if (::poll(waits, 2, 1000) <= 0 || (waits[1].revents & POLLIN) != 0) break;
      const ssize_t n = ::recv(fd_.get(), scrap, sizeof scrap, 0);
      if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) break;
      if (n > 0) drained += static_cast<std::size_t>(n);
    }
  }

 private:
  // AfterAnswer keeps the connection if the answer succeeded and nothing else asked for a close;
  // Now ends it in any case.
  enum class Close { AfterAnswer, Now };

  // Every way out of respond() after the answered check passes through here, or the connection
  // thread would wait on. done_.set() comes last because from then on the connection may be
  // reading its next request.
  base::Status finish(base::Status status, Close close = Close::AfterAnswer) {
    if (!status || close == Close::Now) close_after_ = true;
    done_.set();
    return status;
  }

  // More bytes into in_; false at the end of the stream, an error, the idle limit or a stop.
  bool fill() {
    // Drops consumed input. A fully used buffer is simply cleared; otherwise the rest is moved
    // only once more than 64 KiB lies behind the position, e.g. 30000 bytes move to the front when
    // 70000 of 100000 are used. This spares a move on every call.
    if (in_pos_ > 0 && in_pos_ == in_.size()) {
      in_.clear();
      in_pos_ = 0;
    } else if (in_pos_ > 64 * 1024) {
      in_.erase(0, in_pos_);
      in_pos_ = 0;
    }
    for (;;) {
      if (shared_->stop.load()) return false;
      char chunk[16 * 1024];
      // Tries the socket before polling, which relies on the descriptor being non-blocking; a
      // blocking one would hang here, out of reach of the stop flag.
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n > 0) {
        in_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;  // EWOULDBLOCK is EAGAIN here
      pollfd waits[2] = {{fd_.get(), POLLIN, 0}, {shared_->stop.fd(), POLLIN, 0}};
      // The idle limit covers this one wait and starts afresh with the next, so it bounds the
      // silence between arrivals and not the duration of a request. After a wake-up for any other
      // reason the loop looks at the stop flag and the socket again.
      const int ready = ::poll(waits, 2, poll_ms(shared_->options.idle_limit));
      if (ready == 0) return false;
    }
  }

  base::Status send_text(std::string_view text) { return send_bytes(text); }

  // Exactly `length` bytes of `file` from its offset; an early end of the file is a failure.
  base::Status send_file(int file, std::uint64_t length) {
    while (length > 0) {
      if (shared_->stop.load()) return base::fail("Der Server wurde beendet.");
      // Pieces of at most 1 MiB, so the stop flag is looked at regularly during a large file.
      const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20));
      // The null offset makes the kernel read from, and advance, the descriptor's own file
      // position, so a partial send resumes at the right byte.
      const ssize_t n = ::sendfile(fd_.get(), file, nullptr, piece);
      if (n > 0) {
        length -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) {
        close_after_ = true;
        return base::fail("Der Inhalt endete vor der angekündigten Länge.");
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return base::fail(base::IoError::last().text());
      pollfd waits[2] = {{fd_.get(), POLLOUT, 0}, {shared_->stop.fd(), POLLIN, 0}};
      // Only a timeout fails here; a wake-up by the stop descriptor is handled at the top of the
      // loop. The limit counts time without any room to write, so a slow client that keeps reading
      // is not dropped.
      if (::poll(waits, 2, poll_ms(shared_->options.write_stall_limit)) == 0) {
        return base::fail("Der Empfänger nimmt keine Daten mehr an.");
      }
    }
    return {};
  }

  // `more`: further bytes follow at once, so these wait to share a segment with them.
  base::Status send_bytes(std::string_view bytes, bool more = false) {
    while (!bytes.empty()) {
      if (shared_->stop.load()) return base::fail("Der Server wurde beendet.");
      // MSG_NOSIGNAL turns a write to a closed connection into an error return, where the default
      // SIGPIPE would end the process.
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::IoError::last().text());
      pollfd waits[2] = {{fd_.get(), POLLOUT, 0}, {shared_->stop.fd(), POLLIN, 0}};
      if (::poll(waits, 2, poll_ms(shared_->options.write_stall_limit)) == 0) {
        return base::fail("Der Empfänger nimmt keine Daten mehr an.");
      }
    }
    return {};
  }

#undef TRY_FINISH

  base::UniqueFd fd_;
  // Co-owned, so the stop flag and options remain readable for an Exchange held after the server
  // is destroyed.
  std::shared_ptr<Shared> shared_;
  std::string in_;  // received, not yet parsed from in_pos_ on
  std::size_t in_pos_ = 0;
  ServerRequest request_;
  std::optional<RequestParser> parser_;
  bool continue_sent_ = false;
  bool answered_ = false;
  // Sticky for the current request: any step may set it, and only read_head() resets it.
  bool close_after_ = false;
  base::WakeFd done_;  // set once the request was answered or dropped
  // Never used here, only owned: it is released when the last owner of the connection goes, which
  // can be an Exchange that outlasts the connection's thread.
  std::shared_ptr<void> held_;
};

Exchange::Exchange(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
// The source is left without a connection, so its destructor abandons nothing and its calls fail
// in current().
Exchange::Exchange(Exchange&& other) noexcept
    : connection_(std::move(other.connection_)), answered_(std::exchange(other.answered_, false)) {}
Exchange& Exchange::operator=(Exchange&& other) noexcept {
  if (this != &other) {
    // The request held so far is dropped as if destroyed. Without the self-assignment check above,
    // assigning an Exchange to itself would abandon its own request.
    if (connection_ && !answered_) connection_->abandon();
    connection_ = std::move(other.connection_);
    answered_ = std::exchange(other.answered_, false);
  }
  return *this;
}
Exchange::~Exchange() {
  if (connection_ && !answered_) connection_->abandon();
}

// Gate for the calls that use the connection: an answered or moved-from Exchange is refused,
// because the connection may already be working on a later request.
base::Result<Connection*> Exchange::current() {
  if (!connection_ || answered_) return base::fail("Die Anfrage wurde schon beantwortet.");
  return connection_.get();
}

const ServerRequest& Exchange::request() const { return connection_->request(); }

base::Status Exchange::send_continue() {
  ASSIGN_OR_RETURN(Connection * connection, current());
  return connection->send_continue();
}

base::Result<std::size_t> Exchange::read_body(std::span<char> buffer) {
  ASSIGN_OR_RETURN(Connection * connection, current());
  return connection->read_body(buffer);
}

// A result of exactly `limit` bytes does not tell whether more followed. Whatever stays unread
// makes respond() close the connection after the answer.
base::Result<std::string> Exchange::read_body_up_to(std::size_t limit) {
  ASSIGN_OR_RETURN(Connection * connection, current());
  std::string body;
  std::vector<char> buffer(std::min<std::size_t>(limit, 64 * 1024));
  while (body.size() < limit) {
    const std::size_t want = std::min(buffer.size(), limit - body.size());
    ASSIGN_OR_RETURN(const std::size_t n, connection->read_body(std::span(buffer.data(), want)));
    if (n == 0) break;
    body.append(buffer.data(), n);
  }
  return body;
}

base::Status Exchange::respond(ServerResponse response) {
  ASSIGN_OR_RETURN(Connection * connection, current());
  // Once the answer is out the connection serves its next request: nothing here may touch it.
  answered_ = true;
  // The source below reads this local by reference, which works because Connection::respond() uses
  // it only before returning.
  const std::string body = std::move(response.body);
  std::size_t at = 0;
  return connection->respond(response.status, response.headers, body.size(),
                             [&](std::span<char> out) -> base::Result<std::size_t> {
                               const std::size_t n = std::min(out.size(), body.size() - at);
                               std::copy_n(body.data() + at, n, out.data());
                               at += n;
                               return n;
                             });
}

base::Status Exchange::respond(StreamedResponse response) {
  ASSIGN_OR_RETURN(Connection * connection, current());
  // Set ahead of the call, so a failed answer also counts as given: it cannot be retried, and the
  // destructor will not abandon a connection that has moved on.
  answered_ = true;
  return connection->respond(response.status, response.headers, response.length, response.body, response.body_file,
                             response.body_bytes);
}

// State used by the accept and connection threads through a raw pointer, so it must stay at one
// address and be destroyed only after stop_all() has joined them.
struct HttpServer::Impl {
  base::UniqueFd listener;
  std::uint16_t port = 0;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  // Ends the flow of new requests while answers already owed can still be written; `shared->stop`
  // is the harder stage that breaks those off too.
  base::CancelFlag unblocked;
  base::WakeFd queued;            // set while `queue` holds a request
  base::WakeFd connection_ended;  // a connection thread finished: room for another
  std::atomic<std::size_t> connections{0};
  base::Guarded<std::deque<Exchange>> queue;
  // Weak, so the list does not hold finished clients' sockets open; expired entries are swept out
  // whenever a connection is added.
  base::Guarded<std::vector<std::weak_ptr<Connection>>> open;  // to shut at stop
  base::ThreadGroup threads;                                   // the accept thread and one per connection

  void accept_loop() {
    while (!unblocked.load() && !shared->stop.load()) {
      // At the limit the listener is left out of the poll (a descriptor of -1 is ignored), so
      // waiting clients do not wake the loop again and again.
      const bool room = connections.load() < shared->options.max_connections;
      pollfd waits[3] = {
          {unblocked.fd(), POLLIN, 0}, {connection_ended.fd(), POLLIN, 0}, {room ? listener.get() : -1, POLLIN, 0}};
      if (::poll(waits, 3, unblocked.poll_limit(-1)) < 0 && errno != EINTR) return;
      // Cleared before the count is read again at the top of the loop. A connection ending in
      // between sets it anew, so freed room is not missed.
      connection_ended.clear();
      if (!room) continue;
      base::UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!client) {
        // Nothing to accept after all: the wake-up came from an ended connection, or the client
        // gave up before it was taken.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors and the like: wait for a connection to end instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          pollfd wait_end[2] = {{unblocked.fd(), POLLIN, 0}, {connection_ended.fd(), POLLIN, 0}};
          (void)::poll(wait_end, 2, 1000);
          continue;
        }
        return;
      }
      (void)start_connection(std::move(client), {}, {});
    }
  }

  // A thread for a connected, non-blocking client; false when none could start (the client is
  // closed then).
  bool start_connection(base::UniqueFd client, std::string received, std::shared_ptr<void> held) {
    // Disables Nagle's algorithm, so the small last piece of an answer does not wait for the
    // client's acknowledgement of earlier data.
    const int one = 1;
    (void)::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (const auto& size = shared->options.send_buffer_bytes) {
      (void)::setsockopt(client.get(), SOL_SOCKET, SO_SNDBUF, &*size, sizeof *size);
    }
    auto connection = std::make_shared<Connection>(std::move(client), shared, std::move(received), std::move(held));
    open.with_lock([&](auto& list) {
      std::erase_if(list, [](const auto& weak) { return weak.expired(); });
      list.push_back(connection);
    });
    // Counted before the thread starts, as a short-lived connection could otherwise subtract
    // itself first and wrap the unsigned count; a failed start takes it back.
    connections.fetch_add(1);
    try {
      threads.start("http-connection", [this, connection] { serve_connection(connection); });
    } catch (const std::system_error&) {
      connections.fetch_sub(1);
      return false;
    }
    return true;
  }

  void serve_connection(const std::shared_ptr<Connection>& connection) {
    bool graceful = true;
    // Made on this thread and kept in a local, so the handler and what it holds end with this
    // connection.
    RequestHandler handler = shared->options.per_connection ? shared->options.per_connection() : nullptr;
    while (connection->read_head()) {
      if (handler) {
        if (unblocked.load()) break;
        // The handler owns the Exchange. If it returns without answering or passing it on, the
        // Exchange's destructor abandons the request and wait_answer() reports the end.
        handler(Exchange(connection));
        if (!connection->wait_answer()) {
          // A false result means either a stop or a connection due to close; only the latter is
          // worth a slow, graceful end.
          graceful = !shared->stop.load();
          break;
        }
        continue;
      }
      const bool handed = queue.with_lock([&](std::deque<Exchange>& pending) {
        // Tested under the queue's lock, which unblock() takes after setting the flag. A request
        // is therefore either refused here or already queued when unblock() empties the queue, so
        // none is stranded.
        if (unblocked.load()) return false;
        pending.emplace_back(connection);
        queued.set();
        return true;
      });
      if (!handed) break;
      if (!connection->wait_answer()) {
        graceful = !shared->stop.load();
        break;
      }
    }
    if (graceful) connection->linger();
    connection->shut();
    // The count drops before the signal is set, so the accept thread finds the room when it wakes.
    connections.fetch_sub(1);
    connection_ended.set();
  }

  // The flags go up before the sockets are shut and the threads joined, so a thread that wakes
  // finds the reason to leave. shutdown() followed by the destructor runs this twice, so every
  // step has to bear repetition.
  void stop_all() {
    unblocked.store(true);
    shared->stop.store(true);
    open.with_lock([](auto& list) {
      for (const auto& weak : list) {
        // Makes a transfer in progress fail at once, including one on a thread outside the server
        // that holds an Exchange.
        if (auto connection = weak.lock()) connection->shut();
      }
    });
    threads.join_all();
    // Exchanges nobody took are dropped only now: their connections' threads are gone.
    auto left = queue.with_lock([](std::deque<Exchange>& pending) { return std::exchange(pending, {}); });
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { impl_->stop_all(); }

base::Result<std::unique_ptr<HttpServer>> HttpServer::serve(base::UniqueFd listener, ServerOptions options) {
  if (!listener) return base::fail("Kein Socket zum Lauschen.");
  if (::listen(listener.get(), SOMAXCONN) != 0) return base::fail(base::IoError::last().text());
  // The listener must not block: a client reported by poll can vanish before accept4, which would
  // then hang the accept thread.
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::fail(base::IoError::last().text());
  }
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Asks the socket itself, so a listener bound to port 0 reports the port the kernel chose.
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return base::fail(base::IoError::last().text());
  }
  auto impl = std::make_unique<Impl>();
  impl->port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                   : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  // The listener and options must be in place before the accept thread starts, since it reads both
  // without a lock.
  impl->listener = std::move(listener);
  impl->shared->options = options;
  // Stays valid when the unique_ptr moves into the server, as only ownership changes and not the
  // object's address.
  auto* raw = impl.get();
  try {
    raw->threads.start("http-accept", [raw] { raw->accept_loop(); });
  } catch (const std::system_error& e) {
    return base::fail(e.what());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::optional<Exchange> HttpServer::next() {
  for (;;) {
    auto taken = impl_->queue.with_lock([&](std::deque<Exchange>& pending) -> std::optional<Exchange> {
      if (impl_->unblocked.load()) return std::nullopt;
      if (pending.empty()) return std::nullopt;
      Exchange first = std::move(pending.front());
      pending.pop_front();
      // Cleared under the same lock that guards adding, so the signal stays set exactly as long as
      // requests wait and no wake-up is lost.
      if (pending.empty()) impl_->queued.clear();
      return first;
    });
    if (taken) return taken;
    if (impl_->unblocked.load()) return std::nullopt;
    // One request can wake several callers; those that find the queue empty again come back here
    // and wait on.
    pollfd waits[2] = {{impl_->queued.fd(), POLLIN, 0}, {impl_->unblocked.fd(), POLLIN, 0}};
    (void)::poll(waits, 2, impl_->queued.poll_limit(-1));
  }
}

void HttpServer::unblock() {
  // Must precede taking the queue's lock, so that no connection can add a request after the queue
  // has been emptied. The requests taken out are destroyed after the lock is released, and each
  // one abandons its connection.
  impl_->unblocked.store(true);
  // Requests nobody will take: their connections close.
  auto left = impl_->queue.with_lock([&](std::deque<Exchange>& pending) {
    impl_->queued.clear();
    return std::exchange(pending, {});
  });
}

void HttpServer::shutdown() { impl_->stop_all(); }

base::Status HttpServer::adopt(base::UniqueFd client, std::string received, std::shared_ptr<void> held) {
  if (impl_->unblocked.load() || impl_->shared->stop.load()) return base::fail("Der Server wurde beendet.");
  // An adopted socket can arrive in blocking mode, while the read and write loops count on EAGAIN
  // to reach their polls with time limits.
  const int flags = ::fcntl(client.get(), F_GETFL);
  if (flags < 0 || ::fcntl(client.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::fail(base::IoError::last().text());
  }
  if (!impl_->start_connection(std::move(client), std::move(received), std::move(held))) {
    return base::fail("Kein Thread frei.");
  }
  return {};
}

std::uint16_t HttpServer::port() const { return impl_->port; }

}  // namespace framework::net
