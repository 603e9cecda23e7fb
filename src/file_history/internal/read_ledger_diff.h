#pragma once
// The compact line diff of the change report: old text (the snapshot) against new text,
// hunks with 3 lines of context, at most 60 output lines.
//
// Thread-safety: pure function.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace file_history::internal {

inline constexpr std::size_t kContext = 3;
inline constexpr std::size_t kMaxDiffLines = 60;
// Beyond this many cells the middle is shown as all deletes, then all inserts.
inline constexpr std::uint64_t kMaxAlignmentCells = 1'000'000;

struct LineDiff {
  std::string text;  // lines joined with "\n"; empty when the texts have no line that differs
  bool truncated = false;
};

[[nodiscard]] LineDiff diff_lines(std::string_view old_text, std::string_view new_text);

}  // namespace file_history::internal
