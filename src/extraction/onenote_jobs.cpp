#include "extraction/onenote_jobs.h"

#include <nlohmann/json.hpp>

#include "extraction/onenote.h"

namespace onenote {
namespace {

nlohmann::json args_of(const extract::JobInput& input) {
  nlohmann::json json = nlohmann::json::parse(input.args, nullptr, false);
  return json.is_object() ? json : nlohmann::json::object();
}

std::string string_arg(const nlohmann::json& json, const char* key, std::string_view fallback) {
  auto it = json.find(key);
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

}  // namespace

base::Result<std::string> section_job(const extract::JobInput& input) {
  const nlohmann::json args = args_of(input);
  auto section = parse_section(input.bytes, string_arg(args, "name", "Abschnitt.one"));
  if (!section) return std::unexpected(section.error());
  std::optional<PageRange> range;
  if (args.contains("first") && args.contains("last") && args["first"].is_number_unsigned() &&
      args["last"].is_number_unsigned())
    range = PageRange{args["first"].get<std::uint64_t>(), args["last"].get<std::uint64_t>()};
  return render_section(*section, range);
}

base::Result<std::string> objects_job(const extract::JobInput& input) {
  auto section = parse_section(input.bytes, "Abschnitt.one");
  if (!section) return std::unexpected(section.error());
  std::string out;
  for (const extract::ArchiveEntry& entry : object_entries(*section))
    out += std::to_string(entry.size) + '\t' + entry.path + '\n';
  return out;
}

base::Result<std::string> object_job(const extract::JobInput& input) {
  auto section = parse_section(input.bytes, "Abschnitt.one");
  if (!section) return std::unexpected(section.error());
  auto object = object_bytes(*section, string_arg(args_of(input), "entry", ""));
  if (!object) return std::unexpected(object.error());
  return object->name + '\0' + object->bytes;
}

}  // namespace onenote
