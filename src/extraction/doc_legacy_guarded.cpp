/*
 * Hands the document bytes to the guard as a "doc" job and returns whatever run_job answers.
 */
#include "extraction/doc_legacy.h"
#include "extraction/guard.h"

namespace extraction {

base::Result<std::string> extract_doc(std::string_view bytes, const office_formats::TextLimits& limits) {
  return extraction::run_job({.job = "doc", .input = bytes, .label = "Das Word-Dokument", .limits = limits});
}

}  // namespace extraction
