// The guarded entry points of the office readers, through the real helper program: the text and
// the readers' own messages come back unchanged, and the arguments (sheet, slide range) arrive.
// The guard finds the helper beside the test program's build tree.
#include <gtest/gtest.h>

#include <string>

#include "extraction/extractors.h"
#include "support/extraction/office_fixtures.h"

namespace extraction {
namespace {

TEST(OfficeGuarded, TextsAndArgumentsPassThrough) {
  const std::string letter = testing::office_fixture("letter.docx");
  EXPECT_EQ(extract_docx(letter, office_formats::TextLimits::for_file(letter.size())).value(),
            "Hallo\nText in zwei Läufen\na\nb\nSeite  PAGE 7 gelöscht\n\n--- Kopfzeile 1 ---\nKopf\n\n"
            "--- Fußzeile 1 ---\nFuß\n");
  EXPECT_EQ(extract_pptx(testing::office_fixture("slides.pptx")).value(),
            "--- Folie 1 ---\nTitel & Thema\nPunkt\nNeu\nAlt\n\n--- Folie 3 ---\nLetzte Folie\n\n");
  EXPECT_EQ(extract_odt(testing::office_fixture("text.odt")).value(),
            "Überschrift\nErster Absatz\tmit\nUmbruch\n\na1 \tb1 \na2 \nEnde & aus\n");
  const std::string ods = testing::office_fixture("table.ods");
  EXPECT_EQ(extract_ods(ods, "Tabelle2").value(), "--- Tabellenblatt: Tabelle2 ---\n7\n7\n\n");
  EXPECT_EQ(extract_ods(ods, std::nullopt).value().substr(0, 30), "--- Tabellenblatt: Umsatz ---\n");
  auto missing = extract_ods(ods, "Sum\"me\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Tabellenblatt 'Sum\"me\n' nicht gefunden. Vorhanden: Umsatz, Tabelle2.");
  EXPECT_EQ(extract_odp(testing::office_fixture("talk.odp"), PageRange{3, 3}).value(),
            "--- Folie 3 ---\nDrei und\tvier\n\n");
  // The caller's cap travels into the job.
  office_formats::TextLimits small;
  small.max_chars = 4;
  EXPECT_EQ(extract_docx(letter, small).value(), "Hallo");
}

TEST(OfficeGuarded, ReadersOwnMessagesAreNotCrashes) {
  auto pptx = extract_pptx("kein zip");
  ASSERT_FALSE(pptx);
  EXPECT_TRUE(pptx.error().starts_with("Kein gültiges PPTX-Dokument: ")) << pptx.error();
  auto odt = extract_odt("kein zip");
  ASSERT_FALSE(odt);
  EXPECT_EQ(odt.error(), "Kein gültiges OpenDocument-Paket (content.xml fehlt).");
}

}  // namespace
}  // namespace extraction
