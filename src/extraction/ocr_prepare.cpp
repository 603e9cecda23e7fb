// The preparations pictures get before recognition, apart from the engine: the program side
// prepares pictures too, and must not load tesseract for that.
#include <algorithm>
#include <cmath>

#include "extraction/image_codecs.h"
#include "extraction/internal/ocr.h"

namespace extraction {

// Only pictures whose longer side exceeds kMaxRecognitionSide are resampled; smaller ones are
// encoded at their own size. An empty result means the PNG encoder failed.
std::optional<std::string> downscale_to_png(RasterImage picture) {
  const std::uint32_t longer = std::max(picture.width, picture.height);
  if (longer > kMaxRecognitionSide) {
    const auto side = [&](std::uint32_t length) {
      // Computed in double, so the product cannot overflow 32 bits. The lower bound of 1 matters
      // for thin strips: at four times the limit, a side of 1 scales to 0.25 and rounds to 0.
      const double scaled = std::round(double(length) * kMaxRecognitionSide / longer);
      return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
    };
    picture = image_codecs::scale(picture, side(picture.width), side(picture.height));
  }
  auto png = image_codecs::encode_png(picture);
  if (!png) return std::nullopt;
  return std::move(*png);
}

// Expects width * height * channels bytes in `pixels`; any channel count outside 1 to 3 is read as
// four bytes per pixel.
RasterImage flatten_onto_white(const RasterImage& picture) {
  RasterImage out;
  out.width = picture.width;
  out.height = picture.height;
  out.channels = 3;
  const std::size_t pixels = std::size_t{picture.width} * picture.height;
  out.pixels.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* p = picture.pixels.data() + i * picture.channels;
    std::uint8_t rgba[4] = {0, 0, 0, 255};
    switch (picture.channels) {
      case 1: rgba[0] = rgba[1] = rgba[2] = p[0]; break;
      case 2: rgba[0] = rgba[1] = rgba[2] = p[0], rgba[3] = p[1]; break;
      case 3: rgba[0] = p[0], rgba[1] = p[1], rgba[2] = p[2]; break;
      default: rgba[0] = p[0], rgba[1] = p[1], rgba[2] = p[2], rgba[3] = p[3]; break;
    }
    for (std::size_t c = 0; c < 3; ++c) {
      // Grey 100 at alpha 128 gives (12800 + 32385) / 255 = 177; alpha 255 leaves the colour
      // exact, alpha 0 gives white.
      out.pixels[i * 3 + c] = static_cast<std::uint8_t>((rgba[c] * rgba[3] + (255 - rgba[3]) * 255) / 255);
    }
  }
  return out;
}

}  // namespace extraction
