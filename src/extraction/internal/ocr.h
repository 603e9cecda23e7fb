#pragma once
// Text recognition of pictures (tesseract with its German and English models, the command-line
// program's defaults: default engine, automatic page segmentation, dictionary on) and the two
// preparations pictures get before it. The models are loaded once per process (warm_up, or the
// first recognition) and kept; a guard helper loads them at its start.
//
// Thread-safety: ocr_image may be called from any thread; recognitions run one at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/raster_image.h"

namespace extraction {

// Input above this many bytes is refused before the engine sees it.
inline constexpr std::size_t kMaxImageBytes = 50'331'648;

// Encoded image bytes (JPEG, PNG, TIFF, BMP, WebP as leptonica reads them) → the recognised lines,
// joined by line feeds, in the engine's order. A picture without text gives the empty text.
// Failures: "Das Bild ist leer.", the size message, "Texterkennung fehlgeschlagen: {error}".
[[nodiscard]] base::Result<std::string> ocr_image(std::string_view bytes);

// Loads the models now (a helper does this before its seccomp filter goes on).
void warm_up();

}  // namespace extraction

namespace extraction {

// Pictures larger than this on their longer side are scaled down before recognition.
inline constexpr std::uint32_t kMaxRecognitionSide = 4000;

// Scaled with the tent filter to fit 4000 × 4000 when larger, then PNG in its own pixel kind;
// nothing when encoding fails.
[[nodiscard]] std::optional<std::string> downscale_to_png(RasterImage picture);

// The picture as RGB on white: each channel (v × a + (255 − a) × 255) / 255.
[[nodiscard]] RasterImage flatten_onto_white(const RasterImage& picture);

}  // namespace extraction
