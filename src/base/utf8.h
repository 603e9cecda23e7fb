#pragma once
// UTF-8: whether bytes are valid UTF-8 (and their line feeds, counted in the same pass), the
// lossy form that replaces every invalid sequence by U+FFFD (maximal subparts, as browsers
// decode), one decoding step, encoding one scalar, counting scalars, cutting at a character boundary (by
// scalars or by bytes), and trimming Unicode white space.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// The line feeds of `bytes` when they are valid UTF-8, found in the same pass as the check.
[[nodiscard]] std::optional<std::uint64_t> utf8_line_feeds(std::string_view bytes);
// Valid UTF-8 unchanged; every invalid sequence becomes U+FFFD (maximal subparts).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// One step of UTF-8 decoding at `at`: a scalar and its length; an invalid sequence (length 1–3
// of its maximal valid prefix, scalar absent); or, when the bytes end inside a sequence that is
// valid so far, length 0.
struct Utf8Step {
  std::optional<char32_t> scalar;
  std::size_t length = 0;
};
[[nodiscard]] Utf8Step decode_utf8_step(std::string_view bytes, std::size_t at);
// Appends the UTF-8 form of the scalar `ch` (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t ch);
// Unicode scalar values in valid UTF-8.
[[nodiscard]] std::size_t utf8_scalar_count(std::string_view text);
// The first `n` scalars of valid UTF-8 `text` (all of it when it has fewer).
[[nodiscard]] std::string_view utf8_first_scalars(std::string_view text, std::size_t n);
// The longest prefix of valid UTF-8 `text` of at most `max` bytes that does not split a character.
[[nodiscard]] std::string_view utf8_cut_at_boundary(std::string_view text, std::size_t max);
// The Unicode White_Space property (ASCII blanks and controls, NEL, NBSP, the typographic spaces,
// the line and paragraph separators, the ideographic space).
[[nodiscard]] bool is_unicode_white_space(char32_t ch);
// `text` without the Unicode white space at either end; invalid sequences are never trimmed.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);
// `text` without the Unicode white space at its end; an invalid sequence is never trimmed.
[[nodiscard]] std::string_view trim_unicode_white_space_end(std::string_view text);

}  // namespace base
