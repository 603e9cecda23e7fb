// Image text in the helper: the size from the header before any pixel buffer, decoding within
// 512 MiB, the picture prepared for recognition, then recognition.
#include <algorithm>

#include "extraction/internal/archive_jobs.h"
#include "extraction/image_codecs.h"
#include "extraction/image_job.h"
#include "extraction/image_text.h"
#include "extraction/internal/ocr.h"

namespace extraction {

std::optional<std::string> prepare_image_for_ocr(std::string_view file_bytes, const RasterImage& picture) {
  const bool alpha = picture.channels == 2 || picture.channels == 4;
  // The file's own bytes suffice here, which saves an encoding; a picture with alpha never takes
  // this way, however small it is.
  if (!alpha && std::max(picture.width, picture.height) <= kMaxRecognitionSide) return std::string(file_bytes);
  if (alpha) return downscale_to_png(flatten_onto_white(picture));
  return downscale_to_png(picture);
}

base::Result<std::string> image_text_job(const JobInput& input) {
  const std::string_view unsupported =
      "Die Datei ist kein unterstütztes Bild (unterstützt: JPEG, PNG, WebP, BMP, TIFF, EPS).";
  const auto format = detect_raster_format(input.bytes);
  if (!format) return base::fail(std::string(unsupported));
  image_codecs::DecodeBounds bounds;
  // Opening the side limit leaves the pixel count to decide: 30000×2000 exceeds the default side
  // of 20000 but has just 60 million pixels and is let through.
  bounds.max_side = UINT32_MAX;
  bounds.max_bytes = kRecognitionDecodeBytes;
  bounds.max_pixels = kMaxRecognitionPixels;
  // `bounds` is also an output: decode stores the header's size in it, which the failure branch
  // uses to choose its message.
  auto picture = image_codecs::decode(*format, input.bytes, bounds);
  if (!picture) {
    if (!bounds.header_size) return base::fail(std::string(unsupported));
    const auto [width, height] = *bounds.header_size;
    // The sides are 64-bit, so the product holds: 100000×50000 is 5,000,000,000, more than 32 bits
    // can carry.
    if (width * height > kMaxRecognitionPixels)
      return base::fail("Das Bild ist zu groß für die Texterkennung (" + std::to_string(width) + "×" +
                        std::to_string(height) + " Pixel).");
    std::string_view reason = picture.error();
    constexpr std::string_view kPrefix = "Das Bild konnte nicht gelesen werden: ";
    // The decoder's own opening is cut off so that the message doesn't carry two introductions.
    if (reason.starts_with(kPrefix)) reason.remove_prefix(kPrefix.size());
    return base::fail("Das Bild konnte nicht dekodiert werden: " + std::string(reason));
  }
  auto prepared = prepare_image_for_ocr(input.bytes, *picture);
  if (!prepared) return base::fail("Das Bild konnte nicht für die Texterkennung aufbereitet werden.");
  *picture = {};
  // `prepared` owns its bytes, so the decoded picture could be emptied just before; recognition
  // then runs without those pixels being held.
  return extraction::ocr_image(*prepared);
}

}  // namespace extraction
