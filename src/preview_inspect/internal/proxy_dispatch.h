#pragma once
// The front side of a proxy: what each connection to the front port goes through before it is
// relayed raw to the upstream or handed to the inner server, and the raw-head helpers the relays
// share.
//
// Thread-safety: dispatch_connection runs on its connection's thread; the text helpers are pure.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "base/wake_fd.h"
#include "preview_inspect/inspect_proxy.h"
#include "web_fetch/web_fetch.h"

namespace framework::net {
class HttpServer;
}

namespace preview_inspect {

enum class Admission;

inline constexpr std::size_t kMaxHeadBytes = 65536;
// How long a page may take to send its first head.
inline constexpr std::chrono::milliseconds kHeadWait{30'000};

inline constexpr std::string_view kReply400 =
    "HTTP/1.1 400 Bad Request\r\nX-Zorv-Preview-Proxy-Error: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply403 =
    "HTTP/1.1 403 Forbidden\r\nX-Zorv-Preview-Proxy-Error: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
inline constexpr std::string_view kReply502 =
    "HTTP/1.1 502 Bad Gateway\r\nX-Zorv-Preview-Proxy-Error: 1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct ConnectionInputs {
  base::UniqueFd client;
  // The inner server, which takes over a connection that is not relayed raw.
  std::shared_ptr<framework::net::HttpServer> server;
  std::uint16_t front_port = 0;
  std::string origin;
  std::optional<web_fetch::SocketAddress> pinned;
  std::shared_ptr<ClearableJar> jar;  // present: strict
  std::shared_ptr<NavTokens> nav_tokens;
  std::shared_ptr<RelayRegistry> relays;   // every socket of the connection, shut at stop
  std::shared_ptr<base::CancelFlag> stop;  // set at stop: a connect still waiting gives up
  std::shared_ptr<void> held;              // kept while the connection lasts, also in the inner server
};

// Checks the first head (Host, target form, service workers, fetch metadata for raw relays) and
// relays the connection raw or hands the client itself to the inner server (no relay between
// them); closes everything else it holds.
void dispatch_connection(ConnectionInputs inputs);

// One request or response head up to and including the blank line (at most kMaxHeadBytes),
// consuming exactly those bytes: whatever follows stays in the socket. None on the end of the
// stream, an error, `wait` without a new byte, or `stop_fd` (when not -1) becoming readable.
[[nodiscard]] std::optional<std::string> read_head(int fd, std::chrono::milliseconds wait = kHeadWait,
                                                   int stop_fd = -1);

// The head as text: invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string head_text(std::string_view head);
// The trimmed value of the first header line of that name (ASCII case ignored).
[[nodiscard]] std::optional<std::string> head_header(std::string_view head, std::string_view name);
[[nodiscard]] std::string head_target(std::string_view head);
[[nodiscard]] std::string head_method(std::string_view head);
// "host:port" of an origin (the text after "://").
[[nodiscard]] std::string authority_of(std::string_view origin);
[[nodiscard]] Admission admit_head(bool strict, std::string_view head, const NavTokens* nav_tokens,
                                   std::uint16_t front_port);
// The request's absolute URL on the upstream, the cookie URL of a network upgrade.
[[nodiscard]] std::optional<base::Url> tunnel_url(std::string_view origin, std::string_view head);
[[nodiscard]] std::expected<base::UniqueFd, base::IoError> connect_by_name(std::string_view origin);
// A blocking stream to that address; the connect gives up after 10 s or when `stop` is set.
[[nodiscard]] std::expected<base::UniqueFd, base::IoError> connect_address(const base::SocketAddress& address,
                                                                           const base::CancelFlag* stop);

// Line rewrites; each result still ends in the blank line.
[[nodiscard]] std::string rewrite_upstream_headers(std::string_view head, std::string_view authority,
                                                   std::string_view origin);
// Every Cookie line dropped; the jar's value, when given, as the second line.
[[nodiscard]] std::string with_jar_cookie(std::string_view head, const std::optional<std::string>& cookie);
// Every Connection line dropped, "Connection: <value>" as the second line.
[[nodiscard]] std::string with_connection(std::string_view head, std::string_view value);

// Writes all bytes to a socket (no SIGPIPE); false when the peer went away.
bool write_raw(int fd, std::string_view bytes);

}  // namespace preview_inspect
