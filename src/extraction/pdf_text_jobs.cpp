// The helper-side jobs of PDF text, page pictures, recognition and the form summary.
#include "extraction/internal/pdf_text_jobs.h"

#include <nlohmann/json.hpp>

#include "extraction/internal/ocr.h"
#include "extraction/internal/pdf_images.h"
#include "extraction/internal/pdf_text.h"
#include "office_formats/pdf_form.h"

namespace extraction {
base::Result<std::string> pdf_text_job(const JobInput& input) {
  return pdf_text(input.bytes, page_range_of(input.args), input.limits);
}

// The job's result is a single string, so the pictures are packed into it; ocr_pdf unpacks them
// with decode_page_images, and the two formats must change together.
base::Result<std::string> pdf_page_images_job(const JobInput& input) {
  auto images = pdf_page_images(input.bytes, page_range_of(input.args), input.limits);
  if (!images) return base::fail(std::move(images.error()));
  return encode_page_images(*images);
}

base::Result<std::string> ocr_image_job(const JobInput& input) { return extraction::ocr_image(input.bytes); }

// A form without a summary is a success with an empty string, for which with_form_fields appends
// nothing.
base::Result<std::string> pdf_form_summary_job(const JobInput& input) {
  return office_formats::pdf_form_summary(input.bytes).value_or("");
}

}  // namespace extraction
