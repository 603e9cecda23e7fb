// The page range a PDF job takes and the emptiness test of extracted text, apart from the jobs:
// the program uses both without loading the parsers.
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "extraction/extractors.h"
#include "extraction/internal/pdf_text_jobs.h"

namespace extraction {

std::optional<PageRange> page_range_of(std::string_view args) {
  const nlohmann::json json = nlohmann::json::parse(args, nullptr, false);
  if (!json.is_object() || !json.contains("first") || !json.contains("last")) return std::nullopt;
  if (!json["first"].is_number_unsigned() || !json["last"].is_number_unsigned()) return std::nullopt;
  return PageRange{json["first"].get<std::uint64_t>(), json["last"].get<std::uint64_t>()};
}

std::string page_range_args(std::optional<PageRange> range) {
  if (!range) return "{}";
  return nlohmann::json{{"first", range->first}, {"last", range->last}}.dump();
}

bool is_effectively_empty(std::string_view text) { return base::trim_unicode_white_space_end(text).empty(); }

}  // namespace extraction
