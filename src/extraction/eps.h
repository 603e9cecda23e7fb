#pragma once
// Encapsulated PostScript: telling an EPS file apart, and its picture for the image reader.
//
// Thread-safety: pure functions.

#include <optional>
#include <string_view>

#include "base/result.h"
#include "extraction/raster_image.h"

namespace eps {

// `extension` is already in lower case (the caller's task); it is compared exactly.
[[nodiscard]] bool is_eps(std::string_view bytes, std::optional<std::string_view> extension);

// The picture of an EPS file, or a German message the image reader passes on unchanged.
// Reading previews is not built yet: every file gets the export hint.
[[nodiscard]] base::Result<extract::RasterImage> decode_eps_preview(std::string_view bytes);

}  // namespace eps
