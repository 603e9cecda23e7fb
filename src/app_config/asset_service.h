// The asset service, one pure function both back ends call for a request of a window's
// page on the application's own origin: it finds the asset by the path fallbacks, applies the
// content security policy to pages and picks the content type.
//
// Thread-safety: pure apart from the nonces (kernel CSPRNG) and debug log lines; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/internal/assets.h"

namespace app_config {

struct AssetResponse {
  int status = 404;                // 200, or 404 when not even "index.html" exists
  std::string key;                 // the key served ("/index.html"); empty when not found
  std::string content_type;        // empty when not found
  std::optional<std::string> csp;  // the "Content-Security-Policy" header, pages only
  std::vector<std::uint8_t> body;  // a page with its nonce tokens replaced
};

// Serves `request_path`, the path of the request URL, which may still carry a query and a
// fragment ("/pdfjs/cmaps/a%2Db.bcmap?v=1#x"):
//  1. drop query and fragment, one trailing "/", percent-decode (invalid UTF-8 becomes U+FFFD);
//  2. empty: "index.html"; else drop the leading "/";
//  3. try the path, path + ".html", path + "/index.html", "index.html" (each fallback a debug
//     "[assets]" line); none: 404;
//  4. a key ending in ".html" is decoded as UTF-8 (lossily) and gets `policy` applied (csp.h) with
//     its policy hashes; the result is the header;
//  5. the content type is sniffed from the body unless the path ends in ".svg"; when sniffing gives
//     nothing or plain text, the path's extension decides, else "application/octet-stream".
// `policy` absent: pages go out unchanged and without the header.
AssetResponse serve_asset(const AssetSource& assets, std::string_view request_path,
                          std::optional<std::string_view> policy);

// The content type sniffed from the first bytes (HTML, XML, PDF, images, fonts, audio, video,
// archives, WebAssembly), or nothing. Never "text/plain".
std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> bytes);
// The content type of the path's extension (css/less/sass/styl, csv, html, ico, js/mjs, json,
// jsonld, mp4, bin, rtf, svg, txt), else "application/octet-stream".
std::string_view content_type_for_path(std::string_view path);
// The content type serve_asset gives: sniffed from the body unless the path ends in ".svg", else
// the extension's.
std::string_view content_type(std::span<const std::uint8_t> body, std::string_view path);

// Percent-decodes `text` (a "%" without two hex digits stays as it is) and makes the bytes valid
// UTF-8, each maximal invalid sequence becoming U+FFFD.
std::string percent_decode_lossy(std::string_view text);

}  // namespace app_config
