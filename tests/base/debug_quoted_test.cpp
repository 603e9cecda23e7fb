#include "base/debug_quoted.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::string_literals;

struct Case {
  std::string input;
  std::string want;
};

// Some inputs are split into two literals because a hex escape takes every hex digit after it:
// \xff followed by b would be read as one number. The entry with a zero byte needs the s suffix,
// since a plain literal would end there on its way into std::string.
TEST(DebugQuotedTest, Table) {
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"l1\nl2\r\tx", R"("l1\nl2\r\tx")"},
      {"a\0b"s, R"("a\0b")"},
      {"it's", R"("it's")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x1f", R"("\u{1}\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
      {"\u009f", R"("\u{9f}")"},
      {"a\u00a0b", R"("a\u{a0}b")"},
      {"\u00ad", R"("\u{ad}")"},
      {"\u3000", R"("\u{3000}")"},
      {"\u200b\u200d\u200f", R"("\u{200b}\u{200d}\u{200f}")"},
      {"\u202e", R"("\u{202e}")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\ufeff", R"("\u{feff}")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\u20dd", R"("\u{20dd}")"},
      {"\ufe0f", R"("\u{fe0f}")"},
      {"\U000E0001\U000E007F", R"("\u{e0001}\u{e007f}")"},
      {"\U000E0100", R"("\u{e0100}")"},
      {"\ue000", R"("\u{e000}")"},
      {"\U000F0000\U0010FFFD", R"("\u{f0000}\u{10fffd}")"},
      {"\ufdd0\uffff", R"("\u{fdd0}\u{ffff}")"},
      {"\U0001FFFE", R"("\u{1fffe}")"},
      // Printable non-ASCII stays as it is.
      {"é ß 中 😀 \ufffd", "\"é ß 中 😀 \ufffd\""},
      {"\u00a1\u2027\u2030", "\"\u00a1\u2027\u2030\""},
      // Invalid UTF-8: one \xHH per byte, the valid text around it unchanged.
      {"a\xff"
       "b",
       R"("a\xFFb")"},
      {"é\xfe"
       "é",
       "\"é\\xFEé\""},
      {"ok\xe2\x82", R"("ok\xE2\x82")"},
      {"\xe2\x82"
       "A",
       R"("\xE2\x82A")"},
      {"\xf0\x9f\x98", R"("\xF0\x9F\x98")"},
      {"\x80", R"("\x80")"},
      {"\xc0\xaf", R"("\xC0\xAF")"},                  // overlong '/'
      {"\xe0\x80\xaf", R"("\xE0\x80\xAF")"},          // overlong, three bytes
      {"\xed\xa0\x80", R"("\xED\xA0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xF4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc3"
       "\n",
       R"("\xC3\n")"},
  };
  // The wanted text labels a failure, as it spells out bytes that the input would put raw into the
  // log.
  for (const auto& c : cases) EXPECT_EQ(base::debug_quoted(c.input), c.want) << c.want;
}

}  // namespace
