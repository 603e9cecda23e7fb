#pragma once
// The text layer of a PDF: each page's content stream walked with the text operators and enough of
// the positioning to put spaces between words and line feeds between lines, every string decoded
// with our font map (office_formats/pdf_fonts.h). Objects come from qpdf, loaded from memory; its
// exceptions end here as messages. These are the helper-side bodies: they do not guard themselves
// (the guarded entry points are in extractors.h).
//
// Every decoded stream counts against the job's TextLimits: a part stops being readable past
// part_cap, and all streams of one call share one InflateBudget.
//
// Thread-safety: pure functions; each call owns its document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/extractors.h"  // PageRange, is_effectively_empty
#include "extraction/text_limits.h"

namespace extraction {

// The page texts in page order, one form feed between two pages. Pages before `range` are not
// read and give empty texts; the walk ends after its last page. Stops once max_chars + 1
// characters were produced.
// Failure: "PDF-Textextraktion fehlgeschlagen: {error}".
[[nodiscard]] base::Result<std::string> pdf_page_texts(std::string_view pdf, std::optional<PageRange> range,
                                                       const office_formats::TextLimits& limits);

// Form feeds between pages become line feeds; with a range, only its pages are kept, joined by
// line feeds (page 0 counts as 1; a range past the end stops at the last page).
[[nodiscard]] std::string apply_page_range(std::string_view page_texts, std::optional<PageRange> range);

// pdf_page_texts followed by apply_page_range: the text extract_pdf answers with.
[[nodiscard]] base::Result<std::string> pdf_text(std::string_view pdf, std::optional<PageRange> range,
                                                 const office_formats::TextLimits& limits);

}  // namespace extraction
