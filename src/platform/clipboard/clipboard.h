#pragma once
// The desktop clipboard (X11 CLIPBOARD through GTK): plain text, HTML with a plain-text
// alternative, images (served and read as PNG and GTK's other image formats), and the file
// paths on it: the "text/uri-list" target, else the file manager's
// "x-special/gnome-copied-files"; only file: URIs count, percent-decoded. What is written stays
// on the clipboard while this program runs (X11 selections live with their owner). Without a
// display the clipboard holds nothing and writes fail.
//
// Thread-safety: the write_ and request_ functions must be called on the main thread and
// answer there; the parsers and decode_png are pure functions callable from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::clipboard {

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

[[nodiscard]] base::Status write_text(std::string_view text);
// Offers "text/html" and, when `alt_text` is given, the plain-text targets with it.
[[nodiscard]] base::Status write_html(std::string html, std::optional<std::string> alt_text);
// Fails for an image whose size does not match its pixels.
[[nodiscard]] base::Status write_image(const RgbaImage& image);
// Answers the clipboard's text, or nothing when it holds none.
void request_text(std::function<void(std::optional<std::string>)> done);
// Answers the clipboard's image, or nothing when it holds none.
void request_image(std::function<void(std::optional<RgbaImage>)> done);

// A PNG (or another format the image loaders know) decoded to RGBA.
[[nodiscard]] base::Result<RgbaImage> decode_image(std::span<const std::uint8_t> bytes);

// Answers `done` once, on the main thread, possibly after the call returned.
void request_file_paths(std::function<void(std::vector<std::string>)> done);

// Lines of a URI list ("#" comments and blank lines skipped) that are local file: URIs.
[[nodiscard]] std::vector<std::string> paths_from_uri_list(std::string_view text);
// "copy\nfile:///a\n…" or "cut\n…": the file: URIs after the first line.
[[nodiscard]] std::vector<std::string> paths_from_copied_files(std::string_view text);

}  // namespace platform::clipboard
