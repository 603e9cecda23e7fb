#pragma once
// Trimming ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return)
// from both ends of a text.
//
// Thread-safety: pure.

#include <string_view>

namespace base {

[[nodiscard]] constexpr std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace base
