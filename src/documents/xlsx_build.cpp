// New workbooks: the sheets' names, cells, formats, merges, panes and filters decided here, and our
// own SpreadsheetML writer under them (workbook, styles, shared strings, one part per sheet).
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "base/ascii.h"
#include "base/unicode_text.h"
#include "base/utf8.h"
#include "base/xml_pull.h"
#include "documents/internal/build_steps.h"
#include "documents/xlsx_cells.h"
#include "office_formats/package_parts.h"

namespace documents {
namespace {

// check_sheets enforces the sheet, row and cell limits; the style and merge limits are checked
// sheet by sheet while write_xlsx builds. A request can therefore pass check_sheets and still be
// refused later.
constexpr std::size_t kMaxSheets = 20;
constexpr std::size_t kMaxRows = 50'000;
// Cells in one row. place_cells also builds its table of column letters to this size and indexes
// it without a further check, so rows have to pass check_sheets before write_xlsx sees them.
constexpr std::size_t kMaxCells = 256;
constexpr std::size_t kMaxStyles = 200;
constexpr std::size_t kMaxMerges = 500;
constexpr std::size_t kNameChars = 31;
// Zero-based, and the largest value a 16-bit column holds. It is wider than a worksheet on purpose
// of parsing: "XFE1" is read as column index 16384 and refused afterwards by check_column, while a
// style range may reach past the sheet and simply covers no cell there.
constexpr std::uint32_t kLastReferenceColumn = 65'535;
// What a worksheet holds, and the largest sizes a spreadsheet program accepts.
constexpr std::uint32_t kSheetRows = 1'048'576;
constexpr std::uint32_t kSheetColumns = 16'384;
// Counted in characters as the caller gives them, before stored_width adds the padding.
constexpr double kMaxColumnWidth = 255;
constexpr double kMaxRowPoints = 409;

constexpr std::string_view kDeclaration = kXmlDeclaration;
constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Rows and columns count from zero in this code and from one in the file: (0, 0) becomes "A1" and
// (4, 27) becomes "AB5".
std::string reference(std::uint32_t row, std::uint32_t column) {
  return documents::column_letters(column + 1) + std::to_string(row + 1);
}
// Writes both corners even for a single cell ("B2:B2"); callers that need the short form handle
// that case themselves, as dimension_xml does.
std::string range_text(const CellRange& range) {
  return reference(range.first_row, range.first_column) + ":" + reference(range.last_row, range.last_column);
}

// ---- the writer's refusals ----

base::Status check_row(std::uint64_t row) {
  // The parameter is 64 bits wide so that a container index can be tested before it is narrowed to
  // 32 bits. The message counts from one, as the user sees the sheet.
  if (row < kSheetRows) return {};
  return base::fail(
      fmt::format("Zeile {} liegt außerhalb eines Tabellenblatts (höchstens {} Zeilen).", row + 1, kSheetRows));
}
base::Status check_column(std::uint64_t column) {
  if (column < kSheetColumns) return {};
  return base::fail(
      fmt::format("Spalte {} liegt außerhalb eines Tabellenblatts (höchstens {} Spalten).", column + 1, kSheetColumns));
}
base::Status check_place(std::uint64_t row, std::uint64_t column) {
  TRY(check_row(row));
  return check_column(column);
}
// Testing the last corner is enough, because parse_range orders the corners and the first one
// can't lie further out.
base::Status check_range(const CellRange& range) { return check_place(range.last_row, range.last_column); }

// ---- styles ----

struct Alignment {
  // The spelling a caller may use, in lower case, since the lookup compares exactly and the input
  // is lowered beforehand.
  std::string_view text;
  // The value the file format knows; "middle" is accepted, for example, but "center" is written.
  std::string_view written;
};
constexpr Alignment kHorizontal[] = {
    {"left", "left"},       {"center", "center"}, {"centre", "center"},          {"right", "right"},
    {"justify", "justify"}, {"fill", "fill"},     {"distributed", "distributed"}};
constexpr Alignment kVertical[] = {{"top", "top"},       {"middle", "center"}, {"center", "center"},
                                   {"centre", "center"}, {"bottom", "bottom"}, {"justify", "justify"}};

// The result points into the constant table, so it outlives the cleaned text it was looked up
// with. Nothing is returned for an unknown word, and the caller words the error.
template <std::size_t N>
std::optional<std::string_view> alignment(const Alignment (&table)[N], std::string_view cleaned) {
  for (const Alignment& each : table)
    if (each.text == cleaned) return each.written;
  return std::nullopt;
}

// The codes with a number of their own in every spreadsheet program.
constexpr std::pair<std::uint32_t, std::string_view> kBuiltInFormats[] = {
    {0, "General"},
    {1, "0"},
    {2, "0.00"},
    {3, "#,##0"},
    {4, "#,##0.00"},
    {9, "0%"},
    {10, "0.00%"},
    {11, "0.00E+00"},
    {12, "# ?/?"},
    {13, "# ?\?/?\?"},
    {14, "mm-dd-yy"},
    {15, "d-mmm-yy"},
    {16, "d-mmm"},
    {17, "mmm-yy"},
    {18, "h:mm AM/PM"},
    {19, "h:mm:ss AM/PM"},
    {20, "h:mm"},
    {21, "h:mm:ss"},
    {22, "m/d/yy h:mm"},
    {37, "#,##0 ;(#,##0)"},
    {38, "#,##0 ;[Red](#,##0)"},
    {39, "#,##0.00;(#,##0.00)"},
    {40, "#,##0.00;[Red](#,##0.00)"},
    {45, "mm:ss"},
    {46, "[h]:mm:ss"},
    {47, "mmss.0"},
    {48, "##0.0E+0"},
    {49, "@"},
};

// The format wants alpha first, here fully opaque; the padding keeps leading zeros, so 0x0000AA
// gives "FF0000AA".
std::string rgb(std::uint32_t color) { return fmt::format("FF{:06X}", color); }

// The workbook's styles part: fonts, fills, borders and number formats each written once, and one
// cell format per distinct resolved style.
class Styles {
 public:
  // Position is identity in these lists: entry 0 of each is the default that format_for falls back
  // to. Spreadsheet programs reserve the first two fills, so the first fill of a caller gets
  // number 2; without the gray one it would be shown as that pattern.
  Styles() {
    fonts_.push_back(R"(<font><sz val="11"/><name val="Calibri"/><family val="2"/></font>)");
    fills_.push_back(R"(<fill><patternFill patternType="none"/></fill>)");
    fills_.push_back(R"(<fill><patternFill patternType="gray125"/></fill>)");
    borders_.push_back("<border><left/><right/><top/><bottom/><diagonal/></border>");
    xfs_.push_back(R"(<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)");
  }

  // The cell format of a resolved style (nothing when it sets nothing), or the first invalid text.
  base::Result<std::optional<std::uint32_t>> format_for(const CellStyle& style) {
    // A value that is set to false still counts as set. A header cell with bold switched off
    // therefore goes through the whole path and ends at format 0, because its XML equals the
    // default's. The style's range plays no part.
    const bool empty = !style.bold && !style.italic && !style.underline && !style.font_size && !style.font_name &&
                       !style.color && !style.background && !style.number_format && !style.align && !style.valign &&
                       !style.wrap && !style.border;
    if (empty) return std::optional<std::uint32_t>();
    std::string key = style_key(style);
    // Entries are stored after a style has passed every check below, so a hit needs no second
    // validation.
    if (const auto found = cache_.find(key); found != cache_.end()) return std::optional(found->second);

    std::optional<std::uint32_t> color, background;
    std::optional<std::string_view> horizontal, vertical;
    // Colours and alignments are all parsed before the first intern call, so a refused style
    // leaves no half-used fonts or fills in the tables.
    if (style.color) {
      ASSIGN_OR_RETURN(color, parse_color(*style.color));
    }
    if (style.background) {
      ASSIGN_OR_RETURN(background, parse_color(*style.background));
    }
    if (style.align) {
      // " Center " and "center" are the same word here; the error message shows the cleaned form.
      const std::string cleaned = base::ascii_lower(base::trim_unicode_white_space(*style.align));
      horizontal = alignment(kHorizontal, cleaned);
      if (!horizontal)
        return base::fail(
            fmt::format("'{}' ist keine Ausrichtung (left, center, right, justify, fill, distributed).", cleaned));
    }
    if (style.valign) {
      const std::string cleaned = base::ascii_lower(base::trim_unicode_white_space(*style.valign));
      vertical = alignment(kVertical, cleaned);
      if (!vertical)
        return base::fail(fmt::format("'{}' ist keine vertikale Ausrichtung (top, middle, bottom, justify).", cleaned));
    }

    // The pieces follow the order and spelling of the default font in the constructor. A style
    // that sets just a background thus produces the identical text and gets font 0 instead of a
    // duplicate.
    std::string font = "<font>";
    // Comparing the optional with true treats "unset" and "false" alike: neither writes an
    // element.
    if (style.bold == true) font += "<b/>";
    if (style.italic == true) font += "<i/>";
    if (style.underline == true) font += "<u/>";
    font += fmt::format(R"(<sz val="{}"/>)", documents::number_text(style.font_size.value_or(11)));
    if (color) font += fmt::format(R"(<color rgb="{}"/>)", rgb(*color));
    font += fmt::format(R"(<name val="{}"/>)", base::xml_escape(style.font_name.value_or("Calibri")));
    // The family number belongs to the default font and is left out for a name the caller chose.
    // Naming "Calibri" explicitly therefore makes a second font entry without a family.
    if (!style.font_name) font += R"(<family val="2"/>)";
    font += "</font>";
    const std::uint32_t font_id = intern(fonts_, font_ids_, std::move(font));

    // Fill 0 means no fill. In a solid pattern the foreground colour is the one that paints the
    // cell, which is why the background goes into fgColor.
    std::uint32_t fill_id = 0;
    if (background)
      fill_id = intern(fills_, fill_ids_,
                       fmt::format(R"(<fill><patternFill patternType="solid"><fgColor rgb="{}"/>)"
                                   R"(<bgColor indexed="64"/></patternFill></fill>)",
                                   rgb(*background)));
    std::uint32_t border_id = 0;
    // One switch draws all four sides thin in the automatic colour. The diagonal element stays, as
    // in the default border.
    if (style.border == true) {
      std::string border = "<border>";
      for (std::string_view side : {"left", "right", "top", "bottom"})
        border += fmt::format(R"(<{0} style="thin"><color auto="1"/></{0}>)", side);
      border += "<diagonal/></border>";
      border_id = intern(borders_, border_ids_, std::move(border));
    }
    const std::uint32_t format_id = style.number_format ? number_format(*style.number_format) : 0;

    // The four numbers are positions in the lists written by xml(), except the number format,
    // which is an id of its own. The apply attributes are added where a number differs from the
    // default, so an all-default style yields exactly the text of format 0.
    std::string xf = fmt::format(R"(<xf numFmtId="{}" fontId="{}" fillId="{}" borderId="{}" xfId="0")", format_id,
                                 font_id, fill_id, border_id);
    if (format_id != 0) xf += R"( applyNumberFormat="1")";
    if (font_id != 0) xf += R"( applyFont="1")";
    if (fill_id != 0) xf += R"( applyFill="1")";
    if (border_id != 0) xf += R"( applyBorder="1")";
    const bool wrap = style.wrap == true;
    // Alignment has no table of its own: it is a child of the cell format, so the element has to
    // be closed differently when one is present.
    if (horizontal || vertical || wrap) {
      xf += R"( applyAlignment="1"><alignment)";
      if (horizontal) xf += fmt::format(R"( horizontal="{}")", *horizontal);
      if (vertical) xf += fmt::format(R"( vertical="{}")", *vertical);
      if (wrap) xf += R"( wrapText="1")";
      xf += "/></xf>";
    } else {
      xf += "/>";
    }
    // Interning the finished text joins styles whose input differed but whose result doesn't:
    // "#ff0000" and "FF0000" have different cache keys and one cell format. The returned number is
    // what a cell's "s" attribute refers to.
    const std::uint32_t xf_id = intern(xfs_, xf_ids_, std::move(xf));
    cache_.emplace(std::move(key), xf_id);
    return std::optional(xf_id);
  }

  // A new sheet starts with an empty cache; the parts written so far stay shared.
  void start_sheet() { cache_.clear(); }

  // To be called after the last sheet is built, since it lists what format_for has collected up to
  // then. The order of the blocks is fixed by the schema, and numFmts is left out when no custom
  // code was used.
  [[nodiscard]] std::string xml() const {
    std::string out(kDeclaration);
    out += fmt::format(R"(<styleSheet xmlns="{}">)", kMainNs);
    if (!custom_formats_.empty()) {
      out += fmt::format(R"(<numFmts count="{}">)", custom_formats_.size());
      for (const auto& [id, code] : custom_formats_)
        out += fmt::format(R"(<numFmt numFmtId="{}" formatCode="{}"/>)", id, base::xml_escape(code));
      out += "</numFmts>";
    }
    list(out, "fonts", fonts_);
    list(out, "fills", fills_);
    list(out, "borders", borders_);
    out += R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)";
    list(out, "cellXfs", xfs_);
    out += R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)";
    out += "</styleSheet>";
    return out;
  }

 private:
  // Builds a text that is equal exactly when all style values are equal; the range is left out so
  // that equal styles from different ranges share an entry. Unset is "-", flags are "1" or "0",
  // and texts carry their length: font name "ab" followed by no colour gives "2:ab-", so
  // neighbouring fields can't run into each other.
  static std::string style_key(const CellStyle& style) {
    std::string key;
    auto flag = [&](const std::optional<bool>& value) { key += !value ? '-' : *value ? '1' : '0'; };
    auto text = [&](const std::optional<std::string>& value) {
      if (!value) {
        key += '-';
        return;
      }
      key += fmt::format("{}:", value->size());
      key += *value;
    };
    flag(style.bold);
    flag(style.italic);
    flag(style.underline);
    // The bit pattern has a fixed width of 16 digits and loses nothing to rounding, unlike a
    // decimal text.
    key += style.font_size ? fmt::format("{:016x}", std::bit_cast<std::uint64_t>(*style.font_size)) : "-";
    text(style.font_name);
    text(style.color);
    text(style.background);
    text(style.number_format);
    text(style.align);
    text(style.valign);
    flag(style.wrap);
    flag(style.border);
    return key;
  }

  // Returns the position of an item in its list and appends it on first use. List and map grow
  // together, so the list's size is the next free number: with one default font, the first new
  // font becomes 1. Items must reach the list through here once the map is filled.
  static std::uint32_t intern(std::vector<std::string>& items, std::map<std::string, std::uint32_t>& ids,
                              std::string item) {
    // The defaults are looked up too, so a style that writes them again reuses their number.
    if (ids.empty())
      for (std::uint32_t i = 0; i < items.size(); ++i) ids.emplace(items[i], i);
    const auto [at, fresh] = ids.emplace(item, static_cast<std::uint32_t>(items.size()));
    if (fresh) items.push_back(std::move(item));
    return at->second;
  }

  // The code is compared as written, so "0.00" is the built-in 2, while "0.000" gets a number of
  // its own. Those start at 164, below which the numbers are reserved for built-in formats: the
  // first custom code is 164, the next 165, and a repeated code gets its earlier number back.
  std::uint32_t number_format(const std::string& code) {
    for (const auto& [id, built_in] : kBuiltInFormats)
      if (built_in == code) return id;
    const auto [at, fresh] = format_ids_.emplace(code, 164 + static_cast<std::uint32_t>(format_ids_.size()));
    if (fresh) custom_formats_.emplace_back(at->second, code);
    return at->second;
  }

  static void list(std::string& out, std::string_view name, const std::vector<std::string>& items) {
    out += fmt::format(R"(<{} count="{}">)", name, items.size());
    for (const std::string& item : items) out += item;
    out += fmt::format("</{}>", name);
  }

  // An entry's position is the number the cell formats refer to, so entries are appended and must
  // not be removed or reordered.
  std::vector<std::string> fonts_, fills_, borders_, xfs_;
  // Text to number for the lists above, filled by intern on first use; format_ids_ maps number
  // format codes and starts empty, because the built-in codes are tested before it.
  std::map<std::string, std::uint32_t> font_ids_, fill_ids_, border_ids_, xf_ids_, format_ids_;
  std::vector<std::pair<std::uint32_t, std::string>> custom_formats_;
  std::unordered_map<std::string, std::uint32_t> cache_;  // resolved style → cell format, per sheet
};

// The shared strings part: each distinct text once, in the order first written.
class SharedStrings {
 public:
  // Counts each use but stores a text once: "Ja" in three cells adds three to the count and one to
  // the unique count. The returned number is the text's position in the written list.
  std::uint32_t index(const std::string& text) {
    ++count_;
    const auto [at, fresh] = ids_.emplace(text, static_cast<std::uint32_t>(order_.size()));
    if (fresh) order_.push_back(&at->first);
    return at->second;
  }
  // Has to run after the last cell is written, as both totals go into the opening tag. The space
  // attribute keeps leading and trailing blanks that a reader may otherwise drop.
  [[nodiscard]] std::string xml() const {
    std::string out(kDeclaration);
    out += fmt::format(R"(<sst xmlns="{}" count="{}" uniqueCount="{}">)", kMainNs, count_, order_.size());
    for (const std::string* text : order_) {
      out += R"(<si><t xml:space="preserve">)";
      out += base::xml_escape(*text);
      out += "</t></si>";
    }
    out += "</sst>";
    return out;
  }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<const std::string*> order_;  // into ids_'s keys, which never move
  std::size_t count_ = 0;
};

// ---- one worksheet ----

// One row's cells in column order: the cells of the rows as written, and the merges' top-left
// cells, which come later and are put in their place when the row is written.
struct RowOut {
  // Unset leaves the row at the default height. A row may have a height and no cells.
  std::optional<std::uint32_t> height_pixels;
  std::string cells;
  std::vector<std::pair<std::uint32_t, std::size_t>> ends;  // column, where its cell ends in `cells`
  std::vector<std::pair<std::uint32_t, std::string>> later;

  // Columns must arrive in ascending order; write and columns both rely on it. The end offset is
  // enough to find a cell again, since it starts where the one before it ends.
  void add(std::uint32_t column, std::string_view xml) {
    cells += xml;
    ends.emplace_back(column, cells.size());
  }
  // Merges the two sources by column. With cells at columns 0 and 3 and a merged cell at 1, it
  // writes the slice of 0, then the merged cell, then the slice of 3. A column can't occur in
  // both: place_cells skips merged ranges, and merges don't overlap.
  void write(std::string& out) {
    if (later.empty()) {
      out += cells;
      return;
    }
    // Merges come in the caller's order, which need not be from left to right, and cells in a row
    // have to be.
    std::ranges::sort(later, {}, &std::pair<std::uint32_t, std::string>::first);
    std::size_t start = 0;
    auto next = later.begin();
    for (const auto& [column, end] : ends) {
      for (; next != later.end() && next->first < column; ++next) out += next->second;
      out.append(cells, start, end - start);
      start = end;
    }
    // What remains lies to the right of the last ordinary cell, or the row has no ordinary cells
    // at all.
    for (; next != later.end(); ++next) out += next->second;
  }
  [[nodiscard]] bool empty() const { return cells.empty() && later.empty(); }
  // The first and last column that hold a cell (nothing for an empty row).
  [[nodiscard]] std::vector<std::uint32_t> columns() const {
    if (empty()) return {};
    // Starting values that the first merged cell replaces when the row has no ordinary cells.
    std::uint32_t first = std::numeric_limits<std::uint32_t>::max(), last = 0;
    if (!ends.empty()) {
      first = ends.front().first;
      last = ends.back().first;
    }
    for (const auto& [column, xml] : later) {
      first = std::min(first, column);
      last = std::max(last, column);
    }
    return {first, last};
  }
};

// The finished worksheet, plus what the workbook part still needs from it: the name for its sheet
// list and the filter range for a hidden defined name.
struct SheetOut {
  std::string name;
  std::string xml;
  std::optional<CellRange> autofilter;
};

// Without the attribute a cell uses format 0, so an unset format needs no text.
std::string style_attribute(const std::optional<std::uint32_t>& format) {
  return format ? fmt::format(R"( s="{}")", *format) : std::string();
}

// One cell as the writer stores it: formulas without their "=" and without a cached result.
// One cell as the writer stores it: formulas without their "=" and without a cached result.
void cell_out(std::string& out, std::string_view at, const CellValue& value, const std::optional<std::uint32_t>& format,
              SharedStrings& strings) {
  // Appends straight to the caller's buffer, sparing a temporary string for each cell in the large
  // loop of place_cells.
  auto put = std::back_inserter(out);
  out += R"(<c r=")";
  out += at;
  out += '"';
  if (format) fmt::format_to(put, R"( s="{}")", *format);
  // Tests for bool, then for a number; what is left has to be text. Text splits again on its first
  // character: "=" makes it a formula.
  if (const bool* flag = std::get_if<bool>(&value)) {
    out += *flag ? R"( t="b"><v>1</v></c>)" : R"( t="b"><v>0</v></c>)";
  } else if (const double* number = std::get_if<double>(&value)) {
    // A cell without a type attribute is numeric in this format, so none is written here.
    out += "><v>";
    out += documents::number_text(*number);
    out += "</v></c>";
  } else if (const std::string& text = std::get<std::string>(value); text.starts_with('=')) {
    // "=SUM(A1:A3)" is stored as "SUM(A1:A3)". There is no value element; the workbook asks for a
    // full calculation on opening, which supplies the result.
    out += "><f>";
    out += base::xml_escape(std::string_view(text).substr(1));
    out += "</f></c>";
  } else {
    // The cell holds the number of its text in the shared strings part. Asking for that number
    // also registers the use.
    fmt::format_to(put, R"( t="s"><v>{}</v></c>)", strings.index(text));
  }
}

// The form for single cells, used for merges, where building the reference each time costs little.
std::string cell_out(std::uint32_t row, std::uint32_t column, const CellValue& value,
                     const std::optional<std::uint32_t>& format, SharedStrings& strings) {
  std::string out;
  cell_out(out, reference(row, column), value, format, strings);
  return out;
}

// The position is the first cell that still scrolls, so the split counts equal its zero-based row
// and column. "B3" gives row 2 and column 1: two rows and one column stay fixed. "A1" freezes
// nothing and yields no element.
std::string pane_xml(CellPosition at) {
  if (at.row == 0 && at.column == 0) return {};
  const std::string top_left = reference(at.row, at.column);
  // Freezing both ways makes four panes. The three besides the top left each get a selection, and
  // the active cell sits in the one that scrolls freely.
  if (at.row > 0 && at.column > 0)
    return fmt::format(R"(<pane xSplit="{0}" ySplit="{1}" topLeftCell="{2}" activePane="bottomRight" state="frozen"/>)"
                       R"(<selection pane="topRight"/><selection pane="bottomLeft"/>)"
                       R"(<selection pane="bottomRight" activeCell="{2}" sqref="{2}"/>)",
                       at.column, at.row, top_left);
  if (at.row > 0)
    return fmt::format(R"(<pane ySplit="{0}" topLeftCell="{1}" activePane="bottomLeft" state="frozen"/>)"
                       R"(<selection pane="bottomLeft" activeCell="{1}" sqref="{1}"/>)",
                       at.row, top_left);
  return fmt::format(R"(<pane xSplit="{0}" topLeftCell="{1}" activePane="topRight" state="frozen"/>)"
                     R"(<selection pane="topRight" activeCell="{1}" sqref="{1}"/>)",
                     at.column, top_left);
}

// The stored width of a column of `characters` digits of the default font (7 pixels each, 5 of
// padding), in the 1/256 steps the format keeps.
double stored_width(double characters) {
  // Zero has to stay zero, which hides the column; the formula would turn it into the width of the
  // padding. For 10 characters: (10 * 7 + 5) / 7 * 256 is 2742.86, cut to 2742, and divided by 256
  // gives 10.7109375.
  if (characters <= 0) return 0;
  return std::trunc((characters * 7 + 5) / 7 * 256) / 256;
}

// Repairs a name instead of refusing it: characters a sheet name can't contain are dropped, so
// "Q1/Q2" becomes "Q1Q2". If nothing but white space is left, the third sheet is called
// "Tabelle3". Apostrophes at the ends are left to check_sheet_name.
std::string sheet_name(const DocumentSheet& sheet, std::size_t number) {
  std::string kept;
  for (char c : sheet.name.value_or(""))
    if (std::string_view("*/:?[\\]").find(c) == std::string_view::npos) kept += c;
  const std::string_view trimmed = base::trim_unicode_white_space(kept);
  if (trimmed.empty()) return fmt::format("Tabelle{}", number);
  // Cuts by characters, not bytes, so an umlaut at the limit isn't split.
  return std::string(base::utf8_first_scalars(trimmed, kNameChars));
}

// Works on the repaired and shortened name. Two long names that share their first 31 characters
// collide here, and so does a generated "Tabelle2" with an earlier sheet called "tabelle2".
base::Status check_sheet_name(const std::string& name, std::span<const SheetOut> earlier) {
  if (name.starts_with('\'') || name.ends_with('\''))
    return base::fail(
        fmt::format("Der Name '{}' eines Tabellenblatts darf nicht mit einem Apostroph beginnen oder enden.", name));
  const std::string folded = base::unicode_lower(name);
  for (const SheetOut& other : earlier)
    if (base::unicode_lower(other.name) == folded)
      return base::fail(fmt::format(
          "Ein Tabellenblatt namens '{}' gibt es schon (Groß- und Kleinschreibung werden nicht unterschieden).", name));
  return {};
}

// A sheet's rows by their index, as they are written.
using Rows = std::map<std::uint32_t, RowOut>;

// Keeps the order of the input, because in resolve_style a later entry overrides an earlier one. A
// range that can't be parsed refuses the whole sheet.
base::Result<std::vector<StyleEntry>> read_style_entries(const DocumentSheet& sheet) {
  std::vector<StyleEntry> entries;
  if (!sheet.styles) return entries;
  if (sheet.styles->size() > kMaxStyles)
    return base::fail(fmt::format("Zu viele Formatbereiche in einem Tabellenblatt ({}, Maximum {}).",
                                  sheet.styles->size(), kMaxStyles));
  for (const CellStyle& style : *sheet.styles) {
    ASSIGN_OR_RETURN(const CellRange range, parse_range(style.range));
    // A pointer into the sheet's own list, so the sheet has to stay alive and unchanged while the
    // entries are used.
    entries.push_back({range, &style});
  }
  return entries;
}

// Parses and counts; bounds and overlaps are tested in place_merges. The ranges are needed before
// that, as place_cells must know which cells to leave out.
base::Result<std::vector<CellRange>> read_merges(const DocumentSheet& sheet) {
  std::vector<CellRange> merges;
  if (!sheet.merges) return merges;
  if (sheet.merges->size() > kMaxMerges)
    return base::fail(fmt::format("Zu viele {} in einem Tabellenblatt ({}, Maximum {}).", "verbundene Bereiche",
                                  sheet.merges->size(), kMaxMerges));
  for (const std::string& merge : *sheet.merges) {
    ASSIGN_OR_RETURN(const CellRange range, parse_range(merge));
    merges.push_back(range);
  }
  return merges;
}

// The <col> elements of the widths the sheet sets.
base::Result<std::string> column_xml(const DocumentSheet& sheet) {
  std::string cols;
  if (!sheet.column_widths) return cols;
  for (std::size_t i = 0; i < sheet.column_widths->size(); ++i) {
    const std::optional<double>& width = (*sheet.column_widths)[i];
    // An unset width holds the place of its column, so later widths keep their index.
    if (!width) continue;
    if (i > kLastReferenceColumn) return base::fail("columnWidths reicht über die letzte Spalte hinaus.");
    TRY(check_column(i));
    // Phrased as a negated "inside" test so that NaN, for which each comparison is false, is
    // refused too.
    if (!(*width >= 0 && *width <= kMaxColumnWidth))
      return base::fail(fmt::format("Die Spaltenbreite {} liegt außerhalb von 0 bis {}.",
                                    documents::number_text(*width), kMaxColumnWidth));
    // Columns count from one in the file: index 2 with width 10 becomes min and max 3 with the
    // stored width 10.7109375.
    cols += fmt::format(R"(<col min="{0}" max="{0}" width="{1}" customWidth="1"/>)", i + 1,
                        documents::number_text(stored_width(*width)));
  }
  return cols;
}

// Runs before the cells are placed and may create rows without any. Those are still written, so
// that their height takes effect.
base::Status set_row_heights(const DocumentSheet& sheet, Rows& rows) {
  if (!sheet.row_heights) return {};
  for (std::size_t i = 0; i < sheet.row_heights->size(); ++i) {
    const std::optional<double>& height = (*sheet.row_heights)[i];
    if (!height) continue;
    const std::uint32_t pixels = row_height_pixels(*height);
    TRY(check_row(i));
    // The limit applies to the rounded height that is really stored. 409 pt rounds to 545 pixels,
    // or 408.75 pt, and passes; 546 pixels would be 409.5 pt and is refused.
    if (pixels * 0.75 > kMaxRowPoints)
      return base::fail(
          fmt::format("Die Zeilenhöhe {} pt liegt über {} pt.", documents::number_text(pixels * 0.75), kMaxRowPoints));
    rows[static_cast<std::uint32_t>(i)].height_pixels = pixels;
  }
  return {};
}

// The cells outside merged ranges, each with its resolved style.
base::Status place_cells(const DocumentSheet& sheet, std::span<const StyleEntry> entries,
                         std::span<const CellRange> merges, Styles& styles, SharedStrings& strings, Rows& rows) {
  // A cell inside a merge is skipped here, top left included. place_merges writes the top-left one
  // later; values elsewhere in the range don't reach the file.
  auto in_merge = [&](std::uint32_t row, std::uint32_t column) {
    return std::ranges::any_of(merges, [&](const CellRange& merge) { return merge.covers(row, column); });
  };
  std::vector<std::string> letters;  // of the columns a row may reach
  // Letters count from one and cells from zero, so the entry at index k names column k: index 0 is
  // "A" and index 255 is "IV".
  for (std::uint32_t k = 1; k <= kMaxCells; ++k) letters.push_back(documents::column_letters(k));
  std::string reference_text;
  std::string cell;
  for (std::uint32_t i = 0; i < sheet.rows.size(); ++i) {
    const auto& row = sheet.rows[i];
    // Set at the first cell that is written, so a row of unset cells creates no entry. The pointer
    // stays valid while the map grows, because map nodes don't move.
    RowOut* out_row = nullptr;
    const std::string row_number = std::to_string(i + 1);
    for (std::uint32_t k = 0; k < row.size(); ++k) {
      // An unset cell gets no output even where a style range covers it. An empty text is a value
      // and is written.
      if (!row[k] || in_merge(i, k)) continue;
      // The narrowing loses nothing, given that check_sheets has limited a row to 256 cells.
      const CellStyle resolved = resolve_style(entries, sheet.header_row, {i, static_cast<std::uint16_t>(k)});
      ASSIGN_OR_RETURN(const std::optional<std::uint32_t> format, styles.format_for(resolved));
      if (out_row == nullptr) out_row = &rows[i];
      reference_text.assign(letters[k]).append(row_number);
      cell.clear();
      cell_out(cell, reference_text, *row[k], format, strings);
      out_row->add(k, cell);
    }
  }
  return {};
}

// The <mergeCell> elements and their count.
struct MergeCells {
  std::string xml;
  std::size_t count = 0;
};

// Checks the merged ranges and writes the cell at each one's top left.
base::Result<MergeCells> place_merges(const DocumentSheet& sheet, std::span<const StyleEntry> entries,
                                      std::span<const CellRange> merges, Styles& styles, SharedStrings& strings,
                                      Rows& rows) {
  // Comes after place_cells, though the row's write step would sort out either order. Its cells go
  // into `later`, because a merge can start to the left of cells already placed.
  MergeCells out;
  for (std::size_t m = 0; m < merges.size(); ++m) {
    const CellRange& merge = merges[m];
    TRY(check_range(merge));
    // Compares with all earlier merges; at the limit of 500 that is 124,750 pairs for a sheet.
    for (std::size_t earlier_merge = 0; earlier_merge < m; ++earlier_merge) {
      const CellRange& other = merges[earlier_merge];
      // Ranges overlap when both their row spans and their column spans meet. A1:B2 and B2:C3
      // share B2 and are refused. This also guarantees that no two merges put a cell at the same
      // place.
      if (merge.first_row <= other.last_row && other.first_row <= merge.last_row &&
          merge.first_column <= other.last_column && other.first_column <= merge.last_column)
        return base::fail(fmt::format("Die verbundenen Bereiche {} und {} überschneiden sich.", range_text(other),
                                      range_text(merge)));
    }
    const CellPosition top_left{merge.first_row, merge.first_column};
    // The style at the top left speaks for the whole merge; styles that touch other cells of it
    // have no effect.
    const CellStyle resolved = resolve_style(entries, sheet.header_row, top_left);
    ASSIGN_OR_RETURN(const std::optional<std::uint32_t> format, styles.format_for(resolved));
    // Stays null when the merge starts outside the given rows, beyond the end of its row, or on an
    // unset cell. The size tests come first so that nothing is read out of bounds.
    const std::optional<CellValue>* value = nullptr;
    if (top_left.row < sheet.rows.size() && top_left.column < sheet.rows[top_left.row].size() &&
        sheet.rows[top_left.row][top_left.column])
      value = &sheet.rows[top_left.row][top_left.column];
    // With a value the cell is written in full, the double star going through pointer and
    // optional. Without one, a style alone still yields an empty formatted cell; with neither,
    // nothing is written.
    if (value != nullptr)
      rows[top_left.row].later.emplace_back(top_left.column,
                                            cell_out(top_left.row, top_left.column, **value, format, strings));
    else if (format)
      rows[top_left.row].later.emplace_back(
          top_left.column,
          fmt::format(R"(<c r="{}"{}/>)", reference(top_left.row, top_left.column), style_attribute(format)));
    // A range of one cell is no merge; its cell is written all the same.
    if (merge.first_row == merge.last_row && merge.first_column == merge.last_column) continue;
    // The count goes into the enclosing element, so it has to grow together with the text.
    out.xml += fmt::format(R"(<mergeCell ref="{}"/>)", range_text(merge));
    ++out.count;
  }
  return out;
}

base::Result<std::string> freeze_pane(const DocumentSheet& sheet) {
  if (!sheet.freeze) return std::string();
  ASSIGN_OR_RETURN(const CellPosition at, cell_zero_based(*sheet.freeze));
  // Needed because a reference may parse with a column beyond the worksheet's last one.
  TRY(check_place(at.row, at.column));
  return pane_xml(at);
}

base::Result<std::optional<CellRange>> read_autofilter(const DocumentSheet& sheet) {
  if (!sheet.autofilter) return std::nullopt;
  ASSIGN_OR_RETURN(const CellRange range, parse_range(*sheet.autofilter));
  TRY(check_range(range));
  return range;
}

// The used range, which readers that stream a sheet take its size from.
std::string dimension_xml(const Rows& rows) {
  std::optional<CellRange> used;
  for (const auto& [row, content] : rows) {
    for (std::uint32_t column : content.columns()) {
      // The map runs through the rows in ascending order, so the first row with a cell fixes the
      // upper edge and each further one moves the lower edge. Columns have to be compared, as any
      // row may be the widest.
      if (!used) used = CellRange{row, row, static_cast<std::uint16_t>(column), static_cast<std::uint16_t>(column)};
      used->last_row = row;
      used->first_column = std::min(used->first_column, static_cast<std::uint16_t>(column));
      used->last_column = std::max(used->last_column, static_cast<std::uint16_t>(column));
    }
  }
  // An empty sheet is given as "A1".
  if (!used) return R"(<dimension ref="A1"/>)";
  if (used->first_row == used->last_row && used->first_column == used->last_column)
    return fmt::format(R"(<dimension ref="{}"/>)", reference(used->first_row, used->first_column));
  return fmt::format(R"(<dimension ref="{}"/>)", range_text(*used));
}

// Rows have to appear in ascending order, which the map provides. They are passed as changeable
// because RowOut::write sorts its merged cells in place.
void append_sheet_data(std::string& xml, Rows& rows) {
  xml += "<sheetData>";
  for (auto& [row, content] : rows) {
    xml += fmt::format(R"(<row r="{}")", row + 1);
    // Turns pixels back into points at 0.75 each, so a wish of 16 pt, rounded to 21 pixels, is
    // stored as 15.75.
    if (content.height_pixels)
      xml += fmt::format(R"( ht="{}" customHeight="1")", documents::number_text(*content.height_pixels * 0.75));
    if (content.empty()) {
      xml += "/>";
      continue;
    }
    xml += ">";
    content.write(xml);
    xml += "</row>";
  }
  xml += "</sheetData>";
}

// Builds one worksheet in two steps. First all input is checked and the cells are placed, merges
// after cells; then the XML is put together from the results, where nothing can fail any more.
// `number` counts from one, and `earlier` holds the sheets whose names are already taken. A
// failure ends the whole workbook.
base::Result<SheetOut> build_sheet(const DocumentSheet& sheet, std::size_t number, std::span<const SheetOut> earlier,
                                   Styles& styles, SharedStrings& strings) {
  SheetOut out;
  // Clears just the lookup by style. An equal style in a later sheet is worked out again and
  // interned to the same cell format.
  styles.start_sheet();
  out.name = sheet_name(sheet, number);
  TRY(check_sheet_name(out.name, earlier));
  ASSIGN_OR_RETURN(const std::vector<StyleEntry> entries, read_style_entries(sheet));
  ASSIGN_OR_RETURN(const std::vector<CellRange> merges, read_merges(sheet));
  ASSIGN_OR_RETURN(const std::string cols, column_xml(sheet));
  Rows rows;
  TRY(set_row_heights(sheet, rows));
  TRY(place_cells(sheet, entries, merges, styles, strings, rows));
  ASSIGN_OR_RETURN(const MergeCells merge_cells, place_merges(sheet, entries, merges, styles, strings, rows));
  ASSIGN_OR_RETURN(const std::string pane, freeze_pane(sheet));
  ASSIGN_OR_RETURN(out.autofilter, read_autofilter(sheet));

  std::string& xml = out.xml;
  // A rough guess that saves repeated growth; a wrong one costs speed, not correctness.
  xml.reserve(64 * sheet.rows.size() + 4096);
  xml += kDeclaration;
  // From here on the order of the elements is fixed by the worksheet schema: cols before
  // sheetData, then autoFilter, then mergeCells, then pageMargins. Programs may call the file
  // damaged if they are swapped.
  xml += fmt::format(R"(<worksheet xmlns="{}" xmlns:r="{}">)", kMainNs, kRelNs);
  xml += dimension_xml(rows);
  // The first sheet alone is marked as selected; several marked sheets would open as a group,
  // where an edit reaches all of them.
  xml += fmt::format(R"(<sheetViews><sheetView{} workbookViewId="0">{}</sheetView></sheetViews>)",
                     number == 1 ? R"( tabSelected="1")" : "", pane);
  xml += R"(<sheetFormatPr defaultRowHeight="15"/>)";
  // Left out when no width is set, because the element may not be empty. The same goes for
  // mergeCells below.
  if (!cols.empty()) xml += "<cols>" + cols + "</cols>";
  append_sheet_data(xml, rows);
  if (out.autofilter) xml += fmt::format(R"(<autoFilter ref="{}"/>)", range_text(*out.autofilter));
  if (merge_cells.count > 0)
    xml += fmt::format(R"(<mergeCells count="{}">{}</mergeCells>)", merge_cells.count, merge_cells.xml);
  xml += R"(<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/>)";
  xml += "</worksheet>";
  return out;
}

// Gives "$A$1:$C$5". A defined name needs absolute references, since relative ones shift with the
// cell they are used from.
std::string absolute_range(const CellRange& range) {
  auto absolute = [](std::uint32_t row, std::uint32_t column) {
    return fmt::format("${}${}", documents::column_letters(column + 1), row + 1);
  };
  return absolute(range.first_row, range.first_column) + ":" + absolute(range.last_row, range.last_column);
}

// An apostrophe inside the name is doubled, as formulas require: O'Brien becomes 'O''Brien'.
// Quoting every name avoids deciding which ones need it.
std::string quoted_sheet(std::string_view name) {
  std::string out = "'";
  for (char c : name) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

}  // namespace

// Tests sizes before any building starts. write_xlsx doesn't repeat these tests and relies on
// them, for the cells in a row in particular. Contents such as ranges, colours and names are
// checked during the build.
base::Status check_sheets(std::span<const DocumentSheet> sheets) {
  if (sheets.empty()) return base::fail("sheets darf nicht leer sein (mindestens ein Tabellenblatt).");
  if (sheets.size() > kMaxSheets)
    return base::fail(fmt::format("Zu viele Tabellenblätter ({}, Maximum {}).", sheets.size(), kMaxSheets));
  for (const DocumentSheet& sheet : sheets) {
    if (sheet.rows.size() > kMaxRows)
      return base::fail(
          fmt::format("Zu viele Zeilen in einem Tabellenblatt ({}, Maximum {}).", sheet.rows.size(), kMaxRows));
    for (const auto& row : sheet.rows)
      if (row.size() > kMaxCells)
        return base::fail(fmt::format("Zu viele Spalten in einer Zeile ({}, Maximum {}).", row.size(), kMaxCells));
  }
  return {};
}

// Reads a reference as people type it: " $b$3 " is cleaned to "B3" and gives row 2, column 1.
base::Result<CellPosition> cell_zero_based(std::string_view text) {
  std::string cleaned;
  for (char c : base::trim_unicode_white_space(text))
    if (c != '$') cleaned += base::ascii_upper(c);
  ASSIGN_OR_RETURN(const auto place, documents::parse_cell_reference(cleaned));
  const auto [row, column] = place;
  // The parsed column counts from one, so 65,536 is the largest that fits 16 bits after
  // subtracting one. Anything beyond would wrap round to a wrong column.
  if (column == 0 || column > kLastReferenceColumn + 1)
    return base::fail(fmt::format("Die Spalte in '{}' liegt außerhalb des Bereichs.", text));
  return CellPosition{row - 1, static_cast<std::uint16_t>(column - 1)};
}

// A single cell is a range with equal corners, and corners may come in any order: "C5:A2" becomes
// A2:C5. Callers depend on first never exceeding last.
base::Result<CellRange> parse_range(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_white_space(text);
  const std::size_t colon = trimmed.find(':');
  const std::string_view left = colon == std::string_view::npos ? trimmed : trimmed.substr(0, colon);
  const std::string_view right = colon == std::string_view::npos ? trimmed : trimmed.substr(colon + 1);
  ASSIGN_OR_RETURN(const CellPosition a, cell_zero_based(left));
  ASSIGN_OR_RETURN(const CellPosition b, cell_zero_based(right));
  return CellRange{std::min(a.row, b.row), std::max(a.row, b.row), std::min(a.column, b.column),
                   std::max(a.column, b.column)};
}

// Combines the styles value by value, a later entry winning where it sets something. If A1:C1 sets
// a red colour and a later B1 sets bold to false, B1 is red and not bold. The header row's bold
// comes first, so an entry can take it back.
CellStyle resolve_style(std::span<const StyleEntry> entries, bool header_row, CellPosition cell) {
  CellStyle out;
  if (header_row && cell.row == 0) out.bold = true;
  // Copies set values alone, so an entry that is silent about a value leaves the earlier one
  // standing.
  auto take = [](auto& into, const auto& from) {
    if (from) into = from;
  };
  for (const StyleEntry& entry : entries) {
    if (!entry.range.covers(cell.row, cell.column)) continue;
    const CellStyle& style = *entry.style;
    take(out.bold, style.bold);
    take(out.italic, style.italic);
    take(out.underline, style.underline);
    take(out.font_size, style.font_size);
    take(out.font_name, style.font_name);
    take(out.color, style.color);
    take(out.background, style.background);
    take(out.number_format, style.number_format);
    take(out.align, style.align);
    take(out.valign, style.valign);
    take(out.wrap, style.wrap);
    take(out.border, style.border);
  }
  return out;
}

// The leading "#" is optional. "#1F4E79" gives 0x1F4E79, while the three-digit short form and
// names of colours are refused.
base::Result<std::uint32_t> parse_color(std::string_view text) {
  std::string_view rest = base::trim_unicode_white_space(text);
  while (rest.starts_with('#')) rest.remove_prefix(1);
  std::uint32_t color = 0;
  bool hex = rest.size() == 6;
  for (char c : rest) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) hex = false;
    // Runs on even after a wrong character or with too many digits. Unsigned arithmetic just
    // wraps, and the result is dropped when `hex` is false.
    color = color * 16 + static_cast<std::uint32_t>(std::max(digit, 0));
  }
  if (!hex) return base::fail(fmt::format("'{}' ist keine Farbe im Format \"#RRGGBB\".", text));
  return color;
}

// Converts at 96 pixels to 72 points: 15 pt is 20 pixels.
std::uint32_t row_height_pixels(double points) {
  const double pixels = std::round(points * 4 / 3);  // halves away from zero
  // Also catches NaN and negative heights, which become 0.
  if (!(pixels > 0)) return 0;
  // Converting a number too large for the target type is undefined, so it is capped first.
  // set_row_heights then refuses it as too high.
  if (pixels >= 4'294'967'295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(pixels);
}

// Builds the sheets one after another against shared styles and strings, then writes the parts
// that join them. The order matters: both shared parts are complete only after the last sheet. The
// first error of any sheet is returned and no package is written.
base::Result<std::string> write_xlsx(std::span<const DocumentSheet> sheets) {
  Styles styles;
  SharedStrings strings;
  std::vector<SheetOut> built;
  for (std::size_t s = 0; s < sheets.size(); ++s) {
    ASSIGN_OR_RETURN(SheetOut sheet, build_sheet(sheets[s], s + 1, built, styles, strings));
    built.push_back(std::move(sheet));
  }

  const std::size_t n = built.size();
  std::vector<ContentOverride> overrides = {{"/xl/workbook.xml", "spreadsheetml.sheet.main+xml"}};
  // The part names appear three times, here, in the relationships and in the package, and have to
  // agree; all three number the sheets from one.
  for (std::size_t s = 1; s <= n; ++s)
    overrides.push_back({fmt::format("/xl/worksheets/sheet{}.xml", s), "spreadsheetml.worksheet+xml"});
  overrides.push_back({"/xl/styles.xml", "spreadsheetml.styles+xml"});
  overrides.push_back({"/xl/sharedStrings.xml", "spreadsheetml.sharedStrings+xml"});
  const std::string types = content_types_xml(overrides);
  const Relationship root[] = {{"rId1", "/officeDocument", "xl/workbook.xml"}};
  const std::string root_rels = relationships_xml(root);

  std::string workbook(kDeclaration);
  workbook += fmt::format(R"(<workbook xmlns="{}" xmlns:r="{}"><workbookPr/><bookViews><workbookView/></bookViews>)",
                          kMainNs, kRelNs);
  workbook += "<sheets>";
  // The relationship id ties a sheet to its part: "rId1" here has to be the first entry of the
  // workbook's relationships below.
  for (std::size_t s = 0; s < n; ++s)
    workbook +=
        fmt::format(R"(<sheet name="{}" sheetId="{}" r:id="rId{}"/>)", base::xml_escape(built[s].name), s + 1, s + 1);
  workbook += "</sheets>";
  // Spreadsheet programs keep a filter's range as a hidden name besides the sheet's own element.
  // localSheetId counts from zero, unlike sheetId. The name is quoted first and XML-escaped
  // second, giving for instance 'Q1'!$A$1:$C$5.
  std::string names;
  for (std::size_t s = 0; s < n; ++s)
    if (built[s].autofilter)
      names +=
          fmt::format(R"(<definedName name="_xlnm._FilterDatabase" localSheetId="{}" hidden="1">{}!{}</definedName>)",
                      s, base::xml_escape(quoted_sheet(built[s].name)), absolute_range(*built[s].autofilter));
  if (!names.empty()) workbook += "<definedNames>" + names + "</definedNames>";
  // Formulas were written without results, so the program is told to calculate everything when it
  // opens the file.
  workbook += R"(<calcPr calcId="124519" fullCalcOnLoad="1"/></workbook>)";

  std::vector<Relationship> parts;
  for (std::size_t s = 1; s <= n; ++s)
    parts.push_back({fmt::format("rId{}", s), "/worksheet", fmt::format("worksheets/sheet{}.xml", s)});
  // These two follow the sheets' ids: with three sheets they are rId4 and rId5.
  parts.push_back({fmt::format("rId{}", n + 1), "/styles", "styles.xml"});
  parts.push_back({fmt::format("rId{}", n + 2), "/sharedStrings", "sharedStrings.xml"});
  const std::string workbook_rels = relationships_xml(parts);

  // Taken after the loop over the sheets; any earlier and the counts and lists would lack later
  // entries.
  const std::string styles_xml = styles.xml();
  const std::string strings_xml = strings.xml();
  std::vector<std::string> sheet_names;
  for (std::size_t s = 1; s <= n; ++s) sheet_names.push_back(fmt::format("xl/worksheets/sheet{}.xml", s));

  std::vector<office_formats::PackageEntry> entries = {
      {"[Content_Types].xml", types}, {"_rels/.rels", root_rels},
      {"xl/workbook.xml", workbook},  {"xl/_rels/workbook.xml.rels", workbook_rels},
      {"xl/styles.xml", styles_xml},  {"xl/sharedStrings.xml", strings_xml},
  };
  // The part texts and names belong to locals that live until write_package has returned.
  for (std::size_t s = 0; s < n; ++s) entries.push_back({sheet_names[s], built[s].xml});
  return office_formats::write_package(entries);
}

}  // namespace documents
