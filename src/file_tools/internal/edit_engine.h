#pragma once
// The pure text engine of the edit tools: which passage an edit replaces (exact, then with line
// numbers stripped, then ignoring typographic quotes, then line by line ignoring indentation)
// and what replaces it, the shape (line ending, byte-order mark) a file keeps across an edit,
// and the closest-passage hint of a failed search. Texts are valid UTF-8; offsets are bytes.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace file_tools {

inline constexpr std::size_t kTolerantTextLimit = 4'194'304;
inline constexpr std::size_t kMaxPatternLines = 400;

struct TextShape {
  std::string line_ending = "\n";
  bool bom = false;

  // `raw` with its byte-order mark still in place.
  static TextShape of(std::string_view raw);
  [[nodiscard]] std::string render(std::string_view lf_text) const;
};

struct TolerantMatch {
  std::string replacement;
  std::size_t start = 0;
  std::size_t end = 0;  // exclusive
  std::size_t first_line = 0;
  std::size_t last_line = 0;
};

struct ResolvedEdit {
  std::string found;
  std::string replacement;
  std::optional<TolerantMatch> tolerant;
  std::size_t match_count = 0;
  std::size_t tolerant_count = 0;
  bool line_numbers_stripped = false;
  bool quote_conflict = false;
};

// `text` without byte-order mark and in LF; `old_str` (not empty) and `new_str` in LF.
[[nodiscard]] ResolvedEdit resolve_edit(std::string_view text, std::string_view old_str, std::string_view new_str);

[[nodiscard]] std::string normalize_to_lf(std::string_view text);
[[nodiscard]] std::string splice(std::string_view text, std::size_t start, std::size_t end,
                                 std::string_view replacement);
[[nodiscard]] std::size_t count_occurrences(std::string_view text, std::string_view needle);
// Every non-overlapping occurrence, left to right.
[[nodiscard]] std::string replace_all(std::string_view text, std::string_view needle, std::string_view with);
[[nodiscard]] std::string replace_first(std::string_view text, std::string_view needle, std::string_view with);

[[nodiscard]] std::optional<std::string> strip_line_number_prefix(std::string_view line);
[[nodiscard]] std::optional<std::string> strip_line_number_prefixes(std::string_view text);
[[nodiscard]] std::optional<std::string> carry_quotes(std::string_view old_str, std::string_view old_in_file,
                                                      std::string_view new_str);

using Bigrams = std::vector<std::pair<char32_t, char32_t>>;
[[nodiscard]] Bigrams similarity_bigrams(std::string_view text);
[[nodiscard]] double dice_similarity(const Bigrams& a, const Bigrams& b);
[[nodiscard]] std::string clip_match_line(std::string_view line);
[[nodiscard]] std::string closest_passage_hint(std::string_view text, std::string_view old_str);

}  // namespace file_tools
