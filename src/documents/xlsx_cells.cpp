// The cell patcher: one worksheet's events indexed, a plan of replacements and insertions made
// from the requested cells, the worksheet written again from its events with the plan applied.
#include "documents/xlsx_cells.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "base/xml_pull.h"
#include "documents/internal/content_jobs.h"
#include "documents/internal/xlsx_jobs.h"
#include "extraction/workbook.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

// Part names as the archive stores them, without a leading slash. The content types list writes
// part names with one, so calc_chain_references adds it before comparing.
constexpr std::string_view kWorkbook = "xl/workbook.xml";
constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.xml.rels";
constexpr std::string_view kCalcChain = "xl/calcChain.xml";
constexpr std::string_view kContentTypes = "[Content_Types].xml";

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// An unsigned 32-bit decimal with one optional leading "+", digits only.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  // std::from_chars takes no leading plus, so one is removed here. A second one fails the digit
  // check: "+3" gives 3, "++3" gives nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  // The emptiness test stands apart because all_of holds for an empty range; without it "" and "+"
  // would pass the check.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 4294967295 is read, 4294967296 sets the error and yields
  // nothing.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Takes infinities and NaN only; a finite positive number would come out as "inf". NaN is tested
// first because comparing it with 0 is false and would give "-inf".
std::string_view non_finite_text(double number) {
  if (std::isnan(number)) return "NaN";
  return number > 0 ? "inf" : "-inf";
}

// One event of the worksheet: only where its bytes lie, which is all the writer needs. A large sheet
// has millions of events, and the part limit keeps offsets within 32 bits.
struct Event {
  // Byte offsets into the worksheet text, with `end` one past the last byte. Elsewhere an event is
  // named by its position in Sheet::events, so the order of that vector must not change after
  // indexing.
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};
// Backs the narrowing casts in index_sheet: raising the part limit beyond 32 bits has to stop the
// build instead of cutting offsets short.
static_assert(office_formats::kPartLimit <= std::numeric_limits<std::uint32_t>::max());

// Restores the offsets and nothing else. Kind, name and attributes keep their defaults, so the
// result serves for copying or passing over bytes but not for inspecting the element.
base::XmlEvent as_xml_event(const Event& event) {
  base::XmlEvent out;
  out.begin = event.begin;
  out.end = event.end;
  return out;
}

// Both forms count, since an element without content may be written self-closed or as a start and
// end tag.
bool is_tag(const base::XmlEvent& event) {
  return event.kind == base::XmlKind::Start || event.kind == base::XmlKind::Empty;
}

// Every event of `xml`, handing each to `visit` while its attributes are still readable.
template <class Visit>
base::Status for_each_event(std::string_view xml, Visit&& visit) {
  base::XmlPull pull(xml);
  for (;;) {
    auto next = pull.next();
    if (!next) return base::fail(next.error().text());
    // An empty optional marks the end of the document, as opposed to a parse error, which is
    // returned above. Events visited before an error have already had their effect, so callers
    // drop what they collected when this fails.
    if (!*next) return {};
    visit(**next);
  }
}

// (first, second) of every tag `element` that has both attributes, in document order: the
// workbook's sheets (name, relationship id), the relationships (Id, Target).
base::Result<std::vector<std::pair<std::string, std::string>>> attribute_pairs(std::string_view xml,
                                                                               std::string_view element,
                                                                               std::string_view first,
                                                                               std::string_view second) {
  std::vector<std::pair<std::string, std::string>> pairs;
  TRY(for_each_event(xml, [&](const base::XmlEvent& event) {
    if (!is_tag(event) || office_formats::local_name(event.name) != element) return;
    auto a = office_formats::attribute(event, first);
    auto b = office_formats::attribute(event, second);
    if (a && b) pairs.emplace_back(std::move(*a), std::move(*b));
  }));
  return pairs;
}

// A workbook relationship's target as a part name: from the root after a "/", else under "xl/".
std::string workbook_target_part(std::string_view target) {
  // Both "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" become
  // "xl/worksheets/sheet1.xml", the form in which the archive is asked for a part.
  if (target.starts_with('/')) return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

// Resolves in two steps: the sheet name leads to a relationship id in the workbook, and that id
// leads to a target in the relationships part. Without a requested name the first sheet in
// workbook order is taken.
base::Result<std::string> worksheet_part(const office_formats::ZipArchive& archive,
                                         std::optional<std::string_view> sheet) {
  ASSIGN_OR_RETURN(const std::string workbook, office_formats::read_part(archive, kWorkbook));
  ASSIGN_OR_RETURN(const std::string rels, office_formats::read_part(archive, kWorkbookRels));
  ASSIGN_OR_RETURN(const auto sheets, attribute_pairs(workbook, "sheet", "name", "r:id"));
  ASSIGN_OR_RETURN(const auto relationships, attribute_pairs(rels, "Relationship", "Id", "Target"));
  std::map<std::string, std::string> targets;  // a later duplicate Id replaces the earlier
  for (const auto& [id, target] : relationships) targets.insert_or_assign(id, target);
  const std::pair<std::string, std::string>* chosen = nullptr;
  if (sheet) {
    // Only the requested name is trimmed. The comparison ignores case for ASCII letters alone, so
    // "UMSATZ" finds "Umsatz", while "Ä" and "ä" stay different. The first match wins.
    const std::string_view wanted = base::trim_unicode_white_space(*sheet);
    for (const auto& each : sheets)
      if (base::ascii_iequals(each.first, wanted)) {
        chosen = &each;
        break;
      }
    if (chosen == nullptr) {
      std::vector<std::string_view> names;
      for (const auto& each : sheets) names.push_back(each.first);
      return base::fail(fmt::format("Es gibt kein Tabellenblatt '{}'. Vorhanden: {}.", *sheet, fmt::join(names, ", ")));
    }
  } else {
    if (sheets.empty()) return base::fail("Die Datei enthält kein Tabellenblatt.");
    chosen = &sheets.front();
  }
  // `chosen` points into `sheets`, which has to stay alive and unchanged until the error text
  // below has been built.
  const auto target = targets.find(chosen->second);
  if (target == targets.end())
    return base::fail(fmt::format("Das Tabellenblatt '{}' hat kein XML-Teil im Archiv.", chosen->first));
  return workbook_target_part(target->second);
}

using TargetMap = std::map<std::pair<std::uint32_t, std::uint32_t>, CellTarget>;

// The key is (row, column), so iterating the map goes row by row with columns ascending.
// plan_patch relies on that order to group the edits of a row and to insert new cells left to
// right.
base::Result<TargetMap> cell_targets(std::span<const DocumentCellEdit> cells) {
  TargetMap targets;
  for (const DocumentCellEdit& edit : cells) {
    // Upper case is needed before parsing, because the column arithmetic counts 'A' as 1 by
    // subtracting 64 from the character code.
    std::string reference = base::unicode_upper(base::trim_unicode_white_space(edit.cell));
    ASSIGN_OR_RETURN(const auto place, parse_cell_reference(reference));
    // Duplicates are found by place, not by spelling: "B3", " b3 " and "B03" share the key (3, 2),
    // and the second of them is refused instead of silently overriding the first.
    if (targets.contains(place)) return base::fail(fmt::format("Die Zelle {} kommt mehrfach in cells vor.", edit.cell));
    targets.emplace(place, CellTarget{std::move(reference), place.first, place.second, edit.value});
  }
  return targets;
}

// The worksheet's events and its index. A row without `r` takes the previous row's number + 1 and a
// cell without `r` the previous cell's column + 1 in its row, as spreadsheet programs read them;
// left out of the index, they would get a second row or a cell out of order beside them.
struct Sheet {
  std::vector<Event> events;
  // Its start, end, dimension and sheet_data_end values are positions in `events`, so index and
  // events belong together and must come from the same text.
  SheetIndex index;
};

base::Result<Sheet> index_sheet(std::string_view xml) {
  Sheet sheet;
  struct OpenRow {
    std::size_t start;
    std::uint32_t number;
  };
  std::optional<OpenRow> open_row;
  // Feeds the numbering of rows without `r`. It follows self-closed rows too, so a row after an
  // unnumbered empty one still counts on.
  std::uint32_t last_row = 0;
  std::uint32_t last_column = 0;  // of the row being read
  struct Pending {
    std::string reference;
    std::optional<std::string> style;
    std::size_t start;
    bool has_formula = false;
  };
  std::optional<Pending> pending;
  // A rough guess of one event per eight bytes. It spares reallocations and does not limit the
  // number of events.
  sheet.events.reserve(xml.size() / 8);

  // A missing `r` is told apart from an unusable one. Missing means the previous number plus one;
  // one that is not a number gives 0, which no edit can match because parse_cell_reference refuses
  // row 0.
  auto row_number = [&](const base::XmlEvent& event) -> std::uint32_t {
    if (!std::any_of(event.attributes.begin(), event.attributes.end(),
                     [](const base::XmlAttribute& a) { return a.name == "r"; }))
      return last_row + 1;
    const auto r = office_formats::attribute(event, "r");
    return r ? read_u32(*r).value_or(0) : 0;
  };
  // The cell's reference as written, or the one its place implies when it has none.
  auto cell_reference = [&](const base::XmlEvent& event) -> std::string {
    const bool written = std::any_of(event.attributes.begin(), event.attributes.end(),
                                     [](const base::XmlAttribute& a) { return a.name == "r"; });
    if (!written) {
      // Outside an open row there is no place to infer. The empty reference does not parse, so
      // push_cell leaves the cell out of the index.
      if (!open_row) return "";
      // After a cell in column B of row 5, last_column is 2 and the next unnumbered cell becomes
      // "C5".
      return column_letters(last_column + 1) + std::to_string(open_row->number);
    }
    return office_formats::attribute(event, "r").value_or("");
  };
  auto pushed = [&](std::string_view reference, std::optional<std::string> style, std::size_t start, std::size_t end,
                    bool has_formula) {
    // push_cell drops an unparsable reference without reporting it, so the size shows whether a
    // cell was added. Without this check last_column could be taken from an earlier cell, or from
    // an empty vector.
    const std::size_t before = sheet.index.cells.size();
    push_cell(sheet.index.cells, reference, std::move(style), start, end, has_formula);
    if (sheet.index.cells.size() > before) last_column = sheet.index.cells.back().column;
  };

  TRY(for_each_event(xml, [&](const base::XmlEvent& event) {
    // Taken before the push, so `at` is this event's own position. Text, comments and other kinds
    // are recorded as well, because write_sheet rebuilds the sheet from this list.
    const std::size_t at = sheet.events.size();
    sheet.events.push_back({static_cast<std::uint32_t>(event.begin), static_cast<std::uint32_t>(event.end)});
    const std::string_view name = office_formats::local_name(event.name);
    switch (event.kind) {
      case base::XmlKind::Start:
        if (name == "row") {
          open_row = OpenRow{at, row_number(event)};
          last_row = open_row->number;
          last_column = 0;
        } else if (name == "c") {
          // The cell is held back until its end tag, since a formula inside it is seen only later
          // and the span needs its last event.
          pending = Pending{cell_reference(event), office_formats::attribute(event, "s"), at};
        } else if (name == "f" && pending) {
          pending->has_formula = true;
        }
        break;
      case base::XmlKind::Empty:
        if (name == "row") {
          const std::uint32_t number = row_number(event);
          // Equal start and end mark a self-closed row; plan_patch recognises it by that.
          sheet.index.rows.push_back({std::nullopt, at, at, number, 0, false});
          last_row = number;
          last_column = 0;
        } else if (name == "dimension") {
          sheet.index.dimension = at;
        } else if (name == "c") {
          pushed(cell_reference(event), office_formats::attribute(event, "s"), at, at, false);
        } else if (name == "f" && pending) {
          // A formula element may be self-closed; the cell still counts as a formula cell and
          // plan_patch will not overwrite it.
          pending->has_formula = true;
        }
        break;
      case base::XmlKind::End:
        if (name == "row" && open_row) {
          sheet.index.rows.push_back({std::nullopt, open_row->start, at, open_row->number, 0, false});
          open_row.reset();
        } else if (name == "sheetData") {
          // Remembered so that a row numbered higher than the existing ones can be inserted just
          // before this end tag.
          sheet.index.sheet_data_end = at;
        } else if (name == "c" && pending) {
          // Adding cells at their end tags keeps the ends in `cells` ascending, which the binary
          // search in plan_patch requires.
          pushed(pending->reference, std::move(pending->style), pending->start, at, pending->has_formula);
          pending.reset();
        }
        break;
      default: break;
    }
  }));
  return sheet;
}

struct Plan {
  // Maps the first event of a replaced stretch to its last event, inclusive, and the raw XML that
  // takes its place. Equal positions replace a single event.
  std::map<std::size_t, std::pair<std::size_t, std::string>> replacements;
  // Raw XML to write before the event at the key, in the order in which it was added.
  std::map<std::size_t, std::vector<std::string>> insertions;
  std::vector<std::string> applied;
};

// The start comparison is strict, so a cell never shares its first event with the row, and the
// replacements of a row's start tag and of a cell in it cannot overwrite one another.
bool inside(const ElementSpan& cell, const ElementSpan& row) { return cell.start > row.start && cell.end <= row.end; }

base::Result<Plan> plan_patch(const Sheet& sheet, std::string_view xml, const TargetMap& targets) {
  const SheetIndex& index = sheet.index;
  Plan plan;
  // The dimension element states the used range, which new cells may exceed. It is optional in the
  // format, so it is replaced by nothing instead of being recomputed.
  if (index.dimension) plan.replacements[*index.dimension] = {*index.dimension, ""};
  for (auto group_begin = targets.begin(); group_begin != targets.end();) {
    const std::uint32_t row_number = group_begin->first.first;
    auto group_end = group_begin;
    std::vector<CellTarget> group;
    for (; group_end != targets.end() && group_end->first.first == row_number; ++group_end)
      group.push_back(group_end->second);
    // Moved on here, not at the end of the body, because the branches below leave with `continue`
    // and would otherwise meet the same row again.
    group_begin = group_end;
    for (const CellTarget& target : group) plan.applied.push_back(change_line(target.reference, target.value));

    const auto row = std::find_if(index.rows.begin(), index.rows.end(),
                                  [&](const ElementSpan& span) { return span.row == row_number; });
    if (row == index.rows.end()) {
      // A new row goes before the first one with a higher number. With rows 2 and 5 present, row 3
      // is inserted at the start of row 5.
      const auto after = std::find_if(index.rows.begin(), index.rows.end(),
                                      [&](const ElementSpan& span) { return span.row > row_number; });
      std::size_t at = 0;
      if (after != index.rows.end())
        at = after->start;
      else if (index.sheet_data_end)
        at = *index.sheet_data_end;
      else
        return base::fail("Das Tabellenblatt hat keinen sheetData-Bereich, in den eine neue Zeile passt.");
      // Several new rows may share one position. Since targets ascend, rows 3 and 4 are appended
      // in that order and written in it.
      plan.insertions[at].push_back(new_row_xml(row_number, group));
      continue;
    }
    // A self-closed row has no end tag to insert before, so the whole element is replaced by a row
    // built from the group.
    if (row->start == row->end) {
      plan.replacements[row->start] = {row->end, new_row_xml(row_number, group)};
      continue;
    }
    const Event& start_tag = sheet.events[row->start];
    // Only the start tag is replaced; the row's other events are still copied. `spans` goes
    // because it names a column range that an added cell may lie outside.
    plan.replacements[row->start] = {
        row->start, row_start_without_spans(xml.substr(start_tag.begin, start_tag.end - start_tag.begin))};
    // Cells are indexed at their end tags, so their ends ascend: the row's cells are one run.
    const auto first = std::partition_point(index.cells.begin(), index.cells.end(),
                                            [&](const ElementSpan& cell) { return cell.end <= row->start; });
    for (const CellTarget& target : group) {
      auto existing = index.cells.end();
      auto later = index.cells.end();
      for (auto cell = first; cell != index.cells.end() && cell->end <= row->end; ++cell) {
        // A cell whose own reference names a different row is neither replaced nor used as an
        // insertion point.
        if (!inside(*cell, *row) || cell->row != row_number) continue;
        if (cell->column == target.column && existing == index.cells.end()) existing = cell;
        if (cell->column > target.column && later == index.cells.end()) later = cell;
      }
      if (existing != index.cells.end()) {
        // One formula cell among the targets refuses the entire edit. The plan is discarded, so no
        // partly changed workbook results.
        if (existing->has_formula)
          return base::fail(fmt::format(
              "Die Zelle {} enthält eine Formel. Eine Formel formatierungserhaltend durch einen festen Wert zu "
              "ersetzen wird nicht unterstützt — schreibe die Datei mit createDocument (overwrite: true) neu.",
              target.reference));
        // The old style index is carried over, which keeps the cell's formatting while its content
        // is exchanged.
        plan.replacements[existing->start] = {existing->end, cell_xml(target.reference, existing->style, target.value)};
      } else {
        // A new cell goes before the first one to its right, or before the row's end tag. In a row
        // with A and D, targets B and C both land at the start of D and are written in column
        // order.
        const std::size_t at = later != index.cells.end() ? later->start : row->end;
        plan.insertions[at].push_back(cell_xml(target.reference, std::nullopt, target.value));
      }
    }
  }
  return plan;
}

// Replays the events in order, copying those the plan does not touch. Plan and sheet must stem
// from the same `xml`, as the plan's keys are positions in this event list.
base::Result<std::string> write_sheet(const Sheet& sheet, std::string_view xml, const Plan& plan) {
  base::XmlWriter writer(xml);
  std::optional<std::size_t> skip_to;
  for (std::size_t i = 0; i < sheet.events.size(); ++i) {
    const base::XmlEvent event = as_xml_event(sheet.events[i]);
    // `skip_to` is inclusive. Events inside a replaced stretch are passed over before the plan is
    // consulted, so an insertion keyed inside one would not be written.
    if (skip_to && i <= *skip_to) {
      writer.pass(event);
      continue;
    }
    // Insertions come before the replacement at the same position. When C is new and D is
    // replaced, both are keyed to the start of D, and this order puts C first.
    if (const auto inserted = plan.insertions.find(i); inserted != plan.insertions.end())
      for (const std::string& text : inserted->second) office_formats::write_raw(writer, text);
    if (const auto replaced = plan.replacements.find(i); replaced != plan.replacements.end()) {
      office_formats::write_raw(writer, replaced->second.second);
      writer.pass(event);
      // For a single-event replacement this equals `i`, so the next event is handled normally
      // again.
      skip_to = replaced->second.first;
      continue;
    }
    writer.write_event(event);
  }
  std::string out = std::move(writer).finish();
  // Checked on the finished text, because the copied stretches are source bytes that nothing in
  // this function has decoded.
  if (!base::is_valid_utf8(out))
    return base::fail(
        base::IoError::custom(base::IoErrorKind::InvalidData, "stream did not contain valid UTF-8").text());
  return out;
}

// `xml` without the elements named `element` for which `drop` holds (start to end tag). Nothing when
// there is none, so an untouched part stays raw.
template <class Drop>
base::Result<std::optional<std::string>> without_elements(std::string_view xml, std::string_view element, Drop&& drop) {
  base::XmlWriter writer(xml);
  bool dropped = false;
  std::size_t dropping = 0;  // open elements of a dropped one
  TRY(for_each_event(xml, [&](const base::XmlEvent& event) {
    // Nested elements are counted so that dropping ends at the matching end tag. A start tag adds
    // one, an end tag removes one, and a self-closed child changes nothing.
    if (dropping > 0) {
      writer.pass(event);
      if (event.kind == base::XmlKind::Start) ++dropping;
      if (event.kind == base::XmlKind::End) --dropping;
      return;
    }
    if (is_tag(event) && office_formats::local_name(event.name) == element && drop(event)) {
      dropped = true;
      writer.pass(event);
      // A self-closed element is complete with this event; setting the depth for it would swallow
      // what follows.
      if (event.kind == base::XmlKind::Start) dropping = 1;
      return;
    }
    writer.write_event(event);
  }));
  if (!dropped) return std::optional<std::string>();
  return std::optional<std::string>(std::move(writer).finish());
}

// The calculation chain lists formula cells; a new formula outside it would be ignored by a
// recalculating reader, so the chain goes, and with it what names it: left dangling, the package
// asks to be repaired.
struct PartChange {
  std::string name;
  std::string bytes;
};
base::Result<std::vector<PartChange>> calc_chain_references(const office_formats::ZipArchive& archive) {
  std::vector<PartChange> changes;
  // A package without the content types part is passed over here, whereas the workbook
  // relationships have to be readable or the call fails.
  if (archive.has_entry(kContentTypes)) {
    ASSIGN_OR_RETURN(const std::string types, office_formats::read_part(archive, kContentTypes));
    ASSIGN_OR_RETURN(auto rewritten, without_elements(types, "Override", [](const base::XmlEvent& event) {
                       const auto part = office_formats::attribute(event, "PartName");
                       // Part names in this list are absolute, hence the added slash.
                       return part && base::ascii_iequals(*part, "/" + std::string(kCalcChain));
                     }));
    if (rewritten) changes.push_back({std::string(kContentTypes), std::move(*rewritten)});
  }
  ASSIGN_OR_RETURN(const std::string rels, office_formats::read_part(archive, kWorkbookRels));
  ASSIGN_OR_RETURN(auto rewritten, without_elements(rels, "Relationship", [](const base::XmlEvent& event) {
                     const auto target = office_formats::attribute(event, "Target");
                     // Normalising the target first lets "calcChain.xml" and "/xl/calcChain.xml"
                     // both match the chain's part name.
                     return target && base::ascii_iequals(workbook_target_part(*target), kCalcChain);
                   }));
  if (rewritten) changes.push_back({std::string(kWorkbookRels), std::move(*rewritten)});
  return changes;
}

// Uses the same leading "=" that makes cell_xml write a formula; the two tests must stay in step.
// Text such as "'=A1" does not count, nor does a missing value.
bool is_formula(const std::optional<documents::CellValue>& value) {
  const auto* text = value ? std::get_if<std::string>(&*value) : nullptr;
  return text != nullptr && text->starts_with('=');
}

}  // namespace

// substr throws for a position beyond the end, so the offset is capped; a reference of that length
// or shorter gives an empty row part.
std::string_view row_part(std::string_view reference, std::size_t letters) {
  return reference.substr(std::min(letters, reference.size()));
}

// Returns (row, column), both counted from 1. "AB12" has two letters, so the column is 1 * 26 + 2
// = 28 and the row is 12. Anything after the digits, as in "B3x", makes read_u32 fail and the
// reference is refused.
base::Result<std::pair<std::uint32_t, std::uint32_t>> parse_cell_reference(std::string_view text) {
  std::size_t letters = 0;
  while (letters < text.size() && ascii_letter(text[letters])) ++letters;
  const std::optional<std::uint32_t> row = read_u32(row_part(text, letters));
  if (letters == 0 || !row || *row == 0)
    return base::fail(fmt::format("'{}' ist keine Zellenangabe wie \"B3\".", text));
  // Saturated: a long run of letters would wrap around to a small column that callers accept.
  std::uint64_t column = 0;
  // The loop stops as soon as the column exceeds 32 bits. The last multiplication then starts from
  // at most 0xFFFFFFFF, which 64 bits hold easily, and the result is capped below.
  for (std::size_t i = 0; i < letters && column <= 0xFFFFFFFFu; ++i)
    column = column * 26u + (static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) - 64u);
  return std::pair{*row, static_cast<std::uint32_t>(std::min<std::uint64_t>(column, 0xFFFFFFFFu))};
}

// Inverse of the column arithmetic in parse_cell_reference. There is no zero digit, hence the
// decrement before every division: 28 becomes 27, giving 'B' and a remaining 1, which becomes 0
// and gives 'A', so "AB". Column 0 yields an empty string.
std::string column_letters(std::uint32_t column) {
  std::string out;
  while (column > 0) {
    --column;
    out.insert(out.begin(), static_cast<char>('A' + column % 26));
    column /= 26;
  }
  return out;
}

std::string number_text(double number) {
  if (!std::isfinite(number)) return std::string(non_finite_text(number));
  return extraction::workbook::display(extraction::workbook::Value{number});
}

// The text is stored in the cell itself, so the shared string table need not be touched. xml:space
// keeps leading and trailing blanks. `style_text` is either empty or a finished attribute with its
// leading blank.
std::string inline_string_cell(std::string_view reference, std::string_view style_text, std::string_view text) {
  return fmt::format(R"(<c r="{}"{} t="inlineStr"><is><t xml:space="preserve">{}</t></is></c>)", reference, style_text,
                     base::xml_escape(text));
}

std::string cell_xml(std::string_view reference, const std::optional<std::string>& style,
                     const std::optional<documents::CellValue>& value) {
  // The style is written back escaped, so a reference inside it cannot end the attribute.
  const std::string style_text = style ? fmt::format(R"( s="{}")", base::xml_escape(*style)) : std::string();
  // Clearing a cell leaves an empty element behind, so its style stays.
  if (!value) return fmt::format(R"(<c r="{}"{}/>)", reference, style_text);
  if (const bool* flag = std::get_if<bool>(&*value))
    return fmt::format(R"(<c r="{}"{} t="b"><v>{}</v></c>)", reference, style_text, *flag ? "1" : "0");
  if (const double* number = std::get_if<double>(&*value)) {
    // A numeric cell cannot hold infinity or NaN, so they are written as text.
    if (!std::isfinite(*number)) return inline_string_cell(reference, style_text, non_finite_text(*number));
    return fmt::format(R"(<c r="{}"{}><v>{}</v></c>)", reference, style_text, number_text(*number));
  }
  std::string_view text = std::get<std::string>(*value);
  if (text.starts_with('=')) {
    while (text.starts_with('=')) text.remove_prefix(1);
    // The format stores formulas without the equals sign, so leading ones are stripped: "==A1" is
    // written as "A1". No cached result is added, as none is computed here.
    return fmt::format(R"(<c r="{}"{}><f>{}</f></c>)", reference, style_text, base::xml_escape(text));
  }
  // An apostrophe before "=" marks literal text: "'=A1" is stored as "=A1". In front of anything
  // else the apostrophe is kept.
  if (text.size() >= 2 && text.starts_with("'=")) text.remove_prefix(1);
  return inline_string_cell(reference, style_text, text);
}

// Shows the value as requested, not as stored: a formula keeps its "=", and a literal "'=A1" keeps
// its apostrophe.
std::string change_line(std::string_view reference, const std::optional<documents::CellValue>& value) {
  std::string shown = "(leer)";
  if (value) {
    if (const bool* flag = std::get_if<bool>(&*value))
      shown = *flag ? "true" : "false";
    else if (const double* number = std::get_if<double>(&*value))
      shown = number_text(*number);
    else
      shown = std::get<std::string>(*value);
  }
  return fmt::format("{} = {}", reference, shown);
}

// Writes the cells in the order given, so the caller must pass them by ascending column, as
// plan_patch does.
std::string new_row_xml(std::uint32_t row, std::span<const CellTarget> targets) {
  std::string cells;
  for (const CellTarget& target : targets) cells += cell_xml(target.reference, std::nullopt, target.value);
  return fmt::format(R"(<row r="{}">{}</row>)", row, cells);
}

// Parses the tag text on its own and stops after one event, so the missing end tag does not
// matter.
std::string row_attributes(std::string_view start_tag) {
  std::string out;
  base::XmlPull pull(start_tag);
  auto event = pull.next();
  if (!event || !*event || !is_tag(**event)) return out;
  for (const base::XmlAttribute& each : (*event)->attributes) {
    if (each.name == "spans" || !base::is_valid_utf8(each.name)) continue;
    const std::optional<std::string> value = base::xml_unescape(each.value);
    if (!value) continue;
    // Decoding and escaping again gives every kept value the same double-quoted form, even if the
    // source used single quotes around a value containing double ones.
    out += fmt::format(R"( {}="{}")", each.name, base::xml_escape(*value));
  }
  return out;
}

std::string row_start_without_spans(std::string_view start_tag) { return "<row" + row_attributes(start_tag) + ">"; }

// An unparsable reference is left out silently. Such a cell cannot be edited, but its events
// remain in the sheet and are still copied.
void push_cell(std::vector<ElementSpan>& cells, std::string_view reference, std::optional<std::string> style,
               std::size_t start, std::size_t end, bool has_formula) {
  const auto place = parse_cell_reference(reference);
  if (!place) return;
  cells.push_back({std::move(style), start, end, place->first, place->second, has_formula});
}

// Everything that can refuse the edit on account of its cells happens before the first part is
// replaced, and the caller's bytes are never modified; the result is built in a copy.
base::Result<DocumentEditOutcome> patch_xlsx_cells(std::string_view bytes, std::optional<std::string_view> sheet,
                                                   std::span<const DocumentCellEdit> cells) {
  auto opened = office_formats::ZipArchive::open(bytes);
  if (!opened) return base::fail("Kein gültiges XLSX: " + opened.error());
  const office_formats::ZipArchive& archive = *opened;
  // Refused here as the package it is, before any work; the rebuild would refuse it too.
  if (auto laid_out = office_formats::check_entry_layout(archive); !laid_out)
    return base::fail("Kein gültiges XLSX: " + laid_out.error());
  ASSIGN_OR_RETURN(const std::string part, worksheet_part(archive, sheet));
  ASSIGN_OR_RETURN(const std::string xml, office_formats::read_part(archive, part));
  ASSIGN_OR_RETURN(const TargetMap targets, cell_targets(cells));
  ASSIGN_OR_RETURN(const Sheet indexed, index_sheet(xml));
  ASSIGN_OR_RETURN(Plan plan, plan_patch(indexed, xml, targets));
  ASSIGN_OR_RETURN(const std::string new_sheet, write_sheet(indexed, xml, plan));

  std::vector<std::string> drop;
  std::vector<PartChange> changes;
  // A single formula among the edits is enough to drop the chain. The parts naming it are looked
  // up only if the archive has it.
  if (std::any_of(cells.begin(), cells.end(), [](const DocumentCellEdit& edit) { return is_formula(edit.value); })) {
    drop.emplace_back(kCalcChain);
    if (archive.has_entry(kCalcChain)) {
      ASSIGN_OR_RETURN(changes, calc_chain_references(archive));
    }
  }
  changes.push_back({part, new_sheet});

  // Each rewritten part goes to the end in turn, the worksheet last.
  std::string current(bytes);
  // Each round opens the output of the one before, so earlier changes are carried along. A failure
  // in a later round returns an error and discards the intermediate package.
  for (const PartChange& change : changes) {
    auto reopened = office_formats::ZipArchive::open(current);
    if (!reopened) return base::fail("Kein gültiges XLSX: " + reopened.error());
    ASSIGN_OR_RETURN(std::string next,
                     office_formats::replace_part_dropping(*reopened, change.name, change.bytes, drop));
    current = std::move(next);
  }
  DocumentEditOutcome outcome;
  outcome.bytes = std::move(current);
  // The count is read before the list is moved out on the next line; the other order would read a
  // moved-from vector.
  outcome.changes = plan.applied.size();
  outcome.applied = std::move(plan.applied);
  return outcome;
}

}  // namespace documents

namespace documents {

// ---- the guard's job ----

namespace {

// Tags the value with its type: true becomes {"b": true}, 1.5 becomes {"n": "1.5"}, text becomes
// {"s": ...}. Null stands for clearing the cell. value_from_wire reads the same tags, so both
// change together.
nlohmann::json value_wire(const std::optional<documents::CellValue>& value) {
  if (!value) return nullptr;
  if (const bool* flag = std::get_if<bool>(&*value)) return {{"b", *flag}};
  if (const double* number = std::get_if<double>(&*value)) {
    // Exact in both directions, infinities and NaN included (JSON numbers have neither).
    char buffer[64];
    // Without a precision argument to_chars writes the shortest text that reads back as the same
    // double.
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, *number);
    return {{"n", std::string(buffer, error == std::errc{} ? end : buffer)}};
  }
  return {{"s", std::get<std::string>(*value)}};
}

std::optional<documents::CellValue> value_from_wire(const nlohmann::json& wire) {
  if (!wire.is_object()) return std::nullopt;
  if (const auto flag = wire.find("b"); flag != wire.end() && flag->is_boolean()) return flag->get<bool>();
  if (const auto number = wire.find("n"); number != wire.end() && number->is_string()) {
    const auto& text = number->get_ref<const std::string&>();
    double value = 0;
    // Reads "inf" and "nan" as well, matching what to_chars writes for them.
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }
  if (const auto text = wire.find("s"); text != wire.end() && text->is_string()) return text->get<std::string>();
  return std::nullopt;
}

}  // namespace

std::string xlsx_edit_args(std::optional<std::string_view> sheet, std::span<const documents::DocumentCellEdit> cells) {
  nlohmann::json list = nlohmann::json::array();
  // As `list` is an array, the braces append a two-element array such as ["B3", {"n": "1.5"}], the
  // shape xlsx_edit_job checks for.
  for (const auto& edit : cells) list.push_back({edit.cell, value_wire(edit.value)});
  nlohmann::json args{{"sheet", sheet ? nlohmann::json(std::string(*sheet)) : nlohmann::json(nullptr)},
                      {"cells", std::move(list)}};
  // Texts come from JSON arguments and are valid UTF-8; replacing keeps the dump from throwing anyway.
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::string> xlsx_edit_job(const extraction::JobInput& input) {
  // With exceptions turned off, malformed input gives a discarded value, which is not an object
  // and so fails the next check.
  const nlohmann::json args = nlohmann::json::parse(input.args, nullptr, false);
  // The order matters: on a const object, operator[] with an absent key is undefined, so
  // `contains` has to come first.
  if (!args.is_object() || !args.contains("cells") || !args["cells"].is_array())
    return base::fail("the cell job's arguments hold no cells");
  std::optional<std::string> sheet;
  // A null or absent sheet leaves the optional empty, and patch_xlsx_cells then takes the first
  // worksheet.
  if (const auto named = args.find("sheet"); named != args.end() && named->is_string())
    sheet = named->get<std::string>();
  std::vector<documents::DocumentCellEdit> cells;
  for (const auto& item : args["cells"]) {
    if (!item.is_array() || item.size() != 2 || !item[0].is_string())
      return base::fail("the cell job's arguments hold a malformed cell");
    cells.push_back({item[0].get<std::string>(), value_from_wire(item[1])});
  }
  ASSIGN_OR_RETURN(const documents::DocumentEditOutcome outcome,
                   documents::patch_xlsx_cells(input.bytes, sheet, cells));
  return outcome_wire(outcome);
}

}  // namespace documents
