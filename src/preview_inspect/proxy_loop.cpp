// The forwarding of a proxy's inner server: each request is checked, admitted and sent upstream
// on its connection's own thread (over that connection's kept-alive link to a loopback upstream,
// else through the one HTTP client), its answer passed back under the header policy, with HTML
// pages getting the page scripts. At most kMaxRequestsAtOnce are served at once; each on its
// own thread, so one hung upstream or endless stream holds no other request.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/ascii.h"
#include "base/log.h"
#include "base/net_address.h"
#include "base/trim.h"
#include "base/url.h"
#include "base/utf8.h"
#include "base/wake_fd.h"
#include "framework/plugins/http_client.h"
#include "framework/plugins/http_server.h"
#include "preview_inspect/internal/cookie_jar.h"
#include "preview_inspect/internal/header_policy.h"
#include "preview_inspect/internal/proxy_dispatch.h"
#include "preview_inspect/internal/proxy_parts.h"
#include "preview_inspect/internal/upstream_link.h"
#include "preview_inspect/preview_console.h"
#include "preview_inspect/proxy_forward.h"
#include "preview_inspect/internal/script_injection.h"

namespace preview_inspect {
namespace {

namespace net = framework::net;
using namespace std::chrono_literals;

constexpr std::string_view kConsoleSegment = "__zorv-preview-console";
constexpr std::string_view kOldWebKit =
    "Diese Vorschau braucht ein aktuelles WebKit (wie in Safari 16.4, also macOS 13.3 oder neuer) oder unter Linux "
    "ein aktuelles WebKitGTK. / This preview needs a current WebKit (as in Safari 16.4, macOS 13.3 or later) or, on "
    "Linux, a current WebKitGTK.";
// The upstream may run this far ahead of a slow page before its transfer is held.
constexpr std::size_t kAhead = std::size_t{1} << 20;

// The transfers in flight, so a stopping proxy cancels them and no request waits on its upstream.
class Calls {
 public:
  // False once stopped: the caller does not start.
  bool add(std::uint64_t& id, const std::shared_ptr<net::Transfer>& transfer) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    id = next_++;
    transfers_.emplace(id, transfer);
    return true;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    transfers_.erase(id);
  }
  void stop() {
    std::map<std::uint64_t, std::weak_ptr<net::Transfer>> running;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      running.swap(transfers_);
      slots_.notify_all();
    }
    for (auto& [id, weak] : running) {
      if (auto transfer = weak.lock()) transfer->cancel();
    }
  }
  // Waits for a free request slot; false when the proxy stopped meanwhile.
  bool take_slot() {
    std::unique_lock lock(mutex_);
    slots_.wait(lock, [&] { return stopped_ || busy_ < kMaxRequestsAtOnce; });
    if (stopped_) return false;
    ++busy_;
    return true;
  }
  void give_slot() {
    std::lock_guard lock(mutex_);
    --busy_;
    slots_.notify_all();
  }

 private:
  std::mutex mutex_;  // guards every member below
  std::condition_variable slots_;
  std::map<std::uint64_t, std::weak_ptr<net::Transfer>> transfers_;
  std::uint64_t next_ = 1;
  std::size_t busy_ = 0;
  bool stopped_ = false;
};

// One upstream exchange through the HTTP client, read on the calling thread: the head, then the
// body pulled as the page takes it (the transfer is held while the page lags).
class UpstreamCall final : public UpstreamBody {
 public:
  UpstreamCall(Calls& calls) : calls_(calls), state_(std::make_shared<State>()) {}
  ~UpstreamCall() override {
    if (transfer_) {
      transfer_->cancel();
      std::unique_lock lock(state_->mutex);
      state_->cv.wait(lock, [&] { return state_->end.has_value() || (state_->head && !*state_->head); });
    }
    if (id_) calls_.remove(id_);
  }
  UpstreamCall(const UpstreamCall&) = delete;
  UpstreamCall& operator=(const UpstreamCall&) = delete;

  base::Result<net::ResponseHead> begin(net::Request request) {
    auto state = state_;
    net::Events events;
    events.on_head = [state](base::Result<net::ResponseHead> head) {
      std::lock_guard lock(state->mutex);
      state->head = std::move(head);
      state->cv.notify_all();
    };
    events.on_data = [state](std::vector<std::uint8_t> chunk) {
      std::lock_guard lock(state->mutex);
      state->queued += chunk.size();
      state->chunks.push_back(std::move(chunk));
      state->cv.notify_all();
      state->held = state->queued >= kAhead;
      return state->held ? net::BodyFlow::Hold : net::BodyFlow::More;
    };
    events.on_end = [state](base::Status status) {
      std::lock_guard lock(state->mutex);
      state->end = std::move(status);
      state->cv.notify_all();
    };
    auto started = net::start(std::move(request), std::move(events));
    if (!started) return base::fail(std::move(started.error()));
    transfer_ = *std::move(started);
    if (!calls_.add(id_, transfer_)) transfer_->cancel();
    // The body flows as soon as it comes, with the head, instead of after a turn to ask for it;
    // the hold above still bounds how far it runs ahead.
    transfer_->read_body();
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->head.has_value(); });
    if (!*state_->head) {
      transfer_.reset();  // ended: no event is due any more
      return base::fail(state_->head->error());
    }
    return **state_->head;
  }

  // The next body bytes, as many of those queued as fit; 0 at the end.
  base::Result<std::size_t> read(std::span<char> buffer) override {
    bool resume = false;
    std::size_t n = 0;
    {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait(lock, [&] { return !state_->chunks.empty() || state_->end.has_value(); });
      if (state_->chunks.empty()) {
        if (!*state_->end) return base::fail(state_->end->error());
        return std::size_t{0};
      }
      while (n < buffer.size() && !state_->chunks.empty()) {
        auto& front = state_->chunks.front();
        const std::size_t piece = std::min(buffer.size() - n, front.size() - offset_);
        std::memcpy(buffer.data() + n, front.data() + offset_, piece);
        n += piece;
        offset_ += piece;
        if (offset_ == front.size()) {
          state_->chunks.pop_front();
          offset_ = 0;
        }
      }
      state_->queued -= n;
      if (state_->held && state_->queued <= kAhead / 4) {
        state_->held = false;
        resume = true;
      }
    }
    if (resume) transfer_->resume_body();
    return n;
  }

 private:
  struct State {
    std::mutex mutex;  // guards every member below
    std::condition_variable cv;
    std::optional<base::Result<net::ResponseHead>> head;
    std::deque<std::vector<std::uint8_t>> chunks;
    std::size_t queued = 0;
    bool held = false;
    std::optional<base::Status> end;
  };
  Calls& calls_;
  std::shared_ptr<State> state_;
  std::shared_ptr<net::Transfer> transfer_;
  std::uint64_t id_ = 0;
  std::size_t offset_ = 0;  // into the front chunk; only the reading thread touches it
};

}  // namespace

struct Forwarding::Loop {
  ForwardInputs in;
  bool strict = false;
  base::Url target;
  std::string authority;
  std::string own_origin;
  std::string console_path;
  std::optional<std::string> resolve_to;
  // Set for an http upstream on this machine: reached over each connection's own link.
  std::optional<LoopbackUpstream> loopback;
  Calls calls;
};

namespace {

using Loop = Forwarding::Loop;

void reply(net::Exchange& exchange, std::uint16_t status, std::string_view message = {}) {
  (void)exchange.respond(proxy_error_response(status, message));
}

bool is_console_route(const Loop& loop, std::string_view target) {
  std::string_view path = base::trim_front(target.substr(0, target.find('?')), "/");
  const auto slash = path.find('/');
  return slash != std::string_view::npos && path.substr(0, slash) == loop.in.console_token &&
         path.substr(slash + 1) == kConsoleSegment;
}

void serve_console(const Loop& loop, net::Exchange& exchange) {
  (void)exchange.send_continue();
  if (auto body = exchange.read_body_up_to(kMaxConsoleBody + 1); body && loop.in.console) {
    auto buffer = loop.in.console->with_lock([](auto& current) { return current; });
    if (buffer) buffer->ingest(*body);
  }
  (void)exchange.respond(net::ServerResponse{200, {}, ""});
}

std::string joined_values(const net::Headers& headers, std::string_view lower_name) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!base::ascii_iequals(name, lower_name)) continue;
    if (!out.empty()) out += ",";
    out += value;
  }
  return out;
}

std::optional<std::uint64_t> declared_length(const net::ServerRequest& request) {
  const auto value = request.header("Content-Length");
  if (!value) return std::nullopt;
  const std::string_view text = base::trim_ascii_space(*value);
  if (text.empty() || text.size() > 19 || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(std::string(text));
}

// The answer's body goes out as received: what was already read, then the rest as it comes.
base::Status pass_through(net::Exchange& exchange, const std::shared_ptr<UpstreamBody>& call,
                          const net::ResponseHead& head, net::Headers headers, std::string already) {
  auto sent = std::make_shared<std::size_t>(0);
  auto held = std::make_shared<std::string>(std::move(already));
  net::StreamedResponse answer;
  answer.status = static_cast<unsigned>(head.status);
  answer.headers = std::move(headers);
  answer.length = head.content_length;
  answer.body = [call, held, sent](std::span<char> buffer) -> base::Result<std::size_t> {
    if (*sent < held->size()) {
      const std::size_t n = std::min(buffer.size(), held->size() - *sent);
      std::memcpy(buffer.data(), held->data() + *sent, n);
      *sent += n;
      return n;
    }
    return call->read(buffer);
  };
  return exchange.respond(std::move(answer));
}

void proxy_once(Loop& loop, net::Exchange exchange, const std::shared_ptr<UpstreamLink>& link) {
  const net::ServerRequest& request = exchange.request();
  const auto host = request.header("Host");
  if (!host || !admits_host(base::ascii_lower(*host), loop.in.front_port, loop.strict)) return reply(exchange, 403);
  if (request.target.empty() || !request.target.starts_with('/')) return reply(exchange, 400);
  if (const auto worker = request.header("Service-Worker");
      worker && base::ascii_iequals(base::trim_ascii_space(*worker), "script")) {
    return reply(exchange, 403);
  }
  if (is_console_route(loop, request.target)) return serve_console(loop, exchange);

  std::string target = request.target;
  std::optional<std::string> token;
  if (loop.strict) std::tie(target, token) = strip_nav_token(request.target);
  const bool token_admitted = nav_token_admitted(loop.in.nav_tokens.get(), token);
  const Admission admission =
      admit_request(loop.strict, request.method, request.header("Sec-Fetch-Site"), request.header("Sec-Fetch-Mode"),
                    request.header("Sec-Fetch-Dest"), token_admitted);
  if (admission == Admission::Refused) return reply(exchange, 403);
  if (admission == Admission::NoFetchMetadata) return reply(exchange, 403, kOldWebKit);
  const std::optional<std::string> carried =
      admission == Admission::AdmittedByNavToken ? token : std::optional<std::string>();
  if (request.header("Upgrade"))
    return reply(exchange, 501, "WebSocket-Upgrades werden im Inspektionsmodus nicht unterstützt.");

  net::Request upstream;
  upstream.url = loop.in.origin + target;
  upstream.method = net::check_header(request.method, "") ? request.method : "GET";
  upstream.max_redirections = 0;
  upstream.connect_timeout = 10s;
  upstream.proxy = "";
  upstream.resolve_to = loop.resolve_to;
  upstream.headers.emplace_back("Accept-Encoding", "identity");
  upstream.headers.emplace_back("Host", loop.authority);
  // The page's own cookies never go to a network upstream; the jar's do.
  if (loop.strict && loop.in.jar) {
    if (auto cookie = loop.in.jar->cookies(upstream.url); cookie && net::check_header("Cookie", *cookie))
      upstream.headers.emplace_back("Cookie", *std::move(cookie));
  }
  for (const auto& [name, value] : request.headers) {
    if (auto kept = forwarded_request_header(name, value, loop.strict, loop.in.origin))
      upstream.headers.push_back(*std::move(kept));
  }

  if (const auto length = declared_length(request); length && *length > kMaxHeldBody) {
    return reply(exchange, 413, "Die Anfrage ist zu groß für die Vorschau (Limit: 32 MB).");
  }
  (void)exchange.send_continue();
  auto body = exchange.read_body_up_to(kMaxHeldBody + 1);
  if (!body) return reply(exchange, 400, "Anfrage konnte nicht gelesen werden.");
  if (body->size() > kMaxHeldBody)
    return reply(exchange, 413, "Die Anfrage ist zu groß für die Vorschau (Limit: 32 MB).");
  if (!body->empty()) {
    upstream.body.assign(body->begin(), body->end());
    upstream.body_mode = net::BodyMode::Always;
  }

  std::shared_ptr<UpstreamBody> call;
  base::Result<net::ResponseHead> got;
  if (link) {
    call = link;
    got = link->begin(upstream, target);
  } else {
    auto transfer = std::make_shared<UpstreamCall>(loop.calls);
    call = transfer;
    got = transfer->begin(std::move(upstream));
  }
  if (!got) return reply(exchange, 502, "Dev-Server nicht erreichbar: " + got.error());
  const net::ResponseHead& head = *got;

  if (loop.strict && loop.in.jar) {
    std::vector<std::string> set_cookies;
    for (const auto& [name, value] : head.headers) {
      if (base::ascii_iequals(name, "set-cookie")) set_cookies.push_back(value);
    }
    if (!set_cookies.empty()) loop.in.jar->set_cookies(set_cookies, loop.in.origin + target);
  }
  if (loop.strict && (head.status == 401 || head.status == 407) && offers_browser_auth(head.headers)) {
    return reply(exchange, 403, kAuthRefusalMessage);
  }

  std::string content_type;
  for (const auto& [name, value] : head.headers) {
    if (!base::ascii_iequals(name, "content-type")) continue;
    if (std::ranges::all_of(value, [](char c) { return c == '\t' || (c > 0x20 && c < 0x7f) || c == ' '; }))
      content_type = base::ascii_lower(value);
    break;
  }
  const auto location = [&](std::string_view value) {
    return rewrite_location(value, loop.target, loop.own_origin, carried);
  };
  const auto as_received = [&] {
    return passed_response_headers(head.headers, loop.strict, BodyBytes::AsReceived, location);
  };
  const bool bodiless =
      head.status < 200 || head.status == 204 || head.status == 304 || base::ascii_iequals(request.method, "HEAD");
  const bool too_large = head.content_length && *head.content_length > kMaxHeldBody;
  if (!content_type.starts_with("text/html") || bodiless || too_large) {
    (void)pass_through(exchange, call, head, as_received(), {});
    return;
  }

  auto page = read_body_up_to(*call, kMaxHeldBody + 1);
  if (!page) return reply(exchange, 502, "Antwort des Dev-Servers unlesbar: " + page.error());
  // Above the bound the page goes on unchanged, without scripts, rather than being held whole.
  if (page->size() > kMaxHeldBody) {
    (void)pass_through(exchange, call, head, as_received(), *std::move(page));
    return;
  }
  const std::string coding = joined_values(head.headers, "content-encoding");
  auto decoded = decode_content(coding, *page);
  if (!decoded) {
    // A coding we cannot undo: the page as it came, readable by the browser, without scripts.
    (void)exchange.respond(net::ServerResponse{static_cast<unsigned>(head.status), as_received(), *std::move(page)});
    return;
  }
  net::Headers headers = passed_response_headers(head.headers, loop.strict, BodyBytes::Decoded, location);
  if (auto fixed = content_type_with_meta_charset(content_type, *decoded)) {
    std::erase_if(headers, [](const auto& header) { return base::ascii_iequals(header.first, "content-type"); });
    headers.emplace_back("Content-Type", *std::move(fixed));
  }
  // Every proxied page answers only the app's own shell, whatever kind of proxy serves it.
  std::string injected = preview_inspect::inject_preview_scripts(*std::move(decoded), loop.console_path,
                                                                 /*restrict_host_origins=*/true, loop.strict);
  (void)exchange.respond(
      net::ServerResponse{static_cast<unsigned>(head.status), std::move(headers), std::move(injected)});
}

bool is_address_literal(const std::string& host) {
  return base::classify_host(host).form == base::HostClass::Form::Literal;
}

}  // namespace

base::Result<std::shared_ptr<Forwarding>> Forwarding::make(ForwardInputs inputs) {
  auto parsed = base::Url::parse(inputs.origin);
  if (!parsed) return base::fail("Inspektor-Proxy-Ziel ungültig: " + parsed.error());
  auto loop = std::make_shared<Loop>();
  loop->in = std::move(inputs);
  const ForwardInputs& in = loop->in;
  loop->strict = in.jar != nullptr;
  loop->target = *std::move(parsed);
  loop->authority = authority_of(in.origin);
  loop->own_origin = "http://127.0.0.1:" + std::to_string(in.front_port);
  loop->console_path = "/" + in.console_token + "/" + std::string(kConsoleSegment);
  // A domain name goes to the pinned address only; an address literal is the pinned one already.
  if (in.pinned && loop->target.host && !is_address_literal(*loop->target.host)) {
    loop->resolve_to = base::ip_text(in.pinned->ip);
  }
  if (!loop->strict && !in.pinned) loop->loopback = loopback_upstream(in.origin);
  return std::make_shared<Forwarding>(std::move(loop));
}

std::function<net::RequestHandler()> Forwarding::per_connection() const {
  return [loop = loop_]() -> net::RequestHandler {
    std::shared_ptr<UpstreamLink> link;
    if (loop->loopback) link = std::make_shared<UpstreamLink>(*loop->loopback, loop->in.stopping);
    return [loop, link](net::Exchange exchange) {
      if (!loop->calls.take_slot()) return;  // stopped: closed unanswered
      struct Slot {
        Calls& calls;
        ~Slot() { calls.give_slot(); }
      } slot{loop->calls};
      proxy_once(*loop, std::move(exchange), link);
    };
  };
}

void Forwarding::stop() { loop_->calls.stop(); }

}  // namespace preview_inspect
