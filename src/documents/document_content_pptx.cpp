// Presentations as content: the text paragraphs of each slide's shapes; edited paragraphs and text
// boxes written back into their runs.
#include <charconv>
#include <map>

#include "base/xml_pull.h"
#include "documents/document_content.h"
#include "documents/internal/part_walk.h"
#include "documents/internal/run_text.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

// Returned when an id is well formed but its shape or paragraph index lies past what the walk of
// the current bytes finds.
constexpr std::string_view kStale = "Die Präsentation hat sich geändert, seit sie geöffnet wurde. Bitte neu laden.";
// Returned when the addressed place exists but holds no run text that new text could be written
// into.
constexpr std::string_view kNotFillable = "Dieses Textfeld lässt sich nicht befüllen.";

// Opens the archive first and checks its entry layout second; both failures carry the same German
// prefix. read_pptx calls it once, write_pptx again for each slide it rebuilds.
base::Result<office_formats::ZipArchive> open_pptx(std::string_view bytes) {
  auto archive = office_formats::ZipArchive::open(bytes);
  if (!archive) return base::fail("Kein gültiges PPTX: " + archive.error());
  if (auto laid_out = office_formats::check_entry_layout(*archive); !laid_out)
    return base::fail("Kein gültiges PPTX: " + laid_out.error());
  return std::move(*archive);
}

std::string unknown_id(std::string_view id) { return "Unbekannte Textstelle '" + std::string(id) + "'."; }

// "s:{u32}" with one optional leading "+".
std::optional<std::uint32_t> slide_piece(std::string_view piece) {
  // "s:7" and "s:+7" both give 7, while "s:++7", "s:-7" and "s:" give nothing. The sign is taken
  // off by hand because from_chars accepts no leading plus.
  if (!piece.starts_with("s:")) return std::nullopt;
  piece.remove_prefix(2);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.starts_with('+') || piece.starts_with('-')) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // from_chars stops at the first character that is no digit, so the end check is what turns
  // "s:7x" away. A number above 4294967295 comes back as an error, not wrapped.
  if (error != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

// One edit with its id already taken apart. Both indexes count from 0 as read_pptx wrote them into
// the id, and they are untested until write_pptx compares them with the walk.
struct Addressed {
  std::uint64_t shape = 0;
  std::optional<std::uint64_t> paragraph;  // none: the whole text box
  std::string text;
};

// The indices point into the text list of the whole slide, not of one shape, and the texts are
// joined in index order with nothing between them.
std::string joined(const std::vector<std::string>& texts, std::span<const std::size_t> indices) {
  std::string out;
  for (const std::size_t k : indices) out += texts[k];
  return out;
}

}  // namespace

// Builds one group per slide and gives each block an id such as "s:3/t:0/p:2", which write_pptx
// takes apart again. A slide that can't be read or walked fails the whole call.
base::Result<DocumentContent> read_pptx(std::string_view bytes) {
  ASSIGN_OR_RETURN(const office_formats::ZipArchive archive, open_pptx(bytes));
  DocumentContent content;
  content.kind = documents::DocumentKind::pptx;
  std::size_t budget = kMaxContentBlocks;
  std::size_t position = 0;
  for (const std::string& name : office_formats::slide_parts(archive)) {
    ++position;
    // The id carries the number from the part name, because write_pptx builds the part path from
    // it; the visible group title counts the slides in reading order.
    const std::uint32_t number = office_formats::slide_number(name);
    ASSIGN_OR_RETURN(const std::string xml, office_formats::read_part(archive, name));
    ASSIGN_OR_RETURN(const SlideWalk walk, walk_slide(xml));
    std::vector<ContentBlock> blocks;
    for (std::size_t t = 0; t < walk.shapes.size(); ++t) {
      const ShapeSpan& shape = walk.shapes[t];
      for (std::size_t p = 0; p < shape.paragraphs.size(); ++p) {
        const SlideParagraph& paragraph = shape.paragraphs[p];
        // A paragraph without text gives no block, yet p still counts it, so the index in the id
        // stays the paragraph's index in the walk.
        if (paragraph.all_texts.empty()) continue;
        // Run texts are what a save can write to, so a paragraph that has them shows just those.
        // One whose text lies wholly outside runs is shown in full but read-only, and write_pptx
        // refuses it.
        const bool editable = !paragraph.run_texts.empty();
        blocks.push_back({"s:" + std::to_string(number) + "/t:" + std::to_string(t) + "/p:" + std::to_string(p),
                          joined(walk.texts, editable ? paragraph.run_texts : paragraph.all_texts),
                          t == 0 && p == 0 ? "heading" : "body", editable});
      }
    }
    // The budget is shared by all slides. With 10 blocks left, a slide of 14 keeps its first 10
    // and leaves 0; later slides still get their group, but an empty one.
    if (blocks.size() > budget) {
      content.truncated = true;
      blocks.resize(budget);
    }
    budget -= blocks.size();
    content.groups.push_back({"Folie " + std::to_string(position), std::move(blocks)});
  }
  return content;
}

// Works in two passes: all ids are parsed and grouped by slide before any slide is touched, then
// each slide is rebuilt once. The first failure ends the call, so a caller gets all edits or none.
base::Result<documents::DocumentEditOutcome> write_pptx(std::string_view bytes,
                                                        std::span<const ContentBlockEdit> edits) {
  if (edits.empty()) return base::fail("Es gibt keine geänderten Abschnitte zu speichern.");
  // Slides are handled in ascending number, so outcome.applied follows that order and not the
  // caller's. Within a slide the edits keep the order they came in.
  std::map<std::uint32_t, std::vector<Addressed>> by_slide;
  for (const ContentBlockEdit& edit : edits) {
    const std::string_view id = edit.id;
    const std::size_t slash = id.find('/');
    if (slash == std::string_view::npos) return base::fail(unknown_id(id));
    const auto slide = slide_piece(id.substr(0, slash));
    if (!slide) return base::fail(unknown_id(id));
    const std::string_view rest = id.substr(slash + 1);
    Addressed addressed;
    // A second slash decides the form: "s:2/t:1/p:0" addresses one paragraph, "s:2/t:1" the whole
    // text box.
    if (const std::size_t next = rest.find('/'); next != std::string_view::npos) {
      ASSIGN_OR_RETURN(addressed.shape, parse_address(rest.substr(0, next), 't'));
      ASSIGN_OR_RETURN(addressed.paragraph, parse_address(rest.substr(next + 1), 'p'));
    } else {
      ASSIGN_OR_RETURN(addressed.shape, parse_address(rest, 't'));
    }
    addressed.text = base::xml_carriable(edit.text);
    by_slide[*slide].push_back(std::move(addressed));
  }

  documents::DocumentEditOutcome outcome;
  outcome.bytes = std::string(bytes);
  for (const auto& [number, slide_edits] : by_slide) {
    const std::string part = "ppt/slides/slide" + std::to_string(number) + ".xml";
    std::string rebuilt;
    {
      // Reads from outcome.bytes, which already holds the slides rebuilt in earlier rounds;
      // reading the caller's bytes here would lose those edits.
      ASSIGN_OR_RETURN(const office_formats::ZipArchive archive, open_pptx(outcome.bytes));
      ASSIGN_OR_RETURN(const std::string xml, office_formats::read_part(archive, part));
      ASSIGN_OR_RETURN(SlideWalk walk, walk_slide(xml));
      const std::vector<std::size_t> positions = text_event_positions(walk.events);
      const std::string slide = "Folie " + std::to_string(number);
      // All edits of a slide are addressed against this one walk and change the shared walk.texts,
      // so no edit shifts the indexes of another.
      for (const Addressed& edit : slide_edits) {
        if (edit.shape >= walk.shapes.size()) return base::fail(std::string(kStale));
        const ShapeSpan& shape = walk.shapes[edit.shape];
        const std::string box = ", Textfeld " + std::to_string(edit.shape + 1);
        if (edit.paragraph) {
          if (*edit.paragraph >= shape.paragraphs.size()) return base::fail(std::string(kStale));
          const SlideParagraph& paragraph = shape.paragraphs[*edit.paragraph];
          if (paragraph.run_texts.empty()) return base::fail(std::string(kNotFillable));
          set_span_text(walk.texts, paragraph.run_texts, edit.text);
          outcome.applied.push_back(slide + box + ", Absatz " + std::to_string(*edit.paragraph + 1) + " geändert");
        } else {
          if (shape.texts.empty()) return base::fail(std::string(kNotFillable));
          write_slots(walk.texts, shape.texts, text_into_run(run_texts(shape.texts, walk.texts), 0, edit.text));
          outcome.applied.push_back(slide + box + " geändert");
        }
      }
      ASSIGN_OR_RETURN(const std::string rendered, render_with_runs(xml, walk.events, positions, walk.texts));
      ASSIGN_OR_RETURN(rebuilt, office_formats::replace_part_dropping(archive, part, rendered, {}));
    }
    // The archive was opened on outcome.bytes, so the new bytes wait in `rebuilt` until the block
    // has ended and the archive is gone.
    outcome.bytes = std::move(rebuilt);
  }
  // Each edit either adds one line to applied or ends the call, so this equals the number of
  // edits.
  outcome.changes = outcome.applied.size();
  return outcome;
}

}  // namespace documents
