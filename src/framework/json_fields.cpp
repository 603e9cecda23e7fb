/*
 * Turns raw pieces of JSON text into typed values and pairs each failure with the view of the text
 * it lies in. The value readers count on text that has already passed a scan: members_of and
 * elements_of cut a record into raw views, and the readers then parse just the piece they are
 * given. Since the views point into the caller's text, fault_text can turn one into a line and
 * column of the whole.
 */
#include "framework/json_fields.h"

#include <charconv>

#include "base/json_arguments.h"
#include "base/result.h"
#include "framework/json_index.h"

namespace framework::json_fields {

std::string exception_text(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  if (const auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string_view::npos)
    what.remove_prefix(close + 2);
  return std::string(what);
}

namespace {

// A scanned text parses; a sub-text of one too.
nlohmann::json parsed(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

// The converter's own message is kept, and the whole text of the value becomes the place of the
// fault.
template <class T>
Read<T> convert(std::string_view text, base::Result<T> (*to)(const nlohmann::json&)) {
  auto value = to(parsed(text));
  if (!value) return std::unexpected(Fault{std::move(value).error(), text});
  return *std::move(value);
}

}  // namespace

Read<void> scan_strict(std::string_view text) {
  framework::JsonScanOptions strict;
  strict.duplicate_keys = framework::DuplicateKeys::Refuse;
  auto scanned = framework::JsonIndex::scan(text, strict);
  if (scanned) return {};
  // The scanner's `… at byte N`; a repeated name is `duplicate key "name" at byte N`.
  const std::string& reason = scanned.error().reason;
  constexpr std::string_view kAtByte = " at byte ", kDuplicate = "duplicate key \"";
  // Searched from the right, as a repeated name may itself contain " at byte ".
  const auto cut = reason.rfind(kAtByte);
  if (cut == std::string::npos) return std::unexpected(Fault{reason, text.substr(text.size())});
  std::size_t offset = 0;
  std::from_chars(reason.data() + cut + kAtByte.size(), reason.data() + reason.size(), offset);
  // Clamped because substr throws when the offset is past the end.
  const std::string_view where = text.substr(std::min(offset, text.size()));
  if (reason.starts_with(kDuplicate) && cut > kDuplicate.size() && reason[cut - 1] == '"') {
    // For {"a":1,"a":2} the reason is duplicate key "a" at byte 7. The prefix has 15 characters
    // and cut is 17, so the one character a is taken, and where begins at the second "a".
    const std::string_view name = std::string_view(reason).substr(kDuplicate.size(), cut - 1 - kDuplicate.size());
    return std::unexpected(Fault{base::duplicate_field(name), where});
  }
  return std::unexpected(Fault{reason.substr(0, cut), where});
}

std::string fault_text(std::string_view all, const Fault& fault) {
  return base::at_line_column(all, fault.where, fault.message);
}

Read<Members> members_of(std::string_view text, std::string_view what) {
  auto index = framework::JsonIndex::scan(text);
  if (!index || !index->is_object()) return std::unexpected(Fault{base::invalid_type(parsed(text), what), text});
  return index->members();
}

Read<std::vector<std::string_view>> elements_of(std::string_view text) {
  auto elements = framework::json_array_elements(text);
  if (!elements) return std::unexpected(Fault{base::invalid_type(parsed(text), "a sequence"), text});
  return *std::move(elements);
}

Fault missing(std::string_view object, std::string_view key) {
  // For {"a":1} this is the seventh and last byte, the brace. An empty text gives an empty view,
  // as size() - 1 would wrap.
  return Fault{base::missing_field(key), object.substr(object.empty() ? 0 : object.size() - 1)};
}

Read<nlohmann::json> any_value(std::string_view text) { return parsed(text); }

Read<std::string> text_value(std::string_view text) { return convert(text, base::to_string); }

Read<std::optional<std::string>> nullable_text(std::string_view text) {
  // Raw bytes can be compared because the scanner's views carry no white space around a value. The
  // quoted "null" is still a string.
  if (text == "null") return std::nullopt;
  return text_value(text);
}

Read<std::vector<std::string>> texts(std::string_view text) { return convert(text, base::to_string_list); }

Read<std::uint64_t> u64_value(std::string_view text) { return convert(text, base::to_u64); }

Read<bool> flag(std::string_view text) { return convert(text, base::to_bool); }

Read<std::map<std::string, std::optional<std::string>>> nullable_text_map(std::string_view text) {
  auto members = members_of(text, "a map");
  if (!members) return std::unexpected(std::move(members.error()));
  std::map<std::string, std::optional<std::string>> values;
  for (const auto& [name, value] : *members) {
    auto item = nullable_text(value);
    if (!item) return std::unexpected(std::move(item.error()));
    // A repeated name overwrites the earlier entry. A null stays in the map as a name without
    // text, which differs from an absent name.
    values[name] = std::move(*item);
  }
  return values;
}

}  // namespace framework::json_fields
