// The builders' program side: input checks, then the building step under the crash guard.
#include "documents/document_build.h"

#include "documents/internal/build_steps.h"

namespace documents {

// TRY returns on the first refused input, so sheets_json only sees sheets that passed the check
// and no job is handed to the guard for a refused request.
base::Result<std::string> build_xlsx(std::span<const DocumentSheet> sheets) {
  TRY(check_sheets(sheets));
  const std::string model = sheets_json(sheets);
  return guard_build(DocumentKind::xlsx, {kBuildXlsxJob, model});
}

base::Result<std::string> build_docx(std::span<const DocumentBlock> blocks) {
  TRY(check_block_limits(blocks));
  // Only the docx build adds this check. build_pdf takes the same blocks and the same JSON model
  // without it, so a rule put here does not reach PDFs.
  TRY(check_paragraph_lengths(blocks));
  const std::string model = blocks_json(blocks);
  return guard_build(DocumentKind::docx, {kBuildDocxJob, model});
}

base::Result<std::string> build_pptx(std::span<const DocumentSlide> slides) {
  TRY(check_slides(slides));
  const std::string model = slides_json(slides);
  return guard_build(DocumentKind::pptx, {kBuildPptxJob, model});
}

base::Result<std::string> build_pdf(std::span<const DocumentBlock> blocks) {
  TRY(check_block_limits(blocks));
  const std::string model = blocks_json(blocks);
  return guard_build(DocumentKind::pdf, {kBuildPdfJob, model});
}

}  // namespace documents
