#pragma once
// A raw HTTP head held as text, as lines split at every CR LF (the empty pieces after the closing
// blank line included) and joined again, for the head rewrites of the proxy's policy and relays.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace preview_inspect::internal {

[[nodiscard]] inline std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  for (;;) {
    const auto at = head.find("\r\n");
    lines.push_back(head.substr(0, at));
    if (at == std::string_view::npos) return lines;
    head.remove_prefix(at + 2);
  }
}

[[nodiscard]] inline std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

}  // namespace preview_inspect::internal
