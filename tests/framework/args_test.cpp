/*
 * Checks how command arguments are read from an IPC payload: the exact error texts, string
 * decoding, optional values and byte arrays. The tests build an IpcInvocation, put an ArgReader on
 * it and read members by key; a read gives either a value or an error text that names the key and
 * the command. Reading a large byte array can also change the payload's memory, so in the
 * long-line test the order of reads and checks matters.
 */
#include "framework/args.h"

#include <gtest/gtest.h>

#include "base/mapped_text.h"

namespace framework {
namespace {

// Wraps a JSON text as the payload of a named command. The text is not checked here, so malformed
// JSON can be passed in and shows up only in what the reader returns.
IpcInvocation call(std::string name, std::string args) {
  IpcInvocation inv;
  inv.name = std::move(name);
  inv.payload = IpcPayload::json(std::move(args));
  return inv;
}

// Takes the result of any read method, whatever its value type. A read that succeeds by mistake
// gives `<ok>`, which equals none of the expected texts, so the comparison fails with a readable
// message.
std::string error_of(const auto& result) { return result ? std::string("<ok>") : result.error(); }

TEST(ArgReaderTest, ErrorTexts) {
  struct Case {
    std::string args;
    // The reader is passed as const, so the generic lambdas can call only const read methods.
    std::function<std::string(const ArgReader&)> read;
    const char* error;
  };
  // A payload that is no object, such as `[1]`, reads as if the key were missing. Numbers are not
  // coerced: 2.0 is no u64, and an integer too big for 64 bits is reported as floating point.
  // Offsets count from 0. In the nesting case the first `[` is at byte 23 and already at level 2,
  // inside the object, so level 129 is reached by the 128th bracket, at 23 + 127 = 150.
  const Case cases[] = {
      {"{}", [](auto& r) { return error_of(r.string("runId")); },
       "invalid args `runId` for command `cmd_x`: command cmd_x missing required key runId"},
      {"[1]", [](auto& r) { return error_of(r.string("runId")); },
       "invalid args `runId` for command `cmd_x`: command cmd_x missing required key runId"},
      {R"({"runId":5})", [](auto& r) { return error_of(r.string("runId")); },
       "invalid args `runId` for command `cmd_x`: invalid type: integer `5`, expected a string"},
      {R"({"runId":null})", [](auto& r) { return error_of(r.string("runId")); },
       "invalid args `runId` for command `cmd_x`: invalid type: null, expected a string"},
      {R"({"on":"true"})", [](auto& r) { return error_of(r.opt_bool("on")); },
       "invalid args `on` for command `cmd_x`: invalid type: string \"true\", expected a boolean"},
      {R"({"n":-1})", [](auto& r) { return error_of(r.u32("n")); },
       "invalid args `n` for command `cmd_x`: invalid value: integer `-1`, expected u32"},
      {R"({"n":2.0})", [](auto& r) { return error_of(r.u64("n")); },
       "invalid args `n` for command `cmd_x`: invalid type: floating point `2.0`, expected u64"},
      {R"({"l":"a"})", [](auto& r) { return error_of(r.opt_strings("l")); },
       "invalid args `l` for command `cmd_x`: invalid type: string \"a\", expected a sequence"},
      {R"({"l":["a",1]})", [](auto& r) { return error_of(r.strings("l")); },
       "invalid args `l` for command `cmd_x`: invalid type: integer `1`, expected a string"},
      {R"({"lane":"Editor"})",
       [](auto& r) {
         // Names are compared with case, so `Editor` is not `editor`. The error lists the allowed
         // names in the order of this array.
         static constexpr std::string_view lanes[] = {"preview", "editor"};
         return error_of(r.opt_variant("lane", lanes));
       },
       "invalid args `lane` for command `cmd_x`: unknown variant `Editor`, expected `preview` or `editor`"},
      {R"({"lane":[]})",
       [](auto& r) {
         // An array is refused for its type, so the allowed names do not appear in the error.
         static constexpr std::string_view lanes[] = {"preview", "editor"};
         return error_of(r.opt_variant("lane", lanes));
       },
       "invalid args `lane` for command `cmd_x`: invalid type: sequence, expected string or map"},
      {R"({"data":[1,256]})", [](auto& r) { return error_of(r.bytes("data")); },
       "invalid args `data` for command `cmd_x`: invalid value: integer `256`, expected u8"},
      {R"({"data":[1,"a"]})", [](auto& r) { return error_of(r.bytes("data")); },
       "invalid args `data` for command `cmd_x`: invalid type: string \"a\", expected u8"},
      {R"({"data":{}})", [](auto& r) { return error_of(r.bytes("data")); },
       "invalid args `data` for command `cmd_x`: invalid type: map, expected a sequence"},
      // Elements that are no plain small integer are converted one by one, for their own text.
      {R"({"data":[1,2,{"a":[3]},4]})", [](auto& r) { return error_of(r.bytes("data")); },
       "invalid args `data` for command `cmd_x`: invalid type: map, expected u8"},
      {R"({"data":[1, "a,]" ,4]})", [](auto& r) { return error_of(r.bytes("data")); },
       "invalid args `data` for command `cmd_x`: invalid type: string \"a,]\", expected u8"},
      {R"({"data":[1,2.5]})", [](auto& r) { return error_of(r.bytes("data")); },
       "invalid args `data` for command `cmd_x`: invalid type: floating point `2.5`, expected u8"},
      {R"({"data":[1,99999999999999999999]})", [](auto& r) { return error_of(r.bytes("data")); },
       "invalid args `data` for command `cmd_x`: invalid type: floating point `100000000000000000000.0`, expected u8"},
      // A payload that does not scan fails every read with its reason, naming the member
      // that holds the fault, instead of looking empty.
      {R"({"event":"e","payload":)" + std::string(200, '[') + std::string(200, ']') + "}",
       [](auto& r) { return error_of(r.string("event")); },
       "invalid args `payload` for command `cmd_x`: JSON nested deeper than 128 levels at byte 150"},
      {R"({"runId":"a","x":[1,})", [](auto& r) { return error_of(r.opt_string("runId")); },
       "invalid args `x` for command `cmd_x`: unexpected character at byte 20"},
      {R"({"runId":"a")", [](auto& r) { return error_of(r.opt_string("runId")); },
       "invalid args `runId` for command `cmd_x`: unexpected end of input at byte 12"},
  };
  for (const Case& c : cases) {
    auto inv = call("cmd_x", c.args);
    ArgReader reader(inv);
    EXPECT_EQ(c.read(reader), c.error) << c.args;
  }
}

// The text of a value whose reader checks it itself, as written: a repeated member name stays in it.
TEST(ArgReaderTest, JsonTextIsTheMemberAsWritten) {
  // The space between the owner object and the comma is not part of the member's text, but white
  // space inside a value is kept, as `[1 , 2]` shows. A null comes back as the text `null`, not as
  // a missing value.
  auto inv = call("cmd_x", R"({"owner": {"id":"a", "id":"b"} ,"none":null,"n":[1 , 2]})");
  ArgReader r(inv);
  EXPECT_EQ(r.json_text("owner").value_or("<error>"), R"({"id":"a", "id":"b"})");
  EXPECT_EQ(r.json_text("none").value_or("<error>"), "null");
  EXPECT_EQ(r.json_text("n").value_or("<error>"), "[1 , 2]");
  EXPECT_EQ(error_of(r.json_text("other")),
            "invalid args `other` for command `cmd_x`: command cmd_x missing required key other");
}

// Strings read as written or decoded from their escapes, whatever white space surrounds them.
TEST(ArgReaderTest, StringsAreTheirDecodedText) {
  // json is the literal as it stands in the payload, with its quotes and any white space around
  // them; text is the decoded bytes.
  struct Case {
    std::string json;
    std::string text;
  };
  // The pair d83d, de00 must be joined into one code point: 0x10000 + (0x3d << 10) + 0x200 =
  // 0x1f600, four bytes in UTF-8. The text with a NUL needs its length of 7, since a plain C
  // string would stop after `nul`. The long cases put an escape between two plain runs, so both
  // runs must survive the decoding around it.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("grüße €")", "grüße €"},
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("line\nnext\ttab")", "line\nnext\ttab"},
      {R"("\u00e4\ud83d\ude00")", "\xC3\xA4\xF0\x9F\x98\x80"},
      {R"(  "spaced"  )", "spaced"},
      {R"("nul\u0000end")", std::string("nul\0end", 7)},
      {R"("beh\u00e4lt grüße\r\n\b\f")", "beh\xC3\xA4lt grüße\r\n\b\f"},
      {"\"" + std::string(3000, 'y') + "\\u00e4" + std::string(3000, 'z') + "\"",
       std::string(3000, 'y') + "\xC3\xA4" + std::string(3000, 'z')},
      {"\n\t\"" + std::string(5000, 'x') + "\"\r\n", std::string(5000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The same literal is used twice, so the required and the optional reader must agree, once
    // before a comma and once before the closing brace.
    auto inv = call("cmd_x", R"({"a":)" + c.json + R"(,"b":)" + c.json + "}");
    ArgReader r(inv);
    EXPECT_EQ(r.string("a").value(), c.text);
    EXPECT_EQ(r.opt_string("b").value(), c.text);
  }
  // A text that is not valid UTF-8 is refused, not passed on.
  auto inv = call("cmd_x", "{\"a\":\"\xC3(\"}");
  // 0xC3 opens a two-byte sequence, but the `(` after it is no continuation byte.
  ArgReader r(inv);
  EXPECT_FALSE(r.string("a"));
  EXPECT_FALSE(r.opt_string("a"));
}

// A null and a missing key both succeed with no value, unlike a required read, where either one is
// an error.
TEST(ArgReaderTest, OptionalAbsentAndNullAreNone) {
  auto inv = call("cmd_x", R"({"a":null,"b":true,"c":["x","y"]})");
  ArgReader r(inv);
  EXPECT_EQ(r.opt_bool("a").value(), std::nullopt);
  EXPECT_EQ(r.opt_bool("missing").value(), std::nullopt);
  EXPECT_EQ(r.opt_bool("b").value(), true);
  EXPECT_EQ(r.opt_strings("c").value(), (std::vector<std::string>{"x", "y"}));
}

TEST(ArgReaderTest, BytePayloadIsRefusedForEveryKey) {
  IpcInvocation inv;
  inv.name = "hooks_cancel";
  // With a byte payload there are no keys to look up, so even the optional read must fail;
  // returning none would hide that the caller sent the wrong kind of payload.
  inv.payload = IpcPayload::bytes({0, 1});
  ArgReader r(inv);
  const std::string want =
      "invalid args `runId` for command `hooks_cancel`: command hooks_cancel expected a value for key runId but "
      "the IPC call used a bytes payload";
  EXPECT_EQ(error_of(r.string("runId")), want);
  EXPECT_EQ(error_of(r.opt_bool("runId")), want);
}

TEST(ArgReaderTest, ByteArraysOfEveryShape) {
  // Covers the empty array, both ends of the byte range (0 and 255), and white space including a
  // line break between elements.
  auto inv = call("cmd_x", R"({"a":[],"b":[0, 255 ,7],"c":[ 1,
 2 ]})");
  ArgReader r(inv);
  EXPECT_EQ(r.bytes("a").value(), std::vector<std::uint8_t>{});
  EXPECT_EQ(r.bytes("b").value(), (std::vector<std::uint8_t>{0, 255, 7}));
  EXPECT_EQ(r.bytes("c").value(), (std::vector<std::uint8_t>{1, 2}));
}

TEST(ArgReaderTest, OddlyWrittenBytesAreRead) {
  // `-0` is valid JSON for zero, so the minus sign alone must not get it refused as a negative
  // number.
  auto inv = call("cmd_x", R"({"data":[-0, 1, 2]})");
  ArgReader r(inv);
  EXPECT_EQ(r.bytes("data").value(), (std::vector<std::uint8_t>{0, 1, 2}));
}

TEST(ArgReaderTest, ArgumentsInALongLineAreReadInPlace) {
  // A long headless line: the arguments are a part of it, with other members before and after.
  auto line = std::make_shared<base::MappedText>();
  std::vector<std::uint8_t> want;
  std::string text = R"({"id":1,"args":{"name":"blob.bin","data":[)";
  for (int i = 0; i < 3'000'000; ++i) {
    // The cast keeps the low 8 bits: i = 20 gives 260, stored as 4. As 13 is odd, 256 steps run
    // through all byte values, so numbers of one, two and three digits are mixed.
    want.push_back(std::uint8_t(i * 13));
    text += std::to_string(want.back());
    text += ',';
  }
  // Turns the comma after the last element into the closing bracket, since a trailing comma would
  // be invalid JSON.
  text.back() = ']';
  text += R"(,"after":"x"},"cmd":"c"})";
  ASSERT_TRUE(line->append(text));
  const auto start = text.find(R"({"name")");
  // end is the position just past the closing brace of the arguments, so the view taken below is
  // exactly the object from `{"name"` to `"x"}`.
  const auto end = text.rfind(R"(,"cmd")");
  IpcInvocation inv;
  inv.name = "cmd_x";
  // The view points into the line's own memory, so the line is handed over along with it.
  inv.payload = IpcPayload::json(line, line->view().substr(start, end - start));
  ArgReader r(inv);
  // This read has to come first: it is what clears the array's text, which the last check looks
  // for.
  EXPECT_EQ(r.bytes("data").value(), want);
  // The array's text went back as it was read; the members around it are whole.
  EXPECT_EQ(r.string("name").value(), "blob.bin");
  EXPECT_EQ(r.string("after").value(), "x");
  // The positions come from the separate string, which still holds its brackets after the read;
  // they fit the line because it was filled from the same text.
  const auto array_start = text.find('['), array_end = text.find(']');
  // Leaves 8192 bytes at either end of the array unchecked, so nothing is claimed about text near
  // its edges. What lies between, several million bytes, must read as zeros.
  const std::string_view inside = line->view().substr(array_start + 8192, array_end - array_start - 2 * 8192);
  EXPECT_EQ(inside.find_first_not_of('\0'), std::string_view::npos);
}

// Here the payload is a string of its own, not a part of a mapped line. Comparing the whole vector
// shows a lost, doubled or shifted element anywhere among the million.
TEST(ArgReaderTest, LargeByteArrayIsReadExactly) {
  std::string text = "{\"data\":[";
  std::vector<std::uint8_t> want;
  for (int i = 0; i < 1'000'000; ++i) {
    want.push_back(std::uint8_t(i * 7));
    text += std::to_string(want.back());
    text += ',';
  }
  text.back() = ']';
  text += '}';
  auto inv = call("cmd_x", text);
  ArgReader r(inv);
  EXPECT_EQ(r.bytes("data").value(), want);
}

}  // namespace
}  // namespace framework
