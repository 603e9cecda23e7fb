/*
 * Reads parsed JSON values into C++ types and words the refusal when a value does not fit. A
 * reader tests the JSON type first, then the range or the name, and returns the value or a failure
 * built by one of the text functions, which name the offending value through describe_unexpected.
 * The integer readers share to_integer, and the list reader passes its items through to_string.
 * The functions at the end turn byte offsets into lines and columns for faults in a longer text.
 * They share no state and need no order of calls.
 */
#include "base/json_arguments.h"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <type_traits>

#include "base/debug_quoted.h"

namespace base {
namespace {

// A JSON value of another type gives invalid_type, an integer outside T's range invalid_value: for
// u8, 300 gives "invalid value: integer `300`, expected u8", while 5.0 gives "invalid type:
// floating point `5.0`, expected u8".
template <class T>
Result<T> to_integer(const nlohmann::json& v, std::string_view wanted) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared at 64 bits before the cast, which would otherwise wrap: 256 would become 0 as a u8.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, wanted));
    return static_cast<T>(u);
  }
  // is_number_integer is true for unsigned values as well, so the unsigned branch has to come
  // first; read as int64, a value above its maximum would turn negative. A non-negative value can
  // still arrive here when the JSON was built from a signed C++ integer.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) {
      // An unsigned T refuses any negative; a signed one compares with its own minimum, so -1
      // passes for i64 and fails for u64.
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return fail(invalid_value(v, wanted));
      } else {
        return fail(invalid_value(v, wanted));
      }
    } else if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail(invalid_value(v, wanted));
    }
    return static_cast<T>(i);
  }
  return fail(invalid_type(v, wanted));
}

}  // namespace

std::string shortest_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";

  // Shortest digits from the scientific form, then laid out positionally: the fixed form of
  // to_chars would print exact digits of large values (1e23 as 99999999999999991611392).
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. At
  // most 17 digits with sign, point and exponent fit easily in the buffer, so ec needs no check.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  auto e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  auto exp_text = sci.substr(e_pos + 1);
  // from_chars takes a leading minus but not a plus, so "+23" must lose its sign or the exponent
  // would stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int point = exponent + 1;  // digits before the decimal point
  // Zeros fill the gap after the point: 1.5e-03 has digits "15" and point -2, which gives
  // "0.0015".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // All digits lie before the point: 1e+23 has one digit and point 24, so 23 zeros follow, then
    // ".0".
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    // The point falls inside the digits: 1.234e+01 has digits "1234" and point 2, giving "12.34".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_unexpected(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Type::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Type::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    // shortest_decimal keeps the ".0" of a whole number, so 5.0 is not mistaken for an integer in
    // the text.
    case Type::number_float: return fmt::format("floating point `{}`", shortest_decimal(v.get<double>()));
    case Type::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Type::null: return "null";
    case Type::array: return "sequence";
    case Type::object: return "map";
    case Type::binary: return "byte array";
    case Type::discarded: break;
  }
  return "null";
}

std::string invalid_type(const nlohmann::json& found, std::string_view wanted) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), wanted);
}

std::string invalid_value(const nlohmann::json& found, std::string_view wanted) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(found), wanted);
}

std::string unknown_variant(std::string_view value, std::span<const std::string_view> allowed) {
  switch (allowed.size()) {
    case 0: return fmt::format("unknown variant `{}`, there are no variants", value);
    case 1: return fmt::format("unknown variant `{}`, expected `{}`", value, allowed[0]);
    case 2: return fmt::format("unknown variant `{}`, expected `{}` or `{}`", value, allowed[0], allowed[1]);
    // The separator closes one backtick pair and opens the next, while the format string supplies
    // the outermost two: `a`, `b`, `c`.
    default: return fmt::format("unknown variant `{}`, expected one of `{}`", value, fmt::join(allowed, "`, `"));
  }
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length(std::size_t found, std::string_view wanted) {
  return fmt::format("invalid length {}, expected {}", found, wanted);
}

Result<std::string> to_string(const nlohmann::json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<bool> to_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::uint8_t> to_u8(const nlohmann::json& v) { return to_integer<std::uint8_t>(v, "u8"); }
Result<std::uint16_t> to_u16(const nlohmann::json& v) { return to_integer<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> to_u32(const nlohmann::json& v) { return to_integer<std::uint32_t>(v, "u32"); }
Result<std::uint64_t> to_u64(const nlohmann::json& v) { return to_integer<std::uint64_t>(v, "u64"); }
Result<std::int64_t> to_i64(const nlohmann::json& v) { return to_integer<std::int64_t>(v, "i64"); }

Result<double> to_f64(const nlohmann::json& v) {
  // Integers are accepted too; one beyond 2^53 may be rounded to the nearest double.
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<std::vector<std::string>> to_string_list(const nlohmann::json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // The first item that is not a string ends the reading with its own error, and the items
    // gathered so far are dropped.
    ASSIGN_OR_RETURN(auto s, to_string(item));
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::string> to_variant(const nlohmann::json& v, std::span<const std::string_view> allowed) {
  auto check_name = [&](const std::string& name) -> Result<std::string> {
    for (auto a : allowed)
      if (a == name) return name;
    return fail(unknown_variant(name, allowed));
  };
  if (v.is_string()) return check_name(v.get_ref<const std::string&>());
  if (!v.is_object()) return fail(invalid_type(v, "string or map"));
  // An empty object is refused here as well, so begin() below has an entry to point at.
  if (v.size() != 1) return fail(invalid_value(v, "map with a single key"));
  const auto& [key, value] = *v.get_ref<const nlohmann::json::object_t&>().begin();
  // The name is checked before its value, so {"x": 5} with an unknown x reports the variant, not
  // the 5.
  ASSIGN_OR_RETURN(auto name, check_name(key));
  if (!value.is_null()) return fail(invalid_type(value, "unit"));
  return name;
}

std::string line_column(std::string_view all, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < all.size(); ++i) {
    if (all[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

std::string at_line_column(std::string_view all, std::string_view part, std::string_view message) {
  return fmt::format("{} at {}", message, line_column(all, std::size_t(part.data() - all.data())));
}

std::string scan_error_text(std::string_view all, std::string_view reason) {
  constexpr std::string_view kAtByte = " at byte ";
  // Searched from the back, so the same words quoted earlier in the reason stay part of the
  // message.
  auto cut = reason.rfind(kAtByte);
  if (cut == std::string_view::npos) return std::string(reason);
  std::size_t offset = 0;
  const char* digits = reason.data() + cut + kAtByte.size();
  std::from_chars(digits, reason.data() + reason.size(), offset);
  return fmt::format("{} at {}", reason.substr(0, cut), line_column(all, offset));
}

}  // namespace base
