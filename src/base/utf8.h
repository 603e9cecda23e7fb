#pragma once
// UTF-8 checks: whether bytes are valid UTF-8, and the lossy form that replaces every
// invalid sequence by U+FFFD (maximal subparts, as browsers decode).
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace base {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// Valid UTF-8 unchanged; every invalid sequence becomes U+FFFD (maximal subparts).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

}  // namespace base
