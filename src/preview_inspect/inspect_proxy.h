#pragma once
// The inspecting proxy: one reverse proxy per upstream origin, each a front listener on 127.0.0.1
// (the only address a page sees) and an inner HTTP server that forwards requests and injects the
// page scripts. A proxy to a host of the local network (a network proxy) is pinned to the address
// its check accepted and keeps a cookie jar and navigation tokens of its own. Also the pieces the
// file server shares: the tainted ports (front ports once given to a network preview, kept across
// restarts so no later page gets that origin and its stored data), binding loopback listeners that
// avoid them, the loopback Host checks and the navigation-token helpers of page URLs. The own-port
// registry is web_fetch/own_ports.h.
//
// Threads: every proxy owns its threads (front loop, one per connection, at most
// kMaxConnections: a connection that is not relayed raw goes on in the inner server's own thread
// after its first head, which forwards its requests itself); shut_down ends and joins them.
// Thread-safety: lock order proxies -> (own ports | tainted ports | a console slot | a token
// store); the unattended lock is never held with the proxies lock. The tainted ports sit behind
// their own lock, taken for one test or change only. The text helpers are pure.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/io_error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "web_fetch/web_fetch.h"

namespace framework {
class App;
}
namespace preview_inspect {
class ConsoleBuffer;
}

namespace preview_inspect {

inline constexpr std::size_t kMaxTaintedPorts = 4096;

// Loads preview-network-ports.json from the application-data folder and keeps saving there. An
// empty path (no data folder) keeps the ports in memory only: a shared temporary folder would let
// another user plant the file or a link in its place.
void init_tainted_ports(const std::filesystem::path& app_data_dir);
// Appends the port (a duplicate moves to the end, the oldest beyond 4096 dropped) and saves.
void record_tainted_port(std::uint16_t port);
[[nodiscard]] bool is_tainted_port(std::uint16_t port);
// The tainted ports, oldest first.
[[nodiscard]] std::vector<std::uint16_t> tainted_ports();
// The list a file's text gives: a JSON array of integers 0 to 65535, anything else empty.
[[nodiscard]] std::vector<std::uint16_t> parse_tainted_ports(std::string_view text);

struct BoundListener {
  base::UniqueFd socket;  // bound, not yet listening
  std::uint16_t port = 0;
};
// A listener on 127.0.0.1 at a system-chosen port that is not tainted; after 16 tainted ports in
// a row the address-in-use error "no port free of an earlier network preview".
[[nodiscard]] std::expected<BoundListener, base::IoError> bind_untainted();
[[nodiscard]] std::expected<BoundListener, base::IoError> bind_loopback_untainted();

// A loopback literal or the name "localhost" (any case, no ending dot), a colon and exactly `port`
// (an optional "+" before it).
[[nodiscard]] bool authority_is_own_loopback(std::string_view authority, std::uint16_t port);
// Strict (a network proxy): only "127.0.0.1:<port>".
[[nodiscard]] bool admits_host(std::string_view value, std::uint16_t port, bool strict);

// The query parameter that carries a network proxy's navigation token.
inline constexpr std::string_view kNavTokenParam = "__zorv_nav";

// The value of the first "__zorv_nav=" piece of a query (without "?"), as written.
[[nodiscard]] std::optional<std::string_view> nav_token_in_query(std::string_view query);
// A path and query without its token pieces, and the first token removed.
[[nodiscard]] std::pair<std::string, std::optional<std::string>> strip_nav_token(std::string_view target);
// The same for a URL or path that may end in a fragment; the fragment stays.
[[nodiscard]] std::string strip_nav_token_from_url(std::string_view url);

// A network proxy's capabilities: the page URLs the app itself opens carry one of the four newest.
class NavTokens {
 public:
  static constexpr std::size_t kKept = 4;
  // A fresh token (32 lowercase hex digits); the oldest beyond kKept is forgotten.
  [[nodiscard]] std::string mint();
  [[nodiscard]] bool holds(std::string_view token) const;

 private:
  mutable base::Guarded<std::deque<std::string>> tokens_;
};

// False without a store or without a token.
[[nodiscard]] bool nav_token_admitted(const NavTokens* tokens, std::optional<std::string_view> token);
// The URL or path with "__zorv_nav=<token>" added to its query, before any fragment.
[[nodiscard]] std::string append_nav_token(std::string_view url, std::string_view token);

// The application's own preview: the port is an own port and the host is this machine.
[[nodiscard]] bool names_own_preview(bool host_is_loopback, std::uint16_t port,
                                     std::span<const web_fetch::SocketAddress> resolved);

// Scheme, host and port (when not the scheme's default) of a URL.
[[nodiscard]] base::Result<std::string> origin_of_url(const base::Url& url);
// Path, then "?" and the query when there is one (an empty one too); never the fragment.
[[nodiscard]] std::string path_and_query(const base::Url& url);

struct CheckedTarget {
  base::Url url;
  std::string origin;
  // Absent for a loopback host; else every address the host resolved to, all private.
  std::optional<std::vector<web_fetch::SocketAddress>> resolved;
};
// The check every proxied or probed target passes: http(s), this machine or private addresses
// only, never one of the app's own preview ports. Blocks on name resolution (call it on the
// blocking pool). The resolver is passed in for tests.
[[nodiscard]] base::Result<CheckedTarget> check_target(std::string_view target,
                                                       const web_fetch::Resolver& resolver = web_fetch::resolve);
[[nodiscard]] base::Result<std::vector<web_fetch::SocketAddress>> check_preview_host(
    const base::Url& url, const web_fetch::Resolver& resolver = web_fetch::resolve);

struct ProbeOutcome {
  bool unreachable = false;
  std::uint16_t status = 0;
  bool auth_required = false;
};
// {"status":N[,"authRequired":true]} or {"unreachable":true}.
[[nodiscard]] std::string probe_json(const ProbeOutcome& outcome);
// One GET without redirects or cookies, 5 s to connect and 10 s in all, a domain name resolved to
// `pinned` when given. Blocking.
[[nodiscard]] base::Result<ProbeOutcome> probe_blocking(std::string_view url,
                                                        const std::optional<web_fetch::SocketAddress>& pinned,
                                                        bool network);

class ClearableJar;   // cookie_jar.h
class RelayRegistry;  // proxy_relays.h
struct RunningProxy;

// The console buffer a proxy's pages post to; a reuse swaps it for the new preview key's.
using ConsoleSlot = base::Guarded<std::shared_ptr<preview_inspect::ConsoleBuffer>>;

struct StartedProxy {
  std::uint16_t front_port = 0;
  std::optional<std::string> nav_token;  // network proxies only
};

inline constexpr std::size_t kMaxConnections = 256;  // per proxy; more are closed at once

// The running proxies: managed state, one per process.
class InspectProxyState {
 public:
  InspectProxyState();
  // Shuts down every proxy still running (their windows are gone with the app).
  ~InspectProxyState();
  InspectProxyState(const InspectProxyState&) = delete;
  InspectProxyState& operator=(const InspectProxyState&) = delete;

  // Reuses the proxy of `origin` while its pinning still matches `resolved` (switching its console
  // buffer and, for a network proxy, minting a token); otherwise starts a new one on new ports and
  // shuts the old one down. `resolved` as check_target gives it.
  [[nodiscard]] base::Result<StartedProxy> ensure_started(
      framework::App* app, const std::string& origin,
      const std::optional<std::vector<web_fetch::SocketAddress>>& resolved,
      std::shared_ptr<preview_inspect::ConsoleBuffer> console);
  // The proxy of that origin, or every proxy; unknown origins are ignored.
  void stop(framework::App* app, const std::optional<std::string>& origin);

  // True for a port without a proxy or with a loopback proxy; else whether its store holds the token.
  [[nodiscard]] bool nav_token_admits(std::uint16_t front_port, std::optional<std::string_view> token) const;
  // The page URL with a fresh token (network proxy), unchanged (loopback proxy, file server), else
  // "previewNotOwnPage".
  [[nodiscard]] base::Result<std::string> refreshed_page_url(std::string_view url);
  // The origin the proxy on this front port serves.
  [[nodiscard]] std::optional<std::string> upstream_of(std::uint16_t front_port) const;
  // The inner server's port of the proxy on this front port.
  [[nodiscard]] std::optional<std::uint16_t> inner_port_of(std::uint16_t front_port) const;
  // The pinned address of the proxy of this origin, when a network proxy serves it.
  [[nodiscard]] std::optional<web_fetch::SocketAddress> pinned_of(std::string_view origin) const;
  // Replaces the unattended conversations; cookies are suspended while any is, and the first
  // non-empty set after an empty one clears every jar.
  void set_unattended_turns(std::span<const std::string> conversation_ids);
  [[nodiscard]] bool cookies_suspended() const;

 private:
  std::shared_ptr<std::atomic<bool>> cookies_suspended_;
  mutable base::Guarded<std::map<std::string, std::unique_ptr<RunningProxy>, std::less<>>> proxies_;
  base::Guarded<std::set<std::string, std::less<>>> unattended_;
};

// Ends one proxy taken out of the map: clears its jar, closes its inspector window, stops its
// loops, shuts its connections and relays, unregisters its ports and joins its threads.
void shut_down(std::unique_ptr<RunningProxy> proxy, framework::App* app);

}  // namespace preview_inspect
