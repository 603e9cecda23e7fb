#pragma once
// Records of text fields as the front end sends them, decoded from their JSON text so that a field
// given twice is seen: an object holding every field (other keys ignored), or an array of exactly
// as many texts. The errors are the argument-error texts of base/json_arguments.h.
//
// Thread-safety: pure functions.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace agent_config::internal {

// The values of `fields`, in their order. `record` names it in errors ("struct SkillCacheFile").
[[nodiscard]] base::Result<std::vector<std::string>> text_record(std::string_view json_text, std::string_view record,
                                                                 std::span<const std::string_view> fields);

// Each element of a JSON array text decoded by text_record; a non-array is an invalid type.
[[nodiscard]] base::Result<std::vector<std::vector<std::string>>> text_records(
    std::string_view json_text, std::string_view record, std::span<const std::string_view> fields);

}  // namespace agent_config::internal
