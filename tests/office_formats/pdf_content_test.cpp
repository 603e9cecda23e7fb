/*
 * Feeds page content to ContentLexer and checks the operators and operands it reports. The
 * operations helper calls next until it returns false and copies each result, because the same two
 * variables are handed in every time. The tests then compare plain lists for operand syntax,
 * skipped structures and damaged input.
 */
#include "office_formats/pdf_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace office_formats {
namespace {

using Kind = ContentOperand::Kind;

std::vector<std::pair<std::string, std::vector<ContentOperand>>> operations(std::string_view content) {
  std::vector<std::pair<std::string, std::vector<ContentOperand>>> out;
  ContentLexer lexer(content);
  std::string op;
  std::vector<ContentOperand> operands;
  while (lexer.next(op, operands)) out.emplace_back(op, operands);
  return out;
}

TEST(PdfContent, OperandsOfEachKind) {
  // In the name, #20 is a space, giving F 1. In the string, \101 is octal for A and a backslash
  // before a line break removes both. Hex digits may be spaced, and the odd <4> is padded to 0x40.
  const auto ops =
      operations("1 -2.5 +.5 /F#201 12 Tf % a comment\n(a\\(b\\)\\n\\101\\\nc(d)) <48 6 9> <4> [(x) -20 [(y)]] TJ");
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].first, "Tf");
  const auto& tf = ops[0].second;
  ASSERT_EQ(tf.size(), 5u);
  EXPECT_EQ(tf[0].number, 1);
  EXPECT_EQ(tf[1].number, -2.5);
  EXPECT_EQ(tf[2].number, 0.5);
  EXPECT_EQ(tf[3].kind, Kind::Name);
  EXPECT_EQ(tf[3].text, "F 1");
  EXPECT_EQ(ops[1].first, "TJ");
  const auto& tj = ops[1].second;
  ASSERT_EQ(tj.size(), 4u);
  EXPECT_EQ(tj[0].text, "a(b)\nAc(d)");
  EXPECT_EQ(tj[1].text, "Hi");
  EXPECT_EQ(tj[2].text, std::string("\x40", 1));
  ASSERT_EQ(tj[3].kind, Kind::Array);
  ASSERT_EQ(tj[3].items.size(), 3u);
  EXPECT_EQ(tj[3].items[1].number, -20);
  EXPECT_EQ(tj[3].items[2].items.at(0).text, "y");
}

TEST(PdfContent, DictionariesAndInlineImagesAreSteppedOver) {
  // The first EI sits between data bytes without white space, so it must not end the image. The
  // whole image arrives as one BI without operands, and the nested dictionary counts as one
  // operand.
  const auto ops = operations(
      "/Span << /ActualText (x) /Nested << /A [1 2] >> >> BDC BI /W 4 /H 1 /BPC 8 /CS /G ID \x01"
      "EI\x02\x03 EI Q "
      "(weiter) Tj");
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].first, "BDC");
  EXPECT_EQ(ops[0].second.size(), 2u);
  EXPECT_EQ(ops[1].first, "BI");
  EXPECT_TRUE(ops[1].second.empty());
  EXPECT_EQ(ops[2].first, "Q");
  EXPECT_EQ(ops[3].first, "Tj");
  EXPECT_EQ(ops[3].second.at(0).text, "weiter");
}

TEST(PdfContent, DamageEndsWithoutRunningOn) {
  // An open string, an open array and deep nesting all end at the content's end.
  EXPECT_EQ(operations("(offen Tj").size(), 0u);
  EXPECT_EQ(operations("[1 2 (x) TJ").size(), 0u);
  EXPECT_EQ(operations(std::string(100'000, '[') + " Tj").size(), 0u);
  const auto stray = operations(") } ] >> 1 0 0 1 0 0 cm");
  ASSERT_EQ(stray.size(), 1u);
  EXPECT_EQ(stray[0].first, "cm");
  // Six numbers plus the two strays make eight, so the matrix values are the last six.
  EXPECT_EQ(stray[0].second.size(), 8u) << "two stray delimiters count as operands of no kind";
}

}  // namespace
}  // namespace office_formats
