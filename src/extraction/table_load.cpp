// Loading tables: delimited text in process, workbooks in the helper's "table_load" job, whose
// reply is the loaded table in a compact binary form (table_wire.h).
#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/little_endian.h"
#include "base/utf8.h"
#include "extraction/extract.h"
#include "extraction/guard.h"
#include "extraction/internal/odf_text.h"
#include "extraction/internal/sheet_text.h"
#include "extraction/table_compute.h"
#include "extraction/internal/table_wire.h"
#include "extraction/workbook.h"

namespace extraction::table_compute {
namespace {

std::string_view trimmed(std::string_view text) { return base::trim_unicode_white_space(text); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Only the first non-blank line decides. Comma must beat both others outright, and tab must beat
// semicolon: "a;b,c" has one of each and gives semicolon. A line without any of the three, or a
// text without content, gives comma.
char choose_separator(std::string_view text) {
  std::string_view line;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view candidate = text.substr(at, end - at);
    if (candidate.ends_with('\r')) candidate.remove_suffix(1);
    if (!trimmed(candidate).empty()) {
      line = candidate;
      break;
    }
    // Without a further line break, end is text.size(), so this step goes past the size and ends
    // the loop.
    at = end + 1;
  }
  const auto semicolons = std::ranges::count(line, ';');
  const auto tabs = std::ranges::count(line, '\t');
  const auto commas = std::ranges::count(line, ',');
  if (commas > semicolons && commas > tabs) return ',';
  if (tabs > semicolons) return '\t';
  if (semicolons > 0) return ';';
  return ',';
}

// Rows as the parser ends them, counted before they are kept: once the table can no longer fit,
// cells are only counted, so the refusal names the real size without the rows being built.
class RowCounter {
 public:
  // Takes one finished field. Count and blank state are kept up even for a dropped row, because
  // end_row needs them to decide whether the table is refused.
  void field(std::string text) {
    ++row_fields_;
    if (row_blank_ && !trimmed(text).empty()) row_blank_ = false;
    if (refused_ || row_dropped_) return;
    // Size is measured as the full rectangle: rows including this one, times the widest row so
    // far. With 9 rows of 4 fields behind it, a tenth row reaching 5 fields counts as 10 * 5 = 50
    // cells, although fewer were read.
    if ((total_ + 1) * std::max(width_, row_fields_) > kMaxTableCells) {
      row_dropped_ = true;
      // Swapping with a temporary gives the memory back at once, where clear() would keep the
      // capacity.
      Row().swap(row_);
      return;
    }
    row_.push_back({std::move(text)});
  }
  // Closes the current row and settles whether it is kept. A blank row stays provisional, since it
  // counts only if a filled row follows.
  void end_row() {
    ++total_;
    width_ = std::max(width_, row_fields_);
    if (!row_blank_) {
      counted_rows_ = total_;
      counted_width_ = width_;
      // A filled row makes the excess final: either it did not fit itself, or it follows a blank
      // row that was left out and now belongs to the table. The rows kept so far are of no more
      // use and are released.
      if (!refused_ && (row_dropped_ || dropped_)) {
        refused_ = true;
        std::vector<Row>().swap(rows_);
      }
    } else if (row_dropped_) {
      dropped_ = true;  // fine while nothing but blank rows follow
    }
    if (!refused_ && !row_dropped_ && !dropped_) rows_.push_back(std::move(row_));
    // After the move row_ is in an unspecified state; clear() makes it a usable empty row again.
    row_.clear();
    row_.reserve(width_);  // the next row is most likely as wide
    row_fields_ = 0;
    row_blank_ = true;
    row_dropped_ = false;
  }
  [[nodiscard]] std::uint64_t row_fields() const { return row_fields_; }

  // Trailing blank rows go.
  base::Result<std::vector<Row>> finish() && {
    // The message is there whenever refused_ is set: the counted size is at least the product that
    // went over the limit in field(), as rows and width only grow.
    if (refused_) return base::fail(*too_large_message(counted_rows_, counted_width_));
    // While nothing is refused, rows_ holds every row up to the last filled one, so this cuts
    // blank rows off the end and adds none.
    rows_.resize(std::min<std::size_t>(rows_.size(), counted_rows_));
    return std::move(rows_);
  }

 private:
  std::vector<Row> rows_;
  Row row_;
  std::uint64_t total_ = 0, width_ = 0, row_fields_ = 0;
  std::uint64_t counted_rows_ = 0, counted_width_ = 0;  // up to the last non-blank row
  // row_dropped_ belongs to the current row and is reset with it. dropped_ says that an oversized
  // blank row was left out, after which no row is stored. refused_ is final.
  bool row_blank_ = true, row_dropped_ = false, dropped_ = false, refused_ = false;
};

// Splits text into rows with one pass and a single quoted state. Inside quotes separators and line
// breaks are plain content and a doubled quote stands for one: with ';' the line a;"b;""c" gives
// the fields a and b;"c.
base::Result<std::vector<Row>> parse_delimited(std::string_view text, char separator) {
  RowCounter rows;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c != '"') {
        field += c;
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
        continue;
      }
      quoted = false;
      continue;  // the next character is read outside quotes
    }
    if (c == '"') {
      // A quote opens a quoted field only if nothing but white space came before, which is then
      // discarded. Later in a field it is an ordinary character, so 5" pipe stays as written.
      if (trimmed(field).empty()) {
        field.clear();
        quoted = true;
      } else {
        field += c;
      }
    } else if (c == separator) {
      // exchange leaves field empty for the next value; a plain move would not promise that.
      rows.field(std::exchange(field, {}));
    } else if (c == '\n') {
      rows.field(std::exchange(field, {}));
      rows.end_row();
    } else if (c != '\r') {
      // The run up to the next character that means something, at once.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != separator && text[end] != '\n' && text[end] != '\r' && text[end] != '"')
        ++end;
      field.append(text.substr(i, end - i));
      // The loop's own ++i then lands on the character that ended the run.
      i = end - 1;
    }
  }
  // The last line may lack its line break. "a;" still owes its second, empty field, which
  // row_fields() shows; after "a;b\n" nothing is pending and no extra row appears.
  if (!field.empty() || rows.row_fields() > 0) {
    rows.field(std::move(field));
    rows.end_row();
  }
  return std::move(rows).finish();
}

// ---- the compact reply ----

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i) & 0xFF);
}
void put_text(std::string& out, std::string_view text) {
  put32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}
// Copies the bit pattern, so the value comes back exactly, with no rounding through text.
void put_double(std::string& out, double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  put64(out, bits);
}

// Reads back what the put functions wrote. Each read checks the remaining length first and returns
// false when the bytes run out. After a false the position may already be past a length field, so
// the caller has to give up rather than retry.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}
  bool u8(std::uint8_t& v) {
    if (!need(1)) return false;
    v = static_cast<std::uint8_t>(bytes_[at_++]);
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (!need(4)) return false;
    v = base::le32(bytes_, at_);
    at_ += 4;
    return true;
  }
  bool u64(std::uint64_t& v) {
    if (!need(8)) return false;
    v = base::le64(bytes_, at_);
    at_ += 8;
    return true;
  }
  bool number(double& v) {
    std::uint64_t bits = 0;
    if (!u64(bits)) return false;
    std::memcpy(&v, &bits, sizeof v);
    return true;
  }
  bool text(std::string& v) {
    std::uint32_t n = 0;
    if (!u32(n) || !need(n)) return false;
    v.assign(bytes_.substr(at_, n));
    at_ += n;
    return true;
  }
  [[nodiscard]] std::size_t left() const { return bytes_.size() - at_; }

 private:
  // at_ never passes the end, so the subtraction cannot wrap; at_ + n could overflow with a large
  // n.
  bool need(std::size_t n) const { return bytes_.size() - at_ >= n; }
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// These numbers are the wire format shared by encode_cell and decode_table, so both sides must
// change together. The two truth values have a tag each and need no further byte.
enum Tag : std::uint8_t { kEmpty = 0, kText = 1, kNumber = 2, kFalse = 3, kTrue = 4, kDate = 5 };

// context must point to the optional sheet name; the untyped pointer lets ods_values take this as
// a plain callback. With no name wanted every sheet matches, so a search stops at the first.
bool choose_sheet(std::string_view name, const void* context) {
  const auto* wanted = static_cast<const std::optional<std::string>*>(context);
  return !*wanted || base::ascii_iequals(name, trimmed(**wanted));
}

// One sheet as sparse cells plus its used rectangle. first_row and first_col are the offsets of
// that rectangle in the sheet; rows and width stay 0 when the sheet has no values.
struct SheetCells {
  std::vector<std::string> names;
  std::size_t chosen = 0;
  std::vector<extraction::workbook::Cell> cells;
  std::uint64_t rows = 0, width = 0, first_row = 0, first_col = 0;
};

std::string missing_sheet(std::string_view wanted, const std::vector<std::string>& names) {
  return fmt::format("Das Tabellenblatt '{}' gibt es nicht. Vorhanden: {}.", wanted, joined(names));
}

// The used range of sorted sparse cells, empty values left out.
void measure(SheetCells& sheet) {
  // Empty values must go first, since the first and last cell set the row range and would
  // otherwise stretch it.
  std::erase_if(sheet.cells,
                [](const extraction::workbook::Cell& c) { return std::holds_alternative<std::monostate>(c.value); });
  if (sheet.cells.empty()) return;
  // The cells are sorted by row, so the row range can be read off the ends but the columns need a
  // full pass. Cells in rows 2 to 6 and columns 1 to 3 give 5 rows and a width of 3.
  std::uint64_t first_col = UINT64_MAX, last_col = 0;
  for (const extraction::workbook::Cell& c : sheet.cells) {
    first_col = std::min<std::uint64_t>(first_col, c.col);
    last_col = std::max<std::uint64_t>(last_col, c.col);
  }
  sheet.first_row = sheet.cells.front().row;
  sheet.first_col = first_col;
  sheet.rows = std::uint64_t{sheet.cells.back().row} - sheet.first_row + 1;
  sheet.width = last_col - first_col + 1;
}

// Both branches fill the same SheetCells. For ODS the reader picks the sheet through choose_sheet
// and reports the used range itself; for XLS and XLSX the sheet is looked up by name here and
// measured after reading.
base::Result<SheetCells> read_workbook_sheet(std::string_view reader, std::string_view bytes,
                                             const std::optional<std::string>& wanted,
                                             const office_formats::TextLimits& limits) {
  SheetCells sheet;
  if (reader == "ods") {
    auto values = extraction::ods_values(bytes, limits, &choose_sheet, &wanted, kMaxTableCells);
    if (!values) return base::fail(values.error().message("Kein gültiges ODS: "));
    sheet.names = std::move(values->names);
    if (sheet.names.empty()) return base::fail("Die Arbeitsmappe enthält kein Tabellenblatt.");
    if (!values->chosen) return base::fail(missing_sheet(*wanted, sheet.names));
    sheet.chosen = *values->chosen;
    if (values->any) {
      sheet.first_row = values->first_row;
      sheet.first_col = values->first_col;
      sheet.rows = values->last_row - values->first_row + 1;
      sheet.width = values->last_col - values->first_col + 1;
    }
    if (values->over) return sheet;  // too many cells: measured only
    sheet.cells = std::move(values->cells);
    return sheet;
  }
  const bool xls = reader == "xls";
  auto book = xls ? extraction::workbook::Workbook::open_xls(bytes, limits)
                  : extraction::workbook::Workbook::open_xlsx(bytes, limits);
  if (!book) return base::fail(book.error().message(xls ? "Kein gültiges XLS: " : "Kein gültiges XLSX: "));
  sheet.names = book->sheet_names();
  if (sheet.names.empty()) return base::fail("Die Arbeitsmappe enthält kein Tabellenblatt.");
  const auto found = std::ranges::find_if(sheet.names, [&](const std::string& n) { return choose_sheet(n, &wanted); });
  // Dereferencing wanted is allowed here: without a name the search would have stopped at the
  // first sheet, and the list is not empty.
  if (found == sheet.names.end()) return base::fail(missing_sheet(*wanted, sheet.names));
  sheet.chosen = static_cast<std::size_t>(found - sheet.names.begin());
  auto cells = book->read_sheet(*found);
  if (!cells)
    return base::fail(cells.error().message(fmt::format("Tabellenblatt '{}' konnte nicht gelesen werden: ", *found)));
  sheet.cells = *std::move(cells);
  // Durations are left alone, because they are lengths of time and do not depend on the starting
  // day. A date serial of 0 becomes 1462, which is the same day in the other count.
  if (book->date1904()) {
    // Counted from 1904-01-01: moved to the 1899-12-30 count every other serial here uses.
    for (extraction::workbook::Cell& c : sheet.cells)
      if (auto* dt = std::get_if<extraction::workbook::DateTime>(&c.value); dt && !dt->duration) dt->serial += 1462;
  }
  measure(sheet);
  return sheet;
}

}  // namespace

base::Result<LoadedTable> load_delimited(std::string_view bytes, std::string_view extension) {
  extraction::DecodedText decoded = extraction::decode_text(bytes);
  // text is a view into decoded, which has to live until parsing is done.
  std::string_view text = decoded.text;
  // A byte order mark left in place would become part of the first column's name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const bool tsv = extension == "tsv";
  const char separator = tsv ? '\t' : choose_separator(text);
  LoadedTable table;
  table.kind = std::string(extension);
  ASSIGN_OR_RETURN(table.rows, parse_delimited(text, separator));
  // Only a guessed separator is reported; for tsv the tab is fixed by the extension.
  if (!tsv)
    table.notes.push_back(fmt::format("Trennzeichen erkannt: '{}'.",
                                      separator == '\t' ? std::string("Tabulator") : std::string(1, separator)));
  if (!base::ascii_iequals(decoded.encoding, "utf-8"))
    table.notes.push_back(fmt::format("Zeichensatz erkannt: {}.", decoded.encoding));
  return table;
}

// The sheet key is left out when no sheet was asked for, which is not the same as an empty name.
// The replace handler swaps invalid UTF-8 in the name for a substitute character, where dump()
// would otherwise throw.
std::string table_job_args(std::string_view reader, std::optional<std::string_view> sheet) {
  nlohmann::json args = {{"reader", reader}};
  if (sheet) args["sheet"] = std::string(*sheet);
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the chosen sheet, refuses it if too large, gathers the notes and returns everything in the
// form decode_table reads.
base::Result<std::string> table_load_job(const extraction::JobInput& input) {
  // Parsing without exceptions yields a non-object for malformed arguments, and the reader then
  // falls back to xlsx.
  const auto args = nlohmann::json::parse(input.args, nullptr, false);
  const std::string reader = args.is_object() ? args.value("reader", "xlsx") : "xlsx";
  const std::optional<std::string> wanted = extraction::sheet_of_args(input.args);
  ASSIGN_OR_RETURN(SheetCells sheet, read_workbook_sheet(reader, input.bytes, wanted, input.limits));
  // Has to come before anything is written: an ODS sheet over the limit arrives with its size but
  // without cells and would otherwise go out as a grid of empty ones.
  if (auto refusal = too_large_message(sheet.rows, sheet.width)) return base::fail(*refusal);

  std::vector<std::string> broken;
  for (const extraction::workbook::Cell& c : sheet.cells) collect_broken_date(c.value, broken);
  LoadedTable table;
  table.kind = reader;
  table.sheet = sheet.names[sheet.chosen];
  if (!broken.empty())
    table.notes.push_back(fmt::format(
        "Nicht als Datum lesbare Datumszellen wurden als Text behandelt und fließen in keine Berechnung ein: {}. Sie "
        "erscheinen bei jeder Auswertung dieser Spalte unter 'issues'.",
        joined(broken)));
  if (!wanted && sheet.names.size() > 1) {
    std::vector<std::string> others(sheet.names.begin() + 1, sheet.names.end());
    table.notes.push_back(fmt::format("Ausgewertet wurde das erste Tabellenblatt '{}'. Weitere Blätter: {}.",
                                      *table.sheet, joined(others)));
  }
  // Moved only now, because the sheet name and the notes above were still taken from this list.
  table.sheets = std::move(sheet.names);

  // Written straight from the sparse cells: positions without a cell are one byte each.
  std::string out = encode_table_head(table);
  put64(out, sheet.rows);
  auto cell = sheet.cells.begin();
  for (std::uint64_t r = 0; r < sheet.rows; ++r) {
    put32(out, static_cast<std::uint32_t>(sheet.width));
    for (std::uint64_t c = 0; c < sheet.width; ++c) {
      // One cursor walks along with the grid, which relies on cells sorted by row and then column
      // with one cell per position. With first_col 1 and width 3, cells in columns 1 and 3 give
      // cell, empty byte, cell. A cell out of order would hold up the cursor, and all after it
      // would be written as empty.
      if (cell != sheet.cells.end() && cell->row == sheet.first_row + r && cell->col == sheet.first_col + c) {
        encode_cell(out, convert_data(cell->value));
        ++cell;
      } else {
        out += static_cast<char>(kEmpty);
      }
    }
  }
  return out;
}

// Writes kind, sheet, sheet names and notes in the order decode_table expects. The rows are not
// included; the caller appends the row count and the cells. The byte before the sheet name tells a
// missing name from an empty one.
std::string encode_table_head(const LoadedTable& table) {
  std::string out;
  put_text(out, table.kind);
  out += static_cast<char>(table.sheet ? 1 : 0);
  if (table.sheet) put_text(out, *table.sheet);
  put32(out, static_cast<std::uint32_t>(table.sheets.size()));
  for (const std::string& name : table.sheets) put_text(out, name);
  put32(out, static_cast<std::uint32_t>(table.notes.size()));
  for (const std::string& note : table.notes) put_text(out, note);
  return out;
}

// Writes the tag and then whatever that type needs; a date carries its text before its serial.
void encode_cell(std::string& out, const Cell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell.value)) {
    out += static_cast<char>(kText);
    put_text(out, *text);
  } else if (const auto* number = std::get_if<double>(&cell.value)) {
    out += static_cast<char>(kNumber);
    put_double(out, *number);
  } else if (const auto* truth = std::get_if<bool>(&cell.value)) {
    out += static_cast<char>(*truth ? kTrue : kFalse);
  } else if (const auto* date = std::get_if<Date>(&cell.value)) {
    out += static_cast<char>(kDate);
    put_text(out, date->text);
    put_double(out, date->serial);
  } else {
    out += static_cast<char>(kEmpty);
  }
}

// Rebuilds the table or returns nothing; a partly read table never gets out.
std::optional<LoadedTable> decode_table(std::string_view bytes) {
  WireReader in(bytes);
  LoadedTable table;
  std::uint8_t has_sheet = 0;
  std::uint32_t count = 0;
  if (!in.text(table.kind) || !in.u8(has_sheet)) return std::nullopt;
  if (has_sheet && !in.text(table.sheet.emplace())) return std::nullopt;
  for (auto* list : {&table.sheets, &table.notes}) {
    // Each entry needs at least its four length bytes, so a count above the bytes left must be
    // wrong. Checking before resize keeps a damaged count, say 4000000000 in a reply of 100 bytes,
    // from asking for that much memory.
    if (!in.u32(count) || count > in.left()) return std::nullopt;
    list->resize(count);
    for (std::string& s : *list)
      if (!in.text(s)) return std::nullopt;
  }
  std::uint64_t rows = 0;
  // The same bound for rows, which take at least four bytes each for their width; a cell below
  // takes at least its tag byte.
  if (!in.u64(rows) || rows > in.left()) return std::nullopt;
  table.rows.resize(rows);
  for (Row& row : table.rows) {
    std::uint32_t width = 0;
    if (!in.u32(width) || width > in.left()) return std::nullopt;
    row.resize(width);
    for (Cell& cell : row) {
      std::uint8_t tag = 0;
      if (!in.u8(tag)) return std::nullopt;
      switch (tag) {
        case kEmpty: break;
        case kText:
          if (!in.text(cell.value.emplace<std::string>())) return std::nullopt;
          break;
        case kNumber:
          if (!in.number(cell.value.emplace<double>())) return std::nullopt;
          break;
        case kFalse: cell.value = false; break;
        case kTrue: cell.value = true; break;
        case kDate: {
          Date& date = cell.value.emplace<Date>();
          if (!in.text(date.text) || !in.number(date.serial)) return std::nullopt;
          break;
        }
        // The length of an unknown value cannot be told, so reading cannot go on behind it.
        default: return std::nullopt;
      }
    }
  }
  // Bytes left over mean that writer and reader disagree about the format.
  if (in.left() != 0) return std::nullopt;
  return table;
}

}  // namespace extraction::table_compute
