/*
 * Checks the address and headers a user enters for an HTTP server and answers problems with a
 * German message. parse_server_url gives the URL to store, while host_of reduces an address to a
 * bare host for comparison, on which is_loopback_host builds. Both write IPv6 hosts through
 * canonical_ipv6, so different spellings of one address compare equal. validate_headers applies
 * the name and value rules to a whole set.
 */
#include "local_mcp/internal/addresses.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>

#include "base/ascii.h"
#include "base/net_address.h"
#include "base/utf8.h"

namespace local_mcp::http {
namespace {

constexpr std::string_view kEmpty = "Bitte eine Adresse angeben.";
constexpr std::string_view kTooLong = "Die Adresse ist zu lang (höchstens {} Zeichen).";
constexpr std::string_view kInvalid = "Das ist keine gültige Adresse (zum Beispiel http://localhost:3000/mcp).";
constexpr std::string_view kScheme = "Nur Adressen mit http:// oder https:// werden unterstützt.";
constexpr std::string_view kNoHost = "Die Adresse hat keinen Host.";
constexpr std::string_view kCredentials = "Zugangsdaten gehören nicht in die Adresse. Trage sie als Header ein.";

// Names are lowered before the lookup, so entries must be in lower case. A new entry also needs a
// higher array size.
constexpr std::array<std::string_view, 13> kReservedHeaders = {
    "te",
    "host",
    "accept",
    "trailer",
    "upgrade",
    "connection",
    "keep-alive",
    "content-type",
    "content-length",
    "mcp-session-id",
    "transfer-encoding",
    "proxy-authorization",
    "mcp-protocol-version",
};

// The compressed form a WHATWG parser writes ("0:0::1" → "::1"); none when the text is no IPv6
// address. The URL subset keeps bracketed hosts as written, so hosts are compared in this form.
std::optional<std::string> canonical_ipv6(std::string_view text) {
  std::array<std::uint8_t, 16> bytes{};
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  if (::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  // The bytes are in network order, high byte first: 0x20 and 0x01 give 0x2001.
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> compress;
  // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below keeps
  // the first of two equally long runs. For 1:0:0:2:0:0:0:3 the run at index 4 with length 3 wins,
  // and the result is "1:0:0:2::3".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  for (std::size_t i = 0; i < 8; ++i) {
    if (compress && i == *compress) {
      // After an earlier piece one colon is already written, so one more completes the "::"; at
      // the start both are needed.
      out += i == 0 ? "::" : ":";
      // The loop's own increment skips the last piece of the run.
      i += best - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  return out;
}

bool is_bracketed(const std::string& host) { return host.size() >= 2 && host.front() == '[' && host.back() == ']'; }

}  // namespace

base::Result<base::Url> parse_server_url(std::string_view address) {
  const std::string_view trimmed = base::trim_unicode_white_space(address);
  if (trimmed.empty()) return base::fail(std::string(kEmpty));
  if (base::utf8_scalar_count(trimmed) > kMaxAddressChars)
    return base::fail(fmt::format(fmt::runtime(kTooLong), kMaxAddressChars));
  auto parsed = base::Url::parse(trimmed);
  if (!parsed) return base::fail(std::string(kInvalid));
  base::Url url = *std::move(parsed);
  // Runs before the remaining checks, so a malformed bracketed host is reported as an invalid
  // address whatever its scheme.
  if (url.host && is_bracketed(*url.host)) {
    auto canonical = canonical_ipv6(std::string_view(*url.host).substr(1, url.host->size() - 2));
    if (!canonical) return base::fail(std::string(kInvalid));
    url.host = "[" + *canonical + "]";
  }
  if (url.scheme != "http" && url.scheme != "https") return base::fail(std::string(kScheme));
  if (!url.host || url.host->empty()) return base::fail(std::string(kNoHost));
  if (!url.username.empty() || !url.password.empty()) return base::fail(std::string(kCredentials));
  // A fragment is not part of an HTTP request, so it is dropped, not refused.
  url.fragment.reset();
  return url;
}

// "Example.COM." in an address becomes "example.com", and "[0:0::1]" becomes "::1" without its
// brackets. A bracketed text that is no IPv6 address stays as written, apart from case.
std::optional<std::string> host_of(std::string_view address) {
  auto url = base::Url::parse(base::trim_unicode_white_space(address));
  if (!url || !url->host) return std::nullopt;
  std::string host = base::ascii_lower(*url->host);
  if (is_bracketed(host)) {
    host = host.substr(1, host.size() - 2);
    if (auto canonical = canonical_ipv6(host)) host = *canonical;
  }
  while (host.ends_with('.')) host.pop_back();
  // A host made of dots alone is empty by now and counts as none.
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_loopback_host(std::string_view address) {
  const auto host = host_of(address);
  return host && base::is_loopback_host(*host);
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxHeaderName) return false;
  if (!base::ascii_all(name, base::ascii_is_alnum, "-_")) return false;
  // The lookup ignores letter case, so "Content-Type" is refused as well.
  return std::ranges::find(kReservedHeaders, base::ascii_lower(name)) == kReservedHeaders.end();
}

// A line break would end the header line early. The explicit length 3 is needed because the set
// begins with a NUL, at which a view made from the bare literal would end.
bool is_valid_header_value(std::string_view value) {
  return value.size() <= kMaxHeaderValue &&
         value.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

}  // namespace local_mcp::http

namespace local_mcp {

// All names are checked before the first value, so a bad name is reported even when an earlier
// header has a bad value. A header without a value passes the value check.
base::Status validate_headers(const HeaderInput& headers) {
  if (headers.size() > http::kMaxHeaders)
    return base::fail(fmt::format("Höchstens {} Header sind erlaubt.", http::kMaxHeaders));
  for (const auto& [name, value] : headers)
    if (!http::is_valid_header_name(name)) return base::fail(fmt::format("„{}“ ist kein erlaubter Header-Name.", name));
  for (const auto& [name, value] : headers)
    if (value && !http::is_valid_header_value(*value))
      return base::fail(fmt::format("Der Wert des Headers „{}“ ist ungültig.", name));
  return {};
}

}  // namespace local_mcp
