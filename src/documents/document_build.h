#pragma once
// The four document builders: a new xlsx workbook, docx document, pptx presentation or PDF from the
// document model of a create request. Each runs its input checks first, then builds under the
// builders' crash guard (guard_build, in a helper process), and gives the whole file's bytes or a
// German message; equal input gives equal bytes. They touch no file: the caller writes the bytes.
//
// Thread-safety: plain functions over values the caller owns; they block on a guard helper, so call
// them from a blocking worker. Any number may run at once.

#include <span>
#include <string>

#include "base/result.h"
#include "documents/document.h"

namespace documents {

// The worksheets of kind "xlsx".
[[nodiscard]] base::Result<std::string> build_xlsx(std::span<const DocumentSheet> sheets);
// The blocks of kind "docx".
[[nodiscard]] base::Result<std::string> build_docx(std::span<const DocumentBlock> blocks);
// The slides of kind "pptx".
[[nodiscard]] base::Result<std::string> build_pptx(std::span<const DocumentSlide> slides);
// The blocks of kind "pdf".
[[nodiscard]] base::Result<std::string> build_pdf(std::span<const DocumentBlock> blocks);

}  // namespace documents
