#include "base/json_string.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using namespace std::string_literals;

std::string nlohmann_dump(const std::string& text) { return nlohmann::json(text).dump(); }

struct Case {
  std::string text;
  std::string json;
};

TEST(JsonString, EscapesExactlyTheBytesJsonRequires) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir\\", R"("C:\\dir\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f"s, R"("\u0001\u001f")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"\x0b\x1b", R"("\u000b\u001b")"},
      {"\x7f", "\"\x7f\""},                  // DEL passes
      {"/", R"("/")"},                       // no escaped solidus
      {"\u2028\u2029", "\"\u2028\u2029\""},  // line separators pass
      {"Grüße € 😀", "\"Grüße € 😀\""},        // no ASCII-only form
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::json_string(c.text), c.json) << c.json;
    EXPECT_EQ(base::json_string(c.text), nlohmann_dump(c.text)) << c.json;
  }
  EXPECT_EQ(base::json_string("\xff\xfe"), "\"\xff\xfe\"");  // copied unchecked
}

// Escapes before, on and after every 16-byte boundary of the fast scan agree with the reader's
// writer.
TEST(JsonString, AgreesWithNlohmannAcrossScanBoundaries) {
  const std::string specials = "\"\\\n\b\x01\x1f\x7f ";
  for (std::size_t len = 0; len < 40; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      for (char special : specials) {
        std::string text(len, 'x');
        text[at] = special;
        ASSERT_EQ(base::json_string(text), nlohmann_dump(text)) << len << " " << at << " " << int(special);
      }
    }
  }
}

// A text whose JSON form fits the room a caller reserved stays in it, down to the last byte; one
// that does not gets room of its own.
TEST(JsonString, ATextThatFitsTheReservedRoomStaysInIt) {
  const std::string texts[] = {std::string(300, 'x'), "a\"b\\c\nd\x01e" + std::string(200, 'y'),
                               std::string(50, '\x02')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    const std::string form = nlohmann_dump(text);
    std::string out = "[";
    out.reserve(1 + form.size());
    const char* room = out.data();
    base::append_json_string(out, text);
    EXPECT_EQ(out, "[" + form);
    EXPECT_EQ(out.data(), room);
    base::append_json_string(out, text);
    EXPECT_EQ(out, "[" + form + form);
  }
}

TEST(JsonString, AppendsAfterWhatIsThere) {
  std::string out = "{\"k\":";
  base::append_json_string(out, "v\n");
  base::append_json_string(out, "");
  EXPECT_EQ(out, "{\"k\":\"v\\n\"\"\"");
}

}  // namespace
