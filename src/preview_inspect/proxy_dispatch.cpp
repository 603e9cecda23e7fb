// Each connection to a proxy's front port: its first head checked, then relayed raw or handed to
// the inner server.
#include "preview_inspect/internal/proxy_dispatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/utf8.h"
#include "base/wake_fd.h"
#include "framework/plugins/http_server.h"
#include "preview_inspect/internal/cookie_jar.h"
#include "preview_inspect/internal/header_policy.h"
#include "preview_inspect/internal/head_lines.h"
#include "preview_inspect/proxy_forward.h"
#include "preview_inspect/internal/proxy_relays.h"

namespace preview_inspect {
namespace {

constexpr std::chrono::milliseconds kPinnedConnectWait{10'000};

// The name of a header line (text before its first colon), when it has a colon.
std::optional<std::string_view> raw_name(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return line.substr(0, colon);
}

bool named(std::string_view line, std::string_view lower_name) {
  const auto name = raw_name(line);
  return name && base::ascii_iequals(base::trim_unicode_white_space(*name), lower_name);
}

// The head with every line of that name removed and `line`, when given, as its second line.
std::string replacing_header(std::string_view head, std::string_view lower_name,
                             const std::optional<std::string>& line) {
  const auto lines = internal::head_lines(head);
  std::vector<std::string> kept{std::string(lines.front())};
  if (line) kept.push_back(*line);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!named(lines[i], lower_name)) kept.emplace_back(lines[i]);
  }
  return internal::joined_lines(kept);
}

std::vector<std::string_view> request_fields(std::string_view head) {
  std::string_view line = head.substr(0, head.find("\r\n"));
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    std::size_t start = 0;
    while (start < line.size()) {
      const auto step = base::decode_utf8_step(line, start);
      if (step.length == 0 || !step.scalar || !base::is_unicode_white_space(*step.scalar)) break;
      start += step.length;
    }
    line.remove_prefix(start);
    if (line.empty()) break;
    std::size_t end = 0;
    while (end < line.size()) {
      const auto step = base::decode_utf8_step(line, end);
      if (step.length == 0 || (step.scalar && base::is_unicode_white_space(*step.scalar))) break;
      end += step.length;
    }
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return fields;
}

void no_delay(int fd) {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A blocking stream; with `wait`, the connect gives up after it or when `stop` is set.
std::expected<base::UniqueFd, base::IoError> connect_to(const sockaddr* address, socklen_t length,
                                                        std::optional<std::chrono::milliseconds> wait,
                                                        const base::CancelFlag* stop = nullptr) {
  base::UniqueFd fd(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | (wait ? SOCK_NONBLOCK : 0), 0));
  if (!fd) return std::unexpected(base::IoError::last());
  if (::connect(fd.get(), address, length) == 0) {
  } else if (!wait || errno != EINPROGRESS) {
    return std::unexpected(base::IoError::last());
  } else {
    pollfd waits[2] = {{fd.get(), POLLOUT, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(waits, 2, static_cast<int>(wait->count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return std::unexpected(base::IoError::last());
    if (stop && stop->load()) return std::unexpected(base::IoError::custom(base::IoErrorKind::Interrupted, "stopped"));
    if (ready == 0) return std::unexpected(base::IoError::custom(base::IoErrorKind::TimedOut, "connect timed out"));
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(base::IoError::last());
    if (error != 0) return std::unexpected(base::IoError::from_errno(error));
  }
  if (wait) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return std::unexpected(base::IoError::last());
  }
  return fd;
}

bool printable_cookie(std::string_view value) {
  return std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

std::expected<base::UniqueFd, base::IoError> connect_address(const base::SocketAddress& pinned,
                                                             const base::CancelFlag* stop) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (const auto* v4 = std::get_if<web_fetch::Ipv4>(&pinned.ip)) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(pinned.port);
    std::memcpy(&in->sin_addr, v4->data(), 4);
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(pinned.port);
    std::memcpy(&in6->sin6_addr, std::get<web_fetch::Ipv6>(pinned.ip).data(), 16);
    length = sizeof(sockaddr_in6);
  }
  return connect_to(reinterpret_cast<const sockaddr*>(&storage), length, kPinnedConnectWait, stop);
}

std::string head_text(std::string_view head) { return base::utf8_lossy(head); }

std::optional<std::string> head_header(std::string_view head, std::string_view name) {
  const auto lines = internal::head_lines(head);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto line_name = raw_name(lines[i]);
    if (!line_name || !base::ascii_iequals(base::trim_unicode_white_space(*line_name), name)) continue;
    return std::string(base::trim_unicode_white_space(lines[i].substr(line_name->size() + 1)));
  }
  return std::nullopt;
}

std::string head_target(std::string_view head) {
  const auto fields = request_fields(head);
  return fields.size() < 2 ? std::string() : std::string(fields[1]);
}

std::string head_method(std::string_view head) {
  const auto fields = request_fields(head);
  return fields.empty() ? std::string() : std::string(fields[0]);
}

Admission admit_head(bool strict, std::string_view head, const NavTokens* nav_tokens, std::uint16_t front_port) {
  const auto token = strip_nav_token(head_target(head)).second;
  const bool token_admitted = nav_token_admitted(nav_tokens, token);
  const auto site = head_header(head, "sec-fetch-site");
  const auto mode = head_header(head, "sec-fetch-mode");
  const auto dest = head_header(head, "sec-fetch-dest");
  auto view = [](const std::optional<std::string>& value) -> std::optional<std::string_view> {
    if (!value) return std::nullopt;
    return *value;
  };
  const auto admitted = admit_request(strict, head_method(head), view(site), view(mode), view(dest), token_admitted);
  if (strict && admitted == Admission::NoFetchMetadata && is_upgrade_request(head)) {
    // A WebSocket opened by the page itself: only its own origin.
    if (head_header(head, "origin") == "http://127.0.0.1:" + std::to_string(front_port)) return Admission::Admitted;
  }
  return admitted;
}

std::optional<base::Url> tunnel_url(std::string_view origin, std::string_view head) {
  const auto target = head_target(head);
  if (target.starts_with('/')) {
    if (auto url = base::Url::parse(std::string(origin) + target)) return *std::move(url);
  }
  if (auto url = base::Url::parse(origin)) return *std::move(url);
  return std::nullopt;
}

std::expected<base::UniqueFd, base::IoError> connect_by_name(std::string_view origin) {
  const auto invalid = base::IoError::custom(base::IoErrorKind::InvalidInput, "invalid origin");
  auto url = base::Url::parse(origin);
  if (!url || !url->host) return std::unexpected(invalid);
  std::string_view host = *url->host;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  const auto port = url->port ? url->port : base::default_port(url->scheme);
  if (host.empty() || !port) return std::unexpected(invalid);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(*port);
  if (const int failed = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found); failed != 0) {
    return std::unexpected(base::IoError::custom(base::IoErrorKind::Other, ::gai_strerror(failed)));
  }
  std::expected<base::UniqueFd, base::IoError> last = std::unexpected(invalid);
  for (const addrinfo* at = found; at; at = at->ai_next) {
    last = connect_to(at->ai_addr, at->ai_addrlen, std::nullopt);
    if (last) break;
  }
  ::freeaddrinfo(found);
  return last;
}

std::string rewrite_upstream_headers(std::string_view head, std::string_view authority, std::string_view origin) {
  const std::string host_line = "Host: " + std::string(authority);
  const std::string origin_line = "Origin: " + std::string(origin);
  std::vector<std::string> lines;
  for (const auto line : internal::head_lines(head)) {
    const auto name = raw_name(line);
    if (name && base::ascii_iequals(*name, "host")) {
      lines.push_back(host_line);
    } else if (name && base::ascii_iequals(*name, "origin")) {
      lines.push_back(origin_line);
    } else {
      lines.emplace_back(line);
    }
  }
  return internal::joined_lines(lines);
}

std::string with_jar_cookie(std::string_view head, const std::optional<std::string>& cookie) {
  std::optional<std::string> line;
  if (cookie) line = "Cookie: " + *cookie;
  return replacing_header(head, "cookie", line);
}

bool write_raw(int fd, std::string_view bytes) { return base::send_all(fd, bytes) == 0; }

void dispatch_connection(ConnectionInputs in) {
  const int client = in.client.get();
  const bool strict = in.jar != nullptr;
  const std::string authority = authority_of(in.origin);
  // Tracked from the start, so a stop also ends a page that never finishes its head.
  auto client_entry = RelayRegistry::track(in.relays, client, -1);
  if (!client_entry) return;
  no_delay(client);
  auto head = read_head(client, kHeadWait);
  if (!head) return;
  const std::string text = head_text(*head);

  const auto host = head_header(text, "host");
  if (!host || !admits_host(base::ascii_lower(*host), in.front_port, strict)) return;
  const std::string target = head_target(text);
  if (!target.starts_with('/')) return (void)write_raw(client, kReply400);
  if (const auto worker = head_header(text, "service-worker"); worker && base::ascii_iequals(*worker, "script")) {
    return (void)write_raw(client, kReply403);
  }
  const bool raw = is_upgrade_request(text) || (!strict && is_event_stream_request(text));

  if (raw) {
    const auto admitted = admit_head(strict, text, in.nav_tokens.get(), in.front_port);
    if (admitted == Admission::Refused || admitted == Admission::NoFetchMetadata)
      return (void)write_raw(client, kReply403);
    if (strict && in.origin.starts_with("https://")) return (void)write_raw(client, kReply502);
  }
  if (!raw) {
    // The inner server reads on from the client itself, the head first: each request and
    // answer crosses one socket instead of two and a relay. Untracked first, as the server
    // closes it from now on; its stop ends the connection.
    client_entry.reset();
    if (in.server) (void)in.server->adopt(std::move(in.client), *std::move(head), std::move(in.held));
    return;
  }
  auto upstream = in.pinned ? connect_address(*in.pinned, in.stop.get()) : connect_by_name(in.origin);
  if (!upstream) return;
  const int up = upstream->get();
  const auto upstream_entry = RelayRegistry::track(in.relays, up, -1);
  if (!upstream_entry) return;
  no_delay(up);

  std::string sent;
  std::optional<std::string> cookie_url;
  if (!strict) {
    sent = rewrite_upstream_headers(text, authority, in.origin);
  } else {
    std::optional<std::string> cookie;
    if (const auto url = tunnel_url(in.origin, text)) {
      cookie_url = url->href();
      cookie = in.jar->cookies(*cookie_url);
      if (cookie && !printable_cookie(*cookie)) cookie.reset();
    }
    sent = with_connection(
        with_jar_cookie(without_browser_auth(with_clean_referer(rewrite_upstream_headers(text, authority, in.origin))),
                        cookie),
        "Upgrade");
  }
  if (!write_raw(up, sent)) return;
  if (strict && !relay_upgrade_head(up, client, in.jar.get(), cookie_url)) return;
  relay_both_ways(client, up);
}

}  // namespace preview_inspect
