/*
 * Hands out large byte answers over loopback HTTP under random, short-lived URLs. offer() files
 * the bytes under a token with an expiry timer; take_requests() pulls requests from the server and
 * passes each to answer(), on a thread of its own while there is room. answer() checks method,
 * origin and path, claims a slice under the offers_ lock and writes it after the lock is released.
 * An offer leaves the map when fully claimed, when expire() runs or in the destructor, and its
 * timer handle is dropped outside the lock each time.
 */
#include "framework/gtk/internal/raw_answers.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/io_error.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "framework/plugins/http_server.h"
#include "framework/runtime.h"

namespace framework::gtk {
namespace {

// Answers written side by side; beyond this the loop writes the next one itself.
constexpr std::size_t kMaxWriters = 16;
// Answers are megabytes: a larger send buffer wakes each writer less often.
constexpr int kSendBuffer = 4 << 20;

base::Result<base::UniqueFd> bind_loopback() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::fail("cannot listen on 127.0.0.1: " + base::IoError::last().text());
  // IPv4 loopback only: the page asks for 127.0.0.1, and nothing else on the network may connect.
  sockaddr_in addr{};
  // sin_port stays 0, so the system picks a free port; start() reads it back from the server.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail("cannot listen on 127.0.0.1: " + base::IoError::last().text());
  }
  return fd;
}

void reply_empty(net::Exchange& exchange, unsigned status) {
  (void)exchange.respond(net::ServerResponse{status, {}, {}});
}

}  // namespace

RawAnswers::RawAnswers(Options options) : options_(std::move(options)) {}

base::Result<std::unique_ptr<RawAnswers>> RawAnswers::start(Options options) {
  // Built first, so a failure in a later step goes out through the destructor, which allows for a
  // server_ not yet set.
  std::unique_ptr<RawAnswers> self(new RawAnswers(std::move(options)));
  ASSIGN_OR_RETURN(auto fd, bind_loopback());
  net::ServerOptions serving;
  serving.send_buffer_bytes = kSendBuffer;
  ASSIGN_OR_RETURN(self->server_, net::HttpServer::serve(std::move(fd), serving));
  self->port_ = self->server_->port();
  try {
    self->threads_.start("raw-answers", [raw = self.get()] { raw->take_requests(); });
  } catch (const std::system_error& e) {
    return base::fail(std::string("cannot start the raw-answer endpoint: ") + e.what());
  }
  return self;
}

RawAnswers::~RawAnswers() {
  // Shutdown comes before the join: take_requests() leaves its loop only once next() returns
  // empty.
  if (server_) server_->shutdown();
  threads_.join_all();
  // Taken out first: cancelling waits for an expiry that may be waiting for the lock.
  auto left = offers_.with_lock([](auto& offers) { return std::exchange(offers, {}); });
  left.clear();
}

void RawAnswers::take_requests() {
  while (auto exchange = server_->next()) {
    // The accepting thread is in threads_ too, so 17 running means 16 writers; the next answer is
    // then written here, and accepting waits for it.
    if (threads_.running() > kMaxWriters) {
      answer(std::move(*exchange));
      continue;
    }
    // Held jointly with the new thread's closure: if the start throws, the exchange is still here
    // to be answered.
    auto held = std::make_shared<net::Exchange>(std::move(*exchange));
    try {
      threads_.start("raw-answer", [this, held] { answer(std::move(*held)); });
    } catch (const std::system_error&) {
      answer(std::move(*held));
    }
  }
}

std::string RawAnswers::offer(std::vector<std::uint8_t> bytes, std::size_t parts) {
  std::string token = base::random_hex(16);
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Set under the lock, so its expiry finds the offer in place.
  offers_.with_lock([&](auto& offers) {
    Offer& o = offers[token];
    o.bytes = std::move(shared);
    // A count of 0 becomes 1 and 9 becomes 4, so the division and the shifts in answer() stay in
    // range.
    o.parts = std::clamp<std::size_t>(parts, 1, kMaxParts);
    o.expiry = runtime().timers().after(options_.lifetime, "raw-answers", [this, token] { expire(token); });
  });
  return "http://127.0.0.1:" + std::to_string(port_) + "/" + token;
}

std::size_t RawAnswers::waiting() const {
  return offers_.with_lock([](const auto& offers) { return offers.size(); });
}

// Finding nothing is normal, as answer() may have removed the offer first. The offer is moved out
// so that its bytes and timer handle are released after the lock.
void RawAnswers::expire(const std::string& token) {
  std::optional<Offer> gone = offers_.with_lock([&](auto& offers) -> std::optional<Offer> {
    auto it = offers.find(token);
    if (it == offers.end()) return std::nullopt;
    Offer o = std::move(it->second);
    offers.erase(it);
    return o;
  });
}

void RawAnswers::answer(net::Exchange exchange) {
  const net::ServerRequest& request = exchange.request();
  if (request.method != "GET") return reply_empty(exchange, 405);
  // Browsers always send the Origin of a cross-origin fetch and let no page forge it.
  const auto origin = request.header("Origin");
  if (!origin || *origin != options_.origin) return reply_empty(exchange, 403);
  // "/token" is the whole answer, "/token/i" its piece i.
  std::string_view wanted = request.target;
  // For example "/ab12/2?x" is cut to "/ab12/2" here, then gives token "ab12" and piece 2.
  wanted = wanted.substr(0, wanted.find_first_of("?#"));
  if (!wanted.starts_with('/')) return reply_empty(exchange, 404);
  wanted.remove_prefix(1);
  std::optional<std::size_t> piece;
  if (const auto slash = wanted.find('/'); slash != std::string_view::npos) {
    std::size_t i = 0;
    const auto digits = wanted.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    // Refuses "/token/", trailing text such as "1x", and numbers that overflow or reach kMaxParts;
    // whether the offer has that many pieces is checked under the lock.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || i >= kMaxParts) {
      return reply_empty(exchange, 404);
    }
    piece = i;
    wanted = wanted.substr(0, slash);
  }
  std::shared_ptr<const std::vector<std::uint8_t>> bytes;
  std::size_t from = 0, length = 0;
  // Claiming happens before any byte is written, so two requests cannot get the same piece, and a
  // transfer that breaks off cannot be repeated.
  std::optional<Offer> taken = offers_.with_lock([&](auto& offers) -> std::optional<Offer> {
    auto it = offers.find(wanted);
    if (it == offers.end()) return std::nullopt;
    Offer& o = it->second;
    const std::size_t size = o.bytes->size();
    // The whole answer is given only while no piece has gone out, and it sets every bit: 3 parts
    // give (1 << 3) - 1 = 7.
    if (!piece && o.served == 0) {
      bytes = o.bytes;
      length = size;
      o.served = (1u << o.parts) - 1;
    } else if (piece && *piece < o.parts && !(o.served & (1u << *piece))) {
      // Rounded up: 10 bytes in 4 parts give a step of 3 and lengths 3, 3, 3, 1. With 5 bytes the
      // step is 2, and piece 3 starts at min(5, 6) = 5 with length 0.
      const std::size_t step = (size + o.parts - 1) / o.parts;
      bytes = o.bytes;
      from = std::min(size, *piece * step);
      length = std::min(size - from, step);
      o.served |= 1u << *piece;
    }
    if (o.served != (1u << o.parts) - 1) return std::nullopt;
    Offer done = std::move(o);
    offers.erase(it);
    return done;
  });
  taken.reset();  // its expiry is cancelled
  // An unknown token, a spent piece and a piece number past the offer's parts all end here with
  // the same 404.
  if (!bytes) return reply_empty(exchange, 404);
  net::StreamedResponse response;
  response.status = 200;
  response.headers = {{"Access-Control-Allow-Origin", std::string(*origin)},
                      {"Cache-Control", "no-store"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"Content-Type", "application/octet-stream"}};
  response.length = length;
  // Only a view: `bytes` shares ownership of the vector and keeps it alive here even when the
  // offer has just been erased.
  response.body_bytes = std::string_view(reinterpret_cast<const char*>(bytes->data()) + from, length);
  (void)exchange.respond(std::move(response));
}

}  // namespace framework::gtk
