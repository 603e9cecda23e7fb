/*
 * Decodes JSON text into lists of strings in the order of the requested fields. The text is parsed
 * in full first, which settles validity and type, and is then scanned again as raw text to see
 * what the parsed value no longer shows. text_records cuts an array into the raw texts of its
 * elements and passes each to text_record; the first error ends the whole call.
 */
#include "agent_config/internal/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_arguments.h"
#include "framework/json_index.h"

namespace agent_config::internal {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view skip_space(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

// The raw texts of the elements of an array text that is known to be valid JSON.
base::Result<std::vector<std::string_view>> array_elements(std::string_view text) {
  // The views point into the caller's text and are valid only as long as it is. For [{"path":"a"},
  // ["b"]] they are {"path":"a"} and ["b"], with the spaces between elements skipped.
  std::vector<std::string_view> out;
  text = skip_space(text);
  if (text.empty() || text.front() != '[') return base::fail("not an array");
  text.remove_prefix(1);
  text = skip_space(text);
  // An empty array is accepted just here, right after the bracket; after a comma the loop needs
  // another value.
  if (!text.empty() && text.front() == ']') return out;
  for (;;) {
    auto length = framework::json_value_length(text);
    if (!length) return base::fail("not valid JSON");
    out.push_back(text.substr(0, *length));
    text = skip_space(text.substr(*length));
    if (text.empty()) return base::fail("not valid JSON");
    if (text.front() == ']') return out;
    if (text.front() != ',') return base::fail("not valid JSON");
    text.remove_prefix(1);
  }
}

base::Result<nlohmann::json> parse(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return base::fail("not valid JSON");
  return v;
}

}  // namespace

base::Result<std::vector<std::string>> text_record(std::string_view json_text, std::string_view record,
                                                   std::span<const std::string_view> fields) {
  ASSIGN_OR_RETURN(auto value, parse(json_text));
  if (value.is_array()) {
    // An array carries no names, so its texts are matched to the fields by position and the count
    // must be exact.
    if (value.size() != fields.size())
      return base::fail(base::invalid_length(
          value.size(), fmt::format("{} with {} element{}", record, fields.size(), fields.size() == 1 ? "" : "s")));
    std::vector<std::string> out;
    for (const auto& item : value) {
      ASSIGN_OR_RETURN(auto text, base::to_string(item));
      out.push_back(std::move(text));
    }
    return out;
  }
  if (!value.is_object()) return base::fail(base::invalid_type(value, record));
  // The parsed object keeps one value per key, so a repeated key would go unseen there. The index
  // goes over the raw members instead, and a filled slot reveals the repeat.
  auto index = framework::JsonIndex::scan(json_text);
  if (!index) return base::fail("not valid JSON");
  // An optional tells a field that was never given from one given as an empty text.
  std::vector<std::optional<std::string>> found(fields.size());
  for (const auto& [key, raw] : index->members()) {
    auto at = std::find(fields.begin(), fields.end(), key);
    if (at == fields.end()) continue;
    auto& slot = found[static_cast<std::size_t>(at - fields.begin())];
    if (slot) return base::fail(base::duplicate_field(key));
    ASSIGN_OR_RETURN(auto member, parse(raw));
    ASSIGN_OR_RETURN(auto text, base::to_string(member));
    slot = std::move(text);
  }
  std::vector<std::string> out;
  // Runs in the order of fields, so the result doesn't depend on the order of keys in the JSON,
  // and the first absent field is the one named in the error.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!found[i]) return base::fail(base::missing_field(fields[i]));
    out.push_back(*std::move(found[i]));
  }
  return out;
}

base::Result<std::vector<std::vector<std::string>>> text_records(std::string_view json_text, std::string_view record,
                                                                 std::span<const std::string_view> fields) {
  ASSIGN_OR_RETURN(auto value, parse(json_text));
  if (!value.is_array()) return base::fail(base::invalid_type(value, "a sequence"));
  ASSIGN_OR_RETURN(auto elements, array_elements(json_text));
  std::vector<std::vector<std::string>> out;
  out.reserve(elements.size());
  for (auto element : elements) {
    ASSIGN_OR_RETURN(auto fields_of, text_record(element, record, fields));
    out.push_back(std::move(fields_of));
  }
  return out;
}

}  // namespace agent_config::internal
