// The clipboard's data without the clipboard: file lists read from its text targets and images
// decoded by gdk-pixbuf's loaders. Pure; no display needed.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/url.h"
#include "platform/clipboard/clipboard.h"
#include "platform/clipboard/internal/shared.h"

namespace platform::clipboard {
namespace {

// "file:///p" or "file://localhost/p" → "/p", percent-decoded; other URIs give nothing.
std::optional<std::string> local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file://";
  if (uri.size() < kScheme.size() || g_ascii_strncasecmp(uri.data(), kScheme.data(), kScheme.size()) != 0)
    return std::nullopt;
  uri.remove_prefix(kScheme.size());
  // Drops the nine letters of the host but keeps the slash: "localhost/p" becomes "/p". Any other
  // host, as in "server/p", then fails the slash test.
  if (uri.starts_with("localhost/")) uri.remove_prefix(9);
  if (!uri.starts_with('/')) return std::nullopt;
  // Decoded only after the slash test, so an encoded "%2F" cannot stand in for the leading slash.
  std::string out = base::percent_decode(uri);
  // A NUL would cut the path short everywhere it is used.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::vector<std::string> file_lines(std::string_view text, bool skip_first) {
  std::vector<std::string> out;
  bool first = true;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline consumes all that is left, which ends the loop; otherwise the
    // newline goes too.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // URI lists end their lines with CRLF, and the '\r' would otherwise become part of the path.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The exchange comes first so the flag is cleared on every pass. Being ahead of the blank-line
    // test, it lets a blank first line count as the skipped one.
    if (std::exchange(first, false) && skip_first) continue;
    if (line.empty() || line.front() == '#') continue;
    if (auto p = local_path(line)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

namespace internal {

RgbaImage rgba_of(GdkPixbuf* pixbuf) {
  RgbaImage out;
  out.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  out.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  out.rgba.reserve(std::size_t(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    // Rows are found by stride, since they may be padded: three RGB pixels take 9 bytes, but the
    // row may occupy 12.
    const guint8* row = pixels + std::size_t(y) * static_cast<std::size_t>(stride);
    for (std::uint32_t x = 0; x < out.width; ++x) {
      const guint8* p = row + std::size_t(x) * static_cast<std::size_t>(channels);
      // Without alpha a pixel has no fourth byte of its own, so it is written as opaque.
      out.rgba.insert(out.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guint8{255}});
    }
  }
  return out;
}

}  // namespace internal

std::vector<std::string> paths_from_uri_list(std::string_view text) { return file_lines(text, false); }

std::vector<std::string> paths_from_copied_files(std::string_view text) { return file_lines(text, true); }

base::Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  g_autoptr(GError) error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // Close even after a failed write, which the loader requires; keep the first error.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  // The loader owns this pixbuf, so `rgba_of` must copy it before the loader is released on
  // return.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // Stands when the loader yields neither a pixbuf nor an error message.
  base::Result<RgbaImage> out = base::fail("not an image");
  if (pixbuf) {
    out = internal::rgba_of(pixbuf);
  } else if (error) {
    out = base::fail(std::string("not an image: ") + error->message);
  }
  return out;
}

}  // namespace platform::clipboard
