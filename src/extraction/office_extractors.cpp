// The guarded entry points of the Office Open XML and OpenDocument readers: each runs its job in a
// helper under its label; the jobs' arguments are written here and read in the format's own file.
#include <string>
#include <utility>

#include "extraction/extractors.h"
#include "extraction/guard.h"
#include "extraction/internal/pdf_text_jobs.h"
#include "extraction/internal/sheet_text.h"

namespace extraction {

base::Result<std::string> extract_docx(std::string_view bytes, const office_formats::TextLimits& limits) {
  return run_job({.job = "docx", .input = bytes, .label = "Das Word-Dokument", .limits = limits});
}

base::Result<std::string> extract_pptx(std::string_view bytes, const office_formats::TextLimits& limits) {
  return run_job({.job = "pptx", .input = bytes, .label = "Die PowerPoint-Datei", .limits = limits});
}

base::Result<std::string> extract_odt(std::string_view bytes, const office_formats::TextLimits& limits) {
  return run_job({.job = "odt", .input = bytes, .label = "Das OpenDocument-Textdokument", .limits = limits});
}

base::Result<std::string> extract_ods(std::string_view bytes, std::optional<std::string_view> sheet,
                                      const office_formats::TextLimits& limits) {
  return run_job({.job = "ods",
                  .input = bytes,
                  .args = sheet_job_args(sheet),
                  .label = "Die OpenDocument-Tabelle",
                  .limits = limits});
}

base::Result<std::string> extract_odp(std::string_view bytes, std::optional<PageRange> slides,
                                      const office_formats::TextLimits& limits) {
  return run_job({.job = "odp",
                  .input = bytes,
                  .args = page_range_args(slides),
                  .label = "Die OpenDocument-Präsentation",
                  .limits = limits});
}

}  // namespace extraction
