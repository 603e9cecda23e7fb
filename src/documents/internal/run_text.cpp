/*
 * Turns a new text for a whole paragraph into new texts for its runs. set_span_text joins the old
 * runs, measures the prefix and suffix they share with the new text, and picks one run for the
 * differing middle; spread_over_runs then cuts the old runs accordingly and write_slots stores the
 * result. The number of runs does not change: a run that loses all its bytes stays as an empty
 * string, so indices into the text table remain valid.
 */
#include "documents/internal/run_text.h"

#include <algorithm>

namespace documents {
namespace {

// Bytes of the form 10xxxxxx: in "é" (C3 A9) only A9 is one.
bool continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Common prefix in whole characters: the equal bytes, cut back to the start of the character
// they end inside (equal bytes before it are whole characters in both texts).
std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t p = 0;
  const std::size_t limit = std::min(a.size(), b.size());
  while (p < limit && a[p] == b[p]) ++p;
  // "é" (C3 A9) and "è" (C3 A8) share the byte C3, so p goes from 1 back to 0. Where one text ends
  // at p, only the other is looked at, as the ended one has no byte there.
  if (p < a.size() && p < b.size())
    while (p > 0 && (continuation(a[p]) || continuation(b[p]))) --p;
  else if (p < a.size())
    while (p > 0 && continuation(a[p])) --p;
  else if (p < b.size())
    while (p > 0 && continuation(b[p])) --p;
  return p;
}

// Common suffix in whole characters, at most `limit` bytes.
std::size_t common_suffix(std::string_view a, std::string_view b, std::size_t limit) {
  // The suffix bytes are equal in both texts, so looking at `a` alone is enough to drop a
  // character cut in half.
  std::size_t s = 0;
  while (s < limit && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  while (s > 0 && continuation(a[a.size() - s])) --s;
  return s;
}

}  // namespace

std::string_view run_part(std::string_view run, std::size_t start, std::size_t from, std::size_t to) {
  // A run "World" at start 6, asked for [8, 20), overlaps in [8, 11) and gives "rld".
  const std::size_t begin = std::max(from, start);
  const std::size_t end = std::min(to, start + run.size());
  if (begin >= end) return {};
  return run.substr(begin - start, end - begin);
}

void write_slots(std::vector<std::string>& texts, std::span<const std::size_t> indices,
                 std::span<const std::string> new_texts) {
  for (std::size_t k = 0; k < indices.size() && k < new_texts.size(); ++k) texts[indices[k]] = new_texts[k];
}

std::vector<std::string> run_texts(std::span<const std::size_t> positions, std::span<const std::string> table) {
  std::vector<std::string> runs;
  runs.reserve(positions.size());
  for (const std::size_t k : positions) runs.push_back(table[k]);
  return runs;
}

std::vector<std::string> text_into_run(std::span<const std::string> runs, std::size_t target, std::string_view text) {
  std::vector<std::string> fresh(runs.size());
  if (target < fresh.size()) fresh[target] = std::string(text);
  return fresh;
}

std::vector<std::string> spread_over_runs(std::span<const std::string> runs, std::size_t prefix_end,
                                          std::size_t suffix_start, std::size_t old_length, std::size_t target,
                                          std::string_view middle) {
  std::vector<std::string> fresh(runs.size());
  std::size_t start = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const std::string_view run = runs[k];
    fresh[k] = std::string(run_part(run, start, 0, prefix_end));
    if (k == target) fresh[k] += middle;
    fresh[k] += run_part(run, start, suffix_start, old_length);
    start += run.size();
  }
  return fresh;
}

void set_span_text(std::vector<std::string>& texts, std::span<const std::size_t> indices, std::string_view text) {
  if (indices.empty()) return;
  const std::vector<std::string> runs = run_texts(indices, texts);
  std::string old;
  for (const std::string& run : runs) old += run;
  // With no old text, no run ends after the prefix and the search below would settle on the last
  // run; the first one takes the text instead.
  if (old.empty()) {
    write_slots(texts, indices, text_into_run(runs, 0, text));
    return;
  }
  const std::size_t p = common_prefix(old, text);
  // The limit keeps prefix and suffix from overlapping: for "aa" becoming "aaa", p is 2, which
  // leaves 0 for the suffix and "a" as the middle.
  const std::size_t s = common_suffix(old, text, std::min(old.size(), text.size()) - p);
  // The first run that ends after the prefix; at the very end, the last run.
  std::size_t target = runs.size() - 1;
  for (std::size_t k = 0, end = 0; k < runs.size(); ++k) {
    end += runs[k].size();
    // Strictly greater, so text inserted at a boundary goes to the later run: "Hello " and "World"
    // with the new text "Hello big World" have p = 6 and become "Hello " and "big World".
    if (end > p) {
      target = k;
      break;
    }
  }
  write_slots(texts, indices,
              spread_over_runs(runs, p, old.size() - s, old.size(), target, text.substr(p, text.size() - s - p)));
}

}  // namespace documents
