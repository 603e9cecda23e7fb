#pragma once
// Trimming ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return)
// from both ends of a text, or any other set of bytes from either end.
//
// Thread-safety: pure.

#include <string_view>

namespace base {

// `s` without the leading / trailing / both runs of bytes found in `chars`.
[[nodiscard]] constexpr std::string_view trim_front(std::string_view s, std::string_view chars) {
  const auto at = s.find_first_not_of(chars);
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

[[nodiscard]] constexpr std::string_view trim_back(std::string_view s, std::string_view chars) {
  const auto at = s.find_last_not_of(chars);
  return at == std::string_view::npos ? std::string_view() : s.substr(0, at + 1);
}

[[nodiscard]] constexpr std::string_view trim(std::string_view s, std::string_view chars) {
  return trim_back(trim_front(s, chars), chars);
}

[[nodiscard]] constexpr std::string_view trim_ascii_space(std::string_view s) { return trim(s, " \t\n\v\f\r"); }

}  // namespace base
