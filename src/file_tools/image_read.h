#pragma once
// Reading images for the model: a raster image (PNG, JPEG, GIF, WebP, BMP, TIFF) or an EPS file
// is decoded, scaled down to a longest edge and encoded within a byte budget, or passed through
// byte for byte when it is small and fits. Decoding, scaling and encoding of a file's bytes run
// in the crash guard's helper process ("image" job, label "Das Bild").
//
// Thread-safety: the bodies touch the file system and start a helper; run them on a blocking
// worker. encode_image and encode_image_within_budget are pure.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/unique_fd.h"
#include "extraction/raster_image.h"
#include "workspace_access/access_state.h"

namespace zorivu {

inline constexpr std::uint32_t kDefaultImageEdge = 1568;
inline constexpr std::uint32_t kLargestImageEdge = 3000;
inline constexpr std::uint64_t kImageReadLimit = 25'165'824;
inline constexpr std::uint64_t kPassThroughLimit = 1'048'576;
inline constexpr std::uint64_t kEncodedImageBudget = 8'388'608;
inline constexpr int kImageJpegQuality = 82;
// The crash guard's job name for encode_for_model.
inline constexpr std::string_view kImageGuardJob = "image";

struct ZorivuImage {
  std::string path;
  std::string name;
  std::string media_type;
  std::string data;  // Base64
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint64_t size = 0;
  bool resized = false;
};

// The ten keys in their fixed order, as one JSON object.
[[nodiscard]] std::string zorivu_image_json(const ZorivuImage& image);

// Body of zorivu_read_image.
[[nodiscard]] base::Result<ZorivuImage> read_image_inner(const ScopedRoots& view, std::string_view path,
                                                         std::optional<std::uint32_t> max_edge);
// Takes the open file and closes it; reads at most one byte beyond the 24 MiB limit.
[[nodiscard]] base::Result<ZorivuImage> encode_image_reader(const std::filesystem::path& path, base::UniqueFd file,
                                                            std::optional<std::uint32_t> max_edge);
// `path` serves only for `path`, `name` and the EPS extension test.
[[nodiscard]] base::Result<ZorivuImage> encode_image_bytes(const std::filesystem::path& path, std::string_view bytes,
                                                           std::optional<std::uint32_t> max_edge);

struct EncodedImage {
  std::string bytes;
  std::string media_type;
};
// One encoding: JPEG q82 of 8-bit RGB, or PNG in the picture's own colour type.
[[nodiscard]] base::Result<EncodedImage> encode_image(const extract::RasterImage& image, bool jpeg);
// PNG or JPEG first; a PNG over the budget is tried again as JPEG.
[[nodiscard]] base::Result<EncodedImage> encode_image_within_budget(const extract::RasterImage& image, bool jpeg_first);

// What the guarded step gives: the new encoding, or no bytes when the file passes through.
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
// The longest edge asked for: absent 1568, 0 counts as 1, at most 3000.
[[nodiscard]] std::uint32_t effective_edge(std::optional<std::uint32_t> max_edge);
// The sides that fit a square of `edge`, aspect kept, halves rounded away from zero, at least 1.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t edge);

// The helper process's side of encode_for_model (input and answer framed by this file).
[[nodiscard]] base::Result<std::string> image_guard_job(std::string_view input);

}  // namespace zorivu
