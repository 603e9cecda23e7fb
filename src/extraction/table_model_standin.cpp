/*
 * Holds the value rules of a table: how text becomes a number, how values are shown, and how
 * columns get letter, name and type. parse_number_str is the centre, since detect_column_type
 * counts text as numeric when it parses. describe_columns combines letter, header text and
 * detected type for each column. The loader at the end splits delimited text into rows of text and
 * empty cells, so numbers stay text until something parses them. Apart from IssueBucket, which
 * gathers counts and examples, nothing is kept between calls.
 */
#include "extraction/table_compute.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"

namespace table_compute {
namespace {

// Entries must be three capital letters, because is_code folds its input to upper case and refuses
// any other length.
constexpr std::array<std::string_view, 19> kCodes = {"EUR", "USD", "CHF", "GBP", "JPY", "SEK", "NOK",
                                                     "DKK", "PLN", "CZK", "HUF", "RON", "BGN", "TRY",
                                                     "CAD", "AUD", "NZD", "CNY", "ISK"};

bool is_code(std::string_view letters) {
  if (letters.size() != 3) return false;
  std::string upper;
  for (char c : letters) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (auto code : kCodes)
    if (code == upper) return true;
  return false;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Gives the text used for names, comparisons and examples. Cell text is trimmed, and a date shows
// its stored text rather than its serial.
std::string Cell::display() const {
  struct Visit {
    std::string operator()(const Empty&) const { return {}; }
    std::string operator()(const std::string& text) const { return std::string(base::trim_unicode_white_space(text)); }
    std::string operator()(double number) const { return format_number(number); }
    // Without its own overload a bool would convert to double and show as 1 or 0.
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(const Date& date) const { return date.text; }
  };
  return std::visit(Visit{}, value);
}

// Strips parentheses, currency codes, symbols and spacing, then decides from the dots and commas
// which one marks the decimals. "(1.234,50 EUR)" loses its parentheses and its code, becomes
// 1234.50 and ends as -1234.5 with currency set. Anything left that is not a digit, dot or comma
// makes the whole text no number.
std::optional<ParsedNumber> parse_number_str(std::string_view text) {
  ParsedNumber out;
  auto s = base::trim_unicode_white_space(text);
  if (s.empty()) return std::nullopt;
  bool parens = false;
  if (s.size() > 1 && s.front() == '(' && s.back() == ')') {
    parens = true;
    s = base::trim_unicode_white_space(s.substr(1, s.size() - 2));
  }
  std::size_t lead = 0;
  while (lead < s.size() && ascii_letter(s[lead])) ++lead;
  // The whole run of letters has to be a code: "EUR 5" passes, while "EURO 5" keeps its letters
  // and is rejected further down.
  if (is_code(s.substr(0, lead))) {
    out.currency = true;
    s = s.substr(lead);
    s = base::trim_unicode_white_space(s);  // trims the start; the end was trimmed already
    if (s.empty()) return std::nullopt;
  }
  if (!s.empty() && ascii_letter(s.back())) {
    std::size_t start = s.size();
    while (start > 0 && ascii_letter(s[start - 1])) --start;
    if (is_code(s.substr(start))) {
      out.currency = true;
      s = base::trim_unicode_white_space_end(s.substr(0, start));
    }
  }
  std::string cleaned;
  for (std::size_t at = 0; at < s.size();) {
    const auto step = base::decode_utf8_step(s, at);
    // Invalid bytes become U+FFFD, which matches none of the skipped characters, so they stay in
    // and are rejected as non-digits.
    const char32_t ch = step.scalar.value_or(0xFFFD);
    const auto piece = s.substr(at, step.length);
    at += step.length;
    if (ch == U' ' || ch == U'\'' || ch == 0xA0 || ch == 0x2009 || ch == 0x2019 || ch == 0x202F) continue;
    if (ch == U'%') {
      // Only the flag is set and the value is not divided: "12 %" gives 12.
      out.percent = true;
      continue;
    }
    if (ch == U'$' || ch == 0xA3 || ch == 0xA5 || ch == 0x20A3 || ch == 0x20AC || ch == 0x20B9) {
      out.currency = true;
      continue;
    }
    cleaned += piece;
  }
  bool negative = false;
  std::string_view rest = cleaned;
  if (rest.empty()) return std::nullopt;
  // The sign is looked for after symbols are gone, so "-€5" and "€-5" read alike. A second sign
  // fails the digit check.
  if (rest.front() == '-') {
    negative = true;
    rest.remove_prefix(1);
  } else if (rest.front() == '+') {
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  std::size_t dots = 0, commas = 0, digits = 0;
  for (char c : rest) {
    if (c == '.')
      ++dots;
    else if (c == ',')
      ++commas;
    else if (c >= '0' && c <= '9')
      ++digits;
    else
      return std::nullopt;
  }
  if (digits == 0) return std::nullopt;
  std::string plain;
  if (dots && commas) {
    // With both marks present the later one is the decimal mark: "1.234,5" and "1,234.5" both give
    // 1234.5.
    const bool german = rest.rfind(',') > rest.rfind('.');
    for (char c : rest) {
      if (german) {
        if (c == '.') continue;
        plain += c == ',' ? '.' : c;
      } else if (c != ',') {
        plain += c;
      }
    }
  } else if (commas) {
    // A single comma is a decimal mark, so "1,5" gives 1.5; several can only group digits, so
    // "1,234,567" gives 1234567.
    for (char c : rest)
      if (commas == 1)
        plain += c == ',' ? '.' : c;
      else if (c != ',')
        plain += c;
  } else if (dots >= 2) {
    for (char c : rest)
      if (c != '.') plain += c;
  } else if (dots == 1) {
    const auto at = rest.find('.');
    // A single dot is ambiguous. With one to three digits before and exactly three after, it is
    // read as grouping, so "1.234" gives 1234 and the flag records that reading. "1.23" and
    // "1234.567" keep the dot as decimal mark.
    if (at >= 1 && at <= 3 && rest.size() - at - 1 == 3) {
      out.thousands_dot = true;
      plain = std::string(rest.substr(0, at)) + std::string(rest.substr(at + 1));
    } else {
      plain = rest;
    }
  } else {
    plain = rest;
  }
  if (plain == ".") return std::nullopt;
  double number = 0;
  std::string padded = plain;
  if (padded.front() == '.') padded.insert(padded.begin(), '0');
  if (padded.back() == '.') padded.pop_back();
  // from_chars ignores the locale and expects a dot, which is why the text was rewritten first.
  // The check on end refuses leftovers such as the second dot in "12.3.4".
  const auto [end, ec] = std::from_chars(padded.data(), padded.data() + padded.size(), number);
  if (ec != std::errc() || end != padded.data() + padded.size()) return std::nullopt;
  if (negative) number = -number;
  if (parens) number = -number;
  out.value = number;
  return out;
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double whole = std::trunc(value);
  // Whole values print without decimals; the bound also keeps the cast to long long in range.
  if (std::fabs(value) < 1e15 && std::fabs(value - whole) < std::numeric_limits<double>::epsilon()) {
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(whole));
    return std::string(buf, end);
  }
  // Large enough for the longest double in fixed form: 309 digits, sign, dot and six decimals.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  // Zeros are stripped before the dot: "0.300000" becomes "0.3" and "20.000000" becomes "20." and
  // then "20". The dot stops the first loop, so zeros of the whole part survive.
  std::string text(buf, end);
  while (!text.empty() && text.back() == '0') text.pop_back();
  while (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string column_letter(std::size_t index) {
  std::string letters;
  while (true) {
    letters += static_cast<char>('A' + index % 26);
    if (index < 26) break;
    // Letters have no zero digit, hence the minus one: 27 gives B, then 27 / 26 - 1 = 0 gives A,
    // which reversed is "AB".
    index = index / 26 - 1;
  }
  return {letters.rbegin(), letters.rend()};
}

// Only min, max and median of dates are days themselves and print as one; results of other
// operations on a date column stay plain numbers. Serial 45000.75 loses its time of day and gives
// 2023-03-15. No value gives empty text.
std::string render_value(std::string_view column_type, std::string_view op, std::optional<double> value) {
  if (!value) return {};
  // Finiteness and size are checked before the cast to whole days, and the limit keeps the year
  // within what chrono can hold.
  if (column_type == "date" && (op == "min" || op == "max" || op == "median") && std::isfinite(*value) &&
      std::fabs(*value) < 1e7) {
    using namespace std::chrono;
    const sys_days day = sys_days(year{1899} / December / 30) + days(static_cast<long long>(std::trunc(*value)));
    const year_month_day ymd(day);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
  }
  return format_number(*value);
}

// Every call counts, but only the first five distinct, non-blank texts are kept as examples.
void IssueBucket::record(std::string text) {
  ++count;
  const auto trimmed = base::trim_unicode_white_space(text);
  if (trimmed.empty() || examples.size() >= 5) return;
  for (const auto& seen : examples)
    if (seen == trimmed) return;
  examples.emplace_back(trimmed);
}

namespace {

bool contributes(const Row& row, std::size_t index) {
  if (index >= row.size()) return false;
  const auto& v = row[index].value;
  if (std::holds_alternative<Empty>(v)) return false;
  if (const auto* text = std::get_if<std::string>(&v)) return !base::trim_unicode_white_space(*text).empty();
  return true;
}

}  // namespace

// Judges a column by its first 500 rows, leaving out blank and missing cells. Text that parses as
// a number counts as a number.
std::string detect_column_type(const std::vector<const Row*>& data, std::size_t index) {
  std::uint64_t values = 0, dates = 0, bools = 0, numbers = 0, texts = 0;
  for (std::size_t r = 0; r < data.size() && r < 500; ++r) {
    if (!contributes(*data[r], index)) continue;
    ++values;
    const auto& v = (*data[r])[index].value;
    if (std::holds_alternative<Date>(v))
      ++dates;
    else if (std::holds_alternative<bool>(v))
      ++bools;
    else if (std::holds_alternative<double>(v))
      ++numbers;
    else if (parse_number_str(std::get<std::string>(v)))
      ++numbers;
    else
      ++texts;
  }
  // Must come first: with no values, the next test would compare 0 with 0 and report "date".
  if (values == 0) return "empty";
  if (dates == values) return "date";
  if (bools == values) return "boolean";
  if (numbers == values) return "number";
  if (texts == values) return "text";
  // Four fifths are enough for "number", tested in whole numbers: 8 of 10 gives 40 >= 40 and
  // passes, 7 of 10 gives 35 and is "mixed".
  if (numbers * 5 >= values * 4) return "number";
  return "mixed";
}

// A null header, a header row that is too short or a blank header cell all leave the column named
// by its letter. Equal names are kept as they are.
std::vector<TableColumn> describe_columns(const Row* header, const std::vector<const Row*>& data, std::size_t width) {
  std::vector<TableColumn> columns;
  columns.reserve(width);
  for (std::size_t i = 0; i < width; ++i) {
    TableColumn column{.letter = column_letter(i), .name = {}, .type = detect_column_type(data, i)};
    if (header && i < header->size()) column.name = (*header)[i].display();
    if (base::trim_unicode_white_space(column.name).empty()) column.name = column.letter;
    columns.push_back(std::move(column));
  }
  return columns;
}

std::optional<std::string> too_large_message(std::uint64_t rows, std::uint64_t width) {
  // The product is taken in 128 bits so that no size wraps round into the allowed range.
  const unsigned __int128 cells = static_cast<unsigned __int128>(rows) * width;
  // A table of exactly the limit is still accepted, and no message means that it fits.
  if (cells <= kMaxTableCells) return std::nullopt;
  std::string cells_text;
  for (auto rest = cells; rest != 0; rest /= 10)
    cells_text.insert(cells_text.begin(), static_cast<char>('0' + rest % 10));
  return fmt::format(
      "Die Tabelle ist mit {} Zeilen × {} Spalten ({} Zellen) zu groß; das Limit liegt bei {} Zellen. Ein einzelnes "
      "Tabellenblatt über 'sheet' auswählen oder die Datei vorher aufteilen.",
      rows, width, cells_text, kMaxTableCells);
}

// Strings come back without quotes, numbers and truth values in their JSON spelling; null, arrays
// and objects give empty text.
std::string json_text(const nlohmann::json* value) {
  if (!value || value->is_null() || value->is_array() || value->is_object()) return {};
  if (value->is_string()) return value->get<std::string>();
  return value->dump();
}

// Delimited text only, split at the separator without quoting, for the command's tests.
base::Result<LoadedTable> load_table_bytes(std::string_view bytes, std::string_view extension,
                                           std::optional<std::string_view> sheet) {
  if (extension != "csv" && extension != "tsv")
    return std::unexpected("Die Tabellendatei konnte nicht gelesen werden.");
  LoadedTable table{.kind = std::string(extension), .sheet = {}, .sheets = {}, .notes = {}, .rows = {}};
  const char separator =
      extension == "tsv" ? '\t' : (bytes.substr(0, bytes.find('\n')).find(';') != std::string_view::npos ? ';' : ',');
  while (!bytes.empty()) {
    const auto end = std::min(bytes.find('\n'), bytes.size());
    std::string_view line = bytes.substr(0, end);
    // The last line may have no line break, and removing end + 1 characters would then go past the
    // end of the view.
    bytes.remove_prefix(std::min(end + 1, bytes.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    Row row;
    // Yields one field more than there are separators: "a;;b" gives three cells, the middle one
    // empty, and a blank line gives one empty cell.
    while (true) {
      const auto at = line.find(separator);
      const auto field = line.substr(0, at);
      row.push_back(field.empty() ? Cell{} : Cell{std::string(field)});
      if (at == std::string_view::npos) break;
      line.remove_prefix(at + 1);
    }
    table.rows.push_back(std::move(row));
  }
  // Only empty rows at the end go; those between filled rows stay, so row positions are kept.
  while (!table.rows.empty() &&
         std::ranges::all_of(table.rows.back(), [](const Cell& c) { return std::holds_alternative<Empty>(c.value); }))
    table.rows.pop_back();
  return table;
}

}  // namespace table_compute
