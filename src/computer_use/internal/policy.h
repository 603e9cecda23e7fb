#pragma once
// The fixed policy of computer use: which applications are never operated, which only looked
// at or pointed at, which accessibility roles count as operable, and which single actions are
// put to the user first. Pure functions over constant tables.
//
// Thread-safety: pure; any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace computer_use::policy {

enum class Tier : std::uint8_t { Full = 0, Read = 1, Click = 2, Denied = 3 };

// "full", "read", "click", "denied".
[[nodiscard]] std::string_view tier_name(Tier tier);

struct DenyCategory {
  std::string_view key;
  std::span<const std::string_view> prefixes;
};
// The built-in deny list: "self", "credentials", "system", "remote", "finance", in that order.
[[nodiscard]] std::span<const DenyCategory> deny_categories();

// Starts with the prefix, byte for byte (a prefix without a final dot also covers longer names).
[[nodiscard]] bool has_prefix(std::string_view bundle_id, std::string_view prefix);
[[nodiscard]] bool is_default_denied(std::string_view bundle_id, std::string_view name);
[[nodiscard]] Tier tier_of(std::string_view bundle_id, std::string_view name,
                           const std::vector<std::string>& user_denied);
[[nodiscard]] std::string tier_refusal(Tier tier, std::string_view name);
[[nodiscard]] bool is_listed_role(std::string_view role);

// The first risky word or phrase the label holds (whole words after Unicode lower-casing), or
// empty when it holds none.
[[nodiscard]] std::string_view risky_phrase_in(std::string_view label);

}  // namespace computer_use::policy
