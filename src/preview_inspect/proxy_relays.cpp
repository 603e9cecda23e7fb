#include "preview_inspect/internal/proxy_relays.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/panic_barrier.h"
#include "base/signal_stack.h"
#include "base/trim.h"
#include "base/utf8.h"
#include "preview_inspect/internal/cookie_jar.h"
#include "preview_inspect/internal/header_policy.h"
#include "preview_inspect/internal/head_lines.h"
#include "preview_inspect/internal/proxy_dispatch.h"
#include "preview_inspect/internal/proxy_record.h"

namespace preview_inspect {
namespace {

constexpr std::size_t kCopyBuffer = 64 * 1024;

// A line whose untrimmed name is `lower_name` (any case); its value after the colon.
std::optional<std::string_view> exact_named(std::string_view line, std::string_view lower_name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !base::ascii_iequals(line.substr(0, colon), lower_name)) return std::nullopt;
  return line.substr(colon + 1);
}

// A header line after the first whose trimmed name is `lower_name`; its trimmed value.
std::optional<std::string_view> trimmed_named(std::string_view line, std::string_view lower_name) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos ||
      !base::ascii_iequals(base::trim_unicode_white_space(line.substr(0, colon)), lower_name)) {
    return std::nullopt;
  }
  return base::trim_unicode_white_space(line.substr(colon + 1));
}

template <typename T>
std::optional<T> parse_number(std::string_view text, unsigned base_digits) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (base_digits == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base_digits == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    if (value > (std::numeric_limits<T>::max() - digit) / base_digits) return std::nullopt;
    value = static_cast<T>(value * base_digits + digit);
  }
  return value;
}

bool send_all(int socket, std::string_view bytes) { return base::send_all(socket, bytes) == 0; }

void shut_both(int upstream, int client) {
  ::shutdown(upstream, SHUT_RDWR);
  ::shutdown(client, SHUT_RDWR);
}

// Waits until the socket has bytes (or its end); false when `wait` passed first or `stop_fd`
// became readable.
bool wait_readable(int socket, std::optional<std::chrono::milliseconds> wait, int stop_fd) {
  const auto deadline = std::chrono::steady_clock::now() + wait.value_or(std::chrono::milliseconds(0));
  for (;;) {
    int limit = -1;
    if (wait) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      limit = static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
    }
    pollfd p[2] = {{socket, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int got = ::poll(p, stop_fd >= 0 ? 2 : 1, limit);
    if (got > 0) return (p[1].revents & POLLIN) == 0 || stop_fd < 0;
    if (got < 0 && errno != EINTR) return true;  // the read reports it
  }
}

// Bytes up to and including `terminator`, peeked first so nothing after it is taken. `wait`
// bounds each wait for new bytes.
std::expected<std::string, base::IoError> read_through(int socket, std::string_view terminator, std::size_t limit,
                                                       std::optional<std::chrono::milliseconds> wait, int stop_fd) {
  std::string got;
  std::array<char, 8192> peek;
  for (;;) {
    if (!wait_readable(socket, wait, stop_fd)) {
      return std::unexpected(base::IoError::custom(base::IoErrorKind::TimedOut, "no answer in time"));
    }
    const ssize_t n = ::recv(socket, peek.data(), std::min(peek.size(), limit - got.size()), MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::IoError::last());
    if (n == 0) return std::unexpected(base::IoError::custom(base::IoErrorKind::UnexpectedEof, "unexpected end"));
    const std::size_t before = got.size();
    got.append(peek.data(), static_cast<std::size_t>(n));
    const auto from = before >= terminator.size() ? before - (terminator.size() - 1) : 0;
    const auto at = got.find(terminator, from);
    const std::size_t take = at == std::string::npos ? got.size() - before : at + terminator.size() - before;
    got.resize(before + take);
    // Exactly the peeked bytes that belong to us; the socket cannot lose peeked bytes to anyone else.
    std::size_t taken = 0;
    while (taken < take) {
      const ssize_t r = ::recv(socket, peek.data(), std::min(peek.size(), take - taken), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0)
        return std::unexpected(r < 0 ? base::IoError::last()
                                     : base::IoError::custom(base::IoErrorKind::UnexpectedEof, "unexpected end"));
      taken += static_cast<std::size_t>(r);
    }
    if (at != std::string::npos) return got;
    if (got.size() >= limit) {
      return std::unexpected(base::IoError::custom(base::IoErrorKind::InvalidData, "head or line too long"));
    }
  }
}

// Copies exactly `count` bytes, or until the end when none; false when fewer came or a write failed.
bool copy_bytes(int from, int to, std::optional<std::uint64_t> count) {
  std::vector<char> buffer(kCopyBuffer);
  std::uint64_t left = count.value_or(std::numeric_limits<std::uint64_t>::max());
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = ::recv(from, buffer.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return !count.has_value();
    if (!send_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
    left -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool only_white(std::string_view line) {
  return std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

void relay_chunked(int upstream, int client) {
  for (;;) {
    auto line = read_line(upstream);
    if (!line || !send_all(client, *line)) return;
    const std::string text = base::utf8_lossy(*line);
    const std::string_view size_text = base::trim_unicode_white_space(std::string_view(text).substr(0, text.find(';')));
    const auto size = parse_number<std::uint64_t>(size_text, 16);
    if (!size) return;  // bad chunk size
    if (*size > 0) {
      if (*size > std::numeric_limits<std::uint64_t>::max() - 2 || !copy_bytes(upstream, client, *size + 2)) return;
      continue;
    }
    for (;;) {
      auto trailer = read_line(upstream);
      if (!trailer || !send_all(client, *trailer)) return;
      if (only_white(*trailer)) return;
    }
  }
}

}  // namespace

bool is_upgrade_request(std::string_view head) {
  return std::ranges::any_of(internal::head_lines(head), [](std::string_view line) {
    const auto value = exact_named(line, "upgrade");
    return value && !base::trim_unicode_white_space(*value).empty();
  });
}

bool is_event_stream_request(std::string_view head) {
  return std::ranges::any_of(internal::head_lines(head), [](std::string_view line) {
    const auto value = exact_named(line, "accept");
    return value && base::ascii_lower(*value).find("text/event-stream") != std::string::npos;
  });
}

std::optional<std::uint16_t> head_status(std::string_view head) {
  std::string_view first = head.substr(0, head.find("\r\n"));
  constexpr std::string_view kWhite = " \t\n\v\f\r";
  first = base::trim_front(first, kWhite);
  const auto end = first.find_first_of(kWhite);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view second = base::trim_front(first.substr(end), kWhite);
  second = second.substr(0, second.find_first_of(kWhite));
  return parse_number<std::uint16_t>(second, 10);
}

std::string with_connection(std::string_view head, std::string_view value) {
  // On response heads too: the relay passes a network upgrade's final answer with "close".
  const auto lines = internal::head_lines(head);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0 && trimmed_named(lines[i], "connection")) continue;
    out.emplace_back(lines[i]);
    if (i == 0) out.push_back("Connection: " + std::string(value));
  }
  return internal::joined_lines(out);
}

std::optional<std::string> read_head(int fd, std::chrono::milliseconds wait, int stop_fd) {
  auto head = read_through(fd, "\r\n\r\n", kMaxHeadBytes, wait, stop_fd);
  if (!head) return std::nullopt;
  return *std::move(head);
}

std::expected<std::string, base::IoError> read_line(int socket) {
  return read_through(socket, "\n", kMaxHeadBytes, std::nullopt, -1);
}

void pipe(base::UniqueFd from, base::UniqueFd to) {
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    const ssize_t n = ::read(from.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!send_all(to.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) break;
  }
  ::shutdown(to.get(), SHUT_WR);
  ::shutdown(from.get(), SHUT_RD);
}

bool relay_upgrade_head(int upstream, int client, ClearableJar* jar, const std::optional<std::string>& url,
                        std::chrono::milliseconds wait) {
  const auto raw = read_head(upstream, wait);
  if (!raw) {
    shut_both(upstream, client);
    return false;
  }
  const std::string text = base::utf8_lossy(*raw);
  const auto lines = internal::head_lines(text);
  std::vector<std::string> kept;
  std::vector<std::string> cookies;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      // A bare CR, LF or NUL would let the upstream write a header of its choosing to the page.
      if (lines[i].find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) continue;
      if (auto value = trimmed_named(lines[i], "set-cookie")) {
        cookies.emplace_back(*value);
        continue;
      }
    }
    kept.emplace_back(lines[i]);
  }
  // Cookies stay in the jar; none reaches the page.
  if (url && jar) jar->set_cookies(cookies, *url);
  std::string head = internal::joined_lines(kept);
  const auto status = head_status(head);
  if (status && (*status == 401 || *status == 407)) {
    const auto head_lines = internal::head_lines(head);
    const bool browser_auth = std::ranges::any_of(head_lines.begin() + 1, head_lines.end(), [](std::string_view line) {
      auto value = trimmed_named(line, "www-authenticate");
      if (!value) value = trimmed_named(line, "proxy-authenticate");
      return value && challenge_offers_browser_auth(*value);
    });
    if (browser_auth) {
      const std::string body(kAuthRefusalMessage);
      (void)send_all(client,
                     "HTTP/1.1 403 Forbidden\r\nX-Zorv-Preview-Proxy-Error: 1\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      shut_both(upstream, client);
      return false;
    }
  }
  head = without_browser_auth(head);
  if (status == 101) {
    if (send_all(client, head)) return true;
    shut_both(upstream, client);
    return false;
  }
  head = with_connection(head, "close");
  if (!send_all(client, head)) {
    shut_both(upstream, client);
    return false;
  }
  const bool bodiless = !status || (*status >= 100 && *status <= 199) || *status == 204 || *status == 304;
  if (!bodiless) {
    const auto head_lines = internal::head_lines(head);
    std::optional<std::string_view> coding;
    std::optional<std::string_view> length;
    for (std::size_t i = 1; i < head_lines.size(); ++i) {
      if (!coding) coding = trimmed_named(head_lines[i], "transfer-encoding");
      if (!length) length = trimmed_named(head_lines[i], "content-length");
    }
    if (coding && base::ascii_lower(*coding).find("chunked") != std::string::npos) {
      relay_chunked(upstream, client);
    } else if (const auto count = length ? parse_number<std::uint64_t>(*length, 10) : std::nullopt) {
      (void)copy_bytes(upstream, client, *count);
    } else {
      (void)copy_bytes(upstream, client, std::nullopt);
    }
  }
  shut_both(upstream, client);
  return false;
}

RelayRegistry::Entry::Entry(Entry&& other) noexcept
    : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}

RelayRegistry::Entry::~Entry() {
  if (registry_ && id_) registry_->forget(id_);
}

std::optional<RelayRegistry::Entry> RelayRegistry::track(const std::shared_ptr<RelayRegistry>& registry, int client,
                                                         int upstream) {
  std::lock_guard lock(registry->mutex_);
  if (registry->shut_) return std::nullopt;
  const auto id = registry->next_id_++;
  registry->sockets_.emplace(id, std::pair{client, upstream});
  return Entry(registry, id);
}

void RelayRegistry::shut_all() {
  std::lock_guard lock(mutex_);
  shut_ = true;
  // Under the lock: an entry's sockets stay open until it is forgotten, so no number here is reused.
  for (const auto& [id, sockets] : sockets_) shut_both(sockets.first, sockets.second);
}

std::size_t RelayRegistry::open() const {
  std::lock_guard lock(mutex_);
  return sockets_.size();
}

void RelayRegistry::forget(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  sockets_.erase(id);
}

void relay_both_ways(int client, int upstream) {
  base::UniqueFd client_in(::fcntl(client, F_DUPFD_CLOEXEC, 0));
  base::UniqueFd client_out(::fcntl(client, F_DUPFD_CLOEXEC, 0));
  base::UniqueFd upstream_in(::fcntl(upstream, F_DUPFD_CLOEXEC, 0));
  base::UniqueFd upstream_out(::fcntl(upstream, F_DUPFD_CLOEXEC, 0));
  if (!client_in || !client_out || !upstream_in || !upstream_out) {
    shut_both(upstream, client);
    return;
  }
  std::thread up;
  try {
    up = base::start_thread([from = std::move(client_in), to = std::move(upstream_out)]() mutable {
      base::guard_os_callback("preview-relay", [&] { pipe(std::move(from), std::move(to)); });
    });
  } catch (const std::system_error&) {
    shut_both(upstream, client);
    return;
  }
  pipe(std::move(upstream_in), std::move(client_out));
  up.join();
}

std::shared_ptr<RelayRegistry> make_relay_registry() { return std::make_shared<RelayRegistry>(); }

void shut_relays(RelayRegistry& relays) { relays.shut_all(); }

}  // namespace preview_inspect
