/*
 * Table-driven checks of three small functions around text extraction: parsing a page range,
 * choosing the note that accompanies the extracted text, and bounding the number of characters.
 * Each row pairs an input with its expected result; no file is opened and the tests share no
 * state.
 */
#include "documents/file_extraction.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

// An empty range means that parsing gives no result. Missing, blank and malformed text share that
// outcome, so the result alone does not tell them apart.
struct PageCase {
  std::optional<std::string_view> text;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
};

TEST(PageRange, Grammar) {
  using R = std::pair<std::uint64_t, std::uint64_t>;
  // Pages count from 1, the end may not lie before the start, and each number may carry one plus
  // sign. "2--5" fails because what follows the separator, "-5", is not a number. The largest
  // 64-bit value is accepted as an end, while one more is refused instead of wrapping to 0.
  const PageCase cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"3", R{3, 3}},
      {" 3 ", R{3, 3}},
      {"+3", R{3, 3}},
      {"2-5", R{2, 5}},
      {" 2 - 5 ", R{2, 5}},
      {"+2-+5", R{2, 5}},
      {"4-4", R{4, 4}},
      {"1-18446744073709551615", R{1, 18446744073709551615ULL}},
      {"5-2", std::nullopt},
      {"0", std::nullopt},
      {"0-3", std::nullopt},
      {"-3", std::nullopt},
      {"3-", std::nullopt},
      {"-", std::nullopt},
      {"2--5", std::nullopt},
      {"2-5-7", std::nullopt},
      {"drei", std::nullopt},
      {"3a", std::nullopt},
      {"2 5", std::nullopt},
      {"++3", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1-18446744073709551616", std::nullopt},
      {"\xC2\xA0"
       "7\xE2\x80\x83",
       R{7, 7}},  // no-break space and em space around
  };
  for (const auto& c : cases) {
    const auto got = documents::parse_page_range(c.text);
    SCOPED_TRACE(c.text ? std::string(*c.text) : std::string("<none>"));
    // ASSERT rather than EXPECT, since c.range is dereferenced below as soon as a result exists.
    ASSERT_EQ(got.has_value(), c.range.has_value());
    if (got) {
      EXPECT_EQ(got->first, c.range->first);
      EXPECT_EQ(got->last, c.range->second);
    }
  }
}

TEST(ExtractionNote, EmptyTextFirstThenRecognition) {
  struct Case {
    std::string_view content;
    bool ocr;
    std::optional<std::string_view> note;
  };
  // Blank content wins over recognition: " \n\t\r " with ocr set still gets the no-text note.
  // Blank includes Unicode spaces, not only the ASCII ones.
  const Case cases[] = {
      {"", false, documents::kNoTextNote},
      {"", true, documents::kNoTextNote},
      {" \n\t\r ", true, documents::kNoTextNote},
      {"\xE3\x80\x80\xC2\xA0", false, documents::kNoTextNote},  // ideographic and no-break spaces
      {"Text", false, std::nullopt},
      {" x ", false, std::nullopt},
      {"Text", true, documents::kOcrNote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content) + (c.ocr ? " ocr" : ""));
    EXPECT_EQ(documents::extraction_note(c.content, c.ocr), c.note);
  }
  // Only the openings are pinned, so the rest of the wording may change without touching this
  // test.
  EXPECT_TRUE(documents::kNoTextNote.starts_with("Kein extrahierbarer Text gefunden."));
  EXPECT_TRUE(documents::kOcrNote.starts_with("Der Text stammt aus einer Texterkennung (OCR)"));
}

TEST(CharacterBudget, AbsentDefaultsAndGivenIsClamped) {
  // A given 0 is raised to 1 and values above 300,000 are cut to it. The default of 200,000 lies
  // below that cap, so leaving the value out does not grant the maximum.
  const std::pair<std::optional<std::uint64_t>, std::size_t> cases[] = {
      {std::nullopt, 200'000},
      {0, 1},
      {1, 1},
      {12'345, 12'345},
      {300'000, 300'000},
      {300'001, 300'000},
      {1'000'000, 300'000},
      {UINT64_MAX, 300'000},
  };
  for (const auto& [given, budget] : cases) EXPECT_EQ(documents::character_budget(given), budget);
}

}  // namespace
