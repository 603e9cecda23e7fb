#include "base/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unicode_text.h"

namespace base {
namespace {

TEST(Utf8Test, LossyFormReplacesEachMaximalBadSequence) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated: one replacement
      {"a\xE2\x82", "a\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // a surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      // Two-byte forms at their bounds, cut short or followed by what is no continuation.
      {"\xC2\x80 \xDF\xBF", "\xC2\x80 \xDF\xBF"},
      {"\xC1\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC3\xA9\xC3", "\xC3\xA9\xEF\xBF\xBD"},
      {"\xC2"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xDF\xC0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

// A sequence is judged alike wherever it falls among the words the check goes by: after any
// number of ASCII bytes (line feeds among them), and before more.
TEST(Utf8Test, ASequenceIsJudgedAlikeAtEveryPlaceInALongText) {
  const std::string_view sequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF",
                                        "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF",         "\xC2"};
  for (const std::string_view seq : sequences) {
    const std::string alone = utf8_lossy(seq);
    for (std::size_t before = 0; before < 40; ++before) {
      std::string head;
      for (std::size_t i = 0; i < before; ++i) head += i % 5 == 2 ? '\n' : char('a' + i % 26);
      const std::string tail(40 - before / 2, 'z');
      const std::string text = head + std::string(seq) + tail;
      SCOPED_TRACE(testing::Message() << testing::PrintToString(std::string(seq)) << " after " << before);
      EXPECT_EQ(utf8_lossy(text), head + alone + tail);
      EXPECT_EQ(is_valid_utf8(text), alone == seq);
      const std::size_t feeds = std::size_t(std::count(head.begin(), head.end(), '\n'));
      EXPECT_EQ(utf8_line_feeds(text), alone == seq ? std::optional<std::uint64_t>(feeds) : std::nullopt);
    }
  }
}

// Line feeds counted with the check: at every place within the words the count goes by, beside
// bytes one bit away from a line feed, and not in a text that is no UTF-8.
TEST(Utf8Test, LineFeedsAreCountedInTheSamePass) {
  std::string mixed;
  std::uint64_t want = 0;
  for (int i = 0; i < 300; ++i) {
    const char* pieces[] = {"\n", "\x0B", "\x08", "a", "\xC3\xA9", "\xE2\x80\x8A", "\x0A\x0A", "\r\n"};
    const std::string_view piece = pieces[(i * 7 + i / 5) % 8];
    mixed += piece;
    for (char c : piece) want += c == '\n';
  }
  for (std::size_t from = 0; from < 40; ++from) {
    const std::string_view tail = std::string_view(mixed).substr(from);
    std::uint64_t n = 0;
    for (char c : tail) n += c == '\n';
    if (is_valid_utf8(tail)) {
      EXPECT_EQ(utf8_line_feeds(tail), n) << from;
    } else {
      EXPECT_EQ(utf8_line_feeds(tail), std::nullopt) << from;
    }
  }
  EXPECT_EQ(utf8_line_feeds(mixed), want);
  EXPECT_EQ(utf8_line_feeds(""), 0u);
  EXPECT_EQ(utf8_line_feeds(std::string(64, '\n')), 64u);
  EXPECT_EQ(utf8_line_feeds(std::string(64, '\n') + "\xFF"), std::nullopt);
}

TEST(Utf8Test, DecodingStepsGiveTheScalarOrTheBadLengthOrWaitForMore) {
  struct Case {
    std::string_view bytes;
    std::optional<char32_t> scalar;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {"\xC3\xA9x", U'\u00E9', 2},
      {"\xE2\x82\xAC", U'\u20AC', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xE2\x82", std::nullopt, 0},  // ends inside a valid start: wait for more
      {"\xF0\x9F\x98", std::nullopt, 0},
      {"\xFF", std::nullopt, 1},
      {"\x80", std::nullopt, 1},          // a lone continuation byte
      {"\xC0\xAF", std::nullopt, 1},      // overlong lead
      {"\xE0\x80\x80", std::nullopt, 1},  // overlong three-byte form
      {"\xED\xA0\x80", std::nullopt, 1},  // a surrogate
      {"\xE2\x82x", std::nullopt, 2},     // the valid prefix is one bad sequence
      {"\xF0\x9F\x98x", std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    const Utf8Step step = decode_utf8_step(c.bytes, 0);
    EXPECT_EQ(step.scalar, c.scalar);
    EXPECT_EQ(step.length, c.length);
  }
}

TEST(Utf8Test, EncodingRoundTripsThroughTheDecoderAtEveryLengthBoundary) {
  for (char32_t ch :
       {U'\0', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFF', U'\U00010000', U'\U0010FFFF'}) {
    std::string out;
    append_utf8(out, ch);
    const std::size_t want = ch < 0x80 ? 1 : ch < 0x800 ? 2 : ch < 0x10000 ? 3 : 4;
    ASSERT_EQ(out.size(), want) << std::hex << std::uint32_t(ch);
    const Utf8Step step = decode_utf8_step(out, 0);
    EXPECT_EQ(step.scalar, ch);
    EXPECT_EQ(step.length, want);
    EXPECT_EQ(utf8_scalar_count(out + out), 2u);
  }
  EXPECT_EQ(utf8_scalar_count(""), 0u);
  EXPECT_EQ(utf8_scalar_count("a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"), 4u);
}

}  // namespace
}  // namespace base

TEST(Utf8Test, TrimmingRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  notes.md\t", "notes.md"}, {"\u3000\u00a0a b\u2029\u0085", "a b"},
      {"\u200bx", "\u200bx"},  // a zero-width space is no white space
      {" \xff ", "\xff"},      // an invalid byte stops the trim
      {"\xe3\x80", "\xe3\x80"},     {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::trim_unicode_white_space(c.in), c.want) << c.in;
}

TEST(Utf8Test, TrimmingTheEndKeepsLeadingWhiteSpaceAndInvalidBytes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  notes.md\t", "  notes.md"},
      {"\u3000a b\u2029\u00a0\u0085", "\u3000a b"},
      {"x\u200b", "x\u200b"},        // a zero-width space is no white space
      {"a\xff ", "a\xff"},           // an invalid byte is never trimmed
      {"a \xe3\x80", "a \xe3\x80"},  // nor a sequence cut short at the end
      {" \n ", ""},
      {"\xe3\xe3\x80\x80", "\xe3"},              // a lone lead byte before an ideographic space
      {"x\x80\x80\x80 ", "x\x80\x80\x80"},       // continuation bytes without their lead
      {"\xe2\x80\xa8\x80", "\xe2\x80\xa8\x80"},  // a separator followed by a stray continuation
  };
  for (const auto& c : cases) EXPECT_EQ(base::trim_unicode_white_space_end(c.in), c.want) << c.in;
}

// "é" is two bytes, "€" three, "😀" four: a cut inside any of them moves back to its start.
TEST(Utf8Test, CutsKeepWholeCharacters) {
  const std::string_view text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  struct ByScalars {
    std::size_t n;
    std::string_view want;
  };
  for (const ByScalars& c :
       {ByScalars{0, ""}, ByScalars{1, "a"}, ByScalars{2, "a\xC3\xA9"},
        ByScalars{4, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, ByScalars{5, text}, ByScalars{99, text}})
    EXPECT_EQ(base::utf8_first_scalars(text, c.n), c.want) << c.n;
  struct ByBytes {
    std::size_t max;
    std::string_view want;
  };
  for (const ByBytes& c :
       {ByBytes{0, ""}, ByBytes{1, "a"}, ByBytes{2, "a"}, ByBytes{3, "a\xC3\xA9"}, ByBytes{5, "a\xC3\xA9"},
        ByBytes{6, "a\xC3\xA9\xE2\x82\xAC"}, ByBytes{9, "a\xC3\xA9\xE2\x82\xAC"},
        ByBytes{10, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, ByBytes{11, text}, ByBytes{64, text}})
    EXPECT_EQ(base::utf8_cut_at_boundary(text, c.max), c.want) << c.max;
}

TEST(UnicodeTextTest, LowerCaseMapsBeyondAscii) {
  EXPECT_EQ(base::unicode_lower("Fatal: ÄÖÜ ΣΑΣ"), "fatal: äöü σας");
  EXPECT_EQ(base::unicode_lower("ABC"), "abc");
  EXPECT_EQ(base::unicode_lower("\xffÉ"), "\uFFFDé");  // invalid bytes are replaced first
}

TEST(UnicodeWords, LettersAndNumbersOfAnyScriptFormWords) {
  struct Case {
    const char* in;
    std::vector<std::string_view> want;
  };
  const std::vector<Case> cases{
      {"meine bank", {"meine", "bank"}},
      {"volksbank-app", {"volksbank", "app"}},
      {"bank_x", {"bank", "x"}},
      {"bank²", {"bank²"}},
      {"schlüsselbund", {"schlüsselbund"}},
      {"  e-mail senden…", {"e", "mail", "senden"}},
      {"日本語 テキスト", {"日本語", "テキスト"}},
      {"a\xff"
       "b",
       {"a", "b"}},
      {"", {}},
      {"…", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::unicode_words(c.in), c.want) << c.in;
}

TEST(UnicodeTextTest, UpperCaseMapsBeyondAsciiAndGrows) {
  EXPECT_EQ(base::unicode_upper("straße b3 äöü σας"), "STRASSE B3 ÄÖÜ ΣΑΣ");
  EXPECT_EQ(base::unicode_upper("b3"), "B3");
  EXPECT_EQ(base::unicode_upper("\xffé"), "\uFFFDÉ");
}
