// A subset of the WHATWG URL parser: special schemes (http, https, ws, wss, ftp, file) with their
// authority, backslashes read as slashes, a lower-cased host, the IPv4 number forms ("0x7f.1",
// "2130706433") written as dotted decimal, IPv6 addresses in their shortest form ("[0:0::1]" is
// "[::1]"), the default port dropped, dot segments resolved and the percent-encode sets applied;
// other schemes keep an opaque path or an opaque host. A reference (a redirect's Location) is
// resolved against a base URL. Left out: international domain names (a non-ASCII host is refused).
//
// A Url is a plain value; parsing has no side effect and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace base {

struct Url {
  std::string scheme;                   // lower-case, without ":"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::string> host;      // absent for URLs without an authority ("mailto:x")
  std::optional<std::uint16_t> port;    // absent when not given or the scheme's default
  std::string path;                     // "/a/b" or an opaque path ("x@example.com")
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // Fails with "invalid URL: {text}" when the text is not an absolute URL.
  [[nodiscard]] static Result<Url> parse(std::string_view text);
  // `reference` read against `base`: an absolute URL, "//host/…", "/path", "path", "?query",
  // "#fragment" or "". Fails with "invalid URL: {reference}".
  [[nodiscard]] static Result<Url> parse(std::string_view reference, const Url& base);
  bool is_special() const;
  std::string href() const;
  // The ASCII serialization of the origin: "https://host[:port]" for http(s), ws(s) and ftp (the
  // port only when not the default), "null" for every other URL (file included: its origin is opaque).
  std::string origin() const;
  friend bool operator==(const Url&, const Url&) = default;
};

// The default port of a special scheme, if it has one.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Every "%XX" with two hex digits becomes its byte; a lone "%" stays as it is.
std::string percent_decode(std::string_view text);

// application/x-www-form-urlencoded: the name-value pairs of a query or body ("+" a blank,
// percent-decoded, invalid UTF-8 replaced), empty pieces skipped, in order; and its writer.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs form_urlencoded_parse(std::string_view text);
std::string form_urlencoded_serialize(const FormPairs& pairs);

}  // namespace base
