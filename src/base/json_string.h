#pragma once
// The one JSON string writer: `text` in double quotes with the bytes JSON must escape escaped,
// byte for byte as nlohmann's dump writes valid UTF-8 (no ASCII-only form): '"', '\\' and
// \b \f \n \r \t by name, every other byte below 0x20 as \u00xx in lower-case hex; DEL, U+2028,
// U+2029 and all other bytes pass unchanged. Canonical JSON hashed for approvals is written
// with it, so its bytes must never change.
//
// The bytes are copied unchecked: text that may not be UTF-8 is made valid first
// (base::utf8_lossy).
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace base {

// Appends the quoted form of `text` to `out`.
void append_json_string(std::string& out, std::string_view text);
[[nodiscard]] std::string json_string(std::string_view text);
// The same for text that may not be UTF-8: invalid sequences become U+FFFD first.
void append_json_string_lossy(std::string& out, std::string_view text);

}  // namespace base
