// ZIP parts from memory under the caps, and the part lists of docx and pptx packages.
#include "office_formats/package_parts.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "support/office_formats/zip_writer.h"

namespace office_formats {
namespace {

using testing::make_zip;
using testing::ZipMember;

// One GiB is far more than the tests using it inflate, so a read that fails or stops short there
// does so for another reason. What a read spent is then kPlenty minus what is left.
constexpr std::uint64_t kPlenty = std::uint64_t{1} << 30;

TEST(ZipArchive, ReadsPartsByExactName) {
  // The third value of a member chooses deflate. With false the bytes are stored as they are, so
  // both ways of reading an entry are covered.
  const std::string zip = make_zip({{"word/document.xml", "<w:document/>"}, {"Stored.txt", "roh", false}});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  office_formats::InflateBudget budget(kPlenty);
  EXPECT_EQ(archive->read("word/document.xml", 1000, budget).value(), "<w:document/>");
  EXPECT_EQ(archive->read("Stored.txt", 1000, budget).value(), "roh");
  // These differ from real entries in case, in a cut extension and entirely. Each must be reported
  // as Missing rather than Unreadable, because a name matches only as a whole.
  for (const char* missing : {"stored.txt", "word/document", "nichts"}) {
    auto part = archive->read(missing, 1000, budget);
    ASSERT_FALSE(part) << missing;
    EXPECT_EQ(part.error().kind, PartError::Kind::Missing);
  }
  // The explicit length 12 keeps the NUL and the x in the string. A lookup that treated the name
  // as a C string would stop at the NUL and wrongly find Stored.txt.
  EXPECT_FALSE(archive->read(std::string("Stored.txt\0x", 12), 1000, budget));
  EXPECT_TRUE(archive->has_entry("Stored.txt"));
  EXPECT_FALSE(archive->has_entry("stored.txt"));
}

TEST(ZipArchive, RefusesBytesThatAreNoArchive) {
  // The first input begins with the signature of a local entry but has no end record, so a check
  // of the leading bytes alone would let it through.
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
  office_formats::InflateBudget budget(kPlenty);
  // The part holds 100,004 bytes. Reaching the cap is a success that returns the first 70,000, so
  // a caller gets no error to tell it that ENDE is gone.
  auto part = archive->read("a.xml", 70'000, budget);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(*part, std::string(70'000, 'x'));
  // The budget pays for the bytes inflated up to the cap, not for the full size of the part.
  EXPECT_EQ(budget.left(), kPlenty - 70'000);
  // Exactly the cap is whole.
  office_formats::InflateBudget again(kPlenty);
  EXPECT_EQ(archive->read("a.xml", 100'004, again).value().size(), 100'004u);
}

TEST(ZipArchive, AStreamLongerThanDeclaredIsAReadError) {
  for (bool deflate : {true, false}) {
    // The fourth value is the size the archive declares: 10 bytes, while the data has 5000.
    // Deflated and stored entries are both tried, since a stored one needs no inflating and could
    // slip past a check made only there.
    const std::string zip = make_zip({{"a.xml", std::string(5000, 'y'), deflate, 10}});
    auto archive = ZipArchive::open(zip);
    ASSERT_TRUE(archive) << archive.error();
    office_formats::InflateBudget budget(kPlenty);
    // The cap of 1 MiB lies far above both sizes, so only the mismatch between declared and real
    // size can make this read fail.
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
  // The last value, 0, points the directory entry at the local entry of the first member, which is
  // why the data here is empty. Forty names thus share one stream and stand for 40 MiB of output.
  for (int i = 2; i <= 40; ++i) members.push_back({"word/header" + std::to_string(i) + ".xml", "", true, {}, 0});
  const std::string zip = make_zip(members);
  // Guards the setup: the archive must stay tiny, or the entries would not be sharing their data.
  ASSERT_LT(zip.size(), 20'000u);
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  // One byte short of 5 MiB. Four reads of 1 MiB leave 1,048,575 bytes, so the fifth lacks a
  // single byte.
  office_formats::InflateBudget budget((std::uint64_t{5} << 20) - 1);
  int read = 0;
  for (int i = 1; i <= 40; ++i) {
    // The cap of 16 MiB never binds here. Only the budget shared by all the reads can stop one.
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
  // Refused reads must not refill the budget. After the fourth read less than 1 MiB is left, and
  // it has to stay so through the 36 failures.
  EXPECT_LT(budget.left(), std::uint64_t{1} << 20);
}

// An Info-ZIP Unicode path field: version 1, the check sum of the name it stands for, the UTF-8 name.
std::string unicode_path_field(std::string_view utf8, std::string_view checked_name, char version = 1) {
  std::string data(1, version);
  // The sum covers the name as stored in the entry, not the UTF-8 one. If a tool renames the entry
  // without updating this field, the sums differ and the field is known to be stale.
  const auto sum =
      crc32(0, reinterpret_cast<const Bytef*>(checked_name.data()), static_cast<uInt>(checked_name.size()));
  // ZIP numbers are little-endian, so the low byte goes first: 0x11223344 is written as 44 33 22
  // 11.
  for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<char>((sum >> shift) & 0xFF));
  data += utf8;
  // Field id 0x7075, then a 16-bit length, both low byte first. The high length byte is fixed at
  // 0, so data may have at most 255 bytes: five for version and sum, 250 for the name.
  std::string field = {'\x75', '\x70', static_cast<char>(data.size()), 0};
  return field + data;
}

TEST(ZipNames, UnflaggedNamesAreCp437UnlessAUnicodePathStillMatches) {
  // A timestamp field with five data bytes, one of flags and four of time. The length argument
  // keeps the NUL in its header. Placed in front, it forces the reader to step over a foreign
  // field to reach the path.
  const std::string timestamp = std::string("\x55\x54\x05\x00\x01", 5) + "abcd";
  struct Case {
    std::string stored;
    std::uint16_t flags;
    std::string extra;
    std::string text;
  };
  // Flag 0x0800 marks a name as UTF-8, and bytes invalid there become U+FFFD. Without it 0x84 is ä
  // by CP437. The last three rows fall back to CP437: the sum belongs to another name, the version
  // is 2, or the field is cut to 8 bytes although its header announces 15 of data.
  const Case cases[] = {
      {"filename_with_\x84o\x81.txt", 0, "", "filename_with_äoü.txt"},
      {"\xE0\xE1\xB0\x9E\xFF", 0, "", "αß░₧\u00A0"},
      // Bytes that would read as UTF-8 are CP437 all the same without the flag.
      {"guess_\xC3\xA4.txt", 0, "", "guess_├ñ.txt"},
      {"ctl_\x01\x7F.txt", 0, "", "ctl_\x01\x7F.txt"},
      {"utf8_\xC3\xA4.txt", 0x0800, "", "utf8_ä.txt"},
      {"bad_\xFF.txt", 0x0800, "", "bad_\uFFFD.txt"},
      {"old_\x84.txt", 0, unicode_path_field("new_ü.txt", "old_\x84.txt"), "new_ü.txt"},
      {"old_\x84.txt", 0, timestamp + unicode_path_field("new_ü.txt", "old_\x84.txt"), "new_ü.txt"},
      {"old_\x84.txt", 0, unicode_path_field("new_ü.txt", "renamed.txt"), "old_ä.txt"},
      {"old_\x84.txt", 0, unicode_path_field("new_ü.txt", "old_\x84.txt", 2), "old_ä.txt"},
      {"old_\x84.txt", 0, unicode_path_field("new_ü.txt", "old_\x84.txt").substr(0, 8), "old_ä.txt"},
  };
  for (const Case& c : cases) EXPECT_EQ(zip_name_text(c.stored, c.flags, c.extra), c.text) << c.stored;
}

TEST(ZipArchive, NamesAreTextAndFindTheirEntries) {
  const std::string zip = make_zip({
      {.name = "filename_with_\x84o\x81.txt", .data = "cp437", .flags = 0},
      {.name = "utf8_\xC3\xA4.txt", .data = "flagged"},
      {.name = "old_\x84.txt",
       .data = "unicode path",
       .extra = unicode_path_field("new_ü.txt", "old_\x84.txt"),
       .flags = 0},
  });
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive) << archive.error();
  const std::string names[] = {"filename_with_äoü.txt", "utf8_ä.txt", "new_ü.txt"};
  const std::string contents[] = {"cp437", "flagged", "unicode path"};
  office_formats::InflateBudget budget(kPlenty);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(archive->entry_name(i), names[i]);
    EXPECT_EQ(archive->entry_stat(i).value().name, names[i]);
    EXPECT_TRUE(archive->has_entry(names[i])) << names[i];
    EXPECT_EQ(archive->read(names[i], 100, budget).value(), contents[i]);
  }
  EXPECT_FALSE(archive->has_entry("filename_with_\x84o\x81.txt")) << "one name for each entry, the text";

  // A rebuilt package drops by that name and keeps the other entries' names as they were stored.
  const std::string drop[] = {"utf8_ä.txt"};
  // Three entries less the dropped one plus neu.xml make three again. The new part comes last, at
  // index 2.
  const auto rebuilt = office_formats::replace_part_dropping(*archive, "neu.xml", "<neu/>", drop);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  auto again = ZipArchive::open(*rebuilt);
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->entry_count(), 3u);
  EXPECT_EQ(again->entry_name(0), "filename_with_äoü.txt");
  EXPECT_EQ(again->entry_name(2), "neu.xml");
  // Searches the raw archive for the CP437 bytes. The text name alone would not show whether the
  // entry had been rewritten as UTF-8.
  EXPECT_NE(rebuilt->find("filename_with_\x84o\x81.txt"), std::string::npos);
}

TEST(ZipArchive, OpensBehindTheStubOfASelfExtractingProgram) {
  // The stub ends in the signature of an end record. A search that took the first match from the
  // front would stop inside the stub instead of at the real record.
  const std::string stub = "#!/bin/sh\necho 'ausgepackt'\nexit 0\n" + std::string(300, '\0') + "PK\x05\x06";
  const std::vector<ZipMember> members{{"a.txt", "erstes"}, {"ordner/b.txt", "zweites", false}};
  struct Case {
    std::string bytes;
    std::string_view what;
  };
  // With .stub the offsets already count the stub. Putting it in front afterwards leaves every
  // offset short by stub.size(), so the reader has to work out where the archive begins.
  const Case cases[] = {
      {make_zip(members, {.stub = stub}), "offsets from the start of the file"},
      {stub + make_zip(members), "offsets from the start of the archive"},
      {make_zip(members, {.stub = stub, .zip64_end = true}), "ZIP64, offsets from the file"},
      {stub + make_zip(members, {.zip64_end = true}), "ZIP64, offsets from the archive"},
  };
  for (const Case& c : cases) {
    auto archive = ZipArchive::open(c.bytes);
    ASSERT_TRUE(archive) << c.what << ": " << archive.error();
    ASSERT_EQ(archive->entry_count(), 2u) << c.what;
    office_formats::InflateBudget budget(kPlenty);
    EXPECT_EQ(archive->read("a.txt", 100, budget).value(), "erstes") << c.what;
    EXPECT_EQ(archive->read("ordner/b.txt", 100, budget).value(), "zweites") << c.what;
    EXPECT_TRUE(check_entry_layout(*archive)) << c.what;
  }
  // A stub alone, or an archive whose directory lies elsewhere than its end record says, is none.
  EXPECT_FALSE(ZipArchive::open(stub + std::string(100, 'x')));
  std::string moved = stub + make_zip(members);
  // The end record is 22 bytes long, so this pushes four bytes between it and the directory. The
  // directory no longer ends where the record begins, and its place cannot be settled.
  moved.insert(moved.size() - 22, "xxxx");
  EXPECT_FALSE(ZipArchive::open(moved));
}

}  // namespace
}  // namespace office_formats

namespace office_formats {
namespace {

using office_formats::testing::make_zip;

TEST(DocxParts, BodyHeadersFootersThenNotes) {
  // The archive order is shuffled on purpose, and word/document.xml is absent, yet the body is
  // still listed first. The .rels part must not pass for a header.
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
  // The body has no label, shown here as a dash. A header without a number gets the largest 32-bit
  // value and so sorts behind header10.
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
  // One plus sign, leading zeros and a repeated stem or .xml are accepted. A minus, a letter or
  // 4294967296, which overflows 32 bits, yields 4294967295. Those ties keep the order of the
  // input, and names outside word/ or with another stem drop out.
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
  // slide9 and slide09 both count as 9 and keep their archive order, as do slideX and slide, which
  // have no number. Relationship and notes parts are left out.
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
  // Stem and .xml are optional, as the bare 42 shows, but what remains must be a number to its
  // last character. So 1a, a second plus or a space gives 4294967295, which sorts behind every
  // smaller number.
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
}  // namespace office_formats
