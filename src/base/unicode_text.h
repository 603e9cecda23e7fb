#pragma once
// Unicode text beyond its UTF-8 form: the full lower- and upper-case mappings (ICU, root locale). The
// white-space trims and scalar counts are in base/utf8.h.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace base {

// Unicode full lower-case mapping; invalid UTF-8 is replaced first. ASCII-only text takes the
// ASCII mapping without ICU.
[[nodiscard]] std::string unicode_lower(std::string_view text);
// Unicode full upper-case mapping ("ß" becomes "SS"), the same way.
[[nodiscard]] std::string unicode_upper(std::string_view text);

}  // namespace base
