#pragma once
// Images for the model: a raster image or an EPS file decoded, scaled down to a longest edge and
// encoded within a byte budget, or left to pass through byte for byte when it is small and fits.
// The work runs in a guard helper as the "image" job; the caller frames its input and reads the
// answer with the two functions at the end.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "extraction/guard.h"
#include "extraction/image_codecs.h"
#include "extraction/raster_image.h"

namespace extraction {

inline constexpr std::uint32_t kDefaultImageEdge = 1568;
inline constexpr std::uint32_t kLargestImageEdge = 3000;
inline constexpr std::uint64_t kPassThroughLimit = 1'048'576;
inline constexpr std::uint64_t kEncodedImageBudget = 8'388'608;
inline constexpr int kImageJpegQuality = 82;
// The job's name in the helper's table.
inline constexpr std::string_view kImageGuardJob = "image";

// PNG, JPEG, GIF, WebP, BMP and TIFF by their leading bytes.
[[nodiscard]] std::optional<ImageFormat> detect_raster_format(std::string_view bytes);
[[nodiscard]] std::string_view media_type_of(ImageFormat format);

struct EncodedImage {
  std::string bytes;
  std::string media_type;
};
// One encoding: JPEG q82 of 8-bit RGB, or PNG in the picture's own colour type.
[[nodiscard]] base::Result<EncodedImage> encode_image(const RasterImage& image, bool jpeg);
// PNG or JPEG first; a PNG over the budget is tried again as JPEG.
[[nodiscard]] base::Result<EncodedImage> encode_image_within_budget(const RasterImage& image, bool jpeg_first);

// The new encoding, or no bytes when the file passes through.
struct ModelImage {
  std::string media_type;
  std::string bytes;  // empty when passed through
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  bool resized = false;
};
// Detect, decode, fit and encode, in this process. `extension` is the path's, in lower case.
[[nodiscard]] base::Result<ModelImage> encode_for_model(std::string_view bytes, std::optional<std::string> extension,
                                                        std::optional<std::uint32_t> max_edge);
// What follows the decoding when the file does not pass through: the picture scaled down to fit the
// longest edge (only when it does not fit) and encoded within the budget; always a new encoding.
[[nodiscard]] base::Result<ModelImage> encode_decoded_for_model(RasterImage source,
                                                                std::optional<std::uint32_t> max_edge, bool jpeg_first);
// The longest edge asked for: absent 1568, 0 counts as 1, at most 3000.
[[nodiscard]] std::uint32_t effective_edge(std::optional<std::uint32_t> max_edge);
// The sides that fit a square of `edge`, aspect kept, halves rounded away from zero, at least 1.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t edge);

// The helper's side: encode_for_model on a framed input.
[[nodiscard]] base::Result<std::string> image_guard_job(const JobInput& input);
// The caller's side of the frame.
[[nodiscard]] std::string encode_image_job_input(std::string_view bytes, const std::optional<std::string>& extension,
                                                 std::optional<std::uint32_t> max_edge);
[[nodiscard]] base::Result<ModelImage> decode_image_job_answer(std::string_view answer);

}  // namespace extraction
