#pragma once
// The field scrubbers every report passes before it leaves the machine: paths become tokens,
// free text survives only in a few known content-free shapes, URLs lose queries and ids.
// None of them fails; invalid UTF-8 is never matched as a character.
//
// Thread-safety: every function may run on any thread; the patterns are compiled once by the
// first caller and only read afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace update_and_reporting {

// Every path (the user's homes, shares, drives, temporary and mount folders, and $HOME
// wherever it is) replaced by "[path]" or "[path].<known extension>".
[[nodiscard]] std::string redact_paths(std::string_view text);
// The text in an allowed shape, "<allowed prefix> [redacted]", "[redacted]", or "" for blanks.
[[nodiscard]] std::string content_free_message(std::string_view text);
[[nodiscard]] bool is_console_tag(std::string_view text);
[[nodiscard]] std::optional<std::string> content_free_code_name(std::string_view text);
[[nodiscard]] bool is_safe_method(std::string_view text);
// Query, fragment, credentials and every path segment that is not a plain word go.
[[nodiscard]] std::string content_free_url(std::string_view text);
// Breadcrumb and stack trace records of the event format (JSON objects; anything else is
// answered unchanged).
[[nodiscard]] nlohmann::json content_free_breadcrumb(const nlohmann::json& breadcrumb, bool strict);
[[nodiscard]] nlohmann::json content_free_stacktrace(const nlohmann::json& stacktrace, bool strict);

// Every pattern's name and expression, and the non-overlapping matches (byte ranges) of one of
// them in a text, so another engine's reading of the same expressions can be compared.
struct NamedPattern {
  std::string name;
  std::string expression;
};
[[nodiscard]] std::vector<NamedPattern> patterns();
[[nodiscard]] std::vector<std::pair<std::size_t, std::size_t>> matches_of(std::size_t pattern, std::string_view text);

}  // namespace update_and_reporting
