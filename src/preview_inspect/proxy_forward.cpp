#include "preview_inspect/proxy_forward.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "base/trim.h"
#include "base/utf8.h"
#include "preview_inspect/inspect_proxy.h"
#include "preview_inspect/internal/proxy_dispatch.h"

namespace preview_inspect {
namespace {

constexpr std::size_t kWindow = 64 * 1024;

bool trimmed_iequals(std::optional<std::string_view> value, std::string_view expected) {
  return value && base::ascii_iequals(base::trim_unicode_white_space(*value), expected);
}

std::uint16_t effective_port(const base::Url& url) {
  return url.port.value_or(base::default_port(url.scheme).value_or(0));
}

// zlib's stream in the form `window_bits` selects; none when it is corrupt, cut or too long.
std::optional<std::string> inflate_with(std::string_view body, int window_bits, std::size_t limit) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) return std::nullopt;
  struct End {
    z_stream& s;
    ~End() { inflateEnd(&s); }
  } end{stream};
  std::string out;
  std::array<char, kWindow> buffer;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  if (body.size() != stream.avail_in) return std::nullopt;  // beyond zlib's 4 GiB; never held here
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - stream.avail_out;
    if (out.size() + produced > limit) return std::nullopt;
    out.append(buffer.data(), produced);
    if (result == Z_STREAM_END) return out;
    if (result != Z_OK || (stream.avail_in == 0 && produced == 0)) return std::nullopt;
  }
}

std::optional<std::string> unbrotli(std::string_view body, std::size_t limit) {
  struct Free {
    void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
  };
  std::unique_ptr<BrotliDecoderState, Free> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;
  std::string out;
  std::array<std::uint8_t, kWindow> buffer;
  auto next_in = reinterpret_cast<const std::uint8_t*>(body.data());
  std::size_t avail_in = body.size();
  for (;;) {
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    const std::size_t produced = buffer.size() - avail_out;
    if (out.size() + produced > limit) return std::nullopt;
    out.append(reinterpret_cast<const char*>(buffer.data()), produced);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;  // corrupt or cut
  }
}

}  // namespace

Admission admit_request(bool strict, std::string_view method, std::optional<std::string_view> site,
                        std::optional<std::string_view> mode, std::optional<std::string_view> dest,
                        bool token_admitted) {
  if (!strict) return Admission::Admitted;
  if (!site) return Admission::NoFetchMetadata;
  const std::string_view value = base::trim_unicode_white_space(*site);
  const Admission by_token = token_admitted ? Admission::AdmittedByNavToken : Admission::Refused;
  if (value.empty()) return Admission::Refused;
  if (base::ascii_iequals(value, "same-origin")) return Admission::Admitted;
  if (base::ascii_iequals(value, "none")) return by_token;
  if (base::ascii_iequals(value, "cross-site")) {
    const bool navigates = base::ascii_iequals(method, "GET") && trimmed_iequals(mode, "navigate") &&
                           (!dest || trimmed_iequals(dest, "document") || trimmed_iequals(dest, "iframe"));
    return navigates ? by_token : Admission::Refused;
  }
  return Admission::Refused;
}

std::string authority_of(std::string_view origin) {
  const auto at = origin.find("://");
  if (at == std::string_view::npos) return std::string(origin);
  const std::string_view rest = origin.substr(at + 3);
  return std::string(rest.substr(0, rest.find("://")));
}

std::string proxied_url(std::uint16_t front_port, std::string_view path_and_query,
                        std::optional<std::string_view> token) {
  const std::string base = "http://127.0.0.1:" + std::to_string(front_port);
  if (!token) return base + std::string(path_and_query);
  return append_nav_token(base + strip_nav_token(path_and_query).first, *token);
}

std::optional<std::string> rewrite_location(std::string_view value, const base::Url& target,
                                            std::string_view own_origin, std::optional<std::string_view> token) {
  // The header may carry any bytes, but one that is not text cannot be mapped, nor safely passed.
  if (!std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); })) return std::nullopt;
  std::string out(value);
  if (auto parsed = base::Url::parse(value); parsed && parsed->scheme == target.scheme && parsed->host == target.host &&
                                             effective_port(*parsed) == effective_port(target)) {
    out = std::string(own_origin) + parsed->path;
    if (parsed->query) out += "?" + *parsed->query;
    if (parsed->fragment) out += "#" + *parsed->fragment;
  }
  if (token) {
    const auto own = base::Url::parse(own_origin);
    if (own) {
      const auto resolved = base::Url::parse(out, *own);
      if (resolved && resolved->origin() == own->origin())
        out = append_nav_token(strip_nav_token_from_url(out), *token);
    }
  }
  return out;
}

std::optional<std::string> content_type_with_meta_charset(std::string_view lower_content_type, std::string_view body) {
  if (lower_content_type.find("charset") != std::string_view::npos) return std::nullopt;
  const std::string text = base::ascii_lower(base::utf8_lossy(body.substr(0, 1024)));
  std::size_t at = 0;
  while ((at = text.find("<meta", at)) != std::string::npos) {
    const auto close = text.find('>', at);
    const std::string_view tag = std::string_view(text).substr(at, close == std::string::npos ? close : close - at);
    at += 5;
    const auto charset = tag.find("charset=");
    if (charset == std::string_view::npos) continue;
    std::string_view rest = base::trim_front(tag.substr(charset + 8), "\"' ");
    const auto run_end = std::ranges::find_if_not(
        rest, [](char c) { return base::ascii_is_alnum(c) || c == '-' || c == '.' || c == '_' || c == ':'; });
    const auto length = static_cast<std::size_t>(run_end - rest.begin());
    if (length >= 1 && length <= 40) return "text/html; charset=" + std::string(rest.substr(0, length));
  }
  return std::nullopt;
}

std::optional<std::string> decode_content(std::string_view content_encoding, std::string body, std::size_t limit) {
  std::vector<std::string> codings;
  std::string_view rest = content_encoding;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string coding = base::ascii_lower(base::trim_ascii_space(rest.substr(0, comma)));
    if (!coding.empty()) codings.push_back(coding);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    std::optional<std::string> decoded;
    if (*coding == "identity") {
      continue;
    } else if (*coding == "gzip" || *coding == "x-gzip") {
      decoded = inflate_with(body, 16 + MAX_WBITS, limit);
    } else if (*coding == "deflate") {
      // Servers send either the zlib form the standard names or bare deflate data.
      decoded = inflate_with(body, MAX_WBITS, limit);
      if (!decoded) decoded = inflate_with(body, -MAX_WBITS, limit);
    } else if (*coding == "br") {
      decoded = unbrotli(body, limit);
    }
    if (!decoded) return std::nullopt;
    body = *std::move(decoded);
  }
  if (body.size() > limit) return std::nullopt;
  return body;
}

}  // namespace preview_inspect
