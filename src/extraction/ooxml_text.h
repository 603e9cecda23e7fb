#pragma once
// Word (docx) and PowerPoint (pptx) files as plain text, and the two steps the OpenDocument readers
// share: one package part read as text, and an XML part reduced to its paragraphs.
//
// These run in process and do not guard themselves: the guarded entry points (extractors.h) run
// them in a helper. Every text node counts, whatever holds it, so tracked deletions, field
// instructions and both branches of alternate content are text.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "base/result.h"
#include "office_formats/text_limits.h"

namespace extract {

struct JobInput;

// The entry's content as UTF-8 text, at most limits.part_cap bytes (the rest is not read), every
// inflated byte taken from `budget`. Errors: "Kein gültiges Office-/ZIP-Dokument: {}",
// "Dokumentteil '{}' fehlt: {}", "Dokumentteil '{}' konnte nicht gelesen werden: {}".
[[nodiscard]] base::Result<std::string> read_ooxml_part(std::string_view package, std::string_view entry,
                                                        const TextLimits& limits, InflateBudget& budget);
// The text nodes of an XML part, a line feed after each paragraph ("p" by local name); reading
// stops at the first XML fault with the text so far. Never fails.
[[nodiscard]] std::string ooxml_text(std::string_view xml);
// The body, then headers, footers, footnotes, endnotes and comments under their headings.
[[nodiscard]] base::Result<std::string> docx_text(std::string_view bytes, const TextLimits& limits);
// Each slide with text under "--- Folie {n} ---", numbered in slide order.
[[nodiscard]] base::Result<std::string> pptx_text(std::string_view bytes, const TextLimits& limits);

// The helper's jobs behind the guarded entry points (job_table.cpp); args as those entry points write them.
[[nodiscard]] base::Result<std::string> docx_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> pptx_job(const JobInput& input);

}  // namespace extract
