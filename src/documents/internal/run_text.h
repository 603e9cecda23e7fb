#pragma once
// Putting a paragraph's new text back into its existing runs, so that the unchanged beginning and
// end stay in the runs (and the formatting) that held them and only the changed middle moves into
// one run. Offsets are byte offsets into UTF-8 text, always on character boundaries.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace documents {

// The run's bytes that fall inside [from, to) of the paragraph text; the run occupies
// [start, start + run.size()). Empty when they do not overlap.
[[nodiscard]] std::string_view run_part(std::string_view run, std::size_t start, std::size_t from, std::size_t to);

// The k-th new text into texts[indices[k]].
void write_slots(std::vector<std::string>& texts, std::span<const std::size_t> indices,
                 std::span<const std::string> new_texts);

// The texts at `positions` of the run-text table, in order.
[[nodiscard]] std::vector<std::string> run_texts(std::span<const std::size_t> positions,
                                                 std::span<const std::string> table);
// Every run empty but `target`, which holds the whole text.
[[nodiscard]] std::vector<std::string> text_into_run(std::span<const std::string> runs, std::size_t target,
                                                     std::string_view text);
// Each run keeps its bytes inside [0, prefix_end) and [suffix_start, old_length) of the old paragraph
// text; the target run also gets `middle` between the two.
[[nodiscard]] std::vector<std::string> spread_over_runs(std::span<const std::string> runs, std::size_t prefix_end,
                                                        std::size_t suffix_start, std::size_t old_length,
                                                        std::size_t target, std::string_view middle);

// Replaces the texts at `indices` (at least one) so that their concatenation becomes `text`.
void set_span_text(std::vector<std::string>& texts, std::span<const std::size_t> indices, std::string_view text);

}  // namespace documents
