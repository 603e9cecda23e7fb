#pragma once
// The inspecting proxy's forwarding of ordinary requests, the pure parts: admission by fetch
// metadata and navigation token, the proxy URL of a page, redirects mapped onto the proxy, the
// character set an HTML page declares, and decoding a compressed page before the scripts go in.
// The forwarding itself is Forwarding (internal/proxy_parts.h).
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.h"

namespace preview_inspect {

// Request bodies, and HTML answers that get the page scripts, are held whole up to this size.
inline constexpr std::size_t kMaxHeldBody = std::size_t{32} << 20;
inline constexpr std::size_t kMaxConsoleBody = std::size_t{4} << 20;
inline constexpr std::size_t kMaxRequestsAtOnce = 16;  // per proxy, forwarded at once

enum class Admission { Admitted, AdmittedByNavToken, Refused, NoFetchMetadata };

// The Fetch Metadata rule of a network proxy (`strict`); a loopback proxy admits everything.
[[nodiscard]] Admission admit_request(bool strict, std::string_view method, std::optional<std::string_view> site,
                                      std::optional<std::string_view> mode, std::optional<std::string_view> dest,
                                      bool token_admitted);

// "http://127.0.0.1:<port><path and query>", with `token` as the only navigation token.
[[nodiscard]] std::string proxied_url(std::uint16_t front_port, std::string_view path_and_query,
                                      std::optional<std::string_view> token);

// A Location value as the page gets it: on the upstream's own origin mapped onto `own_origin`,
// and with the request's navigation token when the request was admitted by one. None: the value
// is not visible ASCII and is dropped.
[[nodiscard]] std::optional<std::string> rewrite_location(std::string_view value, const base::Url& target,
                                                          std::string_view own_origin,
                                                          std::optional<std::string_view> token);

// "text/html; charset=<name>" from a <meta> in the first 1 KiB when the Content-Type (lower-cased)
// names no charset.
[[nodiscard]] std::optional<std::string> content_type_with_meta_charset(std::string_view lower_content_type,
                                                                        std::string_view body);

// The body with its Content-Encoding undone (gzip, deflate in its zlib or raw form, br; a list
// undone last first; identity nothing). None for another coding, a corrupt stream, or more than
// `limit` decoded bytes.
[[nodiscard]] std::optional<std::string> decode_content(std::string_view content_encoding, std::string body,
                                                        std::size_t limit = kMaxHeldBody);

}  // namespace preview_inspect
