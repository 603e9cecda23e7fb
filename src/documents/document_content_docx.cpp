// Word documents as content: paragraphs of the body, headers, footers, notes and comments; edited
// paragraphs written back into their runs.
#include <map>

#include "base/xml_pull.h"
#include "documents/document_content.h"
#include "documents/internal/part_walk.h"
#include "documents/internal/run_text.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

// Given when an id is well formed but its part or its paragraph number does not exist in the bytes
// at hand.
constexpr std::string_view kStale = "Das Dokument hat sich geändert, seit es geöffnet wurde. Bitte neu laden.";
// An edit goes into the text pieces a paragraph already has; without one there is nowhere to put
// the new text.
constexpr std::string_view kEmptyParagraph =
    "Dieser leere Absatz lässt sich nicht befüllen. Schreib den Text in einen vorhandenen Absatz.";

// Both ways to fail share one German prefix, so a file that is no ZIP and one with a refused entry
// layout read alike to the user.
base::Result<office_formats::ZipArchive> open_docx(std::string_view bytes) {
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return base::fail("Kein gültiges DOCX: " + archive.error());
  if (auto laid_out = office_formats::check_entry_layout(*archive); !laid_out)
    return base::fail("Kein gültiges DOCX: " + laid_out.error());
  return std::move(*archive);
}

// Plain ASCII letters and digits, independent of the locale. A part key with a dot, slash or space
// is refused before any part is looked up.
bool key_character(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One edit after its id is resolved: the zero-based paragraph number within its part, and the text
// already passed through xml_carriable.
struct Addressed {
  std::uint64_t paragraph = 0;
  std::string text;
};

std::string unknown_id(std::string_view id) { return "Unbekannte Textstelle '" + std::string(id) + "'."; }

}  // namespace

base::Result<DocumentContent> read_docx(std::string_view bytes) {
  ASSIGN_OR_RETURN(const office_formats::ZipArchive archive, open_docx(bytes));
  ASSIGN_OR_RETURN(const std::vector<office_formats::DocxPart> parts, office_formats::docx_parts(bytes));
  DocumentContent content;
  content.kind = documents::DocumentKind::docx;
  // One budget covers all parts together, and empty paragraphs use it up too. After a body of 4990
  // paragraphs, a header with 20 has its first 10 looked at and the content is marked truncated.
  std::size_t budget = kMaxContentBlocks;
  for (const office_formats::DocxPart& part : parts) {
    ASSIGN_OR_RETURN(const std::string xml, office_formats::read_part(archive, part.path));
    ASSIGN_OR_RETURN(const DocxWalk walk, walk_docx(xml));
    ContentGroup group{part.label, {}};
    const std::size_t shown = std::min(budget, walk.paragraphs.size());
    for (std::size_t i = 0; i < shown; ++i) {
      const ParagraphSpan& paragraph = walk.paragraphs[i];
      // Skipped paragraphs keep their number: if the second of three has no text, the ids are p:0
      // and p:2. write_docx indexes the same walk with these numbers, so they must never be
      // counted from the blocks given out.
      if (paragraph.text_indices.empty()) continue;
      std::string text;
      for (const std::size_t k : paragraph.text_indices) text += walk.texts[k];
      std::string id =
          part.name == "document" ? "p:" + std::to_string(i) : "x:" + part.name + "/p:" + std::to_string(i);
      group.blocks.push_back({std::move(id), std::move(text), std::string(paragraph.role), true});
    }
    // This must compare with the budget before it is lowered. With 10 left and 10 paragraphs
    // nothing is cut off, yet a comparison with the remaining 0 would say so.
    if (walk.paragraphs.size() > budget) content.truncated = true;
    budget -= shown;
    // The body keeps its group even when it has no blocks; other parts appear only if they have
    // text to show.
    if (part.name == "document" || !group.blocks.empty()) content.groups.push_back(std::move(group));
  }
  return content;
}

base::Result<documents::DocumentEditOutcome> write_docx(std::string_view bytes,
                                                        std::span<const ContentBlockEdit> edits) {
  if (edits.empty()) return base::fail("Es gibt keine geänderten Abschnitte zu speichern.");
  // Grouping lets each part be parsed and rewritten once. The map sorts by key, so the applied
  // lines follow the part names, and the caller's order holds only within a part.
  std::map<std::string, std::vector<Addressed>> by_part;
  for (const ContentBlockEdit& edit : edits) {
    std::string key = "document";
    std::string_view piece = edit.id;
    if (edit.id.starts_with("x:")) {
      // The search starts behind "x:". For "x:header1/p:0" the slash is at 9, which gives the key
      // "header1" (7 characters from 2) and the piece "p:0".
      const std::size_t slash = edit.id.find('/', 2);
      if (slash == std::string::npos) return base::fail(unknown_id(edit.id));
      key = edit.id.substr(2, slash - 2);
      if (key.empty() || !std::ranges::all_of(key, key_character)) return base::fail(unknown_id(edit.id));
      piece = std::string_view(edit.id).substr(slash + 1);
    }
    ASSIGN_OR_RETURN(const std::uint64_t paragraph, parse_address(piece, 'p'));
    by_part[key].push_back({paragraph, base::xml_carriable(edit.text)});
  }

  // All ids have been parsed by now, so a malformed one fails before the file is opened. This list
  // comes from the input bytes and serves every round below, so replacing a part must leave the
  // part paths as they are.
  ASSIGN_OR_RETURN(const std::vector<office_formats::DocxPart> parts, office_formats::docx_parts(bytes));
  documents::DocumentEditOutcome outcome;
  outcome.bytes = std::string(bytes);
  for (const auto& [key, part_edits] : by_part) {
    const auto part = std::ranges::find(parts, key, &office_formats::DocxPart::name);
    if (part == parts.end()) return base::fail(std::string(kStale));
    std::string rebuilt;
    {
      // Each round opens the result of the round before, so changes to several parts add up. The
      // inner block ends the archive before outcome.bytes is overwritten below.
      ASSIGN_OR_RETURN(const office_formats::ZipArchive archive, open_docx(outcome.bytes));
      ASSIGN_OR_RETURN(const std::string xml, office_formats::read_part(archive, part->path));
      ASSIGN_OR_RETURN(DocxWalk walk, walk_docx(xml));
      const std::vector<std::size_t> positions = text_event_positions(walk.events);
      // Two edits of the same paragraph are applied one after the other and both count. Any
      // failure returns without the outcome, so the caller never gets a partly edited file.
      for (const Addressed& edit : part_edits) {
        if (edit.paragraph >= walk.paragraphs.size()) return base::fail(std::string(kStale));
        const ParagraphSpan& paragraph = walk.paragraphs[edit.paragraph];
        if (paragraph.text_indices.empty()) return base::fail(std::string(kEmptyParagraph));
        set_span_text(walk.texts, paragraph.text_indices, edit.text);
        // Ids count from zero, the message from one: "p:0" is reported as "Absatz 1 geändert".
        outcome.applied.push_back("Absatz " + std::to_string(edit.paragraph + 1) + " geändert");
      }
      ASSIGN_OR_RETURN(const std::string rendered, render_with_runs(xml, walk.events, positions, walk.texts));
      ASSIGN_OR_RETURN(rebuilt, office_formats::replace_part_dropping(
                                    archive, part->path, office_formats::preserve_space_on_runs(rendered), {}));
    }
    outcome.bytes = std::move(rebuilt);
  }
  outcome.changes = outcome.applied.size();
  return outcome;
}

}  // namespace documents
