#pragma once
// The text of an image file: EPS through its preview, every other picture sized from its header,
// decoded within 512 MiB, prepared (flattened onto white when it has alpha, scaled to 4000 pixels a
// side) and recognised. Decoding and recognition run in a guard helper.
//
// Thread-safety: blocking; call from a blocking worker. Calls are independent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/raster_image.h"

namespace extraction {

inline constexpr std::uint64_t kMaxRecognitionPixels = 80'000'000;
inline constexpr std::uint64_t kRecognitionDecodeBytes = std::uint64_t{512} << 20;

// The recognised text, or a German message.
[[nodiscard]] base::Result<std::string> ocr_standalone_image(std::string_view bytes);

// What recognition gets: the file's own bytes for a picture without alpha of at most 4000 pixels a
// side, else a PNG (flattened onto white first when it has alpha); nothing when encoding fails.
[[nodiscard]] std::optional<std::string> prepare_image_for_ocr(std::string_view file_bytes, const RasterImage& picture);

}  // namespace extraction
