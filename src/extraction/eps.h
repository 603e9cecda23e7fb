#pragma once
// Encapsulated PostScript as a picture for the image reader: the TIFF preview of a DOS EPS file,
// else the EPSI preview in its comments, else Ghostscript's drawing of the first page.
//
// The previews and Ghostscript's PNG are decoded in guard helpers; Ghostscript itself runs from
// this process (a helper may not start programs) in a render folder of its own, under rlimits and,
// when bwrap is installed, in a sandbox with no network that may write only that folder.
//
// Thread-safety: every function may run on several blocking workers at once; each render gets its
// own folder from an atomic counter.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/guard.h"
#include "extraction/raster_image.h"
#include "extraction/text_limits.h"

namespace extraction {

// `extension` is already in lower case (the caller's task); it is compared exactly.
[[nodiscard]] bool is_eps(std::string_view bytes, std::optional<std::string_view> extension);

// The picture of an EPS file, or a German message the image reader passes on unchanged.
[[nodiscard]] base::Result<extraction::RasterImage> decode_eps_preview(std::string_view bytes);

// The picture as PNG bytes.
[[nodiscard]] base::Result<std::string> preview_as_png(const extraction::RasterImage& picture);

// ---- the steps, for tests ----

// The preview the file carries (TIFF, else EPSI), nothing when it has none, or its message. Runs
// in process (the helper's job calls it).
[[nodiscard]] base::Result<std::optional<extraction::RasterImage>> read_preview(
    std::string_view bytes, const office_formats::TextLimits& limits);

enum class Sandbox { WhenInstalled, Never };
struct RenderOptions {
  std::chrono::milliseconds deadline{20'000};
  Sandbox sandbox = Sandbox::WhenInstalled;
};

// What happens when the file has no preview: Ghostscript's drawing, or (with no Ghostscript) one
// of the two export hints.
[[nodiscard]] base::Result<extraction::RasterImage> render_without_preview(
    std::string_view bytes, std::optional<std::filesystem::path> ghostscript, const RenderOptions& options = {});

// A new, empty render folder "zorv_eps_{pid}_{n}_XXXXXX": under a private folder of
// $XDG_RUNTIME_DIR, or from mkdtemp in the temporary folder when that is not set.
[[nodiscard]] base::Result<std::filesystem::path> temp_render_dir();

// Draws the first page into `dir` and removes `dir` afterwards, whatever the outcome.
[[nodiscard]] base::Result<extraction::RasterImage> render_in_dir(const std::filesystem::path& ghostscript,
                                                                  std::string_view bytes,
                                                                  const std::filesystem::path& dir,
                                                                  const RenderOptions& options = {});

// A DOS EPS header naming a WMF preview and no TIFF one.
[[nodiscard]] bool has_only_wmf_preview(std::string_view bytes);

// The guard jobs: the embedded preview, and the PNG Ghostscript wrote. Their answer: "N" (no
// preview), or "P", width and height (32-bit little-endian), channels (one byte), the samples.
[[nodiscard]] std::string picture_answer(const extraction::RasterImage& image);
// The picture or its absence; nothing when the answer is malformed.
[[nodiscard]] std::optional<std::optional<extraction::RasterImage>> read_picture_answer(std::string_view answer);
[[nodiscard]] base::Result<std::string> preview_job(const extraction::JobInput& input);
[[nodiscard]] base::Result<std::string> rendered_png_job(const extraction::JobInput& input);

}  // namespace extraction
