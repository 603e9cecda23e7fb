// The edit engine over the cases where a tolerant match is easy to get wrong.
#include "file_tools/internal/edit_engine.h"

#include <gtest/gtest.h>

#include <string>

namespace file_tools {
namespace {

// Each row feeds resolve_edit a text, a passage to find and its replacement, and states the counts
// and the conflict flag expected back. When exactly one match is reported, apply carries out the
// edit and the resulting text is compared too. The tests after the table take on line numbers of a
// match, the size limit, line endings, number prefixes, the hint for a failed search and the
// clipping of long lines.
struct EngineCase {
  const char* name;
  std::string text, old_str, new_str;
  std::size_t match_count, tolerant_count;
  bool quote_conflict;
  std::string result;  // the text after the edit, when one applies
};

std::string apply(const std::string& text, const ResolvedEdit& r) {
  // A tolerant match is a range in the text, so it is cut out by offsets. Otherwise the search
  // uses r.found and not the row's old_str, so the test edits what the engine says it found.
  if (r.tolerant) return splice(text, r.tolerant->start, r.tolerant->end, r.replacement);
  return replace_first(text, r.found, r.replacement);
}

class ResolveEdit : public testing::TestWithParam<EngineCase> {};

TEST_P(ResolveEdit, FindsThePassageAndAdaptsTheReplacement) {
  const EngineCase& c = GetParam();
  const ResolvedEdit r = resolve_edit(c.text, c.old_str, c.new_str);
  EXPECT_EQ(r.match_count, c.match_count);
  EXPECT_EQ(r.tolerant_count, c.tolerant_count);
  EXPECT_EQ(r.quote_conflict, c.quote_conflict);
  // Rows with no match or several leave result empty, and that value is not compared.
  if (r.match_count == 1) {
    EXPECT_EQ(apply(c.text, r), c.result);
  }
}

// "aa" in "aaaa" counts as 2, not 3, because matches may not overlap. A single tolerant match
// gives match_count 1 and tolerant_count 0; the second count is filled when several tolerant
// places compete. Whole-line places stop being counted at 2, while quote-folded ones are counted
// in full, hence 3. In the add_shift row the match sits four blanks deeper than old_str, so "c"
// gains four blanks and the empty line stays empty.
const EngineCase kCases[] = {
    {"exact_twice_no_tolerant_pass", "ab\nab\n", "ab", "x", 2, 0, false, ""},
    {"non_overlapping_count", "aaaa", "aa", "b", 2, 0, false, ""},
    {"numbered_lines_stripped_with_numbered_new", "one\ntwo\n", "1→one\n2→two\n", "1→uno\n2→dos\n", 1, 0, false,
     "uno\ndos\n"},
    {"numbered_new_with_unnumbered_line_kept", "one\ntwo\n", "1→one\n2→two\n", "uno\n2→dos\n", 1, 0, false,
     "uno\n2→dos\n"},
    {"empty_line_blocks_stripping", "one\n\ntwo", "1→one\n\n3→two", "x", 0, 0, false, ""},
    {"typographic_word_kept_when_outside_changes", "say “hi” now", "say \"hi\" now", "shout \"hi\" now", 1, 0, false,
     "shout “hi” now"},
    {"typographic_word_kept_when_word_changes", "say “hi” now", "say \"hi\" now", "say \"ho\" now", 1, 0, false,
     "say “ho” now"},
    {"quote_style_change_is_a_conflict", "say “hi” now", "say \"hi\" now", "say 'hi' now", 0, 0, true, ""},
    {"three_quote_folded_places_counted", "“a”\n“a”\n“a”\n", "\"a\"", "b", 0, 3, false, ""},
    {"three_whole_line_places_stop_at_two", "  x\n  x\n  x\n", "x \n", "y\n", 0, 2, false, ""},
    {"changed_line_count_touching_a_quoted_line_conflicts", "“a”\n“b”\n", "\"a\"\n\"b\"\n", "\"c\"\n", 0, 0, true, ""},
    {"add_shift_reindents_non_blank_lines", "f\n    a\n    b\ng", "a\nb", "a\n\nc", 1, 0, false,
     "f\n    a\n\n    c\ng"},
    {"remove_shift_takes_prefix_off", "a\nb\n", "    a\n    b\n", "    c\n      d\n", 1, 0, false, "c\n  d\n"},
    {"inconsistent_shift_fails", "  a\n    b\n", "a\nb", "x", 0, 0, false, ""},
    {"tab_against_four_blanks_fails", "\ta\n", "    a\n", "b\n", 0, 0, false, ""},
    {"old_ending_in_lf_needs_a_following_line", "x\n  a", "a\n", "b\n", 0, 0, false, ""},
    {"blank_old_not_found", "a\n\n b", " \n", "x", 0, 0, false, ""},
};

// GoogleTest takes only letters, digits and underscores in these names and needs them to be
// unique, so a new row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, ResolveEdit, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<EngineCase>& p) { return std::string(p.param.name); });

TEST(ResolveEdit, ReportsTheLinesOfAWholeLineMatch) {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += i >= 12 && i <= 14 ? "    line “" + std::to_string(i) + "”\n" : "x\n";
  const ResolvedEdit r =
      resolve_edit(text, "line \"12\"\nline \"13\"\nline \"14\"", "line \"12\"\nline \"13b\"\nline \"14\"");
  ASSERT_TRUE(r.tolerant);
  EXPECT_EQ(r.tolerant->first_line, 12u);
  EXPECT_EQ(r.tolerant->last_line, 14u);
  EXPECT_EQ(r.replacement, "    line “12”\n    line “13b”\n    line “14”");
}

TEST(ResolveEdit, TextsOverTheLimitGetNoTolerantPass) {
  std::string text(kTolerantTextLimit + 1, 'x');
  // Five characters replace five, so the text stays one over the limit.
  text.replace(0, 5, "  abc");
  EXPECT_EQ(resolve_edit(text, "abc\n", "d").match_count, 0u);
  EXPECT_EQ(closest_passage_hint(text, "abcdef"), "");
}

TEST(TextShape, CountsCrlfAgainstLf) {
  struct Case {
    std::string raw;
    std::string ending;
    bool bom;
  };
  // The BOM literal is split before the "a" because a hex escape swallows each hex digit that
  // follows; joined, "\xBFa" would be one escape too large for a char.
  const Case cases[] = {
      {"a\nb\r\nc\nd\r\n", "\r\n", false},  // exactly half
      {"a\r\nb\r\nc\n", "\r\n", false},     // three LF, two after a CR
      {"a\r\nb\nc\nd\n", "\n", false},      // four LF, one after a CR
      {"abc", "\n", false},                 // no LF
      {"\xEF\xBB\xBF"
       "a\r\n",
       "\r\n", true},
      {"\xEF\xBB", "\n", false},
  };
  for (const auto& c : cases) {
    const TextShape s = TextShape::of(c.raw);
    EXPECT_EQ(s.line_ending, c.ending) << c.raw;
    EXPECT_EQ(s.bom, c.bom) << c.raw;
  }
  EXPECT_EQ((TextShape{"\r\n", true}.render("a\nb")),
            "\xEF\xBB\xBF"
            "a\r\nb");
  EXPECT_EQ(normalize_to_lf("a\r\nb\rc"), "a\nb\rc");
}

TEST(LineNumbers, PrefixNeedsDigitsAndArrow) {
  EXPECT_EQ(strip_line_number_prefix("  \t12→ x"), " x");
  EXPECT_FALSE(strip_line_number_prefix("→x"));
  EXPECT_FALSE(strip_line_number_prefix("12 → x"));
  EXPECT_FALSE(strip_line_number_prefix("12"));
  EXPECT_EQ(strip_line_number_prefixes("1→a\n2→b\n"), "a\nb\n");
  EXPECT_FALSE(strip_line_number_prefixes("1→a\nb"));
}

TEST(Hint, AnchorIsTheLongestLineTheLaterOnTies) {
  const std::string text = "abcdef\nzzz\nuvwxyz\n";
  EXPECT_EQ(closest_passage_hint(text, "abcdef\nuvwxyz\n"),
            "\nThe most similar passage in the file is at lines 2-3 (the numbers are not part of the file):\n"
            "2→zzz\n3→uvwxyz");
  EXPECT_EQ(closest_passage_hint(text, "1→abcdef\n2→uvwxyz"), closest_passage_hint(text, "abcdef\nuvwxyz"));
  EXPECT_EQ(closest_passage_hint(text, "a\nb"), "");
  EXPECT_EQ(closest_passage_hint(text, "qqqqqq"), "");
}

TEST(Similarity, OneCharacterLinesAreAlike) {
  // Neither string has a pair of characters, and two empty sets count as equal. For "abc" and
  // "abd" one pair of two is shared: 2*1/(2+2) = 0.5.
  EXPECT_EQ(dice_similarity(similarity_bigrams("a"), similarity_bigrams("b")), 1.0);
  EXPECT_EQ(dice_similarity(similarity_bigrams("ab"), similarity_bigrams("b")), 0.0);
  EXPECT_DOUBLE_EQ(dice_similarity(similarity_bigrams("abc"), similarity_bigrams("abd")), 0.5);
}

TEST(ClipMatchLine, CutsAfter250Characters) {
  EXPECT_EQ(clip_match_line(std::string(250, 'a')), std::string(250, 'a'));
  EXPECT_EQ(clip_match_line(std::string(251, 'a')), std::string(250, 'a') + "…");
}

}  // namespace
}  // namespace file_tools
