/*
 * Runs OneNote parses on a job's input bytes and answers with one flat string that the calling
 * side splits again. The section, object list and object jobs build a NoteSection and then render
 * it or look into it, while the table of contents and count jobs use the reader's result directly.
 * Each job parses its input anew and shares no state with the others. A failed parse hands its
 * error text on unchanged.
 */
#include "extraction/internal/onenote_jobs.h"

#include <nlohmann/json.hpp>

#include "extraction/onenote.h"
#include "extraction/internal/onenote_model.h"

namespace extraction::onenote {
namespace {

// Parsing without exceptions yields a discarded value for malformed text; that is not an object
// either, so the job goes on with its defaults.
nlohmann::json args_of(const extraction::JobInput& input) {
  nlohmann::json json = nlohmann::json::parse(input.args, nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

std::string string_arg(const nlohmann::json& json, const char* key, std::string_view fallback) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

base::Result<std::string> section_job(const extraction::JobInput& input) {
  const nlohmann::json args = args_of(input);
  auto section = parse_section(input.bytes, string_arg(args, "name", "Abschnitt.one"));
  if (!section) return std::unexpected(section.error());
  std::optional<PageRange> range;
  // A negative, fractional or missing bound leaves `range` empty, and the section is rendered
  // without one.
  if (args.contains("first") && args.contains("last") && args["first"].is_number_unsigned() &&
      args["last"].is_number_unsigned())
    range = PageRange{args["first"].get<std::uint64_t>(), args["last"].get<std::uint64_t>()};
  return render_section(*section, range);
}

base::Result<std::string> objects_job(const extraction::JobInput& input) {
  auto section = parse_section(input.bytes, "Abschnitt.one");
  if (!section) return std::unexpected(section.error());
  std::string out;
  for (const extraction::ArchiveEntry& entry : object_entries(*section))
    out += std::to_string(entry.size) + '\t' + entry.path + '\n';
  return out;
}

base::Result<std::string> object_job(const extraction::JobInput& input) {
  auto section = parse_section(input.bytes, "Abschnitt.one");
  if (!section) return std::unexpected(section.error());
  auto object = object_bytes(*section, string_arg(args_of(input), "entry", ""));
  if (!object) return std::unexpected(object.error());
  // extract_object splits at the first NUL, so the bytes may contain more of them but the name
  // must not.
  return object->name + '\0' + object->bytes;
}

base::Result<std::string> toc_job(const extraction::JobInput& input) {
  auto toc = read_toc(input.bytes);
  if (!toc) return std::unexpected(toc.error());
  // One entry a line: a name holding a line break or tab could forge another entry.
  auto clean = [](std::string_view text) { return text.find_first_of("\n\t") == std::string_view::npos; };
  std::string out;
  for (const std::string& file : toc->files)
    if (clean(file)) out += "F\t" + file + '\n';
  for (const std::string& warning : toc->warnings)
    if (clean(warning)) out += "W\t" + warning + '\n';
  return out;
}

// The answer has the form "12", tab, "1": pages summed over all series, then the number of
// warnings, which the notebook shows as unreadable.
base::Result<std::string> counts_job(const extraction::JobInput& input) {
  auto section = read_revision_store(input.bytes, "Abschnitt.one");
  if (!section) return std::unexpected(section.error());
  std::size_t pages = 0;
  for (const auto& series : section->series) pages += series.size();
  return std::to_string(pages) + '\t' + std::to_string(section->warnings.size());
}

}  // namespace extraction::onenote
