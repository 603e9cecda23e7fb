#include "extraction/ooxml_text.h"

#include <utility>

#include "base/utf8.h"
#include "base/xml_pull.h"
#include "extraction/guard.h"
#include "office_formats/package_parts.h"

namespace extract {

namespace {

// One part from an archive already open: the readers of many parts open it once, so a package
// of many parts costs no more than one directory read per part.
base::Result<std::string> part_text(const office_formats::ZipArchive& archive, std::string_view entry,
                                    const TextLimits& limits, InflateBudget& budget) {
  auto part = archive.read(entry, limits.part_cap, budget);
  if (!part) {
    const bool missing = part.error().kind == office_formats::PartError::Kind::Missing;
    return base::fail("Dokumentteil '" + std::string(entry) +
                      (missing ? "' fehlt: " : "' konnte nicht gelesen werden: ") + part.error().message);
  }
  if (!base::is_valid_utf8(*part))
    return base::fail("Dokumentteil '" + std::string(entry) + "' konnte nicht gelesen werden: kein gültiges UTF-8");
  return *std::move(part);
}

}  // namespace

base::Result<std::string> read_ooxml_part(std::string_view package, std::string_view entry, const TextLimits& limits,
                                          InflateBudget& budget) {
  auto archive = office_formats::ZipArchive::open(package);
  if (!archive) return base::fail("Kein gültiges Office-/ZIP-Dokument: " + archive.error());
  return part_text(*archive, entry, limits, budget);
}

std::string ooxml_text(std::string_view xml) {
  std::string out;
  base::XmlPull pull(xml);
  while (true) {
    auto event = pull.next();
    if (!event || !*event) return out;
    const base::XmlEvent& e = **event;
    if (e.kind == base::XmlKind::Text) {
      if (auto text = base::xml_unescape(e.content)) out += *text;
    } else if (e.kind == base::XmlKind::End && base::xml_local_name(e.name) == "p") {
      out += '\n';
    }
  }
}

base::Result<std::string> docx_text(std::string_view bytes, const TextLimits& limits) {
  ASSIGN_OR_RETURN(const std::vector<document_content::DocxPart> parts, document_content::docx_parts(bytes));
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return base::fail("Kein gültiges DOCX: " + archive.error());
  InflateBudget budget(limits.inflate_budget);
  TextSink sink(limits.max_chars);
  for (const document_content::DocxPart& part : parts) {
    if (sink.full()) break;
    auto xml = part_text(*archive, part.path, limits, budget);
    if (!xml) continue;
    const std::string text = ooxml_text(*xml);
    if (base::trim_unicode_white_space(text).empty()) continue;
    if (part.label) sink.append("\n--- " + *part.label + " ---\n");
    sink.append(base::trim_unicode_white_space_end(text));
    sink.append("\n");
  }
  return std::move(sink).take();
}

base::Result<std::string> pptx_text(std::string_view bytes, const TextLimits& limits) {
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return base::fail("Kein gültiges PPTX-Dokument: " + archive.error());
  const std::vector<std::string> slides = document_content::slide_parts(*archive);
  InflateBudget budget(limits.inflate_budget);
  TextSink sink(limits.max_chars);
  std::size_t number = 0;
  for (const std::string& slide : slides) {
    ++number;
    // Past the cap a slide is still read: one unreadable slide fails the whole file.
    ASSIGN_OR_RETURN(const std::string xml, part_text(*archive, slide, limits, budget));
    if (sink.full()) continue;
    const std::string text = ooxml_text(xml);
    if (base::trim_unicode_white_space(text).empty()) continue;
    sink.append("--- Folie " + std::to_string(number) + " ---\n");
    sink.append(base::trim_unicode_white_space_end(text));
    sink.append("\n\n");
  }
  return std::move(sink).take();
}

// ---- the helper's jobs ----

base::Result<std::string> docx_job(const JobInput& input) { return docx_text(input.bytes, input.limits); }
base::Result<std::string> pptx_job(const JobInput& input) { return pptx_text(input.bytes, input.limits); }

}  // namespace extract
