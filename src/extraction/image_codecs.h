#pragma once
// Decoding, scaling and encoding of raster images: PNG (libpng), JPEG
// (libjpeg-turbo), GIF (giflib), WebP (libwebp), TIFF (libtiff) and BMP (our own reader). The
// size limits are checked from each format's header before any pixel buffer exists.
//
// Thread-safety: pure functions; the libraries' handlers are set per call.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/raster_image.h"

namespace extract {

enum class ImageFormat { Png, Jpeg, Gif, Webp, Bmp, Tiff, Svg };

}  // namespace extract

namespace extract::image_codecs {

inline constexpr std::uint32_t kMaxSide = 20'000;
inline constexpr std::uint64_t kMaxDecodedBytes = 134'217'728;

// Failures: the limits message, or "Das Bild konnte nicht gelesen werden: {reason}".
[[nodiscard]] base::Result<extract::RasterImage> decode(ImageFormat format, std::string_view bytes);

// A separable tent filter whose support grows with the reduction.
[[nodiscard]] extract::RasterImage scale(const extract::RasterImage& image, std::uint32_t width, std::uint32_t height);

// JPEG at `quality` of the picture as 8-bit RGB (alpha dropped, grey spread).
[[nodiscard]] base::Result<std::string> encode_jpeg(const extract::RasterImage& image, int quality);
// PNG in the picture's own colour type.
[[nodiscard]] base::Result<std::string> encode_png(const extract::RasterImage& image);

}  // namespace extract::image_codecs
