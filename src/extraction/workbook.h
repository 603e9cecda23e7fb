#pragma once
// Workbooks read from memory: xlsx (a ZIP package) and xls (BIFF8 of Excel 97 and later, or BIFF5 of
// Excel 5 and 95, in a compound file). Each sheet
// is its stored cell values, kept sparse (formulas are not evaluated: their cached results are the
// values), with what the table loader needs to tell values apart: numbers, texts, booleans,
// date-time serials (with a flag for elapsed-time formats), ISO 8601 texts and error kinds.
//
// Every part or stream is read under the job's TextLimits (part cap, inflate budget), so a hostile
// file costs at most what those allow; cells a sheet does not list take no memory.
//
// Thread-safety: a Workbook belongs to one thread; the free functions are pure.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "office_formats/text_limits.h"

namespace extraction::workbook {

// Why a workbook or one of its sheets could not be read: the reader's own (English) description of
// what it finds malformed, or a whole German sentence for a part or stream larger than the part cap
// (such a file is not malformed; only its cut start would be) and for a format too old to read.
struct Failure {
  enum class Kind { Malformed, TooLarge, Unsupported };
  // The readers' plain errors are descriptions of a malformed file.
  Failure(std::string description) : text(std::move(description)) {}
  Failure(Kind what, std::string sentence) : kind(what), text(std::move(sentence)) {}
  Kind kind = Kind::Malformed;
  std::string text;
  // What the user reads: a sentence as it is, a description after `context` ("Kein gültiges XLSX: ").
  [[nodiscard]] std::string message(std::string_view context) const;
};
template <class T>
using Read = std::expected<T, Failure>;

enum class CellError : std::uint8_t { Null, Div0, Value, Ref, Name, Num, NA, GettingData };

// A number shown through a date or time format: its serial day number with the fraction.
struct DateTime {
  double serial = 0;
  bool duration = false;  // an elapsed-time format ([h]:mm:ss)
  friend bool operator==(const DateTime&, const DateTime&) = default;
};
// An xlsx "d" cell: the ISO 8601 text as stored.
struct IsoText {
  std::string text;
  bool duration = false;  // "PT1H30M" rather than "2024-01-01T10:00:00"
  friend bool operator==(const IsoText&, const IsoText&) = default;
};

using Value = std::variant<std::monostate, double, std::string, bool, DateTime, IsoText, CellError>;

struct Cell {
  std::uint32_t row = 0;  // 0-based
  std::uint32_t col = 0;  // 0-based
  Value value;
};

// A cell's formula as stored, without its leading "=".
struct Formula {
  std::uint32_t row = 0;  // 0-based
  std::uint32_t col = 0;  // 0-based
  std::string text;
};

// "#DIV/0!", "#N/A", …; GettingData is "#DATA!".
[[nodiscard]] std::string_view error_code(CellError error);
// The display form: whole numbers in decimal, other numbers in their shortest round-trip decimal
// form (never an exponent), texts as stored, "true"/"false", date-times as their serial number,
// error codes; empty for an empty value.
[[nodiscard]] std::string display(const Value& value);
void append_display(std::string& out, const Value& value);

// Whether a number format shows dates or times (and whether elapsed time): the built-in ids and
// format codes with date or time letters outside quotes, escapes and brackets.
struct DateFormat {
  bool date = false;
  bool duration = false;
};
[[nodiscard]] DateFormat builtin_date_format(std::uint32_t format_id);
[[nodiscard]] DateFormat date_format_code(std::string_view code);

class Workbook {
 public:
  // The bytes must outlive the workbook.
  [[nodiscard]] static Read<Workbook> open_xlsx(std::string_view bytes, const office_formats::TextLimits& limits);
  [[nodiscard]] static Read<Workbook> open_xls(std::string_view bytes, const office_formats::TextLimits& limits);

  Workbook(Workbook&&) noexcept;
  Workbook& operator=(Workbook&&) noexcept;
  ~Workbook();

  // In workbook order.
  [[nodiscard]] const std::vector<std::string>& sheet_names() const;
  [[nodiscard]] bool date1904() const;
  // The sheet's cells sorted by row, then column, each position once. Fails for a name the
  // workbook lacks ("no sheet named …") or a sheet that cannot be read.
  [[nodiscard]] Read<std::vector<Cell>> read_sheet(std::string_view name);
  // The sheet's cells as read_sheet gives them and, beside them, the formulas its cells store
  // (an xls gives none: its formulas are compiled tokens).
  struct SheetWithFormulas {
    std::vector<Cell> cells;
    std::vector<Formula> formulas;  // sorted by row, then column
  };
  [[nodiscard]] Read<SheetWithFormulas> read_sheet_with_formulas(std::string_view name);

  struct State;

 private:
  explicit Workbook(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Sorts cells by position and keeps the last value given for each position.
void normalize_cells(std::vector<Cell>& cells);

}  // namespace extraction::workbook
