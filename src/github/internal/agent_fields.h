#pragma once
// Field readers shared by the records written for the assistant: a missing key, another JSON
// type and an empty text all read as absent.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "github/internal/gh.h"

namespace github::internal {

// The value at `keys` below `value`, through objects only; null when a step is missing.
inline const nlohmann::json* member_at(const nlohmann::json& value, std::initializer_list<std::string_view> keys) {
  const nlohmann::json* at = &value;
  for (std::string_view key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

inline std::optional<std::string> nonempty_text(const nlohmann::json& object, std::string_view key) {
  auto text = text_field(object, key);
  if (!text || text->empty()) return std::nullopt;
  return text;
}

inline std::optional<std::string> nonempty_lower(const nlohmann::json& object, std::string_view key) {
  auto text = nonempty_text(object, key);
  if (!text) return std::nullopt;
  return base::ascii_lower(*text);
}

// The non-empty text at `keys`, else `fallback`.
inline std::string nested_text_or(const nlohmann::json& value, std::initializer_list<std::string_view> keys,
                                  std::string_view fallback) {
  const nlohmann::json* at = member_at(value, keys);
  if (at && at->is_string() && !at->get_ref<const std::string&>().empty()) return at->get<std::string>();
  return std::string(fallback);
}

// gh's login of a deleted account is missing or empty; GitHub shows it as "ghost".
inline std::string author_login(const nlohmann::json& node) {
  return nested_text_or(node, {"author", "login"}, "ghost");
}

}  // namespace github::internal
