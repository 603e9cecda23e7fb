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
#include "extraction/image_job.h"
#include "extraction/raster_image.h"
#include "workspace_access/access_state.h"

namespace file_tools {

inline constexpr std::uint64_t kImageReadLimit = 25'165'824;
// Decoding, fitting and encoding live beside the helper that runs them.
using extraction::effective_edge;
using extraction::encode_for_model;
using extraction::encode_image;
using extraction::encode_image_within_budget;
using extraction::EncodedImage;
using extraction::fitted_size;
using extraction::kDefaultImageEdge;
using extraction::kEncodedImageBudget;
using extraction::kImageGuardJob;
using extraction::kImageJpegQuality;
using extraction::kLargestImageEdge;
using extraction::kPassThroughLimit;
using extraction::ModelImage;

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
[[nodiscard]] base::Result<ZorivuImage> read_image_inner(const workspace_access::ScopedRoots& view,
                                                         std::string_view path, std::optional<std::uint32_t> max_edge);
// Takes the open file and closes it; reads at most one byte beyond the 24 MiB limit.
[[nodiscard]] base::Result<ZorivuImage> encode_image_reader(const std::filesystem::path& path, base::UniqueFd file,
                                                            std::optional<std::uint32_t> max_edge);
// `path` serves only for `path`, `name` and the EPS extension test.
[[nodiscard]] base::Result<ZorivuImage> encode_image_bytes(const std::filesystem::path& path, std::string_view bytes,
                                                           std::optional<std::uint32_t> max_edge);

}  // namespace file_tools
