// The document reader's outcomes by kind (the kinds through the real guard helper) and its cap.
#include <gtest/gtest.h>

#include <string>

#include "extraction/extract.h"
#include "support/office_formats/zip_writer.h"

namespace extraction {
namespace {

TEST(FinalizeExtracted, CapsAtTwoMillionCharacters) {
  ExtractedDocument whole = finalize_extracted(std::string(2'000'000, 'a'), DocKind::Docx);
  EXPECT_EQ((std::pair(whole.kind, whole.text.size())), (std::pair(std::string("docx"), std::size_t{2'000'000})));
  EXPECT_FALSE(whole.truncated);
  EXPECT_FALSE(whole.ocr);
  // Counted in characters, not bytes: two million umlauts are four million bytes and still whole.
  std::string umlauts;
  for (int i = 0; i < 2'000'000; ++i) umlauts += "ä";
  EXPECT_FALSE(finalize_extracted(umlauts, DocKind::Pdf).truncated);
  ExtractedDocument cut = finalize_extracted(umlauts + "ö", DocKind::Rtf);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(cut.text, umlauts);
  EXPECT_EQ(cut.kind, "rtf");
}

TEST(ReadDocument, OutcomesByKind) {
  const std::string utf16 = std::string("\xFF\xFE", 2) + std::string("H\0i\0", 4);
  auto decoded = read_document("notiz.txt", utf16);
  ASSERT_TRUE(std::holds_alternative<BomText>(decoded));
  EXPECT_EQ(std::get<BomText>(decoded).text, "Hi");
  EXPECT_EQ(std::get<BomText>(decoded).encoding, "UTF-16LE");

  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case unhandled[] = {
      {"notiz.txt", "plain UTF-8 text without a mark"},
      {"archiv.zip", office_formats::testing::make_zip({{"a.txt", "a"}})},
      {"bild.png", "\x89PNG\r\n\x1a\n"},
      {"kaputt.docx", "no zip at all"},
      {"alt.doc", "no compound file either"},
      {"scan.pdf", "%PDF-1.4 but nothing readable"},
  };
  for (const Case& c : unhandled)
    EXPECT_TRUE(std::holds_alternative<NotDocument>(read_document(c.name, c.bytes))) << c.name;
}

}  // namespace
}  // namespace extraction
