/*
 * Checks the readers that turn JSON values into C++ values, and the exact error texts they give
 * when they refuse one. Most tests walk a table of inputs and wanted texts, and the reader tests
 * look at a result that holds either a value or an error string. Texts are compared character by
 * character, so a changed quote, backtick or comma in an error builder fails here. The last two
 * tests turn a byte offset in a text into a line and a column. The tests share no state, so their
 * order does not matter.
 */
#include "base/json_arguments.h"

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;

// One phrase must serve three builders: invalid_type and invalid_value have to embed exactly what
// describe_unexpected gives. Strings are quoted and escaped, so a real line feed shows as a
// backslash and an n. Numbers and booleans stand in backticks, while null, arrays and objects are
// named without their content.
TEST(JsonArgumentsTest, DescribesEveryJsonKind) {
  struct Case {
    json value;
    std::string want;
  };
  // The integers cover both ways nlohmann stores them: 7 built from an int is signed, while
  // 18446744073709551615, above the signed 64-bit maximum, is parsed as unsigned. Both must come
  // out as "integer".
  const Case cases[] = {
      {json("a\"b"), R"(string "a\"b")"},
      {json("line\n"), R"(string "line\n")"},
      {json(-5), "integer `-5`"},
      {json(7), "integer `7`"},
      {json::parse("18446744073709551615"), "integer `18446744073709551615`"},
      {json::parse("-9223372036854775808"), "integer `-9223372036854775808`"},
      {json(2.0), "floating point `2.0`"},
      {json(-0.5), "floating point `-0.5`"},
      {json(true), "boolean `true`"},
      {json(false), "boolean `false`"},
      {json(nullptr), "null"},
      {json::array({1, 2}), "sequence"},
      {json::object(), "map"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::describe_unexpected(c.value), c.want);
    EXPECT_EQ(base::invalid_type(c.value, "a string"), "invalid type: " + c.want + ", expected a string");
    EXPECT_EQ(base::invalid_value(c.value, "u32"), "invalid value: " + c.want + ", expected u32");
  }
}

// The text holds the fewest digits that read back as the same double, has no exponent, and has at
// least one digit after the point. So 1.5e-7 becomes 0.00000015, with six zeros between the point
// and the digits 15.
TEST(JsonArgumentsTest, FormatsFloatsPositionally) {
  struct Case {
    double value;
    std::string want;
  };
  // Wanted results are texts because numbers would not do: 0.0 equals -0.0, and NaN equals
  // nothing. The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it is
  // already 9007199254740992 before the call.
  const Case cases[] = {
      {2.0, "2.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e21, "1000000000000000000000.0"},
      {1e23, "100000000000000000000000.0"},
      {1.5e-7, "0.00000015"},
      {1e-10, "0.0000000001"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::shortest_decimal(c.value), c.want) << c.want;

  // The largest double is about 1.7976931348623157e308: its 17 digits and 292 zeros make the 309
  // digits before the point.
  const std::string max = base::shortest_decimal(std::numeric_limits<double>::max());
  EXPECT_EQ(max, "17976931348623157" + std::string(292, '0') + ".0");
  // The smallest positive double is about 4.94e-324, and the single digit 5 is enough to read it
  // back, so it stands at place 324 after 323 zeros.
  const std::string min = base::shortest_decimal(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(min, "0." + std::string(323, '0') + "5");
}

// The ending depends on how many names are allowed: none, one, two joined by "or", and from three
// on a "one of" list in the order given.
TEST(JsonArgumentsTest, UnknownVariantListsTheAllowedNames) {
  using List = std::vector<std::string_view>;
  struct Case {
    List allowed;
    std::string want;
  };
  const Case cases[] = {
      {{}, "unknown variant `x`, there are no variants"},
      {{"a"}, "unknown variant `x`, expected `a`"},
      {{"a", "b"}, "unknown variant `x`, expected `a` or `b`"},
      {{"a", "b", "c"}, "unknown variant `x`, expected one of `a`, `b`, `c`"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::unknown_variant("x", c.allowed), c.want);
  const List one = {"a"};
  // Unlike a string in describe_unexpected, the name goes between the backticks as it is: the
  // quote and the line feed are not escaped.
  EXPECT_EQ(base::unknown_variant("q\"\n", one), "unknown variant `q\"\n`, expected `a`");
  EXPECT_EQ(base::missing_field("path"), "missing field `path`");
  EXPECT_EQ(base::duplicate_field("path"), "duplicate field `path`");
  EXPECT_EQ(base::invalid_length(2, "struct ImportDecisionInput with 1 element"),
            "invalid length 2, expected struct ImportDecisionInput with 1 element");
  EXPECT_EQ(base::invalid_length(0, "struct ImportDecisionInput with 1 element"),
            "invalid length 0, expected struct ImportDecisionInput with 1 element");
}

// Two refusals are kept apart: a JSON value that is no integer is an invalid type, and an integer
// outside the range is an invalid value. 2.0 counts as a floating point number although it is
// whole, so to_u32 refuses it by type.
TEST(JsonArgumentsTest, IntegerReadersCheckTypeAndRange) {
  enum class Reader { U8, U32, U64, I64 };
  struct Case {
    Reader reader;
    std::string input;  // JSON text, parsed as the IPC layer would
    std::string error;  // empty when the value must be accepted
  };
  // Rows sit on the edges of the ranges: 4294967295 is 2^32 - 1 and passes, 4294967296 does not.
  // For I64, 9223372036854775808 is 2^63, one too many, and reaches the reader as an unsigned
  // value.
  const Case cases[] = {
      {Reader::U32, "0", ""},
      {Reader::U32, "4294967295", ""},
      {Reader::U32, "-1", "invalid value: integer `-1`, expected u32"},
      {Reader::U32, "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {Reader::U32, "2.0", "invalid type: floating point `2.0`, expected u32"},
      {Reader::U32, "\"5\"", "invalid type: string \"5\", expected u32"},
      {Reader::U32, "null", "invalid type: null, expected u32"},
      {Reader::U8, "255", ""},
      {Reader::U8, "256", "invalid value: integer `256`, expected u8"},
      {Reader::U8, "-3", "invalid value: integer `-3`, expected u8"},
      {Reader::U8, "true", "invalid type: boolean `true`, expected u8"},
      {Reader::U64, "18446744073709551615", ""},
      {Reader::U64, "-1", "invalid value: integer `-1`, expected u64"},
      {Reader::U64, "[]", "invalid type: sequence, expected u64"},
      {Reader::I64, "-9223372036854775808", ""},
      {Reader::I64, "9223372036854775807", ""},
      {Reader::I64, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {Reader::I64, "1.5", "invalid type: floating point `1.5`, expected i64"},
  };
  for (const auto& c : cases) {
    const json v = json::parse(c.input);
    // Accepted values must come back as the number written.
    std::string got_error, got_value;
    // Generic because the readers' results may hold different integer types. std::to_string
    // promotes an 8-bit value to int, so 255 gives the digits and not a character.
    auto take = [&](const auto& r) {
      if (r)
        got_value = std::to_string(*r);
      else
        got_error = r.error();
    };
    switch (c.reader) {
      case Reader::U8: take(base::to_u8(v)); break;
      case Reader::U32: take(base::to_u32(v)); break;
      case Reader::U64: take(base::to_u64(v)); break;
      case Reader::I64: take(base::to_i64(v)); break;
    }
    EXPECT_EQ(got_error, c.error) << c.input;
    // Comparing with the input text works because accepted rows are written in plain decimal form.
    // For a refused row the value must have stayed empty.
    EXPECT_EQ(got_value, c.error.empty() ? c.input : "") << c.input;
  }
  // Values built in code are signed integers in nlohmann; they must read the same.
  EXPECT_EQ(base::to_u32(json(7)), 7u);
  EXPECT_EQ(base::to_u32(json(-1)).error(), "invalid value: integer `-1`, expected u32");
}

TEST(JsonArgumentsTest, ScalarAndListReaders) {
  EXPECT_EQ(base::to_string(json("hi")), "hi");
  EXPECT_EQ(base::to_string(json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(base::to_bool(json(false)), false);
  EXPECT_EQ(base::to_bool(json(nullptr)).error(), "invalid type: null, expected a boolean");
  EXPECT_EQ(base::to_f64(json::parse("2")), 2.0);
  EXPECT_EQ(base::to_f64(json::parse("-1.5")), -1.5);
  // 2^64 - 1 has no exact double, so both sides round to 2^64; the reader accepts the loss instead
  // of refusing the integer.
  EXPECT_EQ(base::to_f64(json::parse("18446744073709551615")), 18446744073709551615.0);
  EXPECT_EQ(base::to_f64(json("x")).error(), R"(invalid type: string "x", expected f64)");

  EXPECT_EQ(base::to_string_list(json::parse(R"(["a","b"])")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(base::to_string_list(json::array()), std::vector<std::string>{});
  EXPECT_EQ(base::to_string_list(json("a")).error(), R"(invalid type: string "a", expected a sequence)");
  // One bad element fails the whole list, and its own error is passed on without the element's
  // index.
  EXPECT_EQ(base::to_string_list(json::parse(R"(["a",1])")).error(), "invalid type: integer `1`, expected a string");
}

// A variant comes either as a bare name or as an object with one key whose value is null.
TEST(JsonArgumentsTest, VariantReader) {
  constexpr std::array<std::string_view, 2> kAllowed = {"code", "text"};
  struct Case {
    std::string input;
    base::Result<std::string> want;
  };
  // The rows fix the order of the checks: string or map first, then a single key, then the name,
  // then the null value. Two keys are refused even when both names are allowed.
  const Case cases[] = {
      {R"("code")", "code"},
      {R"({"text":null})", "text"},
      {R"({"code":1})", base::fail("invalid type: integer `1`, expected unit")},
      {R"({"code":{}})", base::fail("invalid type: map, expected unit")},
      {R"({})", base::fail("invalid value: map, expected map with a single key")},
      {R"({"code":null,"text":null})", base::fail("invalid value: map, expected map with a single key")},
      {R"("Zorivu")", base::fail("unknown variant `Zorivu`, expected `code` or `text`")},
      {R"({"Zorivu":null})", base::fail("unknown variant `Zorivu`, expected `code` or `text`")},
      // The name is checked before the value.
      {R"({"Zorivu":1})", base::fail("unknown variant `Zorivu`, expected `code` or `text`")},
      {R"(5)", base::fail("invalid type: integer `5`, expected string or map")},
      {R"(null)", base::fail("invalid type: null, expected string or map")},
      {R"(["code"])", base::fail("invalid type: sequence, expected string or map")},
  };
  for (const auto& c : cases) EXPECT_EQ(base::to_variant(json::parse(c.input), kAllowed), c.want) << c.input;
}

TEST(JsonArgumentsTest, NamesTheLineAndColumnOfAByte) {
  const std::string_view all = "{\n  \"a\": 1,\n  \"b\": x\n}";
  struct Case {
    std::size_t offset;
    std::string want;
  };
  const Case cases[] = {
      {0, "line 1 column 1"},   {1, "line 1 column 2"},   // the line feed itself still ends line 1
      {2, "line 2 column 1"},   {19, "line 3 column 8"},  // the x
      {999, "line 4 column 2"},                           // past the end: the end
  };
  for (const auto& c : cases) EXPECT_EQ(base::line_column(all, c.offset), c.want) << c.offset;
  // Here the position is given as the rest of the text, a view into `all` that starts at byte 19,
  // not as a number.
  EXPECT_EQ(base::at_line_column(all, all.substr(19), "expected value"), "expected value at line 3 column 8");
}

TEST(JsonArgumentsTest, TurnsAScansByteIntoItsLineAndColumn) {
  const std::string_view all = "[\n1,\n]";
  EXPECT_EQ(base::scan_error_text(all, "expected value at byte 5"), "expected value at line 3 column 1");
  // Only the last " at byte " counts: a key may hold the words.
  EXPECT_EQ(base::scan_error_text(all, "duplicate key \"x at byte 1\" at byte 3"),
            "duplicate key \"x at byte 1\" at line 2 column 2");
  // A message without a byte position passes through unchanged.
  EXPECT_EQ(base::scan_error_text(all, "no position"), "no position");
}

}  // namespace
