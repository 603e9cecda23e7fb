#pragma once
// The text every match of a grep pattern must contain, read off the pattern itself, so that a
// search can pass over the lines that lack it with one memmem over the whole buffer and
// leave the expression engine only the lines that hold it.
//
// Thread-safety: pure function.

#include <optional>
#include <string>
#include <string_view>

namespace tool_output::internal {

// The longest run of characters outside any group, class, alternation or optional repeat of
// `pattern` (an expression in the engine's default syntax: case-sensitive, UTF-8). nullopt
// when the pattern holds an alternation, a flag or named group, an escape other than an
// escaped punctuation character or \d \D \w \W \s \S \b \B \A \z, or when no such run exists,
// or when the run holds a line feed or U+FFFD (a line never holds the one, and the other
// stands in for invalid bytes, which the raw bytes of a line do not show). Never claims a
// text the pattern does not require; it may miss one that it does.
[[nodiscard]] std::optional<std::string> required_literal(std::string_view pattern);

}  // namespace tool_output::internal
