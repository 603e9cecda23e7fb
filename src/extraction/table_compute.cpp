/*
 * Converts spreadsheet values into cells, reads numbers and dates out of text, and renders values
 * back as text. convert_data makes the cells, using iso_to_serial for ISO texts, and day serials
 * counted from kEpoch link dates with plain numbers in both directions. detect_column_type leans
 * on parse_number_str to decide whether text counts as numeric, and describe_columns joins that
 * type with a header name and a column letter. Input that can't be read as a date or number yields
 * an empty optional or stays text or a plain number; nothing here throws on purpose. The functions
 * share no mutable state, so they can be called in any order.
 */
#include "extraction/table_compute.h"

#include <array>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"

namespace extraction::table_compute {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Serial 0 is this day, so 1900-01-01 is 2 and 2024-01-15 is 45306.
constexpr sys_days kEpoch = sys_days(std::chrono::year{1899} / 12 / 30);

std::string_view trimmed(std::string_view text) { return base::trim_unicode_white_space(text); }

// Text made up of white space alone is as blank as an Empty cell.
bool is_blank(const Cell& cell) {
  if (std::holds_alternative<Empty>(cell.value)) return true;
  const auto* text = std::get_if<std::string>(&cell.value);
  return text && trimmed(*text).empty();
}

std::string ymd_text(year_month_day ymd) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

// Calendar dates the arithmetic represents; beyond them a serial stays a number.
constexpr double kMinDays = -3'000'000;
// About 8200 years either way, which stays inside the years chrono can hold.
constexpr double kMaxDays = 3'000'000;

std::optional<year_month_day> date_of_days(double whole) {
  // Written as a negated range so that NaN, which fails both comparisons, is rejected before the
  // cast to long.
  if (!(whole >= kMinDays && whole <= kMaxDays)) return std::nullopt;
  const year_month_day ymd{kEpoch + days(static_cast<long>(whole))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Accepts one leading plus, which from_chars would refuse, and rejects any minus. The whole piece
// must be consumed, so "15x" fails, as does a number too large for T.
template <class T>
bool read_decimal(std::string_view piece, T& out) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty() || piece.front() == '-') return false;
  const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), out);
  return error == std::errc{} && end == piece.data() + piece.size();
}

constexpr std::array<std::string_view, 19> kCurrencyCodes = {"EUR", "USD", "CHF", "GBP", "JPY", "SEK", "NOK",
                                                             "DKK", "PLN", "CZK", "HUF", "RON", "BGN", "TRY",
                                                             "CAD", "AUD", "NZD", "CNY", "ISK"};

// The whole run of letters must match, in either case: "eur" is accepted, "EURO" is not.
bool is_currency_code(std::string_view letters) {
  for (std::string_view code : kCurrencyCodes)
    if (base::ascii_iequals(letters, code)) return true;
  return false;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ---- cells and texts ----

std::string Cell::display() const {
  struct Visit {
    std::string operator()(const Empty&) const { return {}; }
    std::string operator()(const std::string& text) const { return std::string(trimmed(text)); }
    std::string operator()(double number) const { return format_number(number); }
    std::string operator()(bool truth) const { return truth ? "true" : "false"; }
    std::string operator()(const Date& date) const { return date.text; }
  };
  return std::visit(Visit{}, value);
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double whole = std::trunc(value);
  // Whole numbers print without a decimal point. The 1e15 bound keeps the cast within long long.
  if (std::fabs(value) < 1e15 && std::fabs(value - whole) < std::numeric_limits<double>::epsilon())
    return fmt::format("{}", static_cast<long long>(whole));
  // Six decimals, then the padding goes: 2.5 becomes "2.500000" and ends as "2.5". The zeros stop
  // at the point, so those of the integer part survive.
  std::string text = fmt::format("{:.6f}", value);
  while (text.ends_with('0')) text.pop_back();
  while (text.ends_with('.')) text.pop_back();
  return text;
}

std::string column_letter(std::size_t index) {
  std::string letters;
  while (true) {
    letters += static_cast<char>('A' + index % 26);
    if (index < 26) break;
    // The -1 is there because this numbering has no zero digit. For 27 the loop writes 'B', goes
    // on with 27 / 26 - 1 = 0, writes 'A', and the reversed result is "AB".
    index = index / 26 - 1;
  }
  return {letters.rbegin(), letters.rend()};
}

std::string json_text(const nlohmann::json* value) {
  if (!value || value->is_null() || value->is_array() || value->is_object()) return {};
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

std::string render_value(std::string_view column_type, std::string_view op, std::optional<double> value) {
  if (!value) return {};
  // A median can fall between two days, so the fraction is cut: 45306.5 shows as 2024-01-15. A
  // serial outside the date range falls through to format_number.
  if (column_type == "date" && (op == "min" || op == "max" || op == "median") && std::isfinite(*value))
    if (auto ymd = date_of_days(std::trunc(*value))) return ymd_text(*ymd);
  return format_number(*value);
}

void IssueBucket::record(std::string text) {
  // Counts every call, including blank and repeated texts, so count can be far above the number of
  // examples.
  ++count;
  const std::string_view kept = trimmed(text);
  if (kept.empty() || examples.size() >= 5) return;
  for (const std::string& example : examples)
    if (example == kept) return;
  examples.emplace_back(kept);
}

std::optional<std::string> too_large_message(std::uint64_t rows, std::uint64_t columns) {
  // 128 bits hold the product of any two 64-bit counts, so a huge table can't wrap round to a
  // small number and pass.
  auto product = static_cast<unsigned __int128>(rows) * columns;
  if (product <= kMaxTableCells) return std::nullopt;
  std::string cells;
  // Builds the decimal digits from the right; do-while guarantees at least one digit.
  do {
    cells.insert(cells.begin(), static_cast<char>('0' + static_cast<int>(product % 10)));
    product /= 10;
  } while (product > 0);
  return fmt::format(
      "Die Tabelle ist mit {} Zeilen × {} Spalten ({} Zellen) zu groß; das Limit liegt bei {} Zellen. Ein einzelnes "
      "Tabellenblatt über 'sheet' auswählen oder die Datei vorher aufteilen.",
      rows, columns, cells, kMaxTableCells);
}

// ---- dates ----

std::optional<double> iso_to_serial(std::string_view text) {
  // Everything from the first 'T' or space on is dropped. Without either, cut is npos and substr
  // keeps the whole text.
  const std::size_t cut = text.find_first_of("T ");
  const std::string_view date = text.substr(0, cut);
  std::array<std::string_view, 3> pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (at > date.size()) return std::nullopt;
    const std::size_t dash = date.find('-', at);
    pieces[i] = date.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at);
    // Moving past the end marks that no dash was left, so "2024-01" fails the check at the start
    // of the third round.
    at = dash == std::string_view::npos ? date.size() + 1 : dash + 1;
  }
  std::int32_t year = 0;
  std::uint32_t month = 0, day = 0;
  if (!read_decimal(pieces[0], year) || !read_decimal(pieces[1], month) || !read_decimal(pieces[2], day))
    return std::nullopt;
  // Checked before the chrono types are built, because they store month and day in a narrow type
  // where a large value could turn into a valid one. Zero and days such as 2023-02-30 are left to
  // ymd.ok().
  if (month > 12 || day > 31) return std::nullopt;
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (year < static_cast<int>(std::chrono::year::min()) || year > static_cast<int>(std::chrono::year::max()) ||
      !ymd.ok())
    return std::nullopt;
  return static_cast<double>((sys_days(ymd) - kEpoch).count());
}

Cell convert_data(const extraction::workbook::Value& value) {
  struct Visit {
    Cell operator()(std::monostate) const { return {Empty{}}; }
    Cell operator()(double number) const { return {number}; }
    Cell operator()(const std::string& text) const { return {text}; }
    Cell operator()(bool truth) const { return {truth}; }
    Cell operator()(const extraction::workbook::DateTime& dt) const {
      // Durations are amounts, not calendar days, so they stay plain numbers.
      if (dt.duration || !std::isfinite(dt.serial)) return {dt.serial};
      // floor, not trunc, keeps the time part non-negative for serials below zero: -0.25 becomes
      // day -1 plus 0.75.
      const double whole = std::floor(dt.serial);
      auto ymd = date_of_days(whole);
      if (!ymd || !(std::fabs(dt.serial) < 1e9)) return {dt.serial};
      // Rounding to milliseconds absorbs floating-point error, so a stored 08:30 doesn't show as
      // 08:29:59. For 45306.5 this gives 43,200,000 and the text "2024-01-15 12:00:00".
      auto ms = static_cast<long long>(std::llround((dt.serial - whole) * 86'400'000.0));
      if (ms >= 86'400'000) {  // rounded up to the next midnight
        ymd = date_of_days(whole + 1);
        if (!ymd) return {dt.serial};
        ms = 0;
      }
      std::string text = ymd_text(*ymd);
      if (ms != 0) {
        const long long s = ms / 1000;
        text += fmt::format(" {:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
      }
      return {Date{std::move(text), dt.serial}};
    }
    Cell operator()(const extraction::workbook::IsoText& iso) const {
      if (iso.duration) return {iso.text};
      // Keeps the text as stored and adds the serial for calculation. A text that is no valid date
      // becomes an ordinary text cell; collect_broken_date picks out the same values by the same
      // test.
      if (auto serial = iso_to_serial(iso.text)) return {Date{iso.text, *serial}};
      return {iso.text};
    }
    Cell operator()(extraction::workbook::CellError error) const {
      // Indexed by the numeric value of CellError, so the names must follow the order of that
      // enum.
      static constexpr std::array<std::string_view, 8> kNames = {"Null", "Div0", "Value", "Ref",
                                                                 "Name", "Num",  "NA",    "GettingData"};
      return {"#" + std::string(kNames[static_cast<std::size_t>(error)])};
    }
  };
  return std::visit(Visit{}, value);
}

void collect_broken_date(const extraction::workbook::Value& value, std::vector<std::string>& broken) {
  const auto* iso = std::get_if<extraction::workbook::IsoText>(&value);
  if (!iso || iso->duration || iso_to_serial(iso->text)) return;
  if (broken.size() >= 5) return;
  for (const std::string& kept : broken)
    if (kept == iso->text) return;
  broken.push_back(iso->text);
}

// ---- numbers ----

std::optional<ParsedNumber> parse_number_str(std::string_view input) {
  ParsedNumber parsed;
  std::string_view text = trimmed(input);
  if (text.empty()) return std::nullopt;
  bool parenthesised = false;
  // Accounting style: "(1.234,50 €)" is read as -1234.5. The size check keeps a lone bracket from
  // matching both ends.
  if (text.size() > 1 && text.front() == '(' && text.back() == ')') {
    parenthesised = true;
    text = trimmed(text.substr(1, text.size() - 2));
  }
  std::size_t lead = 0;
  while (lead < text.size() && is_ascii_letter(text[lead])) ++lead;
  // Letters that are no currency code stay in the text and make the digit check below fail, so "ca
  // 12" is not a number.
  if (lead > 0 && is_currency_code(text.substr(0, lead))) {
    text = trimmed(text.substr(lead));
    parsed.currency = true;
    if (text.empty()) return std::nullopt;
  }
  if (!text.empty() && is_ascii_letter(text.back())) {
    std::size_t start = text.size();
    while (start > 0 && is_ascii_letter(text[start - 1])) --start;
    if (is_currency_code(text.substr(start))) {
      text = trimmed(text.substr(0, start));
      parsed.currency = true;
    }
  }
  std::string clean;
  for (std::size_t at = 0; at < text.size();) {
    // ASCII bytes are their own scalars: the decoder is for the rest (a column of numbers is
    // millions of these calls).
    if (const auto b = static_cast<unsigned char>(text[at]); b < 0x80) {
      ++at;
      // Spaces and apostrophes group digits, so "1 234" and "1'234" both become 1234.
      if (b == ' ' || b == '\'') continue;
      if (b == '%')
        parsed.percent = true;
      else if (b == '$')
        parsed.currency = true;
      else
        clean += static_cast<char>(b);
      continue;
    }
    const auto step = base::decode_utf8_step(text, at);
    // A zero length would stall the loop, so the rest of the text is taken as one piece.
    const std::size_t length = step.length == 0 ? text.size() - at : step.length;
    const std::string_view piece = text.substr(at, length);
    at += length;
    switch (step.scalar.value_or(U'\uFFFD')) {
      case U' ':
      case U'\'':
      case U'\u00A0':
      case U'\u2009':
      case U'\u2019':
      case U'\u202F': break;
      case U'%': parsed.percent = true; break;
      case U'$':
      case U'\u00A3':
      case U'\u00A5':
      case U'\u20A3':
      case U'\u20AC':
      case U'\u20B9': parsed.currency = true; break;
      // Any other character is kept on purpose: the digit check then rejects the whole text
      // instead of reading part of it.
      default: clean += piece;
    }
  }
  double sign = 1;
  std::string_view body = clean;
  if (body.empty()) return std::nullopt;
  // The sign is taken off first, because the count below allows only digits, dots and commas.
  if (body.front() == '-') {
    sign = -1;
    body.remove_prefix(1);
  } else if (body.front() == '+') {
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  std::size_t dots = 0, commas = 0, digits = 0;
  for (char c : body) {
    if (c == '.') {
      ++dots;
    } else if (c == ',') {
      ++commas;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  std::string number;
  if (dots > 0 && commas > 0) {
    // With both separators present, the later one is the decimal mark: "1.234,50" and "1,234.50"
    // both give 1234.50.
    const bool german = body.rfind(',') > body.rfind('.');
    for (char c : body) {
      if (german ? c == '.' : c == ',') continue;
      number += c == ',' ? '.' : c;
    }
  } else if (commas > 0) {
    for (char c : body) {
      if (c == ',') {
        // A single comma is a decimal mark, so "1,234" is 1.234. Several are thousands separators,
        // so "1,234,567" is 1234567.
        if (commas == 1) number += '.';
      } else {
        number += c;
      }
    }
  } else if (dots > 1) {
    for (char c : body)
      if (c != '.') number += c;
  } else if (dots == 1) {
    const std::size_t dot = body.find('.');
    // One dot with one to three digits before it and exactly three after it separates thousands:
    // "1.234" becomes 1234 and is flagged. "12.50" and "1234.567" keep their decimal point.
    if (dot >= 1 && dot <= 3 && body.size() - dot - 1 == 3) {
      number = std::string(body.substr(0, dot)) + std::string(body.substr(dot + 1));
      parsed.thousands_dot = true;
    } else {
      number = body;
    }
  } else {
    number = body;
  }
  if (number == ".") return std::nullopt;
  double value = 0;
  const auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  // The end check also catches a repeated decimal mark: "1.234,5,6" becomes "1234.5.6", where
  // from_chars stops at the second point.
  if (error != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  value *= sign;
  if (parenthesised) value = -value;
  parsed.value = value;
  return parsed;
}

// ---- typing ----

std::string detect_column_type(const std::vector<const Row*>& data, std::size_t index) {
  std::uint64_t values = 0, dates = 0, truths = 0, numbers = 0, texts = 0;
  const std::size_t looked = std::min<std::size_t>(data.size(), 500);
  for (std::size_t r = 0; r < looked; ++r) {
    const Row& row = *data[r];
    // Short rows and blank cells don't count, so gaps have no effect on the type.
    if (index >= row.size() || is_blank(row[index])) continue;
    ++values;
    const auto& value = row[index].value;
    if (std::holds_alternative<Date>(value)) {
      ++dates;
    } else if (std::holds_alternative<bool>(value)) {
      ++truths;
    } else if (std::holds_alternative<double>(value)) {
      // Text that reads as a number counts the same as a real number. std::get can't throw here,
      // since every other kind has been handled above.
      ++numbers;
    } else if (parse_number_str(std::get<std::string>(value))) {
      ++numbers;
    } else {
      ++texts;
    }
  }
  if (values == 0) return "empty";
  if (dates == values) return "date";
  if (truths == values) return "boolean";
  if (numbers == values) return "number";
  if (texts == values) return "text";
  // Up to one fifth of other values is tolerated: 4 of 5 gives 20 >= 20 and "number", 3 of 5 gives
  // 15 >= 20, which fails, and "mixed".
  if (numbers * 5 >= values * 4) return "number";
  return "mixed";
}

std::vector<TableColumn> describe_columns(const Row* header, const std::vector<const Row*>& data, std::size_t width) {
  std::vector<TableColumn> columns;
  columns.reserve(width);
  for (std::size_t i = 0; i < width; ++i) {
    TableColumn column{column_letter(i), {}, detect_column_type(data, i)};
    if (header && i < header->size()) column.name = (*header)[i].display();
    // Applies without a header row, past the end of a short one and for blank header cells, so
    // every column has a name.
    if (trimmed(column.name).empty()) column.name = column.letter;
    columns.push_back(std::move(column));
  }
  return columns;
}

}  // namespace extraction::table_compute
