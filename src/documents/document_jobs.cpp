// The document jobs a guard helper runs, by name. Each format keeps its entries in its own block.
#include <array>

#include "documents/document.h"
#include "documents/internal/build_steps.h"
#include "documents/internal/content_jobs.h"
#include "documents/internal/xlsx_jobs.h"
#include "extraction/guard.h"

namespace documents {
namespace {

constexpr auto kJobs = std::to_array<extraction::GuardJobEntry>({
    // ---- the content model (docx, pptx, xlsx, pdf) ----
    {documents::kReadJob, &documents::content_read_job},
    {documents::kWriteJob, &documents::content_write_job},
    // ---- docx ----
    // ---- pptx ----
    // ---- xlsx ----
    {documents::kXlsxEditJob, &documents::xlsx_edit_job},
    // ---- pdf ----
    {documents::kPdfFieldsJob, &documents::pdf_fields_write_job},
    {documents::kPdfFillJob, &documents::pdf_form_fill_job},
    // ---- builders ----
    {documents::kBuildXlsxJob, &documents::build_xlsx_job},
    {documents::kBuildDocxJob, &documents::build_docx_job},
    {documents::kBuildPptxJob, &documents::build_pptx_job},
    {documents::kBuildPdfJob, &documents::build_pdf_job},
    {"", nullptr},  // ends the table, so every block above may stay empty
});

}  // namespace

std::span<const extraction::GuardJobEntry> guard_jobs() { return std::span(kJobs).first(kJobs.size() - 1); }

}  // namespace documents
