/*
 * Turns the content.xml of OpenDocument packages into plain text for documents, spreadsheets and
 * presentations, and into typed cell values for table analysis. Each reader fetches the part with
 * read_odf_content and feeds its events through walk, keeping its state in locals the visitor
 * captures. Text output ends in a TextSink that enforces the character limit, and accept_cut
 * decides whether a part shortened by the limits may be used. ods_text first stores cells as runs
 * and rows as copies under one OdsBudget and expands them only while writing.
 */
#include "extraction/internal/odf_text.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/utf8.h"
#include "extraction/guard.h"
#include "extraction/internal/ooxml_text.h"
#include "extraction/internal/pdf_text_jobs.h"
#include "extraction/internal/sheet_text.h"

namespace extraction {
namespace {

// A tiny element can claim a huge repeat count, so odf_repeat caps every count here before
// anything is multiplied out.
constexpr std::uint64_t kMaxRepeat = 4096;
constexpr std::string_view kContent = "content.xml";

// Each event of content.xml with its local name, until the end or the first XML fault.
template <class Visit>
void walk(std::string_view xml, Visit&& visit) {
  base::XmlPull pull(xml);
  while (true) {
    auto event = pull.next();
    // A fault and the regular end look the same to callers, so they keep what was gathered so far
    // and close a sheet or slide that is still open themselves.
    if (!event || !*event) return;
    visit(**event, base::xml_local_name((*event)->name));
  }
}

// Content that cannot be unescaped is dropped as a whole piece; the text around it stays.
void append_text(std::string& out, const base::XmlEvent& e) {
  if (auto text = base::xml_unescape(e.content)) out += *text;
}

// Covered cells are the positions hidden beneath a merged cell. Counting them keeps later cells in
// their right column.
bool is_cell(std::string_view local) { return local == "table-cell" || local == "covered-table-cell"; }

}  // namespace

base::Result<PackagePart> read_odf_content(std::string_view bytes, const office_formats::TextLimits& limits) {
  office_formats::InflateBudget budget(limits.inflate_budget);
  auto content = read_ooxml_part(bytes, kContent, limits, budget);
  if (!content) return base::fail("Kein gültiges OpenDocument-Paket (content.xml fehlt).");
  return content;
}

// Empty both for a missing attribute and for one that cannot be unescaped, so the callers'
// fallbacks cover the two cases alike.
std::optional<std::string> odf_attr(const base::XmlEvent& element, std::string_view local) {
  const auto raw = base::xml_attribute(element, local);
  if (!raw) return std::nullopt;
  return base::xml_unescape(*raw);
}

// Falls back to 1 because the element at least stands for itself: "+3" gives 3, while "", "0",
// "-3", "3x" and an overflowing number give 1, and "1000000" gives kMaxRepeat.
std::uint64_t odf_repeat(const base::XmlEvent& element, std::string_view local) {
  auto value = odf_attr(element, local);
  if (!value) return 1;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size() || count == 0) return 1;
  return std::min(count, kMaxRepeat);
}

// ---- odt ----

base::Result<std::string> odt_text(std::string_view bytes, const office_formats::TextLimits& limits) {
  ASSIGN_OR_RETURN(const PackagePart content, read_odf_content(bytes, limits));
  const std::string& xml = content.text;
  std::string out;
  // Number of cells currently open; above zero, a paragraph end must not break the line of the
  // table row.
  std::uint64_t depth = 0;
  walk(xml, [&](const base::XmlEvent& e, std::string_view local) {
    switch (e.kind) {
      case base::XmlKind::Start:
        if (is_cell(local)) ++depth;
        break;
      case base::XmlKind::End:
        // Cells "a" and "b" build up "a \tb \t"; the row end strips the trailing tabs, and with
        // them any empty cells at the end, leaving "a \tb " and a newline.
        if (local == "p" || local == "h") {
          out += depth > 0 ? ' ' : '\n';
        } else if (local == "table-row") {
          while (out.ends_with('\t')) out.pop_back();
          out += '\n';
        } else if (is_cell(local)) {
          // Without the check, an end tag with no open cell would wrap the unsigned counter and
          // turn all later paragraph breaks into spaces.
          if (depth > 0) --depth;
          out += '\t';
        }
        break;
      case base::XmlKind::Empty:
        // Self-closing elements arrive as one Empty event with no End to follow, so their
        // separators are written here.
        if (local == "p" || local == "h" || local == "line-break") {
          out += '\n';
        } else if (local == "s") {
          out += ' ';
        } else if (local == "tab" || is_cell(local)) {
          out += '\t';
        }
        break;
      case base::XmlKind::Text: append_text(out, e); break;
      default: break;
    }
  });
  office_formats::TextSink sink(limits.max_chars);
  sink.append(out);
  // Runs after the sink is filled because accept_cut needs to know whether the output limit was
  // reached anyway.
  TRY(accept_cut(content, kContent, sink.full(), limits));
  return std::move(sink).take();
}

// ---- ods ----

std::uint64_t OdsRow::cells() const {
  std::uint64_t total = 0;
  for (const OdsRun& run : runs) total += run.count;
  return total;
}

std::uint64_t OdsSheet::cells() const {
  std::uint64_t total = 0;
  for (const OdsRowCopies& r : rows) total += r.row.cells() * r.copies;
  return total;
}

// Limits one run to the remaining budget but does not charge it; push_ods_row charges the finished
// row, once trailing blanks are gone and the copies are known. Only lost text sets `cut`, since
// dropped empty cells take no content with them.
void push_ods_cell(OdsRow& row, std::string text, std::uint64_t repeat, OdsBudget& budget) {
  const std::uint64_t left = budget.left;
  if (!text.empty() && left < repeat) budget.cut = true;
  if (left == 0) return;
  const std::uint64_t count = std::min(left, repeat);
  if (!row.runs.empty() && row.runs.back().text == text) {
    row.runs.back().count += count;
  } else {
    row.runs.push_back({std::move(text), count});
  }
}

// Stores as many whole copies as the budget allows, never part of a row. With 100 left, a row of
// 30 cells repeated 5 times is kept 3 times, leaves 10 and sets `cut`.
void push_ods_row(OdsSheet& sheet, OdsRow row, std::uint64_t repeat, OdsBudget& budget) {
  while (!row.runs.empty() && row.runs.back().text.empty()) row.runs.pop_back();
  const std::uint64_t n = row.cells();
  // A blank row still costs 1, which also avoids dividing by zero below.
  const std::uint64_t weight = std::max<std::uint64_t>(n, 1);
  const std::uint64_t fit = budget.left / weight;
  const std::uint64_t copies = std::min(fit, repeat);
  budget.left -= weight * copies;
  if (n > 0 && fit < repeat) budget.cut = true;
  if (copies == 0) return;
  // Neighbouring blank rows merge into one entry, so a long empty stretch takes no extra memory.
  if (!sheet.rows.empty() && sheet.rows.back().row.runs.empty() && row.runs.empty()) {
    sheet.rows.back().copies += copies;
  } else {
    sheet.rows.push_back({std::move(row), copies});
  }
}

base::Result<std::string> ods_text(std::string_view bytes, std::optional<std::string_view> wanted,
                                   const office_formats::TextLimits& limits) {
  ASSIGN_OR_RETURN(const PackagePart content, read_odf_content(bytes, limits));
  // Sheets past the cut would be missing, not merely shortened.
  TRY(accept_cut(content, kContent, false, limits));
  const std::string& xml = content.text;
  std::vector<OdsSheet> sheets;
  std::optional<OdsSheet> open;
  OdsRow row;
  std::string cell;
  // The repeat counts are read at the start tag and kept until the end tag, which carries no
  // attributes.
  std::uint64_t depth = 0, row_repeat = 1, column_repeat = 1;
  OdsBudget budget;
  walk(xml, [&](const base::XmlEvent& e, std::string_view local) {
    switch (e.kind) {
      case base::XmlKind::Start:
        if (local == "table") {
          // Only the flag is reset per sheet; `left` runs on through all sheets in file order,
          // whether wanted or not.
          budget.cut = false;
          open = OdsSheet{odf_attr(e, "name").value_or("Tabelle" + std::to_string(sheets.size() + 1)), {}, false};
        } else if (local == "table-row") {
          row = {};
          row_repeat = odf_repeat(e, "number-rows-repeated");
        } else if (is_cell(local)) {
          cell.clear();
          column_repeat = odf_repeat(e, "number-columns-repeated");
          ++depth;
        }
        break;
      case base::XmlKind::End:
        if (local == "p") {
          if (depth > 0) cell += ' ';
        } else if (is_cell(local)) {
          if (depth > 0) --depth;
          // Paragraphs "x" and "y" have become "x y ", hence the trim. Inner tabs and newlines
          // must go because the output uses them to separate cells and rows.
          std::string text(base::trim_unicode_white_space(cell));
          std::ranges::replace(text, '\t', ' ');
          std::ranges::replace(text, '\n', ' ');
          push_ods_cell(row, std::move(text), column_repeat, budget);
          cell.clear();
          column_repeat = 1;
        } else if (local == "table-row") {
          if (open) push_ods_row(*open, std::exchange(row, {}), row_repeat, budget);
          row_repeat = 1;
        } else if (local == "table" && open) {
          while (!open->rows.empty() && open->rows.back().row.runs.empty()) open->rows.pop_back();
          // Trailing blank rows have been removed by now, but the budget they used is not given
          // back.
          open->truncated = budget.cut;
          sheets.push_back(*std::move(open));
          open.reset();
        }
        break;
      case base::XmlKind::Empty:
        if (local == "table-row") {
          if (open) push_ods_row(*open, {}, odf_repeat(e, "number-rows-repeated"), budget);
        } else if (is_cell(local)) {
          push_ods_cell(row, {}, odf_repeat(e, "number-columns-repeated"), budget);
        } else if (local == "s" || local == "tab" || local == "line-break") {
          if (depth > 0) cell += ' ';
        }
        break;
      case base::XmlKind::Text:
        if (depth > 0) append_text(cell, e);
        break;
      default: break;
    }
  });
  // The walk ended inside a table. Its finished rows are kept; the row in progress is not.
  if (open) {
    open->truncated = budget.cut;
    sheets.push_back(*std::move(open));
  }

  // An unknown name is an error that lists the sheets found, so it cannot be mistaken for an empty
  // sheet. Names must match exactly, and if several sheets share the wanted name, all of them are
  // written.
  if (wanted) {
    const bool found = std::ranges::any_of(sheets, [&](const OdsSheet& s) { return s.name == *wanted; });
    if (!found) {
      std::string names;
      for (const OdsSheet& s : sheets) names += (names.empty() ? "" : ", ") + s.name;
      return base::fail("Tabellenblatt '" + std::string(*wanted) + "' nicht gefunden. Vorhanden: " + names + ".");
    }
  }
  office_formats::TextSink sink(limits.max_chars);
  for (const OdsSheet& s : sheets) {
    if (wanted && s.name != *wanted) continue;
    if (!sink.append("--- Tabellenblatt: " + s.name + " ---\n")) break;
    for (const OdsRowCopies& r : s.rows) {
      // Repeats are multiplied out only here; both inner loops test the sink so that large counts
      // stop at the character limit.
      for (std::uint64_t copy = 0; copy < r.copies && !sink.full(); ++copy) {
        bool first = true;
        for (const OdsRun& run : r.row.runs) {
          for (std::uint64_t k = 0; k < run.count && !sink.full(); ++k) {
            // The tab goes before each cell but the first: runs "a" once, "" twice and "b" once
            // give "a\t\t\tb".
            if (!first) sink.append("\t");
            first = false;
            sink.append(run.text);
          }
        }
        sink.append("\n");
      }
      if (sink.full()) break;
    }
    if (s.truncated)
      sink.append("[Hinweis: Dieses Tabellenblatt wurde nach " + std::to_string(s.cells()) +
                  " Zellen abgeschnitten, die Zellgrenze der Extraktion ist erreicht.]\n");
    if (!sink.append("\n")) break;
  }
  return std::move(sink).take();
}

// ---- odp ----

base::Result<std::string> odp_text(std::string_view bytes, std::optional<PageRange> range,
                                   const office_formats::TextLimits& limits) {
  ASSIGN_OR_RETURN(const PackagePart content, read_odf_content(bytes, limits));
  const std::string& xml = content.text;
  std::vector<std::string> slides;
  std::optional<std::string> open;
  walk(xml, [&](const base::XmlEvent& e, std::string_view local) {
    if (e.kind == base::XmlKind::Start && local == "page") {
      open.emplace();
      return;
    }
    // Text outside a page belongs to no slide and is ignored.
    if (!open) return;
    switch (e.kind) {
      case base::XmlKind::End:
        if (local == "p" || local == "h") {
          *open += '\n';
        } else if (local == "page") {
          slides.push_back(*std::move(open));
          open.reset();
        }
        break;
      case base::XmlKind::Empty:
        if (local == "p" || local == "h" || local == "line-break") {
          *open += '\n';
        } else if (local == "s") {
          *open += ' ';
        } else if (local == "tab") {
          *open += '\t';
        }
        break;
      case base::XmlKind::Text: append_text(*open, e); break;
      default: break;
    }
  });
  if (open) slides.push_back(*std::move(open));

  office_formats::TextSink sink(limits.max_chars);
  for (std::size_t i = 0; i < slides.size() && !sink.full(); ++i) {
    // Numbers count all collected slides, including the blank or out-of-range ones skipped below:
    // if slide 2 is blank, the headings read 1 and 3. The range includes both its ends.
    const std::uint64_t number = i + 1;
    if (range && (number < range->first || number > range->last)) continue;
    if (base::trim_unicode_white_space(slides[i]).empty()) continue;
    sink.append("--- Folie " + std::to_string(number) + " ---\n");
    sink.append(base::trim_unicode_white_space_end(slides[i]));
    sink.append("\n\n");
  }
  TRY(accept_cut(content, kContent, sink.full(), limits));
  return std::move(sink).take();
}

// ---- the helper's jobs ----

base::Result<std::string> odt_job(const JobInput& input) { return odt_text(input.bytes, input.limits); }

namespace {

// The value a cell's attributes give; the text of string cells is collected by the walk.
extraction::workbook::Value ods_attribute_value(const base::XmlEvent& e, bool& wants_text) {
  // Tells the caller to use the cell's paragraphs as its value because the attributes gave none.
  wants_text = false;
  const std::string type = odf_attr(e, "value-type").value_or("");
  if (type == "float" || type == "percentage" || type == "currency") {
    if (auto raw = odf_attr(e, "value")) {
      double number = 0;
      const auto [end, error] = std::from_chars(raw->data(), raw->data() + raw->size(), number);
      // The whole attribute must parse; otherwise the displayed text stands in for the number, as
      // it does when the attribute is missing.
      if (error == std::errc{} && end == raw->data() + raw->size()) return number;
    }
    wants_text = true;
    return std::monostate{};
  }
  if (type == "date")
    if (auto raw = odf_attr(e, "date-value")) return extraction::workbook::IsoText{*raw, false};
  if (type == "time")
    if (auto raw = odf_attr(e, "time-value")) return extraction::workbook::IsoText{*raw, true};
  if (type == "boolean")
    if (auto raw = odf_attr(e, "boolean-value")) return *raw == "true" || *raw == "1";
  wants_text = true;
  return std::monostate{};
}

}  // namespace

// Collects the values of the first table `choose` accepts, with zero-based positions and the range
// they span, while still listing the names of all tables. `over` reports that max_cells stopped
// the collection.
extraction::workbook::Read<OdsValues> ods_values(std::string_view bytes, const office_formats::TextLimits& limits,
                                                 bool (*choose)(std::string_view name, const void* context),
                                                 const void* context, std::uint64_t max_cells) {
  ASSIGN_OR_RETURN(const PackagePart content, read_odf_content(bytes, limits));
  if (auto whole = accept_cut(content, kContent, false, limits); !whole)
    return std::unexpected(extraction::workbook::Failure(extraction::workbook::Failure::Kind::TooLarge, whole.error()));
  const std::string& xml = content.text;
  OdsValues out;
  bool in_chosen = false, in_cell = false, wants_text = false, has_paragraph = false;
  // `annotation` counts open cell comments, whose paragraphs would otherwise end up in the cell's
  // text.
  std::uint64_t row = 0, col = 0, row_repeat = 1, column_repeat = 1, annotation = 0, cell_count = 0;
  extraction::workbook::Value value;
  std::string text;
  std::vector<extraction::workbook::Cell> row_cells;  // the open row's cells, copied row_repeat times at its end
  std::uint64_t row_first_col = 0, row_last_col = 0;
  bool row_has = false;
  auto end_cell = [&](const extraction::workbook::Value& v, std::uint64_t repeat) {
    // Cells without a value only advance the column. A value at column 2 repeated 3 times spans
    // columns 2 to 4 and leaves `col` at 5.
    if (in_chosen && !std::holds_alternative<std::monostate>(v)) {
      if (!row_has) row_first_col = col;
      row_has = true;
      row_last_col = col + repeat - 1;
      for (std::uint64_t k = 0; k < repeat && !out.over; ++k) {
        if (cell_count + row_cells.size() >= max_cells) {
          out.over = true;
        } else {
          // The row number is a placeholder; end_row sets it for each copy.
          row_cells.push_back({0, static_cast<std::uint32_t>(std::min<std::uint64_t>(col + k, UINT32_MAX)), v});
        }
      }
    }
    col += repeat;
  };
  auto end_row = [&](std::uint64_t repeat) {
    if (in_chosen && row_has) {
      if (!out.any) {
        out.first_row = row;
        out.first_col = row_first_col;
        out.last_col = row_last_col;
        out.any = true;
      }
      out.first_col = std::min(out.first_col, row_first_col);
      out.last_col = std::max(out.last_col, row_last_col);
      out.last_row = row + repeat - 1;
      for (std::uint64_t copy = 0; copy < repeat && !out.over; ++copy) {
        // Copies go in whole or not at all: with max_cells 10, 4 cells stored and a row of 3
        // repeated 3 times, two copies fit and the third sets `over`. If end_cell already set it,
        // the row adds no cells but still widens the range.
        if (cell_count + row_cells.size() > max_cells) {
          out.over = true;
          break;
        }
        for (extraction::workbook::Cell c : row_cells) {
          c.row = static_cast<std::uint32_t>(std::min<std::uint64_t>(row + copy, UINT32_MAX));
          out.cells.push_back(std::move(c));
        }
        cell_count += row_cells.size();
      }
    }
    // Runs for tables not chosen too, so nothing carries over into the next row.
    row_cells.clear();
    row_has = false;
    row_first_col = row_last_col = 0;
    row += repeat;
    col = 0;
  };
  walk(xml, [&](const base::XmlEvent& e, std::string_view local) {
    switch (e.kind) {
      case base::XmlKind::Start:
        if (local == "table") {
          std::string name = odf_attr(e, "name").value_or("Tabelle" + std::to_string(out.names.size() + 1));
          in_chosen = !out.chosen && choose(name, context);
          // Taken before the name is pushed, so it is this table's index in `names`. Once set,
          // `choose` is not called again.
          if (in_chosen) out.chosen = out.names.size();
          out.names.push_back(std::move(name));
          row = 0;
        } else if (local == "table-row") {
          row_repeat = odf_repeat(e, "number-rows-repeated");
          col = 0;
        } else if (is_cell(local)) {
          in_cell = true;
          has_paragraph = false;
          text.clear();
          column_repeat = odf_repeat(e, "number-columns-repeated");
          value = ods_attribute_value(e, wants_text);
        } else if (local == "annotation") {
          ++annotation;
        } else if (in_cell && annotation == 0 && local == "p") {
          // Tests has_paragraph rather than the text, so an empty first paragraph still yields a
          // line break.
          if (has_paragraph) text += '\n';
          has_paragraph = true;
        }
        break;
      case base::XmlKind::End:
        if (local == "annotation") {
          if (annotation > 0) --annotation;
        } else if (is_cell(local)) {
          in_cell = false;
          // A cell with an empty paragraph becomes an empty string and counts as a value; one with
          // no paragraph stays without a value.
          if (wants_text && has_paragraph) value = std::move(text);
          end_cell(value, column_repeat);
          text.clear();
        } else if (local == "table-row") {
          end_row(row_repeat);
        } else if (local == "table") {
          in_chosen = false;
        }
        break;
      case base::XmlKind::Empty:
        if (local == "table-row") {
          // Blank rows move the position but do not extend the used range.
          row += odf_repeat(e, "number-rows-repeated");
        } else if (is_cell(local)) {
          bool unused = false;
          // No text can follow in a self-closing cell, so only a value from its attributes counts.
          end_cell(ods_attribute_value(e, unused), odf_repeat(e, "number-columns-repeated"));
        } else if (in_cell && annotation == 0) {
          if (local == "s") {
            // `c` holds the number of spaces; without it, odf_repeat gives one.
            text.append(odf_repeat(e, "c"), ' ');
          } else if (local == "tab") {
            text += '\t';
          } else if (local == "line-break") {
            text += '\n';
          } else if (local == "p") {
            if (has_paragraph) text += '\n';
            has_paragraph = true;
          }
        }
        break;
      case base::XmlKind::Text:
        if (in_cell && annotation == 0) append_text(text, e);
        break;
      default: break;
    }
  });
  // Choosing no table is no error here: `chosen` stays empty and the caller has `names` to report.
  return out;
}

// Reads back the arguments extract_ods wrote with sheet_job_args, so both sides must change
// together; odp_job depends on page_range_args in the same way.
base::Result<std::string> ods_job(const JobInput& input) {
  return ods_text(input.bytes, sheet_of_args(input.args), input.limits);
}

base::Result<std::string> odp_job(const JobInput& input) {
  return odp_text(input.bytes, page_range_of(input.args), input.limits);
}

}  // namespace extraction
