#pragma once
// The walks of one docx or pptx XML part: every event kept with its byte span (so the part can be
// written back changing only its texts), the texts of the `t` elements with their escapes
// resolved, and the paragraphs (docx) or shapes with their paragraphs (slides) as indices into
// those texts. A reference to an entity the document declares is never expanded: the walk fails.
//
// Thread-safety: pure functions. A walk's events point into the part text, which must outlive it.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/xml_pull.h"

namespace documents {

struct XmlSpan {
  base::XmlKind kind = base::XmlKind::Text;
  std::string_view name;  // an element's qualified name
  std::size_t begin = 0;  // the event's bytes are part[begin, end)
  std::size_t end = 0;
};

struct ParagraphSpan {
  std::vector<std::size_t> text_indices;
  std::string_view role = "body";
};
struct DocxWalk {
  std::vector<XmlSpan> events;
  std::vector<std::string> texts;
  std::vector<ParagraphSpan> paragraphs;
};

struct SlideParagraph {
  std::vector<std::size_t> run_texts;  // outside fields
  std::vector<std::size_t> all_texts;  // field texts included
};
struct ShapeSpan {
  std::vector<std::size_t> texts;  // every text met while the shape was open
  std::vector<SlideParagraph> paragraphs;
};
struct SlideWalk {
  std::vector<XmlSpan> events;
  std::vector<std::string> texts;
  std::vector<ShapeSpan> shapes;
};

// "heading", "listItem" or "body" for a paragraph style id.
[[nodiscard]] std::string_view docx_style_role(std::string_view style_id);

[[nodiscard]] base::Result<DocxWalk> walk_docx(std::string_view part);
[[nodiscard]] base::Result<SlideWalk> walk_slide(std::string_view part);

// The positions in `events` of the text events that belong to `t` elements, in order: the k-th
// is where texts[k] of the same walk came from.
[[nodiscard]] std::vector<std::size_t> text_event_positions(std::span<const XmlSpan> events);

// The part again, with the text event at positions[k] written as texts[k] escaped; every other
// byte as it was read.
[[nodiscard]] base::Result<std::string> render_with_runs(std::string_view part, std::span<const XmlSpan> events,
                                                         std::span<const std::size_t> positions,
                                                         std::span<const std::string> texts);

}  // namespace documents
