// The program's side of OneNote sections: the parse runs in a guard helper; an object's bytes
// come back and are turned into text here, by the entry's own kind.
#include <charconv>

#include <nlohmann/json.hpp>

#include "extraction/archives.h"
#include "extraction/guard.h"
#include "extraction/onenote.h"

namespace extraction::onenote {
namespace {

constexpr std::string_view kSectionLabel = "Der OneNote-Abschnitt";

// Invalid UTF-8 in an argument, such as a file name from disk, is replaced during the dump; the
// strict handler would throw instead.
base::Result<std::string> section_run(std::string_view job, std::string_view bytes, const nlohmann::json& args) {
  extraction::JobRequest request;
  request.job = job;
  request.input = bytes;
  request.args = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.label = kSectionLabel;
  return extraction::run_job(request);
}

}  // namespace

base::Result<std::string> extract_section(std::string_view bytes, std::string_view file_name,
                                          std::optional<PageRange> range) {
  nlohmann::json args = {{"name", std::string(file_name)}};
  // Both bounds travel together, because section_job ignores a range that lacks either one.
  if (range) {
    args["first"] = range->first;
    args["last"] = range->last;
  }
  return section_run("onenote_section", bytes, args);
}

// Reads back the lines objects_job writes: "2048", a tab and "1/plan.png" become an entry with
// that path and size 2048.
base::Result<std::vector<extraction::ArchiveEntry>> list_objects(std::string_view bytes) {
  auto lines = section_run("onenote_objects", bytes, nlohmann::json::object());
  if (!lines) return std::unexpected(lines.error());
  std::vector<extraction::ArchiveEntry> entries;
  std::string_view rest = *lines;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Without a further line break `end` is npos, and substr then takes everything that remains.
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t tab = line.find('\t');
    std::uint64_t size = 0;
    // A line without a tab or without leading digits means the answer is not what the job writes,
    // so the whole list is refused rather than returned in part.
    if (tab == std::string_view::npos || std::from_chars(line.data(), line.data() + tab, size).ec != std::errc())
      return std::unexpected(extraction::guard_crash_message(kSectionLabel));
    entries.push_back({std::string(line.substr(tab + 1)), size, size, false});
  }
  return entries;
}

}  // namespace extraction::onenote
