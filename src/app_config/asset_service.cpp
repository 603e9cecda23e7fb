/*
 * Resolves a request path to an asset through a chain of candidate keys and builds the response
 * around the bytes found. serve_asset drives it: it cleans the path, queries the AssetSource,
 * passes pages through apply_csp and asks content_type for the type last. That function prefers
 * the signature tests of sniff_content_type, where the first match wins, and falls back to a table
 * of extensions. No state is kept here between calls.
 */
#include "app_config/asset_service.h"

#include <cstring>

#include "app_config/internal/csp.h"
#include "base/ascii.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"

namespace app_config {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test has to come first: with a longer suffix the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whether `bytes` at `at` begin with `pattern`, ASCII letters compared without case.
bool starts_ci(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view pattern) {
  // Also covers a body of nothing but white space, where looks_like_html passes an `at` equal to
  // the size.
  if (at + pattern.size() > bytes.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (base::ascii_lower(static_cast<char>(bytes[at + i])) != base::ascii_lower(pattern[i])) return false;
  return true;
}

bool starts(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view pattern) {
  return at + pattern.size() <= bytes.size() && std::memcmp(bytes.data() + at, pattern.data(), pattern.size()) == 0;
}

bool looks_like_html(std::span<const std::uint8_t> b) {
  std::size_t i = starts(b, 0, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < b.size() && (b[i] == 0x09 || b[i] == 0x0A || b[i] == 0x0C || b[i] == 0x0D || b[i] == 0x20)) ++i;
  // The WHATWG MIME-sniffing patterns of an HTML document, each followed by a space or ">".
  static constexpr std::string_view kTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view tag : kTags) {
    if (!starts_ci(b, i, tag)) continue;
    std::size_t after = i + tag.size();
    // A prefix hit alone is not enough: "<body>" fits "<B" first, but an "o" follows, so the loop
    // goes on until "<BODY" is followed by ">".
    if (after < b.size() && (b[after] == 0x20 || b[after] == 0x3E)) return true;
    // A comment opener needs no space or ">" after it, just one more byte: "<!--x" counts, a body
    // ending at "<!--" does not.
    if (tag == "<!--" && after < b.size()) return true;
  }
  return false;
}

}  // namespace

// Percent-decoding runs first because one character may span several escapes: "%C3%A4" is valid
// UTF-8 only once both bytes are joined.
std::string percent_decode_lossy(std::string_view text) { return base::utf8_lossy(base::percent_decode(text)); }

std::optional<std::string_view> sniff_content_type(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  if (looks_like_html(b)) return "text/html";
  std::size_t i = starts(b, 0, "\xEF\xBB\xBF") ? 3 : 0;
  // Unlike the HTML test, only a byte order mark may precede the declaration, not white space.
  if (starts(b, i, "<?xml")) return "text/xml";
  if (starts(b, 0, "%PDF-")) return "application/pdf";
  if (starts(b, 0, "%!PS-Adobe-")) return "application/postscript";
  if (starts(b, 0, "{\\rtf")) return "application/rtf";
  if (starts(b, 0, "\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts(b, 0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return "image/gif";
  if (starts(b, 0, "RIFF") && b.size() >= 12) {
    if (starts(b, 8, "WEBP")) return "image/webp";
    if (starts(b, 8, "WAVE")) return "audio/wav";
    if (starts(b, 8, "AVI ")) return "video/x-msvideo";
  }
  // The explicit length keeps the zero bytes; built from the bare literal the view would be empty
  // and match every body. Bytes 4 and 5 hold the image count, so an icon directory of zero images
  // is not taken.
  if (b.size() >= 6 && starts(b, 0, std::string_view("\x00\x00\x01\x00", 4)) && (b[4] | b[5]) != 0)
    return "image/vnd.microsoft.icon";
  // "BM" alone is too weak a signature, so the four reserved header bytes must be zero too; text
  // starting with "BMW" does not pass as an image.
  if (b.size() >= 26 && starts(b, 0, "BM") && b[6] == 0 && b[7] == 0 && b[8] == 0 && b[9] == 0) return "image/bmp";
  if (starts(b, 0, "wOFF")) return "font/woff";
  if (starts(b, 0, "wOF2")) return "font/woff2";
  if (starts(b, 0, std::string_view("\x00\x01\x00\x00\x00", 5))) return "font/ttf";
  if (starts(b, 0, "OTTO")) return "font/otf";
  if (starts(b, 0, "ttcf")) return "font/collection";
  // The literal is split because "\x00a" would be read as one hex escape; the xz signature below
  // is split for the same reason.
  if (starts(b, 0,
             std::string_view("\x00"
                              "asm",
                              4)))
    return "application/wasm";
  if (starts(b, 0, "PK\x03\x04")) return "application/zip";
  if (starts(b, 0, "\x1F\x8B\x08")) return "application/gzip";
  if (starts(b, 0,
             "\xFD"
             "7zXZ"))
    return "application/x-xz";
  if (starts(b, 0, "7z\xBC\xAF\x27\x1C")) return "application/x-7z-compressed";
  if (b.size() >= 12 && starts(b, 4, "ftyp")) {
    if (starts(b, 8, "avif")) return "image/avif";
    if (starts(b, 8, "heic") || starts(b, 8, "heix")) return "image/heic";
    if (starts(b, 8, "M4A ")) return "audio/mp4";
    if (starts(b, 8, "qt  ")) return "video/quicktime";
    // Every brand not listed above counts as plain MP4 video.
    return "video/mp4";
  }
  if (starts(b, 0, "\x1A\x45\xDF\xA3")) return "video/webm";
  if (starts(b, 0, "OggS")) return "audio/ogg";
  if (starts(b, 0, "fLaC")) return "audio/flac";
  if (starts(b, 0, "ID3")) return "audio/mpeg";
  return std::nullopt;
}

std::string_view content_type_for_path(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // Only the last segment is searched, so the dot in "v1.2/readme" gives no extension.
  std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = leaf.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext;
  for (char c : leaf.substr(dot + 1)) ext += base::ascii_lower(c);
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "csv") return "text/csv";
  if (ext == "html") return "text/html";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "mp4") return "video/mp4";
  if (ext == "bin") return "application/octet-stream";
  if (ext == "rtf") return "application/rtf";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

std::string_view content_type(std::span<const std::uint8_t> body, std::string_view path) {
  std::optional<std::string_view> sniffed;
  // An SVG that opens with an XML declaration would otherwise be sniffed as text/xml.
  if (!ends_with(path, ".svg")) sniffed = sniff_content_type(body);
  if (sniffed && *sniffed != "text/plain") return *sniffed;
  return content_type_for_path(path);
}

AssetResponse serve_asset(const AssetSource& assets, std::string_view request_path,
                          std::optional<std::string_view> policy) {
  // Cut before decoding, so an escaped "?" stays part of the name: "a%3Fb?v=1" becomes "a?b".
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode_lossy(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  AssetResponse response;
  std::string key = path;
  auto bytes = assets.get(key);
  // `key` moves along with each attempt, so after the loop it names the asset `bytes` came from.
  // The last candidate means an unknown path is answered with index.html and status 200.
  for (std::string next : {path + ".html", path + "/index.html", std::string("index.html")}) {
    if (bytes) break;
    if (base::debug_enabled()) base::log_debug("assets", "Asset `" + path + "` not found; fallback to " + next);
    key = std::move(next);
    bytes = assets.get(key);
  }
  if (!bytes) {
    base::log_debug("assets", "Asset `" + path + "` not found, nor index.html");
    return response;
  }

  response.status = 200;
  response.key = key.starts_with('/') ? key : "/" + key;
  if (ends_with(key, ".html")) {
    std::string page = base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (policy) {
      std::vector<std::string_view> hashes = assets.policy_hashes(key);
      response.csp = apply_csp(*policy, page, hashes);
    }
    // Copied only after apply_csp has replaced the nonce tokens in `page`.
    response.body.assign(page.begin(), page.end());
  } else {
    response.body = std::move(*bytes);
  }
  // Needs the filled body, and takes the requested path rather than the key: "docs" served from
  // "docs.html" has no extension, so its text/html comes from sniffing.
  response.content_type = std::string(content_type(response.body, path));
  return response;
}

}  // namespace app_config
