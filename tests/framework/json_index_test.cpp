/*
 * Checks the JSON scanner through its public calls: the index of top-level members, plain
 * validation, the length of a leading value, the elements of an array and the decoded text of a
 * string. Most tests are tables of texts with an expected verdict, and many expected errors carry
 * the exact byte offset, so moving the point where a fault is reported breaks them. For number
 * range and long strings, nlohmann's parser is a second opinion that the scanner must agree with.
 * Texts around the nesting limit come from one shared helper.
 */
#include "framework/json_index.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace framework {
namespace {

TEST(JsonIndexTest, RecordsTopLevelMemberTexts) {
  // The "}" inside the inner string must not close the object, and the repeated "a" gives one name
  // two values.
  std::string text = R"( {"a" : [1, {"x":"}"}] , "b\u00e9":"s\"t", "a":null} )";
  auto index = JsonIndex::scan(text);
  ASSERT_TRUE(index);
  ASSERT_TRUE(index->is_object());
  EXPECT_EQ(index->member("a"), "null");  // the last occurrence wins
  EXPECT_EQ(index->member("b\xC3\xA9"), R"("s\"t")");
  EXPECT_FALSE(index->member("x"));
  // Both occurrences of "a" stay in the list; only the lookup by name prefers the last one.
  EXPECT_EQ(index->members().size(), 3u);
}

TEST(JsonIndexTest, AcceptsEveryKindOfValue) {
  for (const char* ok : {"{}", "[]", "0", "-0.5e+3", "\"\"", "true", "null", "[[[]],{}]", "\"\\ud83d\\ude00\""}) {
    EXPECT_TRUE(validate_json(ok)) << ok;
  }
}

// A number that passed the scan must parse: one beyond a double's range is refused where it starts,
// one below it reads as zero.
TEST(JsonIndexTest, NumbersBeyondTheRangeOfADoubleAreRefused) {
  struct Case {
    std::string text;
    std::string reason;  // empty: valid
  };
  // Digits and exponent are judged together: 0.000001e320 is 1e314 and too large, while
  // 123456789e-316 is about 1.2e-308 and fits. A zero stays valid under a huge exponent, and
  // exponents too long for an integer type still need the right verdict. The offset is that of the
  // number's first character, the minus sign included.
  const Case cases[] = {
      {"1e400", "number out of range at byte 0"},
      {"[0,-0,5e501]", "number out of range at byte 6"},
      {" -9999.99975e99999999", "number out of range at byte 1"},
      {"5e+9999999999999999999999999", "number out of range at byte 0"},
      {"0.000001e320", "number out of range at byte 0"},
      {"{\"a\":" + std::string(400, '9') + "}", "number out of range at byte 5"},
      {"1.7976931348623157e308", ""},
      {"1e-400", ""},
      {"-0.0000e-99999999999", ""},
      {"0e999999", ""},
      {"123456789e-316", ""},
      {std::string(300, '9'), ""},
  };
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_EQ(validate_json(c.text, &reason), c.reason.empty()) << c.text.substr(0, 40);
    EXPECT_EQ(reason, c.reason) << c.text.substr(0, 40);
    // The scanner's verdict must match the parser's, or a text that passed the scan could still
    // fail to parse later.
    EXPECT_EQ(nlohmann::json::accept(c.text), c.reason.empty()) << c.text.substr(0, 40);
  }
}

TEST(JsonIndexTest, RefusesMalformedText) {
  // Among these are a raw control character, a byte that is not UTF-8, half a surrogate pair, a
  // leading zero and text after a complete value.
  const char* bad[] = {"",         "{",          "{\"a\"}", "{\"a\":}", "[1,]", "01",          "1.",
                       "-",        "tru",        "\"\\x\"", "\"a",      "{} x", "\"\\ud800\"", "\"\x01\"",
                       "\"\xFF\"", "{\"a\":1,}", "[1 2]",   "nul"};
  for (const char* b : bad) {
    std::string error;
    EXPECT_FALSE(validate_json(b, &error)) << b;
    EXPECT_FALSE(error.empty()) << b;
  }
}

// Wraps inner in the given number of containers. An object needs a value after its key, so an
// empty inner becomes null there: nested(2, '{') gives {"k":{"k":null}}, while nested(2) gives
// [[]].
std::string nested(std::size_t levels, char open = '[', std::string_view inner = "") {
  const char close = open == '[' ? ']' : '}';
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open == '[' ? "[" : "{\"k\":";
  text += inner.empty() ? (open == '[' ? "" : "null") : inner;
  text += std::string(levels, close);
  return text;
}

TEST(JsonIndexTest, NestingIsLimitedWithTheOutermostCounted) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {nested(kMaxJsonDepth), true},
      {nested(kMaxJsonDepth + 1), false},
      {nested(kMaxJsonDepth, '{'), true},
      {nested(kMaxJsonDepth + 1, '{'), false},
      // An empty innermost container is a level too.
      {nested(kMaxJsonDepth - 1, '[', "[]"), true},
      {nested(kMaxJsonDepth, '[', "{}"), false},
      {"{\"a\":" + nested(kMaxJsonDepth - 1) + "}", true},
      {"{\"a\":" + nested(kMaxJsonDepth) + "}", false},
      // Deep enough to end a recursive walk; the scan itself does not recurse.
      {nested(100000), false},
      {nested(100000, '{'), false},
  };
  for (const Case& c : cases) {
    auto index = JsonIndex::scan(c.text);
    EXPECT_EQ(index.has_value(), c.ok) << c.text.substr(0, 40) << " (" << c.text.size() << " bytes)";
    // The error may be read only when the scan failed, so a case that is wrongly accepted is
    // reported above and not touched here.
    if (!c.ok && !index) {
      EXPECT_EQ(index.error().kind, JsonScanError::Kind::Depth);
      EXPECT_TRUE(index.error().reason.starts_with("JSON nested deeper than 128 levels at byte "))
          << index.error().reason;
    }
  }
  // The limit is an option and is inclusive: 100000 levels pass under a limit of 100000, three
  // fail under a limit of 2.
  EXPECT_TRUE(JsonIndex::scan(nested(100000), {.max_depth = 100000}));
  EXPECT_FALSE(JsonIndex::scan(nested(3), {.max_depth = 2}));
}

TEST(JsonIndexTest, AFaultNamesTheTopLevelMemberThatHoldsIt) {
  struct Case {
    std::string text;
    JsonScanError::Kind kind;
    std::optional<std::string> member;
    const char* reason;
  };
  // In the first case the object is level 1 and its arrays start at byte 15, so the 128th array is
  // level 129 and sits at byte 15 + 127 = 142. A fault between two members, or in a text whose top
  // level is an array, names no member.
  const Case cases[] = {
      {R"({"id":1,"args":)" + nested(200) + "}", JsonScanError::Kind::Depth, "args",
       "JSON nested deeper than 128 levels at byte 142"},
      {"{\"id\":1,\"cmd\":\"\xFF\"}", JsonScanError::Kind::Encoding, "cmd", "invalid UTF-8 at byte 15"},
      {R"({"id":1,"cmd":tru})", JsonScanError::Kind::Syntax, "cmd", "invalid literal at byte 14"},
      {R"({"id":1 "cmd":1})", JsonScanError::Kind::Syntax, std::nullopt, "expected ',' or '}' at byte 8"},
      {nested(129), JsonScanError::Kind::Depth, std::nullopt, "JSON nested deeper than 128 levels at byte 128"},
      {R"({"id":1,"args":{"x":1e999}})", JsonScanError::Kind::Range, "args", "number out of range at byte 20"},
  };
  for (const Case& c : cases) {
    auto index = JsonIndex::scan(c.text);
    ASSERT_FALSE(index) << c.text;
    EXPECT_EQ(index.error().kind, c.kind) << c.text;
    EXPECT_EQ(index.error().member, c.member) << c.text;
    EXPECT_EQ(index.error().reason, c.reason) << c.text;
  }
}

TEST(JsonIndexTest, RefusedDuplicateKeysFailAtTheirSecondName) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;  // nullopt: accepted
    std::optional<std::string> member = std::nullopt;
  };
  // The offset is the opening quote of the repeated name. The member is the top-level one whose
  // value contains the repeat, so a repeat among the top-level names themselves leaves it unset.
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"(duplicate key "a" at byte 7)"},
      {R"({"a":1,"b":{"x":1,"y":2,"x":3}})", R"(duplicate key "x" at byte 24)", "b"},
      {R"([{"k":1},{"k":1,"k":2}])", R"(duplicate key "k" at byte 16)"},
      {R"({"\u0061":1,"a":2})", R"(duplicate key "a" at byte 12)"},    // the same name, escaped
      {R"({"a":{"a":{"a":1}},"b":[{"a":1},{"a":2}]})", std::nullopt},  // one name per object is fine
      {R"({"a":1,"A":2,"a ":3})", std::nullopt},
      {R"({"a":{},"b":{}})", std::nullopt},
  };
  JsonScanOptions refuse;
  refuse.duplicate_keys = DuplicateKeys::Refuse;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(JsonIndex::scan(c.text)) << "the default keeps the last occurrence";
    auto index = JsonIndex::scan(c.text, refuse);
    if (!c.reason) {
      EXPECT_TRUE(index);
      continue;
    }
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind, JsonScanError::Kind::Syntax);
    EXPECT_EQ(index.error().reason, *c.reason);
    EXPECT_EQ(index.error().member, c.member);
  }
}

TEST(JsonIndexTest, UnlessCheckedBadBytesInStringsPass) {
  std::string text = "{\"cmd\":\"\xFF\xFE\",\"id\":7}";
  EXPECT_FALSE(JsonIndex::scan(text));
  // Without the UTF-8 check the scan must still find the end of the string, or the member after it
  // would be lost.
  auto loose = JsonIndex::scan(text, {.check_utf8 = false});
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->member("id"), "7");
}

TEST(JsonIndexTest, UncheckedNumbersBeyondADoublePass) {
  const std::string text = R"({"args":[1e999],"id":7})";
  EXPECT_FALSE(JsonIndex::scan(text));
  auto loose = JsonIndex::scan(text, {.check_range = false});
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->member("id"), "7");
  EXPECT_EQ(loose->member("args"), "[1e999]");
}

TEST(JsonIndexTest, LengthOfTheLeadingValue) {
  struct Case {
    std::string text;
    std::optional<std::size_t> length;
  };
  // The length includes leading whitespace but not what follows the value: two spaces and the five
  // bytes of "a,]" make 7. The text after the value may be malformed, but the value itself must be
  // complete and within the depth limit.
  const Case cases[] = {
      {"12,3]", 2},
      {"  \"a,]\" ,1", 7},
      {R"({"x":[1,{"y":"]"}]}, 5])", 19},
      {"-0]", 2},
      {"tru", std::nullopt},
      {"", std::nullopt},
      {nested(kMaxJsonDepth + 1) + ",1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_value_length(c.text), c.length) << c.text;
}

TEST(JsonIndexTest, TheRawTextsOfAnArraysElements) {
  using Elements = std::optional<std::vector<std::string_view>>;
  struct Case {
    std::string text;
    // An empty array gives an empty list; nullopt means that the text is not exactly one
    // well-formed array.
    Elements elements;
  };
  const Case cases[] = {
      {"[]", Elements(std::in_place)},
      {" [ ] ", Elements(std::in_place)},
      {"[1]", Elements({"1"})},
      {"[\n  {\"a\": [1, 2]},\n  \"x,]\" , null\n]\n", Elements({"{\"a\": [1, 2]}", "\"x,]\"", "null"})},
      {"[1,]", std::nullopt},
      {"[1 2]", std::nullopt},
      {"[1", std::nullopt},
      {"[1] x", std::nullopt},
      {"{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_array_elements(c.text), c.elements) << c.text;
}

// A quote, a backslash, a control character or a byte past ASCII is seen wherever it falls in a
// long run of plain text, and the verdict and the decoded text are the parser's.
TEST(JsonIndexTest, EveryByteOfALongStringIsLookedAt) {
  const std::string specials[] = {"\"", "\\n", "\\u00e4", "\x01", "\x1f", "\xC3\xA4", "\xC3", "\x7f", "\xff"};
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 24; ++at) {
      // The special part moves through offsets 0 to 23 and always has at least one b behind it. A
      // lone \xC3 is therefore cut off by a letter, and a bare quote ends the string early and
      // leaves trailing text.
      const std::string text = "\"" + std::string(at, 'a') + special + std::string(24 - at, 'b') + "\"";
      SCOPED_TRACE(testing::Message() << "special " << testing::PrintToString(special) << " at " << at);
      // With exceptions off, a malformed text yields a discarded value instead of a throw.
      const auto parsed = nlohmann::json::parse(text, nullptr, false);
      const bool valid = !parsed.is_discarded();
      EXPECT_EQ(validate_json(text), valid);
      const auto decoded = json_string_value(text);
      ASSERT_EQ(decoded.has_value(), valid);
      if (valid) {
        EXPECT_EQ(*decoded, parsed.get<std::string>());
      }
    }
  }
}

}  // namespace
}  // namespace framework
