// The document guard by extension and by the first bytes of an existing file.
#include "documents/document_guard.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/files.h"

namespace zorivu {
namespace {

// Two signs decide whether a write is refused as aimed at a document. The first test names paths
// that do not exist, so only the extension can speak; the second writes real files under names
// that mostly say nothing, so the leading bytes must. A refusal is a false result whose error()
// holds the message, with the tool's name put into it.
TEST(RejectDocumentOverwrite, ByExtensionEvenWhenMissing) {
  auto docx = reject_document_overwrite("/nowhere/report.DOCX", "writeFile");
  ASSERT_FALSE(docx);
  EXPECT_TRUE(docx.error().starts_with("Die Zieldatei ist ein DOCX-Dokument. writeFile schreibt reinen Text "))
      << docx.error();
  auto one = reject_document_overwrite("/nowhere/n.onetoc2", "editFile");
  ASSERT_FALSE(one);
  EXPECT_NE(one.error().find("OneNote-Datei. OneNote-Dateien können hier nur gelesen werden; editFile würde"),
            std::string::npos);
  EXPECT_TRUE(reject_document_overwrite("/nowhere/notes.txt", "writeFile"));
}

TEST(RejectDocumentOverwrite, BySniffedContent) {
  base::TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* kind;  // nullptr: passes
  };
  // The c, d and g rows share the same four zip bytes; only the text behind them separates DOCX,
  // ODS and an ordinary archive that may be overwritten.
  const Case cases[] = {
      {"a.bin", "%PDF-1.7\n", "PDF"},
      {"b.bin", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest", "DOC"},
      {"c.bin", std::string("PK\x03\x04", 4) + "....word/document.xml", "DOCX"},
      {"d.bin", std::string("PK\x03\x04", 4) + "mimetypeapplication/vnd.oasis.opendocument.spreadsheet", "ODS"},
      {"e.bin", "{\\rtf1 hello}", "RTF"},
      {"f.txt", "plain text", nullptr},
      {"g.zip", std::string("PK\x03\x04", 4) + "src/main.c", nullptr},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    test_support::write_file(path, c.bytes);
    auto r = reject_document_overwrite(path, "writeFile");
    if (!c.kind) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(std::string("Die Zieldatei ist ein ") + c.kind + "-Dokument.")) << r.error();
  }
  // A FIFO is judged at once, never waited on.
  const auto fifo = dir.path() / "pipe";
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // guard that did so would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(reject_document_overwrite(fifo, "writeFile"));
}

}  // namespace
}  // namespace zorivu
