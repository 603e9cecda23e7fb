#pragma once
// The guarded entry points of the document extractors: each runs its format's job in a helper
// process (run_job) under its label, so a crash in the parser becomes the guard's sentence. The
// in-process parsers they run live in their formats' own headers.
//
// Thread-safety: blocking; call from a blocking worker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/text_limits.h"

namespace extraction {

// 1-based, both ends inclusive.
struct PageRange {
  std::uint64_t first = 1;
  std::uint64_t last = 1;
};

// ---- PDF ----
struct OcrOutcome {
  std::string text;  // the recognised pages, each under its heading
  bool truncated = false;
};
// The text layer; a failure is a finished German message.
[[nodiscard]] base::Result<std::string> extract_pdf(std::string_view bytes, std::optional<PageRange> pages,
                                                    const office_formats::TextLimits& limits = {});
// Every character is Unicode white space (the empty text too).
[[nodiscard]] bool is_effectively_empty(std::string_view text);
// One picture per page, recognised.
[[nodiscard]] base::Result<OcrOutcome> ocr_pdf(std::string_view bytes, std::optional<PageRange> pages);
// The text followed by the form-field summary when the PDF has one; never fails.
[[nodiscard]] std::string with_form_fields(std::string_view bytes, std::string text);

// ---- Office Open XML, OpenDocument ----
// Word: the body, then headers, footers, footnotes, endnotes and comments under their headings.
[[nodiscard]] base::Result<std::string> extract_docx(std::string_view bytes,
                                                     const office_formats::TextLimits& limits = {});
// PowerPoint: each slide with text under "--- Folie {n} ---".
[[nodiscard]] base::Result<std::string> extract_pptx(std::string_view bytes,
                                                     const office_formats::TextLimits& limits = {});
[[nodiscard]] base::Result<std::string> extract_odt(std::string_view bytes,
                                                    const office_formats::TextLimits& limits = {});
// All sheets, or the one named exactly `sheet`.
[[nodiscard]] base::Result<std::string> extract_ods(std::string_view bytes, std::optional<std::string_view> sheet,
                                                    const office_formats::TextLimits& limits = {});
// All slides, or those whose number lies in `slides`.
[[nodiscard]] base::Result<std::string> extract_odp(std::string_view bytes, std::optional<PageRange> slides,
                                                    const office_formats::TextLimits& limits = {});

// ---- workbooks, legacy Word ----
// The sheets as text (all, or only `sheet`) under the label "Die Excel-Datei"; the in-process forms
// are in sheet_text.h. Word 97-2003: extraction::extract_doc in doc_legacy.h.
[[nodiscard]] base::Result<std::string> extract_xlsx(std::string_view bytes, std::optional<std::string_view> sheet,
                                                     const office_formats::TextLimits& limits = {});
[[nodiscard]] base::Result<std::string> extract_xls(std::string_view bytes, std::optional<std::string_view> sheet,
                                                    const office_formats::TextLimits& limits = {});

// ---- RTF, e-mail ----
// The RTF text under the label "Die RTF-Datei" (e-mail: extraction::extract_email in email.h).
[[nodiscard]] base::Result<std::string> extract_rtf(std::string_view bytes,
                                                    const office_formats::TextLimits& limits = {});

}  // namespace extraction
