// The document guard by extension and by the kind detected from the first bytes of an existing file.
#include "documents/document_guard.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/office_formats/zip_writer.h"
#include "support/files.h"

namespace documents {
namespace {

using office_formats::testing::make_zip;

// Neither path has to exist: the verdict here comes from the extension alone, and ".DOCX" shows
// that letter case does not matter. A true result means the write may go ahead; a false one
// carries the German message, which names the tool passed as second argument.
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
  // A 64-byte header with two 16-byte fields, at offsets 0 and 48. This replace overload stops at
  // a zero byte; neither literal holds one, so all 16 bytes land and the length stays 64.
  const std::string onenote = [] {
    std::string h(64, '\0');
    h.replace(0, 16, "\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3");
    h.replace(48, 16, "\x3F\xDD\x9A\x10\x1B\x91\xF5\x49\xA5\xD0\x17\x91\xED\xC8\xAE\xD8");
    return h;
  }();
  // The ".bin" names give nothing away, so the content has to decide. Being a ZIP is not enough
  // for a refusal: "c.bin" holds word/document.xml and counts as DOCX, while "g.zip" holds only a
  // source file and passes. "h.bin" passes too, because its eight leading bytes are followed by no
  // directory.
  const Case cases[] = {
      {"a.bin", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n", "PDF"},
      {"c.bin", make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}}), "DOCX"},
      {"d.bin",
       make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", false}, {"content.xml", "<c/>"}}),
       "ODS"},
      {"p.bin",
       make_zip({{"mimetype", "application/vnd.oasis.opendocument.presentation", false}, {"content.xml", "<c/>"}}),
       "ODP"},
      {"e.bin", "{\\rtf1 hello}", "RTF"},
      // The name decides for an existing message file, which holds plain text.
      {"Antwort.eml", "From: a@example.org\r\nSubject: Hallo\r\n\r\nText\r\n", "EMAIL"},
      {"f.txt", "plain text", nullptr},
      {"g.zip", make_zip({{"src/main.c", "int main() {}"}}), nullptr},
      {"h.bin", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "no directory", nullptr},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    test_support::write_file(path, c.bytes);
    auto r = reject_document_overwrite(path, "writeFile");
    if (!c.kind) {
      EXPECT_TRUE(r) << c.name;
      continue;
    }
    // The fatal form leaves the test here, so error() is not read from a result that holds none.
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(std::string("Die Zieldatei ist ein ") + c.kind + "-Dokument.")) << r.error();
  }
  const auto section = dir.path() / "notes.bin";
  test_support::write_file(section, onenote);
  auto one = reject_document_overwrite(section, "editFile");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().starts_with("Die Zieldatei ist eine OneNote-Datei.")) << one.error();
  // A notebook's table of contents under another name: known by its file type at the start.
  std::string toc = onenote;
  // Only the first field changes; the one at offset 48 stays as in the section file above.
  toc.replace(0, 16, "\xA1\x2F\xFF\x43\xD9\xEF\x76\x4C\x9E\xE2\x10\xEA\x57\x22\x76\x5F");
  const auto contents = dir.path() / "Inhalt.bin";
  test_support::write_file(contents, toc);
  auto toc_refused = reject_document_overwrite(contents, "writeFile");
  ASSERT_FALSE(toc_refused);
  EXPECT_TRUE(toc_refused.error().starts_with("Die Zieldatei ist eine OneNote-Datei.")) << toc_refused.error();
  // The refusal must leave the file byte for byte as it was.
  EXPECT_EQ(test_support::read_file(contents), toc);
  // A FIFO is judged at once, never waited on.
  const auto fifo = dir.path() / "pipe";
  // No process opens the other end, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(reject_document_overwrite(fifo, "writeFile"));
}

}  // namespace
}  // namespace documents
