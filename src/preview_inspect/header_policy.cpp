/*
 * Decides which headers cross between a page and its upstream server, header by header for parsed
 * messages and line by line for raw heads. Both forms rest on keeps_auth_header, which drops
 * logins that the browser itself would handle and leaves others, such as Bearer, alone. Strict
 * mode adds the auth and cookie rules, takes the navigation token out of Referer and sets its own
 * caching and referrer headers; without it little more than the fixed lists applies. The functions
 * keep no state and may run in any order.
 */
#include "preview_inspect/internal/header_policy.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "preview_inspect/inspect_proxy.h"  // strip_nav_token_from_url
#include "preview_inspect/internal/head_lines.h"

namespace preview_inspect {
namespace net = framework::net;
namespace {

constexpr std::string_view kWhite = "\t\n\f\r ";

// Entries must be lower case, since listed() compares them exactly with lower-cased names. This
// list applies in both modes.
constexpr std::array<std::string_view, 11> kRequestNeverForwarded = {
    "te",   "trailers",        "connection",         "keep-alive",          "upgrade",        "transfer-encoding",
    "host", "accept-encoding", "proxy-authenticate", "proxy-authorization", "content-length",
};
// X-Frame-Options or a Content-Security-Policy from upstream could forbid showing the page in a
// frame, so neither is passed. The content-encoding entry is overruled in passed_response_headers
// for bodies passed as received.
constexpr std::array<std::string_view, 13> kResponseNeverPassed = {
    "te",
    "trailers",
    "connection",
    "keep-alive",
    "upgrade",
    "transfer-encoding",
    "content-length",
    "content-encoding",
    "proxy-authenticate",
    "proxy-authorization",
    "x-frame-options",
    "content-security-policy",
    "content-security-policy-report-only",
};

bool listed(auto const& table, std::string_view lower) { return std::ranges::find(table, lower) != table.end(); }

bool is_white(char c) { return kWhite.find(c) != std::string_view::npos; }

}  // namespace

// Schemes that browsers answer with a login prompt or stored credentials. Bearer is not among
// them, since page scripts handle it.
bool is_browser_auth_scheme(std::string_view scheme) {
  for (std::string_view known : {"basic", "digest", "ntlm", "negotiate"}) {
    if (base::ascii_iequals(scheme, known)) return true;
  }
  return false;
}

// One value may hold several challenges, and commas separate both challenges and their parameters.
// For Bearer realm="a, b", Basic realm="c" the quoted comma does not split, so the pieces begin
// with Bearer and Basic, and the second makes the result true.
bool challenge_offers_browser_auth(std::string_view value) {
  std::vector<std::string_view> pieces;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quoted) {
      // A backslash skips the next character, so an escaped quotation mark does not end the
      // string. If it is the last character, the index passes the end and the loop stops.
      if (c == '\\')
        ++i;
      else if (c == '"')
        quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      pieces.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last piece has no comma after it. After a trailing comma it is empty, and after a
  // quotation mark that is never closed it holds everything from the last split on.
  pieces.push_back(value.substr(std::min(start, value.size())));
  for (std::string_view piece : pieces) {
    // Leading white space only: a piece's end is its own business.
    const std::string_view trimmed = base::trim_unicode_white_space(piece);
    piece = piece.substr(static_cast<std::size_t>(trimmed.data() - piece.data()));
    if (piece.empty() || piece.front() == '=') continue;
    // The token ends at white space or "=": "Basic realm=x" gives "Basic", and a lone "Negotiate"
    // has no end and is taken whole.
    const auto end = piece.find_first_of("\t\n\f\r =");
    const std::string_view token = piece.substr(0, end);
    if (end != std::string_view::npos && piece[end] == '=') continue;  // a parameter of the previous challenge
    if (is_browser_auth_scheme(token)) return true;
  }
  return false;
}

bool offers_browser_auth(const net::Headers& headers) {
  for (const auto& [name, value] : headers) {
    const std::string lower = base::ascii_lower(base::trim_unicode_white_space(name));
    if (lower != "www-authenticate" && lower != "proxy-authenticate") continue;
    if (challenge_offers_browser_auth(base::utf8_lossy(value))) return true;
  }
  return false;
}

// lower_name must already be lower case. Without strict everything is kept. In strict mode "Bearer
// x" passes as Authorization and "Basic x" does not; a challenge header goes as a whole if one of
// its challenges is a browser scheme, and Proxy-Authorization goes whatever its scheme.
bool keeps_auth_header(std::string_view lower_name, std::string_view value, bool strict) {
  if (!strict) return true;
  if (lower_name == "authorization") {
    std::size_t at = 0;
    while (at < value.size() && is_white(value[at])) ++at;
    std::size_t end = at;
    while (end < value.size() && !is_white(value[end])) ++end;
    const std::string_view scheme = value.substr(at, end - at);
    // A blank value names no scheme and is kept.
    return scheme.empty() || !is_browser_auth_scheme(scheme);
  }
  if (lower_name == "www-authenticate" || lower_name == "proxy-authenticate") {
    return !challenge_offers_browser_auth(value);
  }
  return lower_name != "proxy-authorization";
}

// Gives the header to send upstream, or nullopt to leave it out. The name keeps its spelling; only
// the comparisons use lower case.
std::optional<std::pair<std::string, std::string>> forwarded_request_header(std::string_view name,
                                                                            std::string_view value, bool strict,
                                                                            std::string_view origin) {
  const std::string lower = base::ascii_lower(name);
  if (listed(kRequestNeverForwarded, lower)) return std::nullopt;
  if (strict && (lower == "cookie" || lower == "set-cookie")) return std::nullopt;
  if (!keeps_auth_header(lower, value, strict)) return std::nullopt;
  std::string out;
  // The page's own Origin would name the proxy, so the caller's value takes its place. A request
  // without Origin gets none.
  if (lower == "origin") {
    out = origin;
  } else if (strict && lower == "referer") {
    // The token is meant for the proxy, so upstream must not see it in the address of the
    // referring page.
    out = strip_nav_token_from_url(value);
  } else {
    out = value;
  }
  // Checked after the rewriting, so that a replaced Origin or Referer is covered too.
  if (!net::check_header(name, out)) return std::nullopt;
  return std::pair{std::string(name), std::move(out)};
}

net::Headers passed_response_headers(const net::Headers& upstream, bool strict, BodyBytes body,
                                     const std::function<std::optional<std::string>(std::string_view)>& location) {
  net::Headers out;
  for (const auto& [name, value] : upstream) {
    const std::string lower = base::ascii_lower(name);
    // A body passed as received keeps its coding, or the page reads compressed bytes as text.
    if (lower == "content-encoding" && body == BodyBytes::AsReceived) {
      if (net::check_header(name, value)) out.emplace_back(name, value);
      continue;
    }
    if (listed(kResponseNeverPassed, lower)) continue;
    // The upstream Cache-Control and Referrer-Policy go because strict mode appends its own at the
    // end; keeping both would send two values.
    if (strict &&
        (lower == "cookie" || lower == "set-cookie" || lower == "cache-control" || lower == "referrer-policy")) {
      continue;
    }
    if (!keeps_auth_header(lower, base::utf8_lossy(value), strict)) continue;
    // The callback maps the redirect target. When it returns nothing, the header is dropped, not
    // passed unchanged, so the browser is not sent to an address the callback did not give.
    if (lower == "location") {
      auto rewritten = location(value);
      if (rewritten && net::check_header("Location", *rewritten)) out.emplace_back("Location", *std::move(rewritten));
      continue;
    }
    if (net::check_header(name, value)) out.emplace_back(name, value);
  }
  if (strict) {
    out.emplace_back("Referrer-Policy", "same-origin");
    out.emplace_back("Cache-Control", "no-store");
  }
  return out;
}

// Always uses the strict rules. Kept lines are copied as they are, with their spelling and
// spacing.
std::string without_browser_auth(std::string_view head) {
  const auto pieces = internal::head_lines(head);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const auto colon = piece.find(':');
    if (i == 0 || colon == std::string_view::npos) {
      kept.emplace_back(piece);
      continue;
    }
    const std::string name = base::ascii_lower(base::trim_unicode_white_space(piece.substr(0, colon)));
    if (keeps_auth_header(name, base::trim_unicode_white_space(piece.substr(colon + 1)), true))
      kept.emplace_back(piece);
  }
  return internal::joined_lines(kept);
}

std::string with_clean_referer(std::string_view head) {
  const auto pieces = internal::head_lines(head);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    const auto colon = piece.find(':');
    if (i > 0 && colon != std::string_view::npos &&
        base::ascii_iequals(base::trim_unicode_white_space(piece.substr(0, colon)), "referer")) {
      // Only this line is written anew, with the name as "Referer" and one space; the fragment and
      // the other query pieces stay.
      out.push_back("Referer: " + strip_nav_token_from_url(base::trim_unicode_white_space(piece.substr(colon + 1))));
    } else {
      out.emplace_back(piece);
    }
  }
  return internal::joined_lines(out);
}

// The marker header tells the proxy's own failures from upstream replies with the same status, and
// no-store keeps a failure from being shown again from the cache.
net::ServerResponse proxy_error_response(std::uint16_t status, std::string_view message) {
  return net::ServerResponse{status,
                             {{"Content-Type", "text/plain; charset=UTF-8"},
                              {std::string(kProxyErrorHeader), "1"},
                              {"Cache-Control", "no-store"}},
                             std::string(message)};
}

}  // namespace preview_inspect
