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
#include "extraction/text_limits.h"

namespace office_formats {
class ZipArchive;
}

namespace extraction {

struct JobInput;

// One package part as text.
struct PackagePart {
  std::string text;
  bool cut = false;                 // the entry goes on past the part cap: `text` is only its start
  std::uint64_t declared_size = 0;  // what the archive says the entry holds
};

// The entry's content as UTF-8 text, at most limits.part_cap bytes (the rest is not read, and the
// character at a cut is left out, as the cut may split it), every inflated byte taken from `budget`. Errors:
// "Kein gültiges Office-/ZIP-Dokument: {}", "Dokumentteil '{}' fehlt: {}", "Dokumentteil '{}' konnte
// nicht gelesen werden: {}".
[[nodiscard]] base::Result<PackagePart> read_ooxml_part(std::string_view package, std::string_view entry,
                                                        const office_formats::TextLimits& limits,
                                                        office_formats::InflateBudget& budget);
[[nodiscard]] base::Result<PackagePart> read_ooxml_part(const office_formats::ZipArchive& archive,
                                                        std::string_view entry,
                                                        const office_formats::TextLimits& limits,
                                                        office_formats::InflateBudget& budget);
// Whether the start of a cut part may stand for it: only when the text taken from it already fills
// what the caller takes (`filled`), so the cut loses nothing that would be shown; else
// part_too_large. A whole part always stands.
[[nodiscard]] base::Status accept_cut(const PackagePart& part, std::string_view entry, bool filled,
                                      const office_formats::TextLimits& limits);
// The text nodes of an XML part, a line feed after each paragraph ("p" by local name); reading
// stops at the first XML fault with the text so far. Never fails.
[[nodiscard]] std::string ooxml_text(std::string_view xml);
// The body, then headers, footers, footnotes, endnotes and comments under their headings.
[[nodiscard]] base::Result<std::string> docx_text(std::string_view bytes, const office_formats::TextLimits& limits);
// Each slide with text under "--- Folie {n} ---", numbered in slide order.
[[nodiscard]] base::Result<std::string> pptx_text(std::string_view bytes, const office_formats::TextLimits& limits);

// The helper's jobs behind the guarded entry points (job_table.cpp); args as those entry points write them.
[[nodiscard]] base::Result<std::string> docx_job(const JobInput& input);
[[nodiscard]] base::Result<std::string> pptx_job(const JobInput& input);

}  // namespace extraction
