#pragma once
// The rule for conversation and call ids: they become folder names on the host and travel to the
// guest, which applies the same rule. 1 to 128 bytes of A-Z, a-z, 0-9, "_" and "-", so no id can
// name ".." or a path with a separator.
//
// Thread-safety: pure.

#include <string_view>

namespace doc_runtime::protocol {

inline constexpr std::size_t kMaxIdLength = 128;

[[nodiscard]] bool is_valid_id(std::string_view text);

}  // namespace doc_runtime::protocol
