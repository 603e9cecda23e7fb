#include "extraction/doc_legacy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "support/extraction/ole2_fixture.h"

namespace {

using nlohmann::json;

// A .doc from the fixture program; `spec` as doc_legacy_fixture.py reads it.
std::string word_file(const json& spec) {
  const std::string file = test_support::run_fixture_program("doc_legacy_fixture.py", spec.dump());
  EXPECT_FALSE(file.empty()) << "the .doc fixture failed for " << spec.dump();
  return file;
}

json pieces(std::initializer_list<std::pair<std::string, bool>> list) {
  json out = json::array();
  for (const auto& [text, compressed] : list) out.push_back({text, compressed});
  return out;
}

std::string text_of(const json& spec, const office_formats::TextLimits& limits = {}) {
  auto text = extraction::parse_doc(word_file(spec), limits);
  EXPECT_TRUE(text) << text.error();
  return text.value_or("<failed>");
}

std::string error_of(const std::string& file) {
  auto text = extraction::parse_doc(file);
  EXPECT_FALSE(text) << *text;
  return text ? std::string() : text.error();
}

TEST(DocLegacy, PiecesOfBothWidthsFieldsTablesAndTheCutAtTheMainText) {
  // cp1252 piece with a field and a table row, a UTF-16 piece that runs past ccpText, and a piece
  // after it (a header's text) that is never read; the table stream is /1Table beside a decoy /0Table.
  const std::string first =
      "Hallo Welt\rPreis 5€ “zitiert”\rText\x13 HYPERLINK \"https://beispiel.de\" \x14hier\x15\r"
      "A\x07"
      "B\x07\x07"
      "Ende ";
  const std::string second = "Ω\rKopf";
  const std::size_t main_chars = base::utf8_scalar_count(first) + 2;  // up to and with the "\r"
  const json spec = {{"pieces", pieces({{first, true}, {second, false}, {"Fußnote", true}})},
                     {"ccp_text", main_chars},
                     {"table", "1Table"},
                     {"decoy", true},
                     {"prc", true}};
  EXPECT_EQ(text_of(spec), "Hallo Welt\nPreis 5€ “zitiert”\nTexthier\nA\tB\nEnde Ω");
}

TEST(DocLegacy, WordDocumentStreamChecks) {
  struct Case {
    const char* name;
    json spec;
    std::string message;
  };
  const std::string word95 =
      "Das Dokument stammt aus Word 6 oder Word 95. Bitte in Word öffnen und als .docx speichern, dann lässt es "
      "sich lesen.";
  auto raw = [](std::string bytes) { return test_support::base64_of(bytes); };
  const std::vector<Case> cases = {
      {"Word 95", {{"pieces", pieces({{"x", true}})}, {"nfib", 0xC0}}, word95},
      {"no ident",
       {{"pieces", pieces({{"x", true}})}, {"ident", 0x1234}},
       "Die Datei ist kein Word-Dokument (Kennung fehlt)."},
      {"one byte", {{"word_document", raw("\xEC")}}, "Die Word-Datei ist unvollständig (Kopfdaten fehlen)."},
      {"ident only", {{"word_document", raw("\xEC\xA5\xC1")}}, word95},
      {"no WordDocument",
       {{"pieces", pieces({{"x", true}})}, {"remove", {"WordDocument"}}},
       "Die Datei enthält keinen Word-Datenstrom und ist damit kein Word-Dokument."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(word_file(c.spec)), c.message);
  }
  EXPECT_EQ(text_of({{"pieces", pieces({{"gelesen", true}})}, {"nfib", 0xC1}}), "gelesen");
  EXPECT_EQ(error_of("kein Verbunddokument"),
            "Der innere Aufbau dieser Word-Datei lässt sich nicht lesen. Bitte in Word öffnen und als .docx "
            "speichern, dann lässt sie sich verarbeiten.");
}

TEST(DocLegacy, CellAndRowMarks) {
  struct Case {
    std::string raw;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"A\x07"
       "B\x07\x07",
       "A\tB"},
      // The empty cell's mark follows a tab and turns it into a line feed.
      {"A\x07\x07"
       "B\x07\x07"
       "C",
       "A\nB\nC"},
      {"\x07\x07Z", "Z"},  // marks at the start give nothing
      {"x\ry\x0Bz\x0C\x1E\u00A0.", "x\ny\nz\n- ."},
      {"a\x01\x08\x02"
       "b",
       "ab"},  // anchors are dropped
      {"a\x13 X \x13 Y \x14y\x15 z\x15"
       "b",
       "ay zb"},  // one flag: the inner separator ends the instruction
      {"Ende\r\r  ", "Ende"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(text_of({{"pieces", pieces({{c.raw, true}})}}), c.text);
  }
}

// The first 512 bytes of a WordDocument stream: the FIB fields the reader looks at.
std::string fib(std::uint32_t ccp_text, std::uint32_t fc_clx = 0, std::uint32_t lcb_clx = 0, bool table1 = false) {
  std::string out(512, '\0');
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i));
  };
  out[0] = '\xEC';
  out[1] = '\xA5';
  out[2] = '\xC1';
  if (table1) out[11] = '\x02';
  put32(76, ccp_text);
  put32(418, fc_clx);
  put32(422, lcb_clx);
  return out;
}

TEST(DocLegacy, TextFromOffset512WithoutAPieceTable) {
  std::string marked = fib(8) + "\xFF\xFE";
  for (const char16_t c : std::u16string(u"Ωmega")) {
    marked += static_cast<char>(c & 0xFF);
    marked += static_cast<char>(c >> 8);
  }
  struct Case {
    const char* name;
    std::string word_document;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"windows-1252",
       fib(8) + "Gr\xFC\xDF"
                "e\x80!\rrest",
       "Grüße€!"},
      // Eight bytes from 512: the mark and three UTF-16 units.
      {"a byte-order mark", marked, "Ωme"},
      {"shorter than 512", fib(8).substr(0, 500), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_of({{"word_document", test_support::base64_of(c.word_document)}}), c.text);
  }
}

TEST(DocLegacy, DamagedPieceTablesFallBackOrStayBounded) {
  auto clx_of = [](std::string bytes) { return test_support::base64_of(bytes); };
  // Clx records the walk refuses: the text then comes from offset 512.
  const std::vector<std::string> refused = {
      std::string("\x03xyz", 4),                                       // an unknown record
      std::string("\x01\xFF\x00", 3),                                  // a Prc whose size runs past the Clx
      std::string("\x01\x01", 2),                                      // a Prc cut short
      std::string("\x02\x08\x00\x00\x00", 5) + std::string(8, '\0'),   // a PlcPcd below 16 bytes
      std::string("\x02\xFF\x00\x00\x00", 5) + std::string(20, '\0'),  // a PlcPcd past the Clx
      std::string("\x02\x10\x00\x00\x00", 5) + std::string(16, '\0'),  // one piece from 0 to 0
  };
  for (const std::string& clx : refused) {
    SCOPED_TRACE(testing::PrintToString(clx));
    const std::string word = fib(5, 0, static_cast<std::uint32_t>(clx.size()), true) +
                             "St\xFC"
                             "ck";
    EXPECT_EQ(text_of({{"word_document", clx_of(word)}, {"streams", {{"1Table", clx_of(clx)}}}}), "Stück");
  }
  // A Clx past the table stream's end, and a missing table stream: the same.
  EXPECT_EQ(text_of({{"word_document", clx_of(fib(5, 4, 100, true) + "St\xFC"
                                                                     "ck")},
                     {"streams", {{"1Table", clx_of("\x02\x00")}}}}),
            "Stück");
  EXPECT_EQ(text_of({{"word_document", clx_of(fib(5, 0, 10, false) + "St\xFC"
                                                                     "ck")},
                     {"remove", {"0Table"}}}),
            "Stück");

  // 1000 pieces that all claim characters 0 to 1,000,000 of one short text: the whole document
  // gives at most ccpText characters, not a thousand copies.
  std::string plc;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) plc += static_cast<char>(v >> (8 * i));
  };
  constexpr int kPieces = 1000;
  for (int i = 0; i <= kPieces; ++i) put32(i % 2 == 0 ? 0 : 1'000'000);
  for (int i = 0; i < kPieces; ++i) {
    plc += std::string(2, '\0');
    put32(1024 * 2 | 0x40000000);
    plc += std::string(2, '\0');
  }
  std::string clx = "\x02";
  const auto size = static_cast<std::uint32_t>(plc.size());
  for (int i = 0; i < 4; ++i) clx += static_cast<char>(size >> (8 * i));
  clx += plc;
  const std::string text =
      text_of({{"pieces", pieces({{std::string(3000, 'w'), true}})}, {"ccp_text", 2000}, {"clx", clx_of(clx)}});
  EXPECT_EQ(text, std::string(2000, 'w'));
}

TEST(DocLegacy, ZeroCcpTextIsEmptyAndTheCapStopsTheText) {
  EXPECT_EQ(text_of({{"pieces", pieces({{"ungelesen", true}})}, {"ccp_text", 0}}), "");
  office_formats::TextLimits limits;
  limits.max_chars = 5;
  // Six characters: one past the cap, so the caller's cut still sees that it cut.
  EXPECT_EQ(text_of({{"pieces", pieces({{"Zeichen   mehr", true}})}}, limits), "Zeiche");
}

TEST(DocLegacy, StreamsPastThePartCapAreTooLargeWhereTheTextNeedsMore) {
  office_formats::TextLimits limits;
  limits.part_cap = 2048;
  // The text runs past the cut of the main stream (1,024 bytes of FIB, then 3,004 of text).
  const std::string file = word_file({{"pieces", pieces({{std::string(3000, 'a'), true}, {"Ende", true}})}});
  auto refused = extraction::parse_doc(file, limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "'WordDocument' ist zu groß zum Lesen (4028 Bytes, Maximum 2048).");
  // What the caller takes lies before the cut: the text stands.
  limits.max_chars = 100;
  EXPECT_EQ(extraction::parse_doc(file, limits).value_or("<failed>"), std::string(101, 'a'));

  // The piece table lies past the cut of the table stream, behind a long property record.
  std::string clx = "\x01";
  clx += static_cast<char>(3000 & 0xFF);
  clx += static_cast<char>(3000 >> 8);
  clx += std::string(3000, 'p');
  std::string plc;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) plc += static_cast<char>(v >> (8 * i));
  };
  put32(0);
  put32(4);
  plc += std::string(2, '\0');
  put32(1024 * 2 | 0x40000000);
  plc += std::string(2, '\0');
  clx += "\x02";
  const auto size = static_cast<std::uint32_t>(plc.size());
  for (int i = 0; i < 4; ++i) clx += static_cast<char>(size >> (8 * i));
  clx += plc;
  const std::string behind = word_file({{"pieces", pieces({{"kurz", true}})}, {"clx", test_support::base64_of(clx)}});
  limits.max_chars = office_formats::kMaxDocumentChars;
  auto table = extraction::parse_doc(behind, limits);
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(),
            "'1Table' ist zu groß zum Lesen (" + std::to_string(7 + clx.size()) + " Bytes, Maximum 2048).");
  limits.part_cap = 4096;
  EXPECT_EQ(extraction::parse_doc(behind, limits).value_or("<failed>"), "kurz");
}

TEST(DocLegacy, GuardedEntryPointGivesTheSameTextAndMessages) {
  const std::string file = word_file({{"pieces", pieces({{"Hallo ", true}, {"Welt", false}})}});
  EXPECT_EQ(extraction::extract_doc(file).value_or("<failed>"), "Hallo Welt");
  auto refused = extraction::extract_doc(word_file({{"pieces", pieces({{"x", true}})}, {"nfib", 0x65}}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Das Dokument stammt aus Word 6 oder Word 95.")) << refused.error();
}

TEST(DocLegacy, IsWordDocumentAsksForTheStream) {
  EXPECT_TRUE(extraction::is_word_document(word_file({{"pieces", pieces({{"x", true}})}})));
  EXPECT_FALSE(extraction::is_word_document(test_support::make_compound_file({{"Workbook", "x"}})));
  EXPECT_FALSE(extraction::is_word_document("{\\rtf1 kein OLE}"));
}

}  // namespace
