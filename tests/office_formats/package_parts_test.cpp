// ZIP parts from memory under the caps, and the part lists of docx and pptx packages.
#include "office_formats/package_parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "office_formats/zip_writer.h"

namespace office_formats {
namespace {

using testing::make_zip;
using testing::ZipMember;

constexpr std::uint64_t kPlenty = std::uint64_t{1} << 30;

TEST(ZipArchive, ReadsPartsByExactName) {
  const std::string zip = make_zip({{"word/document.xml", "<w:document/>"}, {"Stored.txt", "roh", false}});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  extract::InflateBudget budget(kPlenty);
  EXPECT_EQ(archive->read("word/document.xml", 1000, budget).value(), "<w:document/>");
  EXPECT_EQ(archive->read("Stored.txt", 1000, budget).value(), "roh");
  for (const char* missing : {"stored.txt", "word/document", "nichts"}) {
    auto part = archive->read(missing, 1000, budget);
    ASSERT_FALSE(part) << missing;
    EXPECT_EQ(part.error().kind, PartError::Kind::Missing);
  }
  EXPECT_FALSE(archive->read(std::string("Stored.txt\0x", 12), 1000, budget));
  EXPECT_TRUE(archive->has_entry("Stored.txt"));
  EXPECT_FALSE(archive->has_entry("stored.txt"));
}

TEST(ZipArchive, RefusesBytesThatAreNoArchive) {
  for (std::string_view bytes : {std::string_view("PK\x03\x04 kaputt"), std::string_view("Hallo Welt")}) {
    auto archive = ZipArchive::open(bytes);
    ASSERT_FALSE(archive);
    EXPECT_FALSE(archive.error().empty());
  }
}

TEST(ZipArchive, CapCutsAPartAndTheRestIsNotRead) {
  const std::string zip = make_zip({{"a.xml", std::string(100'000, 'x') + "ENDE"}});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  extract::InflateBudget budget(kPlenty);
  auto part = archive->read("a.xml", 70'000, budget);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(*part, std::string(70'000, 'x'));
  EXPECT_EQ(budget.left(), kPlenty - 70'000);
  // Exactly the cap is whole.
  extract::InflateBudget again(kPlenty);
  EXPECT_EQ(archive->read("a.xml", 100'004, again).value().size(), 100'004u);
}

TEST(ZipArchive, AStreamLongerThanDeclaredIsAReadError) {
  for (bool deflate : {true, false}) {
    const std::string zip = make_zip({{"a.xml", std::string(5000, 'y'), deflate, 10}});
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    extract::InflateBudget budget(kPlenty);
    auto part = archive->read("a.xml", 1 << 20, budget);
    ASSERT_FALSE(part) << deflate;
    EXPECT_EQ(part.error().kind, PartError::Kind::Unreadable);
    // Never more than the declared size plus the one byte that shows the lie.
    EXPECT_GE(budget.left(), kPlenty - 11) << deflate;
  }
}

TEST(ZipArchive, SharedDeflateStreamSpendsOneBudget) {
  // Many directory entries over one local entry: each read inflates the whole stream again.
  std::vector<ZipMember> members{{"word/header1.xml", std::string(1 << 20, 'k')}};
  for (int i = 2; i <= 40; ++i) members.push_back({"word/header" + std::to_string(i) + ".xml", "", true, {}, 0});
  const std::string zip = make_zip(members);
  ASSERT_LT(zip.size(), 20'000u);
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  extract::InflateBudget budget((std::uint64_t{5} << 20) - 1);
  int read = 0;
  for (int i = 1; i <= 40; ++i) {
    auto part = archive->read("word/header" + std::to_string(i) + ".xml", 16 << 20, budget);
    if (!part) {
      EXPECT_EQ(part.error().kind, PartError::Kind::Unreadable);
      EXPECT_EQ(part.error().message, "Entpackgrenze der Datei erreicht");
      continue;
    }
    EXPECT_EQ(part->size(), std::size_t{1} << 20);
    ++read;
  }
  EXPECT_EQ(read, 4);
  EXPECT_LT(budget.left(), std::uint64_t{1} << 20);
}

}  // namespace
}  // namespace office_formats

namespace document_content {
namespace {

using office_formats::testing::make_zip;

TEST(DocxParts, BodyHeadersFootersThenNotes) {
  const std::string zip = make_zip({{"word/comments.xml", "c"},
                                    {"word/header10.xml", "h"},
                                    {"word/footer1.xml", "f"},
                                    {"word/header.xml", "h"},
                                    {"word/header2.xml", "h"},
                                    {"word/footnotes.xml", "n"},
                                    {"word/_rels/header1.xml.rels", "r"}});
  auto parts = docx_parts(zip);
  ASSERT_TRUE(parts) << parts.error();
  std::vector<std::string> seen;
  for (const DocxPart& p : *parts) seen.push_back(p.path + "|" + p.name + "|" + p.label.value_or("-"));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "word/document.xml|document|-",
                      "word/header2.xml|header2|Kopfzeile 2",
                      "word/header10.xml|header10|Kopfzeile 10",
                      "word/header.xml|header|Kopfzeile 4294967295",
                      "word/footer1.xml|footer1|Fußzeile 1",
                      "word/footnotes.xml|footnotes|Fußnoten",
                      "word/comments.xml|comments|Kommentare",
                  }));
  auto bad = docx_parts("kein zip");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Kein gültiges DOCX: ")) << bad.error();
}

TEST(DocxParts, NumbersAndTheirFallback) {
  const std::vector<std::string> names{"word/header+3.xml",    "word/header4294967295.xml", "word/header4294967296.xml",
                                       "word/header1.xml.xml", "word/header-1.xml",         "word/header07.xml",
                                       "word/headerx.xml",     "word/footer1.xml",          "other/word/header9.xml",
                                       "word/header5.xml",     "word/headerheader2.xml"};
  std::vector<std::string> seen;
  for (const DocxPart& p : numbered_docx_parts(names, "header", "Kopfzeile")) seen.push_back(p.name + "=" + *p.label);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"header1=Kopfzeile 1", "headerheader2=Kopfzeile 2", "header+3=Kopfzeile 3",
                                      "header5=Kopfzeile 5", "header07=Kopfzeile 7",
                                      "header4294967295=Kopfzeile 4294967295", "header4294967296=Kopfzeile 4294967295",
                                      "header-1=Kopfzeile 4294967295", "headerx=Kopfzeile 4294967295"}));
}

TEST(SlideParts, NumericOrderTiesInArchiveOrder) {
  const std::string zip = make_zip({{"ppt/slides/slide10.xml", "a"},
                                    {"ppt/slides/_rels/slide1.xml.rels", "r"},
                                    {"ppt/slides/slide9.xml", "b"},
                                    {"ppt/slides/slideX.xml", "x"},
                                    {"ppt/slides/slide09.xml", "c"},
                                    {"ppt/slides/slide.xml", "d"},
                                    {"ppt/notesSlides/notesSlide1.xml", "n"}});
  auto archive = office_formats::ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  EXPECT_EQ(slide_parts(*archive),
            (std::vector<std::string>{"ppt/slides/slide9.xml", "ppt/slides/slide09.xml", "ppt/slides/slide10.xml",
                                      "ppt/slides/slideX.xml", "ppt/slides/slide.xml"}));
}

TEST(SlideNumber, Table) {
  const std::pair<std::string_view, std::uint32_t> cases[] = {
      {"ppt/slides/slide1.xml", 1},
      {"ppt/slides/slide+12.xml", 12},
      {"ppt/slides/slide7.xml.xml", 7},
      {"ppt/slides/slide.xml", 4294967295u},
      {"ppt/slides/slide4294967296.xml", 4294967295u},
      {"ppt/slides/slide1a.xml", 4294967295u},
      {"42", 42},
      // Only leading stems go, every one of them.
      {"x/ppt/slides/slide3.xml", 4294967295u},
      {"ppt/slides/slideppt/slides/slide3.xml", 3},
      {"ppt/slides/slide++1.xml", 4294967295u},
      {"ppt/slides/slide 1.xml", 4294967295u},
  };
  for (auto [name, number] : cases) EXPECT_EQ(slide_number(name), number) << name;
}

}  // namespace
}  // namespace document_content
