/*
 * Keeps the list of ports that new loopback listeners must avoid, and checks the Host values and
 * navigation tokens that requests bring. The list is one process-wide object behind a lock:
 * init_tainted_ports merges the saved file into it, record_tainted_port adds to it and saves, and
 * the bind functions ask it about each port the system offers. Tokens are minted and held by
 * NavTokens, put into a URL by append_nav_token, read back by nav_token_in_query and removed again
 * by the strip functions. The token functions work on raw text and decode nothing.
 */
#include "preview_inspect/inspect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/atomic_file.h"
#include "base/guarded.h"
#include "base/log.h"
#include "base/net_address.h"
#include "base/private_files.h"
#include "base/random.h"
#include "base/trim.h"
#include "preview_inspect/internal/ports.h"
#include "web_fetch/own_ports.h"

namespace preview_inspect {
namespace {

constexpr std::string_view kPortsFile = "preview-network-ports.json";

struct Tainted {
  std::vector<std::uint16_t> ports;  // oldest first, no duplicates
  // Unset until init_tainted_ports has been given a directory; until then ports are kept in memory
  // only.
  std::optional<std::filesystem::path> file;
};

base::Guarded<Tainted>& tainted() {
  static base::Guarded<Tainted> instance;
  return instance;
}

// A port already present moves to the newest end: 5, 6, 7 plus 5 gives 6, 7, 5. Beyond
// kMaxTaintedPorts the oldest are dropped, so a port in repeated use stays.
void append_port(std::vector<std::uint16_t>& ports, std::uint16_t port) {
  std::erase(ports, port);
  ports.push_back(port);
  if (ports.size() > kMaxTaintedPorts) ports.erase(ports.begin(), ports.end() - kMaxTaintedPorts);
}

// Needs held.file to be set, which the caller checks. It runs under the list's lock, so saves
// reach the disk in the order of the changes. A failure is only logged, and the list in memory
// still counts.
void save(const Tainted& held) {
  const auto& file = *held.file;
  const std::string text = nlohmann::json(held.ports).dump();
  auto failed = [](const std::string& why) {
    base::log_line("Vorschau-Portliste konnte nicht gespeichert werden: " + why);
  };
  if (auto made = base::create_dirs(file.parent_path(), 0700); !made) return failed(made.error());
  if (auto written = base::write_file_atomically(file, text); !written) failed(written.error().error.text());
}

std::expected<BoundListener, base::IoError> bind_once() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(base::IoError::last());
  // The port stays 0, which asks the system for a free one; getsockname then writes the chosen
  // port into the same struct.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(base::IoError::last());
  }
  return BoundListener{std::move(fd), ntohs(address.sin_port)};
}

}  // namespace

// A bind error ends the search at once; only a tainted port leads to another try, up to 16. The
// held listeners close on return.
std::expected<BoundListener, base::IoError> internal::bind_avoiding_tainted(const BindOnce& bind_one) {
  // Tainted listeners stay open until the end, so the system cannot offer their ports again.
  std::vector<BoundListener> held;
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto bound = bind_one();
    if (!bound) return bound;
    if (!is_tainted_port(bound->port)) return bound;
    held.push_back(*std::move(bound));
  }
  return std::unexpected(base::IoError::custom(base::IoErrorKind::Other, "no port free of an earlier network preview"));
}

// Also forgets the file, so later records are not saved until init_tainted_ports runs again.
void internal::reset_tainted_ports() {
  tainted().with_lock([](Tainted& held) { held = Tainted{}; });
}

namespace {

// Accepts one leading "+" and up to five digits, so "+80" and "00080" give 80 while "000080" and
// "70000" are refused. With five digits the value is at most 99999 and cannot overflow.
std::optional<std::uint16_t> port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool starts_nav_piece(std::string_view piece) {
  // The size check makes sure that there is a character after the name to compare. The name alone,
  // or a longer name that begins with it, is no token piece.
  return piece.size() > kNavTokenParam.size() && piece.starts_with(kNavTokenParam) &&
         piece[kNavTokenParam.size()] == '=';
}

}  // namespace

// All or nothing: [4001, 70000] gives an empty list, not 4001. Text that is no JSON yields a
// discarded value, which is no array and also gives an empty list.
std::vector<std::uint16_t> parse_tainted_ports(std::string_view text) {
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::uint16_t> ports;
  for (const auto& element : parsed) {
    if (!element.is_number_integer()) return {};
    // An unsigned number too large for 64 signed bits turns negative here and is refused by the
    // range check.
    const auto value = element.get<std::int64_t>();
    if (value < 0 || value > 65535) return {};
    append_port(ports, static_cast<std::uint16_t>(value));
  }
  return ports;
}

// A file that is missing or unreadable counts as an empty list. Nothing is written here; the
// merged list is saved with the next recorded port.
void init_tainted_ports(const std::filesystem::path& app_data_dir) {
  if (app_data_dir.empty()) return;
  const auto file = app_data_dir / kPortsFile;
  std::vector<std::uint16_t> loaded;
  if (auto text = base::read_file(file, 1024 * 1024)) loaded = parse_tainted_ports(*text);
  tainted().with_lock([&](Tainted& held) {
    // Ports recorded before this call are newer than the file's, so they are appended after them:
    // 4001, 4002 from the file and 4001 in memory give 4002, 4001.
    for (const auto port : held.ports) append_port(loaded, port);
    held.ports = std::move(loaded);
    held.file = file;
  });
}

void record_tainted_port(std::uint16_t port) {
  tainted().with_lock([&](Tainted& held) {
    append_port(held.ports, port);
    if (held.file) save(held);
  });
}

bool is_tainted_port(std::uint16_t port) {
  return tainted().with_lock(
      [&](const Tainted& held) { return std::ranges::find(held.ports, port) != held.ports.end(); });
}

std::vector<std::uint16_t> tainted_ports() {
  return tainted().with_lock([](const Tainted& held) { return held.ports; });
}

std::expected<BoundListener, base::IoError> bind_untainted() { return internal::bind_avoiding_tainted(bind_once); }
std::expected<BoundListener, base::IoError> bind_loopback_untainted() {
  return internal::bind_avoiding_tainted(bind_once);
}

namespace {

// A Host value's host: any loopback literal, but of the names only "localhost" as the page wrote
// it. A page reached through another name (a rebound one, or one only a resolver makes local)
// sends that name, and is refused.
bool is_own_loopback_host(std::string_view host) {
  const base::HostClass found = base::classify_host(host);
  // "localhost." with its ending dot is refused, like every other name.
  if (found.form == base::HostClass::Form::Name) return found.name == "localhost" && !found.ending_dot;
  return found.is_loopback();
}

}  // namespace

// The port must be written out, so "localhost" alone fails. "[::1]:5000" splits after the bracket
// into "[::1]" and "5000"; the colons inside the brackets are not taken for the port's.
bool authority_is_own_loopback(std::string_view authority, std::uint16_t port) {
  // The views below point into this string, so it has to live until the end of the function.
  const std::string lowered = base::ascii_lower(base::trim_ascii_space(authority));
  const std::string_view text = lowered;
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(0, close + 1);
    port_text = text.substr(close + 2);
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  const auto number = port_number(port_text);
  return number && *number == port && is_own_loopback_host(host);
}

bool admits_host(std::string_view value, std::uint16_t port, bool strict) {
  if (!strict) return authority_is_own_loopback(value, port);
  return base::ascii_iequals(base::trim_ascii_space(value), "127.0.0.1:" + std::to_string(port));
}

// Returns the first token as a view into query. A piece that ends right after "=" gives an empty
// token, which is not the same as none.
std::optional<std::string_view> nav_token_in_query(std::string_view query) {
  for (;;) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (starts_nav_piece(piece)) return piece.substr(kNavTokenParam.size() + 1);
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// With P for the parameter name, "/a?x=1&P=t&y=2" gives "/a?x=1&y=2" and "t", and "/a?P=t" gives
// "/a" without a question mark. Every token piece is removed, but the first one is returned, the
// same that nav_token_in_query would find.
std::pair<std::string, std::optional<std::string>> strip_nav_token(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return {std::string(target), std::nullopt};
  std::string_view query = target.substr(question + 1);
  std::vector<std::string_view> kept;
  std::optional<std::string> found;
  bool removed = false;
  for (;;) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    if (starts_nav_piece(piece)) {
      if (!found) found = std::string(piece.substr(kNavTokenParam.size() + 1));
      removed = true;
    } else {
      kept.push_back(piece);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Returned as it came, so that a target such as "/a?" keeps its empty query.
  if (!removed) return {std::string(target), std::nullopt};
  std::string out(target.substr(0, question));
  for (std::size_t i = 0; i < kept.size(); ++i) out.append(i == 0 ? "?" : "&").append(kept[i]);
  return {std::move(out), std::move(found)};
}

// The fragment is set aside first; otherwise "#top" in "/a?P=t#top" would count as part of the
// token and be lost with it.
std::string strip_nav_token_from_url(std::string_view url) {
  const auto hash = url.find('#');
  if (hash == std::string_view::npos) return strip_nav_token(url).first;
  return strip_nav_token(url.substr(0, hash)).first + std::string(url.substr(hash));
}

// The token goes before the fragment, which browsers do not send: "/a?x=1#h" becomes
// "/a?x=1&P=t#h". A token already there is not replaced, and as readers take the first one, an old
// token has to be stripped beforehand.
std::string append_nav_token(std::string_view url, std::string_view token) {
  const auto hash = url.find('#');
  const std::string_view base = url.substr(0, hash);
  std::string out(base);
  if (base.empty()) {
    out = "?";
  } else if (base.find('?') != std::string_view::npos) {
    if (!base.ends_with('&') && !base.ends_with('?')) out += '&';
  } else {
    out += '?';
  }
  out.append(kNavTokenParam).append("=").append(token);
  if (hash != std::string_view::npos) out.append(url.substr(hash));
  return out;
}

// Only the newest kKept tokens are held, so minting one more ends the oldest, and pages that still
// carry it are no longer admitted.
std::string NavTokens::mint() {
  std::string token = base::random_uuid_hex();
  tokens_.with_lock([&](std::deque<std::string>& kept) {
    kept.push_back(token);
    while (kept.size() > kKept) kept.pop_front();
  });
  return token;
}

// Looking a token up does not use it up, so a reload with the same token still passes.
bool NavTokens::holds(std::string_view token) const {
  return tokens_.with_lock(
      [&](const std::deque<std::string>& kept) { return std::ranges::find(kept, token) != kept.end(); });
}

bool nav_token_admitted(const NavTokens* tokens, std::optional<std::string_view> token) {
  return tokens && token && tokens->holds(*token);
}

// The port decides first. Then a loopback host is enough, or one loopback address among those
// resolved, which catches another name that points at this machine. With no addresses and a host
// that is not loopback the answer is no.
bool names_own_preview(bool host_is_loopback, std::uint16_t port, std::span<const web_fetch::SocketAddress> resolved) {
  if (!web_fetch::is_own_port(port)) return false;
  if (host_is_loopback) return true;
  return std::ranges::any_of(resolved, [](const auto& address) { return base::is_loopback_address(address.ip); });
}

base::Result<std::string> origin_of_url(const base::Url& url) {
  if (!url.host) return std::unexpected("Vorschau-URL ohne Host.");
  if (!url.port && !base::default_port(url.scheme))
    return std::unexpected("Vorschau-Port konnte nicht ermittelt werden.");
  std::string origin = url.scheme + "://" + *url.host;
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

// The fragment is left out. A query that is present but empty still gives its question mark.
std::string path_and_query(const base::Url& url) {
  std::string out = url.path;
  if (url.query) out.append("?").append(*url.query);
  return out;
}

}  // namespace preview_inspect
