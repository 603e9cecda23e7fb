/*
 * Turns two versions of a text into a numbered diff with a cap on its output lines. diff_lines
 * drives it: both texts are split into lines, operations builds one ordered list of equal, delete
 * and insert steps, hunks_of groups the changes with their context, and the hunks are formatted
 * until the cap is reached. The lines are views into the caller's texts and the steps hold only
 * indices, so both texts must stay alive until the output strings are built. Lines are compared
 * without their endings, so "a\n" against "a\r\n" gives an empty diff.
 */
#include "file_history/internal/read_ledger_diff.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "file_history/read_ledger.h"

namespace file_history::internal {
namespace {

enum class OpKind : std::uint8_t { Equal, Delete, Insert };

struct Op {
  OpKind kind;
  std::size_t old_index;  // unused for inserts
  std::size_t new_index;  // unused for deletes
};

// A line ends at "\n" (a "\r" before it goes too); a final "\n" starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without "\n" is kept as it stands, even a trailing "\r": "a\r\nb\r" gives "a"
    // and "b\r".
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// The middle by longest common subsequence, or all deletes then all inserts when its table
// would pass the cell limit.
void align_middle(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, std::size_t prefix,
                  std::size_t old_end, std::size_t new_end, std::vector<Op>& ops) {
  const std::size_t n = old_end - prefix, m = new_end - prefix;
  // Dividing the limit instead of multiplying n by m keeps the test from overflowing; n == 0 is
  // answered first because it can't be a divisor.
  const bool fits = n == 0 || m <= kMaxAlignmentCells / n;
  if (!fits) {
    for (std::size_t i = 0; i < n; ++i) ops.push_back({OpKind::Delete, prefix + i, 0});
    for (std::size_t j = 0; j < m; ++j) ops.push_back({OpKind::Insert, 0, prefix + j});
    return;
  }
  const std::size_t width = m + 1;
  std::vector<std::uint32_t> cell((n + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return cell[i * width + j]; };
  // at(i, j) becomes the length of the longest common subsequence of the lines from i and from j
  // on. Each cell needs its neighbours at i + 1 and j + 1, so filling runs backwards from the
  // zeroed last row and column.
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      at(i, j) = a[prefix + i] == b[prefix + j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  std::size_t i = 0, j = 0;
  // Walks forward along the longer remainder. A tie deletes first, so a replaced line shows its
  // old text above the new.
  while (i < n && j < m) {
    if (a[prefix + i] == b[prefix + j]) {
      ops.push_back({OpKind::Equal, prefix + i, prefix + j});
      ++i, ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      ops.push_back({OpKind::Delete, prefix + i, 0});
      ++i;
    } else {
      ops.push_back({OpKind::Insert, 0, prefix + j});
      ++j;
    }
  }
  for (; i < n; ++i) ops.push_back({OpKind::Delete, prefix + i, 0});
  for (; j < m; ++j) ops.push_back({OpKind::Insert, 0, prefix + j});
}

std::vector<Op> operations(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix may use only lines the prefix left over. With "x" against "x", "x" the prefix takes
  // one line, the suffix none, and the middle becomes a single insert.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  std::vector<Op> ops;
  for (std::size_t k = 0; k < prefix; ++k) ops.push_back({OpKind::Equal, k, k});
  align_middle(a, b, prefix, a.size() - suffix, b.size() - suffix, ops);
  for (std::size_t k = suffix; k > 0; --k) ops.push_back({OpKind::Equal, a.size() - k, b.size() - k});
  return ops;
}

struct Hunk {
  std::size_t first, last;  // inclusive operation indices
};

std::vector<Hunk> hunks_of(const std::vector<Op>& ops) {
  std::vector<Hunk> hunks;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind == OpKind::Equal) continue;
    const std::size_t first = k >= kContext ? k - kContext : 0;
    const std::size_t last = std::min(k + kContext, ops.size() - 1);
    // Hunks that overlap or touch are joined. With a kContext of 3, changes at 5 and 12 give 2 to
    // 8 and 9 to 15, which merge into 2 to 15; a change at 13 would start a new hunk at 10.
    if (!hunks.empty() && first <= hunks.back().last + 1)
      hunks.back().last = std::max(hunks.back().last, last);
    else
      hunks.push_back({first, last});
  }
  return hunks;
}

std::string header_of(const std::vector<Op>& ops, const Hunk& h) {
  // Starts are 1-based and taken from the first line seen on each side. A side without lines stays
  // at 0,0: an empty old text and two new lines give "@@ -0,0 +1,2 @@".
  std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  for (std::size_t k = h.first; k <= h.last; ++k) {
    const Op& op = ops[k];
    if (op.kind != OpKind::Insert) {
      if (old_count++ == 0) old_start = op.old_index + 1;
    }
    if (op.kind != OpKind::Delete) {
      if (new_count++ == 0) new_start = op.new_index + 1;
    }
  }
  return fmt::format("@@ -{},{} +{},{} @@", old_start, old_count, new_start, new_count);
}

}  // namespace

LineDiff diff_lines(std::string_view old_text, std::string_view new_text) {
  const auto a = split_lines(old_text);
  const auto b = split_lines(new_text);
  const auto ops = operations(a, b);
  std::vector<std::string> out;
  LineDiff diff;
  for (const Hunk& h : hunks_of(ops)) {
    // A header is written only if at least one line still fits below it.
    if (out.size() >= kMaxDiffLines - 1) {
      diff.truncated = true;
      break;
    }
    out.push_back(header_of(ops, h));
    for (std::size_t k = h.first; k <= h.last && !diff.truncated; ++k) {
      if (out.size() >= kMaxDiffLines) {
        diff.truncated = true;
        break;
      }
      const Op& op = ops[k];
      const char sign = op.kind == OpKind::Delete ? '-' : op.kind == OpKind::Insert ? '+' : ' ';
      // Deleted lines carry their old number, kept and inserted ones their new number.
      const std::size_t number = (op.kind == OpKind::Delete ? op.old_index : op.new_index) + 1;
      const std::string_view text = op.kind == OpKind::Delete ? a[op.old_index] : b[op.new_index];
      out.push_back(fmt::format("{}{:>6}\u2192{}", sign, number, clip_line(text)));
    }
    if (diff.truncated) break;
  }
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) diff.text += '\n';
    diff.text += out[k];
  }
  return diff;
}

}  // namespace file_history::internal
