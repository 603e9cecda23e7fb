/*
 * Loads a table from bytes or from a path. Delimited text is parsed directly, while workbooks go
 * to the "table_load" job, whose reply decode_table turns back into a table.
 */
#include <fmt/format.h>

#include "base/io_error.h"
#include "extraction/guard.h"
#include "extraction/table_compute.h"
#include "extraction/internal/table_wire.h"

namespace extraction::table_compute {

base::Result<LoadedTable> load_table_bytes(std::string_view bytes, std::string_view extension,
                                           std::optional<std::string_view> sheet) {
  if (extension == "csv" || extension == "tsv") return load_delimited(bytes, extension);
  // Every extension other than xls and ods goes to the xlsx reader.
  const std::string_view reader = extension == "xls" ? "xls" : extension == "ods" ? "ods" : "xlsx";
  constexpr std::string_view kLabel = "Die Tabellendatei";
  ASSIGN_OR_RETURN(const std::string reply,
                   extraction::run_job({.job = "table_load",
                                        .input = bytes,
                                        .args = table_job_args(reader, sheet),
                                        .label = kLabel,
                                        .limits = office_formats::TextLimits::for_file(bytes.size())}));
  auto table = decode_table(reply);
  // A reply that does not decode is reported to the user like a crashed helper.
  if (!table) return base::fail(extraction::guard_crash_message(kLabel));
  // The reply names the reader as kind; the caller's extension replaces it, so "xlsm" does not
  // come back as "xlsx".
  table->kind = std::string(extension);
  return *std::move(table);
}

base::Result<LoadedTable> load_table(const std::filesystem::path& path, std::string_view extension,
                                     std::optional<std::string_view> sheet) {
  auto bytes = base::read_file(path);
  if (!bytes) return base::fail(bytes.error().text());
  return load_table_bytes(*bytes, extension, sheet);
}

}  // namespace extraction::table_compute
