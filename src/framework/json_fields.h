#pragma once
// Strict reading of stored JSON records from their text. Members and elements stay raw
// texts of the whole, so a fault can name the place it lies; the texts are the argument
// reader's ("missing field `id`", "duplicate field `x`", "invalid type: …, expected …").
//
// Thread-safety: pure functions; the views point into the caller's text.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace framework::json_fields {

// nlohmann's message without its "[json.exception.parse_error.101] " tag.
[[nodiscard]] std::string exception_text(const nlohmann::json::exception& e);

// Why a record does not read, and the part of the text the fault lies in.
struct Fault {
  std::string message;
  std::string_view where;
};
template <class T>
using Read = std::expected<T, Fault>;
using Members = std::vector<std::pair<std::string, std::string_view>>;

// The whole text as one JSON value (syntax, UTF-8, depth, nothing after it); a name given twice
// in one object, at any depth, is "duplicate field `name`" at its second occurrence.
[[nodiscard]] Read<void> scan_strict(std::string_view text);
// The message followed by " at line L column C" of where the fault lies in `all`.
[[nodiscard]] std::string fault_text(std::string_view all, const Fault& fault);

// An object's members in their order; any other value: invalid type, expected `what`.
[[nodiscard]] Read<Members> members_of(std::string_view text, std::string_view what);
// An array's elements; any other value: invalid type, expected a sequence.
[[nodiscard]] Read<std::vector<std::string_view>> elements_of(std::string_view text);
// "missing field `key`", at the closing brace of `object`.
[[nodiscard]] Fault missing(std::string_view object, std::string_view key);

[[nodiscard]] Read<nlohmann::json> any_value(std::string_view text);
[[nodiscard]] Read<std::string> text_value(std::string_view text);
// null is none.
[[nodiscard]] Read<std::optional<std::string>> nullable_text(std::string_view text);
[[nodiscard]] Read<std::vector<std::string>> texts(std::string_view text);
[[nodiscard]] Read<std::uint64_t> u64_value(std::string_view text);
[[nodiscard]] Read<bool> flag(std::string_view text);
// A map of names to texts, null standing for "keep the stored value".
[[nodiscard]] Read<std::map<std::string, std::optional<std::string>>> nullable_text_map(std::string_view text);

}  // namespace framework::json_fields
