/*
 * Turns Word and PowerPoint packages into plain text by opening the ZIP archive, reading its XML
 * parts one after another and reducing them to their text nodes. Each extraction has one
 * InflateBudget, which its part reads draw on, and one TextSink, which bounds the collected text;
 * both live for a single call. read_ooxml_part may return a part cut at its cap, and accept_cut
 * then decides whether the cut can be tolerated. A Word part that cannot be read is skipped, while
 * an unreadable slide fails the presentation.
 */
#include "extraction/internal/ooxml_text.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"
#include "base/xml_pull.h"
#include "extraction/guard.h"
#include "office_formats/package_parts.h"

namespace extraction {

base::Result<PackagePart> read_ooxml_part(const office_formats::ZipArchive& archive, std::string_view entry,
                                          const office_formats::TextLimits& limits,
                                          office_formats::InflateBudget& budget) {
  auto part = archive.read_capped(entry, limits.part_cap, budget);
  if (!part) {
    const bool missing = part.error().kind == office_formats::PartError::Kind::Missing;
    return base::fail("Dokumentteil '" + std::string(entry) +
                      (missing ? "' fehlt: " : "' konnte nicht gelesen werden: ") + part.error().message);
  }
  std::string_view bytes = part->bytes;
  // The cut may end inside a character: the last one goes, the ones before it stay.
  if (part->cut && !bytes.empty()) bytes = base::utf8_cut_at_boundary(bytes, bytes.size() - 1);
  // Checked after the trimming above, so that a character split by the cap is not taken for a
  // wrong encoding.
  if (!base::is_valid_utf8(bytes))
    return base::fail("Dokumentteil '" + std::string(entry) + "' konnte nicht gelesen werden: kein gültiges UTF-8");
  // The view points into part->bytes, so the string is shortened only once the view has been
  // checked and its size read.
  if (bytes.size() != part->bytes.size()) part->bytes.resize(bytes.size());
  return PackagePart{std::move(part->bytes), part->cut, part->declared_size};
}

base::Result<PackagePart> read_ooxml_part(std::string_view package, std::string_view entry,
                                          const office_formats::TextLimits& limits,
                                          office_formats::InflateBudget& budget) {
  auto archive = office_formats::ZipArchive::open(package);
  if (!archive) return base::fail("Kein gültiges Office-/ZIP-Dokument: " + archive.error());
  return read_ooxml_part(*archive, entry, limits, budget);
}

// A cut matters only while the output still has room: once the sink is full, the text behind the
// cut would not have been kept anyway. The error names the smaller of the two part limits, the one
// that took effect.
base::Status accept_cut(const PackagePart& part, std::string_view entry, bool filled,
                        const office_formats::TextLimits& limits) {
  if (!part.cut || filled) return {};
  return base::fail(
      part_too_large(entry, part.declared_size, std::min(limits.part_cap, office_formats::kMaxPartBytes)));
}

std::string ooxml_text(std::string_view xml) {
  std::string out;
  base::XmlPull pull(xml);
  while (true) {
    auto event = pull.next();
    if (!event || !*event) return out;
    const base::XmlEvent& e = **event;
    if (e.kind == base::XmlKind::Text) {
      // Text whose references cannot be resolved is left out, and reading goes on with the next
      // event.
      if (auto text = base::xml_unescape(e.content)) out += *text;
    } else if (e.kind == base::XmlKind::End && base::xml_local_name(e.name) == "p") {
      out += '\n';
    }
  }
}

base::Result<std::string> docx_text(std::string_view bytes, const office_formats::TextLimits& limits) {
  ASSIGN_OR_RETURN(const std::vector<office_formats::DocxPart> parts, office_formats::docx_parts(bytes));
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return base::fail("Kein gültiges DOCX: " + archive.error());
  office_formats::InflateBudget budget(limits.inflate_budget);
  office_formats::TextSink sink(limits.max_chars);
  for (const office_formats::DocxPart& part : parts) {
    // Tested before the read, so that no further part is inflated for text that has no place left.
    if (sink.full()) break;
    auto xml = read_ooxml_part(*archive, part.path, limits, budget);
    if (!xml) continue;
    const std::string text = ooxml_text(xml->text);
    if (!base::trim_unicode_white_space(text).empty()) {
      if (part.label) sink.append("\n--- " + *part.label + " ---\n");
      sink.append(base::trim_unicode_white_space_end(text));
      sink.append("\n");
    }
    // Comes after the appends, because sink.full() must already count this part's own text.
    TRY(accept_cut(*xml, part.path, sink.full(), limits));
  }
  return std::move(sink).take();
}

base::Result<std::string> pptx_text(std::string_view bytes, const office_formats::TextLimits& limits) {
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return base::fail("Kein gültiges PPTX-Dokument: " + archive.error());
  const std::vector<std::string> slides = office_formats::slide_parts(*archive);
  office_formats::InflateBudget budget(limits.inflate_budget);
  office_formats::TextSink sink(limits.max_chars);
  std::size_t number = 0;
  for (const std::string& slide : slides) {
    // Slides without text are counted too: if the second of three is empty, the headings read
    // Folie 1 and Folie 3.
    ++number;
    // Past the cap a slide is still read: one unreadable slide fails the whole file.
    ASSIGN_OR_RETURN(const PackagePart xml, read_ooxml_part(*archive, slide, limits, budget));
    if (sink.full()) continue;
    const std::string text = ooxml_text(xml.text);
    if (!base::trim_unicode_white_space(text).empty()) {
      sink.append("--- Folie " + std::to_string(number) + " ---\n");
      sink.append(base::trim_unicode_white_space_end(text));
      sink.append("\n\n");
    }
    TRY(accept_cut(xml, slide, sink.full(), limits));
  }
  return std::move(sink).take();
}

// ---- the helper's jobs ----

base::Result<std::string> docx_job(const JobInput& input) { return docx_text(input.bytes, input.limits); }
base::Result<std::string> pptx_job(const JobInput& input) { return pptx_text(input.bytes, input.limits); }

}  // namespace extraction
