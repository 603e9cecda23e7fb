#pragma once
// Decoding, scaling and encoding of raster images: PNG (libpng), JPEG
// (libjpeg-turbo), GIF (giflib), WebP (libwebp), TIFF (libtiff) and BMP (our own reader). The
// size limits are checked from each format's header before any pixel buffer exists.
//
// Thread-safety: pure functions; the libraries' handlers are set per call.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/raster_image.h"

namespace extraction {

enum class ImageFormat { Png, Jpeg, Gif, Webp, Bmp, Tiff, Svg };

}  // namespace extraction

namespace extraction::image_codecs {

inline constexpr std::uint32_t kMaxSide = 20'000;
inline constexpr std::uint64_t kMaxDecodedBytes = 134'217'728;

// What one decode may make; the first size a header gives is kept for the caller's message.
struct DecodeBounds {
  std::uint64_t max_side = kMaxSide;
  std::uint64_t max_bytes = kMaxDecodedBytes;
  std::uint64_t max_pixels = std::uint64_t(kMaxSide) * kMaxSide;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> header_size;  // width, height
};

// Failures: the limits message, or "Das Bild konnte nicht gelesen werden: {reason}".
[[nodiscard]] base::Result<extraction::RasterImage> decode(ImageFormat format, std::string_view bytes);
// decode within `limits` instead of the defaults.
[[nodiscard]] base::Result<extraction::RasterImage> decode(ImageFormat format, std::string_view bytes,
                                                           DecodeBounds& limits);

// A separable tent filter whose support grows with the reduction.
[[nodiscard]] extraction::RasterImage scale(const extraction::RasterImage& image, std::uint32_t width,
                                            std::uint32_t height);

// JPEG at `quality` of the picture as 8-bit RGB (alpha dropped, grey spread).
[[nodiscard]] base::Result<std::string> encode_jpeg(const extraction::RasterImage& image, int quality);
// PNG in the picture's own colour type.
[[nodiscard]] base::Result<std::string> encode_png(const extraction::RasterImage& image);

}  // namespace extraction::image_codecs
