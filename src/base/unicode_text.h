#pragma once
// Unicode text beyond its UTF-8 form: the full lower- and upper-case mappings (ICU, root locale)
// and the split into words of letters and numbers. The white-space trims and scalar counts are in
// base/utf8.h.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Unicode full lower-case mapping; invalid UTF-8 is replaced first. ASCII-only text takes the
// ASCII mapping without ICU.
[[nodiscard]] std::string unicode_lower(std::string_view text);
// Unicode full upper-case mapping ("ß" becomes "SS"), the same way.
[[nodiscard]] std::string unicode_upper(std::string_view text);
// Whether the scalar is Alphabetic or a number (Nd, Nl, No) by Unicode.
[[nodiscard]] bool is_unicode_alphanumeric(char32_t ch);
// The maximal runs of alphanumeric scalars in `text`, in order; everything else (blanks,
// punctuation, hyphens, underscores, invalid bytes) separates them.
[[nodiscard]] std::vector<std::string_view> unicode_words(std::string_view text);

}  // namespace base
