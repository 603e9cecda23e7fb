#pragma once
// The inspecting proxy's process-wide pieces the file server shares: the tainted ports (front
// ports once given to a network preview, kept across restarts so no later page gets that origin
// and its stored data), binding loopback listeners that avoid them, the loopback Host checks, and
// the navigation-token helpers of page URLs. The own-port registry is web_fetch/own_ports.h.
//
// Thread-safety: the tainted ports sit behind their own lock, taken for one test or change only
// (the proxies lock may be held while taking it, never the reverse); the rest is pure.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace inspect_proxy {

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

// "localhost" (any case), an IPv4 literal of 127.0.0.0/8, or ::1 (bracketed or not).
[[nodiscard]] bool is_loopback_host(std::string_view host);
// A loopback host, a colon and exactly `port` (an optional "+" before it).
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

// The running proxies. None runs in this build, so every front port admits every token.
struct InspectProxyState {
  InspectProxyState() = default;
  InspectProxyState(const InspectProxyState&) = delete;
  InspectProxyState& operator=(const InspectProxyState&) = delete;

  [[nodiscard]] bool nav_token_admits(std::uint16_t front_port, std::optional<std::string_view> token) const;
};

}  // namespace inspect_proxy
