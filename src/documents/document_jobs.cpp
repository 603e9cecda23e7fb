// The document jobs a guard helper runs, by name. Each format keeps its entries in its own block.
#include <array>

#include "documents/document.h"
#include "documents/internal/build_steps.h"
#include "documents/internal/content_jobs.h"
#include "documents/internal/xlsx_jobs.h"
#include "extraction/guard.h"

namespace document {
namespace {

constexpr auto kJobs = std::to_array<extract::GuardJobEntry>({
    // ---- the content model (docx, pptx, xlsx, pdf) ----
    {document_content::kReadJob, &document_content::content_read_job},
    {document_content::kWriteJob, &document_content::content_write_job},
    // ---- docx ----
    // ---- pptx ----
    // ---- xlsx ----
    {document_content::kXlsxEditJob, &document_content::xlsx_edit_job},
    // ---- pdf ----
    {document_content::kPdfFieldsJob, &document_content::pdf_fields_write_job},
    {document_content::kPdfFillJob, &document_content::pdf_form_fill_job},
    // ---- builders ----
    {document::kBuildXlsxJob, &document::build_xlsx_job},
    {document::kBuildDocxJob, &document::build_docx_job},
    {document::kBuildPptxJob, &document::build_pptx_job},
    {document::kBuildPdfJob, &document::build_pdf_job},
    {"", nullptr},  // ends the table, so every block above may stay empty
});

}  // namespace

std::span<const extract::GuardJobEntry> guard_jobs() { return std::span(kJobs).first(kJobs.size() - 1); }

}  // namespace document
