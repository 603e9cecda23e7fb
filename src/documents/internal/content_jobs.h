#pragma once
// The content model's guard jobs: reading a document into its content and writing block edits,
// run in the guard's helper processes. A write's answer travels as one JSON line with the change
// lines and count, then the new file's bytes.
//
// Thread-safety: pure functions.

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "documents/document_content.h"
#include "extraction/guard.h"

namespace documents {

inline constexpr std::string_view kReadJob = "content_read";
inline constexpr std::string_view kWriteJob = "content_write";
inline constexpr std::string_view kPdfFieldsJob = "pdf_fields_write";
inline constexpr std::string_view kPdfFillJob = "pdf_form_fill";

// args {"kind": "docx"}; the answer is content_json.
[[nodiscard]] base::Result<std::string> content_read_job(const extraction::JobInput& input);
// args {"kind": "docx", "blocks": [[id, text], …]}; the answer is outcome_wire.
[[nodiscard]] base::Result<std::string> content_write_job(const extraction::JobInput& input);

// args {"edits": [[id, value], …]}; the answer is outcome_wire.
[[nodiscard]] base::Result<std::string> pdf_fields_write_job(const extraction::JobInput& input);
// args {"fields": [[name, value], …]}; the answer is outcome_wire.
[[nodiscard]] base::Result<std::string> pdf_form_fill_job(const extraction::JobInput& input);

[[nodiscard]] std::string write_job_args(documents::DocumentKind kind, std::span<const ContentBlockEdit> blocks);
[[nodiscard]] std::string outcome_wire(const documents::DocumentEditOutcome& outcome);
[[nodiscard]] base::Result<documents::DocumentEditOutcome> outcome_from_wire(std::string_view wire);

}  // namespace documents
