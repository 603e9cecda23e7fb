#pragma once
// Find-and-replace in a docx, pptx or pdf: exact passages looked for inside single text blocks of
// the content model and replaced there, the changed blocks written back through the content
// writer, so every untouched run, shape and page keeps its formatting. A passage found more than
// once needs replaceAll; a miss is explained (header or footer, a place that cannot be rewritten,
// across blocks, beyond the part read of a large file).
//
// Thread-safety: pure functions on values; edit_document_blocks blocks on the guard's helper
// (call it from a blocking worker).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "documents/document.h"
#include "documents/document_content.h"

namespace documents {

inline constexpr std::size_t kMaxTextEdits = 100;

// The blocks find-and-replace may change, in reading order: a docx's body (its unlabelled groups),
// every group of any other kind.
[[nodiscard]] std::vector<const ContentBlock*> searchable_blocks(std::span<const ContentGroup> groups,
                                                                 documents::DocumentKind kind);
// For a docx the texts of its labelled groups (headers, footers, notes, comments); none otherwise.
// They only explain a miss. The views point into `groups`.
[[nodiscard]] std::vector<std::string_view> outside_body_texts(std::span<const ContentGroup> groups,
                                                               documents::DocumentKind kind);
[[nodiscard]] std::vector<std::string> working_texts(std::span<const ContentBlock* const> selected);
// (id, working text) of every block whose working text differs from its text as read, in order.
[[nodiscard]] std::vector<ContentBlockEdit> changed_blocks(std::span<const ContentBlock* const> selected,
                                                           std::span<const std::string> working);

// What the edits do to a content already read: the block edits to write, one change line per edit
// and the total replaced. Fails with the first edit that cannot be applied.
struct TextEditPlan {
  std::vector<ContentBlockEdit> blocks;
  std::vector<std::string> applied;
  std::uint64_t changes = 0;
};
[[nodiscard]] base::Result<TextEditPlan> plan_text_edits(const DocumentContent& content,
                                                         std::span<const documents::DocumentTextEdit> edits);

// The whole edit on the file's bytes: the edit list checked, the content read, planned and
// written; all edits or none.
[[nodiscard]] base::Result<documents::DocumentEditOutcome> edit_document_blocks(
    documents::DocumentKind kind, std::string_view bytes, std::span<const documents::DocumentTextEdit> edits);

}  // namespace documents
