// File kinds by name and content (the content step through the real guard helper), and the
// decoders of bytes of unknown encoding.
#include <gtest/gtest.h>

#include <string>

#include "extraction/extract.h"
#include "support/extraction/ole2_fixture.h"
#include "support/office_formats/zip_writer.h"

namespace extraction {
namespace {

using office_formats::testing::make_zip;

// Owning copy of a view, with its length taken from the view, so NUL bytes inside a literal
// survive.
std::string bytes(std::string_view s) { return std::string(s); }

// The length is given because the data holds NUL bytes: a view built from the bare literal would
// end after the first 7.
const std::string kGif = bytes(std::string_view(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00"
    "\x01\x00\x00\x02\x02D\x01\x00;",
    43));
// The length is needed here too, since NUL bytes start at the fourth position. Without a usable
// extension this content counts as TarGz, not Gz.
const std::string kGzip =
    bytes(std::string_view("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00"
                           "\x00\x00\x00",
                           20));

// Puts the two identifiers at offsets 0 and 48 of a 64-byte zero block. Both arguments must be
// exactly 16 bytes: replace() would otherwise change the length of the string and move what
// follows.
std::string onenote_header(std::string_view file_type, std::string_view format) {
  std::string h(64, '\0');
  h.replace(0, 16, file_type);
  h.replace(48, 16, format);
  return h + "rest of the section";
}
// These three views need no explicit length because none of their 16 bytes is NUL.
constexpr std::string_view kFormat = "\x3F\xDD\x9A\x10\x1B\x91\xF5\x49\xA5\xD0\x17\x91\xED\xC8\xAE\xD8";
constexpr std::string_view kSection = "\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3";
constexpr std::string_view kToc = "\xA1\x2F\xFF\x43\xD9\xEF\x76\x4C\x9E\xE2\x10\xEA\x57\x22\x76\x5F";

TEST(DetectKind, ByNameThenByContent) {
  // Both packages share [Content_Types].xml, so only the word/ or xl/ entry tells them apart.
  const std::string docx = make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", "<w:document/>"}});
  const std::string xlsx = make_zip({{"[Content_Types].xml", "<Types/>"}, {"xl/workbook.xml", "<workbook/>"}});
  const std::string ods =
      make_zip({{"mimetype", "application/vnd.oasis.opendocument.spreadsheet", false}, {"content.xml", "<c/>"}});
  // A valid archive without an office entry stays a plain Zip.
  const std::string zip = make_zip({{"src/main.c", "int main() {}"}});
  // The three compound files differ in their stream name alone: WordDocument gives Doc, Workbook
  // gives Xls, and any other name here ends as Binary.
  const std::string word = test_support::make_compound_file({{"WordDocument", std::string(64, 'w')}});
  const std::string workbook = test_support::make_compound_file({{"Workbook", std::string(64, 'b')}});
  const std::string other_ole = test_support::make_compound_file({{"Something", std::string(64, 's')}});
  // Stops early if the fixture gave nothing. An empty file would otherwise show up below as a
  // wrong kind, which hides the real cause.
  ASSERT_FALSE(word.empty());
  struct Case {
    std::string name;
    std::string content;
    DocKind kind;
  };
  // Empty content shows that the name alone was enough, and "bericht.DOCX" stays Docx although it
  // is no zip. The RTF check needs the whole "{\rtf": with "{\rt" the file remains Doc. ".tgz" and
  // ".tar" match as bare names, while ".gz" does not. Binary is also the answer for plain text
  // such as .txt and .csv.
  const Case cases[] = {
      {"Archiv.TAR.GZ", "", DocKind::TarGz},
      {"a.tgz", "", DocKind::TarGz},
      {"a.tar.gz", "", DocKind::TarGz},
      {".tgz", "", DocKind::TarGz},
      {".tar", "", DocKind::Tar},
      {"a.gz", "", DocKind::Gz},
      {"a.tar", "", DocKind::Tar},
      {"daten", kGzip, DocKind::TarGz},
      {"bericht.doc", "{\\rtf1 Hallo}", DocKind::Rtf},
      {"bericht.doc", "anything else", DocKind::Doc},
      {"bericht.doc", "{\\rt", DocKind::Doc},
      {"bericht.DOCX", "no zip at all", DocKind::Docx},
      {"notizen.txt", "Hallo", DocKind::Binary},
      {"tabelle.csv", "a;b\n1;2\n", DocKind::Binary},
      {".gz", kGzip, DocKind::TarGz},  // a dot file: no extension, so the content decides
      {".gz", "plain", DocKind::Binary},
      {"x.bin", onenote_header(kSection, kFormat), DocKind::OneNote},
      {"x.bin", onenote_header(kToc, kFormat), DocKind::OneToc2},
      {"x.bin", onenote_header(kSection, std::string(16, 'x')), DocKind::Binary},
      {"bild", kGif, DocKind::Image},
      {"bild.gif", kGif, DocKind::Image},
      {"leer", "", DocKind::Binary},
      {"x.bin", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<<>>\nendobj\n", DocKind::Pdf},
      {"x.bin", docx, DocKind::Docx},
      {"x.bin", xlsx, DocKind::Xlsx},
      {"x.bin", ods, DocKind::Ods},
      {"x.bin", zip, DocKind::Zip},
      {"x.bin", word, DocKind::Doc},
      {"x.bin", workbook, DocKind::Xls},
      {"x.bin", other_ole, DocKind::Binary},
      {"archiv/eintrag/Folien.PPTX", "", DocKind::Pptx},
      {"mail.eml", "", DocKind::Email},
      {"mail.MSG", "", DocKind::Email},
      {"foto.JPEG", "", DocKind::Image},
      {"bild.epsi", "", DocKind::Image},
      {"name.", "plain", DocKind::Binary},
      {std::string("\xFF\xFE.pdf"), "plain", DocKind::Binary},  // a name that is not UTF-8 skips the name steps
  };
  // Comparing labels instead of enum values makes a failure readable, and the cut to 12 bytes
  // keeps binary content out of the log.
  for (const Case& c : cases)
    EXPECT_EQ(label(detect_kind(c.name, c.content)), label(c.kind)) << c.name << " / " << c.content.substr(0, 12);
}

TEST(DetectKind, LabelsFollowTheFixedNumbering) {
  // The position in this array is the numeric value of the DocKind, from 0 for "pdf" to 18 for
  // "binary". An enumerator inserted in the middle shifts all later ones and fails here.
  const std::string_view labels[] = {"pdf", "docx",   "xlsx", "pptx",  "xls",     "doc",     "odt",
                                     "ods", "odp",    "rtf",  "email", "onenote", "onetoc2", "zip",
                                     "tar", "tar.gz", "gz",   "image", "binary"};
  for (std::size_t i = 0; i < std::size(labels); ++i) EXPECT_EQ(label(DocKind(i)), labels[i]);
}

// A byte-order mark decides first and is removed from the text. Without one, valid UTF-8 is taken
// as such, and only other bytes need the detector.
TEST(DecodeText, MarksDetectorAndWhatwgNames) {
  struct Case {
    std::string in;
    std::string text;
    std::string encoding;
  };
  // The literal is split after \xDF and \xE4 because a hex escape swallows every hex digit that
  // follows, and "e" and "c" are hex digits.
  const std::string german =
      "Sch\xF6ne Gr\xFC\xDF"
      "e aus M\xFCnchen! Die Stra\xDF"
      "e ist f\xFCr alle da, sagte der B\xE4"
      "cker.";
  // Empty input reports UTF-8, while a lone mark gives empty text but still names its encoding.
  // The UTF-16 inputs carry a length of 6 because they contain NUL bytes.
  const Case cases[] = {
      {"", "", "UTF-8"},
      {"\xFF\xFE", "", "UTF-16LE"},
      {std::string("\xFF\xFEH\0i\0", 6), "Hi", "UTF-16LE"},
      {std::string("\xFE\xFF\0H\0i", 6), "Hi", "UTF-16BE"},
      {"\xEF\xBB\xBFHallo", "Hallo", "UTF-8"},
      {"plain ascii", "plain ascii", "UTF-8"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F", "UTF-8"},
      {german, "Schöne Grüße aus München! Die Straße ist für alle da, sagte der Bäcker.", "windows-1252"},
  };
  for (const Case& c : cases) {
    DecodedText d = decode_text(c.in);
    EXPECT_EQ(d.text, c.text) << c.in;
    EXPECT_EQ(d.encoding, c.encoding) << c.in;
  }
}

// Bytes 81, 8D, 8F, 90 and 9D become the control characters of the same number, so no byte is lost
// or replaced.
TEST(DecodeText, Windows1252KeepsItsFiveUnassignedBytesAsControls) {
  EXPECT_EQ(decode_windows_1252("\x80\x81\x8D\x8F\x90\x9D\x9F"), "€\u0081\u008D\u008F\u0090\u009DŸ");
  // Little-endian units D83D and DE00 join into one emoji. The D800 after them has no partner and
  // becomes U+FFFD.
  EXPECT_EQ(decode_utf16(std::string("\x3D\xD8\x00\xDE\x00\xD8", 6), Utf16Order::LittleEndian), "😀\uFFFD");
  EXPECT_FALSE(decode_bom_utf("no mark"));
  // A mark with nothing after it still counts as marked, unlike text without a mark, which gives
  // no result.
  auto marked = decode_bom_utf("\xFE\xFF");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->encoding, "UTF-16BE");
}

// The same byte 80 is a euro sign under 1252 and "Ä" under 10000 and 32768. Numbers 32769 and 367
// read it like 1252, and so does the unknown 12345, so an unfamiliar number still gives text.
TEST(DecodeCodePage, ByTheNumbersOfficeFilesWrite) {
  const struct {
    std::uint32_t code_page;
    std::string_view bytes;
    std::string_view text;
  } table[] = {
      {1252, "Gr\xFC\xDF \x80", "Grüß €"},
      {32769, "\x80", "€"},
      {367, "\x80", "€"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {1250, "\x8A\xB9\xE8", "Šąč"},
      {1253, "\xC1\xE8\xDE\xED\xE1", "Αθήνα"},
      {850, "\x81\x94\xE1", "üöß"},
      {437, "\x9B", "¢"},
      {10000, "\x80\xA5", "Ä•"},
      {32768, "\x80", "Ä"},
      {932, "\x93\xFA\x96\x7B", "日本"},
      {1200, std::string_view("\x3A\x04", 2), "к"},
      {65001, "\xD0\xBA", "к"},
      {12345, "\x80", "€"},  // no converter of that number
  };
  for (const auto& c : table) EXPECT_EQ(decode_code_page(c.bytes, c.code_page), c.text) << c.code_page;
}

// Three refusals are told apart: an old PowerPoint file with advice, unknown bytes, and a
// recognised type that is named in the message.
TEST(DecodeBytesAsText, TextOrTheRefusals) {
  auto latin = decode_bytes_as_text(
      "Gr\xFC\xDF"
      "e");
  ASSERT_TRUE(latin) << latin.error();
  EXPECT_EQ(*latin, "Grüße");
  // decode_text drops this mark; here valid UTF-8 passes through unchanged.
  EXPECT_EQ(*decode_bytes_as_text("\xEF\xBB\xBFok"), "\xEF\xBB\xBFok");  // valid UTF-8 keeps its mark

  // The stream name is enough for the PowerPoint message; the stream itself holds only zeros.
  const std::string ppt = test_support::make_compound_file({{"PowerPoint Document", std::string(64, '\0')}});
  auto old = decode_bytes_as_text(ppt);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error(),
            "Das alte PowerPoint 97-2003 (.ppt)-Format wird nicht unterstützt. Bitte die Datei in PowerPoint öffnen "
            "und als .pptx speichern, dann lässt sie sich lesen.");
  // The third byte is NUL, hence the length. No type is recognised, so the message has no type in
  // brackets.
  auto unknown = decode_bytes_as_text(std::string("\x01\x02\0\x03\x9F\xFF", 6));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Die Datei ist keine Text- oder unterstützte Dokumentdatei.");
  auto gif = decode_bytes_as_text(kGif);
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error(), "Die Datei ist keine Text- oder unterstützte Dokumentdatei (erkannter Typ: image/gif).");
}

// The limit counts characters, not bytes: "äöü" has 6 bytes, and a limit of 2 keeps the first 4.
// Text exactly at the limit is not cut, and empty text is not cut even at 0.
TEST(TruncateChars, CutsOnCharacters) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
    bool cut;
  };
  const Case cases[] = {
      {"äöü", 2, "äö", true}, {"äöü", 3, "äöü", false}, {"", 2, "", false}, {"a", 0, "", true}, {"", 0, "", false},
  };
  for (const Case& c : cases) {
    Truncated t = truncate_chars(c.text, c.max);
    EXPECT_EQ(t.text, c.out) << c.text << " " << c.max;
    EXPECT_EQ(t.truncated, c.cut) << c.text << " " << c.max;
  }
}

}  // namespace
}  // namespace extraction
