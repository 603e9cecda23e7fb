/*
 * Splits a docx or pptx part into byte-spanned events and the texts of its `t` elements, and puts
 * changed texts back in place. Both walks go through each_event, which records an event's span
 * before the walk's own handler sees it, so events the handler ignores are recorded too. Texts are
 * numbered in the order met, and paragraphs and shapes refer to them by that number.
 * text_event_positions applies the walks' rule for what counts as text to the spans alone, and
 * render_with_runs pairs its positions with the texts by index. A change to that rule must
 * therefore be made in both walks and in text_event_positions.
 */
#include "documents/internal/part_walk.h"

#include <algorithm>
#include <optional>

#include "base/unicode_text.h"
#include "base/utf8.h"
#include "documents/document.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

using base::XmlKind;

std::string position_text(std::string_view part, std::size_t offset, std::string message) {
  base::XmlError error;
  error.offset = offset;
  const std::string_view before = part.substr(0, offset);
  error.line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
  const std::size_t line_start = before.rfind('\n');
  error.column = 1 + offset - (line_start == std::string_view::npos ? 0 : line_start + 1);
  error.message = std::move(message);
  return error.text();
}

// Fails instead of keeping the raw text: a reference kept as written would have its "&" escaped
// once more when the part is rendered.
base::Result<std::string> resolved_text(std::string_view part, const base::XmlEvent& event) {
  if (auto text = base::xml_unescape(event.content)) return std::move(*text);
  return base::fail(position_text(part, event.begin, "a reference in the text cannot be resolved"));
}

XmlSpan span_of(const base::XmlEvent& event) { return {event.kind, event.name, event.begin, event.end}; }

// Runs `on_event` on every event of `part` after keeping its span; the walk's own error or the
// reader's ends it.
template <class OnEvent>
base::Status each_event(std::string_view part, std::vector<XmlSpan>& events, OnEvent&& on_event) {
  // Every event but a text starts with "<" and texts are fewer than tags in office parts, so a
  // large part seldom moves its event list while it grows.
  events.reserve(static_cast<std::size_t>(std::ranges::count(part, '<')) + 1);
  base::XmlPull pull(part);
  while (true) {
    auto next = pull.next();
    if (!next) return base::fail(next.error().text());
    if (!*next) return {};
    events.push_back(span_of(**next));
    TRY(on_event(**next));
  }
}

}  // namespace

std::string_view docx_style_role(std::string_view style_id) {
  // Ids compare in lower case, so "Heading1" is a heading. "title" must match as a whole, so
  // "Subtitle" stays body.
  const std::string lower = base::unicode_lower(style_id);
  if (lower.starts_with("heading") || lower.starts_with("überschrift") || lower == "title") return "heading";
  if (lower.find("listparagraph") != std::string::npos || lower.find("listenabsatz") != std::string::npos)
    return "listItem";
  return "body";
}

base::Result<DocxWalk> walk_docx(std::string_view part) {
  DocxWalk walk;
  std::optional<ParagraphSpan> open;
  bool in_text = false;
  auto close = [&] {
    if (open) walk.paragraphs.push_back(std::move(*open));
    open.reset();
  };
  TRY(each_event(part, walk.events, [&](const base::XmlEvent& e) -> base::Status {
    const std::string_view local = base::xml_local_name(e.name);
    switch (e.kind) {
      case XmlKind::Start:
        in_text = local == "t";
        if (local == "p") {
          close();
          open.emplace();
        } else if (local == "pStyle" && open) {
          if (auto value = office_formats::attribute(e, "w:val")) open->role = docx_style_role(*value);
        }
        break;
      // A self-closed pStyle arrives as an Empty event; the Start case covers one written with a
      // separate end tag.
      case XmlKind::Empty:
        if (local == "pStyle" && open)
          if (auto value = office_formats::attribute(e, "w:val")) open->role = docx_style_role(*value);
        break;
      case XmlKind::End:
        if (local == "p") close();
        in_text = false;
        break;
      case XmlKind::Text:
        if (in_text) {
          ASSIGN_OR_RETURN(std::string text, resolved_text(part, e));
          // A text outside any open paragraph still takes its number in walk.texts; otherwise the
          // later numbers would no longer match text_event_positions.
          if (open) open->text_indices.push_back(walk.texts.size());
          walk.texts.push_back(std::move(text));
        }
        break;
      default: break;
    }
    return {};
  }));
  close();
  return walk;
}

base::Result<SlideWalk> walk_slide(std::string_view part) {
  SlideWalk walk;
  std::optional<ShapeSpan> shape;
  std::optional<SlideParagraph> paragraph;
  int field_depth = 0;
  int body_depth = 0;
  bool in_text = false;
  auto close_paragraph = [&] {
    // A paragraph outside a shape, such as one in a table cell, is dropped here, while its texts
    // keep their numbers in walk.texts.
    if (shape && paragraph) shape->paragraphs.push_back(std::move(*paragraph));
    paragraph.reset();
  };
  auto close_shape = [&] {
    if (shape) walk.shapes.push_back(std::move(*shape));
    shape.reset();
  };
  TRY(each_event(part, walk.events, [&](const base::XmlEvent& e) -> base::Status {
    const std::string_view local = base::xml_local_name(e.name);
    switch (e.kind) {
      case XmlKind::Start:
        in_text = local == "t";
        // Only a `p` inside a txBody opens a paragraph.
        if (local == "p" && body_depth > 0) {
          close_paragraph();
          paragraph.emplace();
        } else if (local == "sp") {
          // The paragraph closes before its shape, because close_paragraph moves it into the shape
          // that is still open.
          close_paragraph();
          close_shape();
          shape.emplace();
        } else if (local == "fld") {
          ++field_depth;
        } else if (local == "txBody") {
          ++body_depth;
        }
        break;
      case XmlKind::End:
        if (local == "p" && body_depth > 0) {
          close_paragraph();
        } else if (local == "sp") {
          close_paragraph();
          close_shape();
        } else if (local == "fld") {
          field_depth = std::max(0, field_depth - 1);
        } else if (local == "txBody") {
          body_depth = std::max(0, body_depth - 1);
        }
        in_text = false;
        break;
      case XmlKind::Text:
        if (in_text) {
          ASSIGN_OR_RETURN(std::string text, resolved_text(part, e));
          const std::size_t k = walk.texts.size();
          walk.texts.push_back(std::move(text));
          if (shape) shape->texts.push_back(k);
          if (paragraph) {
            paragraph->all_texts.push_back(k);
            // A run "Page " followed by a field showing "3" gives all_texts {0, 1} but run_texts
            // {0}, so a caller can leave the field's text alone.
            if (field_depth == 0) paragraph->run_texts.push_back(k);
          }
        }
        break;
      default: break;
    }
    return {};
  }));
  close_paragraph();
  close_shape();
  return walk;
}

std::vector<std::size_t> text_event_positions(std::span<const XmlSpan> events) {
  std::vector<std::size_t> positions;
  bool in_text = false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const XmlSpan& e = events[i];
    if (e.kind == XmlKind::Start) {
      // As in the walks, a start tag sets the flag by its name, an end tag clears it and an empty
      // element leaves it as it was.
      in_text = base::xml_local_name(e.name) == "t";
    } else if (e.kind == XmlKind::End) {
      in_text = false;
    } else if (e.kind == XmlKind::Text && in_text) {
      positions.push_back(i);
    }
  }
  return positions;
}

base::Result<std::string> render_with_runs(std::string_view part, std::span<const XmlSpan> events,
                                           std::span<const std::size_t> positions, std::span<const std::string> texts) {
  base::XmlWriter writer(part);
  std::size_t next = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const XmlSpan& span = events[i];
    const base::XmlEvent event{span.kind, span.name, {}, span.begin, span.end, {}};
    // Expects ascending positions, since `next` moves on only after a match. When there are fewer
    // texts than positions, the remaining text events are written as they were read.
    if (next < positions.size() && next < texts.size() && positions[next] == i) {
      writer.pass(event);
      writer.write_raw(base::xml_escape(texts[next]));
      ++next;
    } else {
      writer.write_event(event);
    }
  }
  std::string out = std::move(writer).finish();
  // Checks the whole output, so bad bytes in a new text or in the copied source fail the render.
  if (!base::is_valid_utf8(out)) return base::fail("the rewritten part is not valid UTF-8");
  return out;
}

}  // namespace documents
