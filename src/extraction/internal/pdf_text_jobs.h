#pragma once
// The guard jobs of the PDF path, as job_table.cpp lists them. Arguments: a page range as
// {"first": n, "last": m}, or "{}" for the whole document.
//
// Thread-safety: pure functions (ocr_image_job takes the recognition engine's lock).

#include <optional>
#include <string>

#include "base/result.h"
#include "extraction/extractors.h"
#include "extraction/guard.h"

namespace extraction {

[[nodiscard]] std::string page_range_args(std::optional<PageRange> range);
// The range page_range_args wrote; anything else is the whole document.
[[nodiscard]] std::optional<PageRange> page_range_of(std::string_view args);

// The text layer, the range applied.
[[nodiscard]] base::Result<std::string> pdf_text_job(const JobInput& input);
// The page pictures in encode_page_images' framing.
[[nodiscard]] base::Result<std::string> pdf_page_images_job(const JobInput& input);
// One picture's recognised lines.
[[nodiscard]] base::Result<std::string> ocr_image_job(const JobInput& input);
// The form-field summary, or the empty text when there is none.
[[nodiscard]] base::Result<std::string> pdf_form_summary_job(const JobInput& input);

}  // namespace extraction
