/*
 * Sends Excel bytes to the "xlsx" or "xls" job through run_job, with the sheet choice packed as
 * JSON arguments. Without a sheet the arguments are an empty object, which the job reads as a
 * request for all sheets.
 */
#include "extraction/extractors.h"
#include "extraction/guard.h"
#include "extraction/internal/sheet_text.h"

namespace extraction {

base::Result<std::string> extract_xlsx(std::string_view bytes, std::optional<std::string_view> sheet,
                                       const office_formats::TextLimits& limits) {
  return run_job(
      {.job = "xlsx", .input = bytes, .args = sheet_job_args(sheet), .label = "Die Excel-Datei", .limits = limits});
}

base::Result<std::string> extract_xls(std::string_view bytes, std::optional<std::string_view> sheet,
                                      const office_formats::TextLimits& limits) {
  return run_job(
      {.job = "xls", .input = bytes, .args = sheet_job_args(sheet), .label = "Die Excel-Datei", .limits = limits});
}

}  // namespace extraction
