#include "preview_inspect/internal/upstream_link.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/url.h"
#include "framework/plugins/http_body_parser.h"
#include "preview_inspect/internal/head_lines.h"
#include "preview_inspect/internal/proxy_dispatch.h"

namespace preview_inspect {
namespace http = boost::beast::http;
namespace net = framework::net;

namespace {

constexpr std::size_t kBuffer = 64 * 1024;
// An answer's head may be this long: more than a page's request head, as the HTTP client allows.
constexpr std::size_t kMaxAnswerHead = 256 * 1024;

// A line Beast would refuse, and the page must never get: a bare CR, LF or NUL, another control
// byte, or no field name before the colon.
bool unfit_line(std::string_view line) {
  if (std::ranges::any_of(line, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
      }))
    return true;
  if (line.starts_with(' ') || line.starts_with('\t')) return false;  // a folded line goes on
  const auto colon = line.find(':');
  return colon == std::string_view::npos || !net::check_header(line.substr(0, colon), "");
}

// The head without its unfit lines (a folded line goes with the line it continues); `raw` itself
// when every line is fit.
std::optional<std::string> cleaned_head(std::string_view raw) {
  const auto lines = internal::head_lines(raw);
  const std::size_t fields_end = lines.size() - 2;  // the blank line and the empty rest after it
  bool clean = true;
  for (std::size_t i = 1; i < fields_end && clean; ++i) clean = !unfit_line(lines[i]);
  if (clean) return std::nullopt;
  std::vector<std::string> kept{std::string(lines.front())};
  bool dropping = false;
  for (std::size_t i = 1; i < fields_end; ++i) {
    const bool folded = lines[i].starts_with(' ') || lines[i].starts_with('\t');
    dropping = unfit_line(lines[i]) || (folded && (dropping || kept.size() == 1));
    if (!dropping) kept.emplace_back(lines[i]);
  }
  kept.emplace_back();
  kept.emplace_back();
  return internal::joined_lines(kept);
}

bool is_cancelled(const std::shared_ptr<base::CancelFlag>& stop) { return stop && stop->load(); }

}  // namespace

// Records the answer's head.
struct UpstreamLink::Parser final : net::BodySinkParser<false> {
  net::ResponseHead head;

 private:
  void on_request_impl(http::verb, StringView, StringView, int, ErrorCode&) override {}
  void on_response_impl(int code, StringView reason, int, ErrorCode&) override {
    head.status = code;
    head.status_text.assign(reason.data(), reason.size());
  }
  void on_field_impl(http::field, StringView name, StringView value, ErrorCode&) override {
    head.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
};

base::Result<std::string> read_body_up_to(UpstreamBody& body, std::size_t limit) {
  std::string out;
  std::vector<char> buffer(kBuffer);
  while (out.size() < limit) {
    ASSIGN_OR_RETURN(const std::size_t got,
                     body.read(std::span(buffer.data(), std::min(buffer.size(), limit - out.size()))));
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  return out;
}

std::optional<LoopbackUpstream> loopback_upstream(std::string_view origin) {
  auto url = base::Url::parse(origin);
  if (!url || url->scheme != "http" || !url->host) return std::nullopt;
  const base::HostClass host = base::classify_host(*url->host);
  if (!host.is_loopback()) return std::nullopt;
  return LoopbackUpstream{.address = host.address, .port = url->port.value_or(80), .origin = std::string(origin)};
}

UpstreamLink::UpstreamLink(LoopbackUpstream upstream, std::shared_ptr<base::CancelFlag> stop)
    : upstream_(std::move(upstream)), stop_(std::move(stop)), buffer_(kBuffer) {}

UpstreamLink::~UpstreamLink() = default;

bool UpstreamLink::reusable() const { return fd_ && answer_done_ && keep_; }

void UpstreamLink::drop() {
  fd_.reset();
  parser_.reset();
  begin_ = end_ = 0;
  answer_done_ = true;
  keep_ = false;
}

base::Status UpstreamLink::connect() {
  // A localhost name is this machine whatever a resolver says: its two loopback addresses, the
  // one that answered last time first.
  std::vector<base::IpAddress> candidates;
  if (upstream_.address) {
    candidates.push_back(*upstream_.address);
  } else {
    if (connected_to_) candidates.push_back(*connected_to_);
    for (base::IpAddress loopback : {base::IpAddress(base::Ipv4{127, 0, 0, 1}),
                                     base::IpAddress(base::Ipv6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})}) {
      if (std::ranges::find(candidates, loopback) == candidates.end()) candidates.push_back(loopback);
    }
  }
  std::string why = "no address";
  for (const auto& address : candidates) {
    auto connected = connect_address(base::SocketAddress{address, upstream_.port}, stop_.get());
    if (!connected) {
      why = connected.error().text();
      continue;
    }
    const int one = 1;  // a request's last segment goes at once, as the HTTP client sends it
    (void)::setsockopt(connected->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int flags = ::fcntl(connected->get(), F_GETFL);
    if (flags < 0 || ::fcntl(connected->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
      why = base::IoError::last().text();
      continue;
    }
    fd_ = *std::move(connected);
    connected_to_ = address;
    return {};
  }
  return base::fail("error sending request for url (" + upstream_.origin + "): " + why);
}

base::Status UpstreamLink::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (is_cancelled(stop_)) return base::fail("request cancelled");
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::fail(base::IoError::last().text());
    pollfd waits[2] = {{fd_.get(), POLLOUT, 0}, {stop_ ? stop_->fd() : -1, POLLIN, 0}};
    (void)::poll(waits, 2, stop_ ? stop_->poll_limit(-1) : -1);
  }
  return {};
}

base::Result<std::size_t> UpstreamLink::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    if (begin_ > 0) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (buffer_.size() < kMaxAnswerHead) {
      buffer_.resize(buffer_.size() * 2);  // only a long head needs it whole
    } else {
      return base::fail("the answer's head is too long");
    }
  }
  for (;;) {
    if (is_cancelled(stop_)) return base::fail("request cancelled");
    const ssize_t n = ::recv(fd_.get(), buffer_.data() + end_, buffer_.size() - end_, 0);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      received_ = true;
      return static_cast<std::size_t>(n);
    }
    if (n == 0) return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return base::fail(base::IoError::last().text());
    pollfd waits[2] = {{fd_.get(), POLLIN, 0}, {stop_ ? stop_->fd() : -1, POLLIN, 0}};
    (void)::poll(waits, 2, stop_ ? stop_->poll_limit(-1) : -1);
  }
}

base::Result<net::ResponseHead> UpstreamLink::read_answer_head(bool head_request) {
  for (;;) {
    std::size_t end;
    for (;;) {
      const std::string_view held(buffer_.data() + begin_, end_ - begin_);
      end = held.find("\r\n\r\n");
      if (end != std::string_view::npos) break;
      if (held.size() >= kMaxAnswerHead) return base::fail("the answer's head is too long");
      ASSIGN_OR_RETURN(const std::size_t got, fill());
      if (got == 0) return base::fail("the upstream closed the connection before it answered");
    }
    const std::string_view raw(buffer_.data() + begin_, end + 4);
    const auto cleaned = cleaned_head(raw);
    const std::string_view head_bytes = cleaned ? std::string_view(*cleaned) : raw;
    parser_ = std::make_unique<Parser>();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxAnswerHead));
    parser_->body_limit(boost::none);
    if (head_request) parser_->skip(true);
    boost::beast::error_code ec;
    (void)parser_->put(boost::asio::buffer(head_bytes.data(), head_bytes.size()), ec);
    if (ec || !parser_->is_header_done()) return base::fail("the answer's head is unreadable: " + ec.message());
    begin_ += end + 4;
    const long status = parser_->head.status;
    if (status >= 100 && status < 200 && status != 101) continue;  // an interim answer
    net::ResponseHead head = std::move(parser_->head);
    if (head.status_text.empty()) head.status_text = std::string(net::reason_phrase(status));
    if (const auto length = parser_->content_length()) head.content_length = *length;
    answer_done_ = parser_->is_done() || status == 101;
    keep_ = answer_done_ && status != 101 && parser_->keep_alive() && begin_ == end_;
    return head;
  }
}

base::Result<net::ResponseHead> UpstreamLink::begin(const net::Request& request, std::string_view target) {
  // Written as the HTTP client writes it: the caller's fields in order, curl's default Accept
  // when there is none, a length wherever a body can go.
  const bool head_request = request.method == "HEAD";
  const bool no_body = head_request || (request.method == "GET" &&
                                        (request.body.empty() || request.body_mode == net::BodyMode::ByMethod));
  std::string out;
  out.reserve(512 + (no_body ? 0 : request.body.size()));
  out.append(request.method).append(" ").append(target).append(" HTTP/1.1\r\n");
  TRY(net::check_header(request.method, ""));
  bool accept = false;
  for (const auto& [name, value] : request.headers) {
    TRY(net::check_header(name, value));
    accept = accept || base::ascii_iequals(name, "accept");
    out.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (!accept) out.append("Accept: */*\r\n");
  if (!no_body) out.append("Content-Length: ").append(std::to_string(request.body.size())).append("\r\n");
  out.append("\r\n");
  if (!no_body) out.append(reinterpret_cast<const char*>(request.body.data()), request.body.size());

  // An answer left unread, or a kept connection the upstream has closed or written to unasked,
  // cannot carry this request.
  bool reused = false;
  if (fd_) {
    char probe;
    const ssize_t peeked = reusable() ? ::recv(fd_.get(), &probe, 1, MSG_PEEK | MSG_DONTWAIT) : 0;
    reused = peeked < 0 && errno == EAGAIN;  // EWOULDBLOCK is EAGAIN here
    if (!reused) drop();
  }
  for (;;) {
    if (!fd_) TRY(connect());
    begin_ = end_ = 0;
    received_ = false;
    answer_done_ = false;
    keep_ = false;
    auto sent = send(out);
    base::Result<net::ResponseHead> head =
        sent ? read_answer_head(head_request) : base::Result<net::ResponseHead>(base::fail(sent.error()));
    if (head) {
      head->url = upstream_.origin + std::string(target);
      return head;
    }
    // The upstream closed the kept connection as the request went out: once more on a new one.
    const bool again = reused && !received_ && !is_cancelled(stop_);
    drop();
    if (!again) return base::fail("error sending request for url (" + upstream_.origin + "): " + head.error());
    reused = false;
  }
}

base::Result<std::size_t> UpstreamLink::read(std::span<char> buffer) {
  if (buffer.empty() || !parser_ || answer_done_) return std::size_t{0};
  for (;;) {
    if (begin_ < end_) {
      parser_->sink = buffer;
      parser_->delivered = 0;
      boost::beast::error_code ec;
      const std::size_t used = parser_->put(boost::asio::buffer(buffer_.data() + begin_, end_ - begin_), ec);
      begin_ += used;
      const std::size_t got = parser_->delivered;
      parser_->sink = {};
      if (parser_->is_done()) {
        answer_done_ = true;
        keep_ = parser_->keep_alive() && begin_ == end_;
      }
      if (got > 0) return got;
      if (answer_done_) return std::size_t{0};
      if (ec && ec != http::error::need_more) {
        drop();
        return base::fail("the answer's body is unreadable: " + ec.message());
      }
      if (used > 0) continue;
    }
    auto got = fill();
    if (!got) {
      const std::string why = got.error();
      drop();
      return base::fail(why);
    }
    if (*got == 0) {
      // An answer without a length ends with the connection.
      boost::beast::error_code ec;
      if (parser_->need_eof()) {
        parser_->put_eof(ec);
        if (!ec) {
          answer_done_ = true;
          keep_ = false;
          return std::size_t{0};
        }
      }
      drop();
      return base::fail("the upstream ended the answer before its end");
    }
  }
}

}  // namespace preview_inspect
