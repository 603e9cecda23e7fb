// Archives and gzip through the real helper program: listings, entries by kind, the caps.
#include "extraction/archives.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "extraction/internal/archive_jobs.h"
#include "extraction/extract.h"
#include "extraction/image_codecs.h"
#include "support/extraction/real_helper_test.h"
#include "support/office_formats/zip_writer.h"

namespace extraction {
namespace {

using office_formats::testing::make_zip;
using office_formats::testing::ZipMember;

// gzip framing of `data`, written in pieces so a large input needs no second copy.
std::string gzip_of(std::string_view data, std::size_t repeat = 1) {
  // Zeroed members make zlib use its own allocator.
  z_stream z{};
  // Adding 16 to the window size of 15 asks zlib for a gzip header and trailer instead of its own
  // framing. Level 1 favours speed, which counts for the inputs of many megabytes below.
  EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out;
  std::vector<char> buffer(1 << 16);
  for (std::size_t i = 0; i < repeat; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    // Only the last round finishes the stream, so all repeats end up in one gzip member and not in
    // several joined ones.
    const int flush = i + 1 == repeat ? Z_FINISH : Z_NO_FLUSH;
    int rc = Z_OK;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      // A buffer filled to the brim may mean that more output is waiting, so the loop goes on
      // until space is left over. The last round also has to reach Z_STREAM_END, or the trailer
      // would be missing.
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

// One ustar header and its padded content; `damage` spoils the checksum.
void put_tar(std::string& tar, std::string_view name, std::string_view data, char type = '0', bool damage = false) {
  // Starting from zeros leaves unused fields empty and short names terminated. Names longer than
  // 100 bytes are cut, since that is the size of the name field.
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", 0644);
  std::snprintf(h + 108, 8, "%07o", 0);
  std::snprintf(h + 116, 8, "%07o", 0);
  // Sizes are octal text of 11 digits and a terminator. A directory has size 0 because no content
  // follows its header.
  std::snprintf(h + 124, 12, "%011zo", type == '5' ? std::size_t{0} : data.size());
  std::snprintf(h + 136, 12, "%011o", 0);
  h[156] = type;
  // Six bytes include the terminator of the magic; the version "00" behind it has none.
  std::memcpy(h + 257, "ustar", 6);
  std::memcpy(h + 263, "00", 2);
  // The checksum is taken with its own field filled with blanks. This has to come after every
  // other field is written and before the sum, or a reader would compute a different value.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Adding 7 keeps the field well formed but wrong, so a reader meets a bad checksum and not an
  // unreadable number.
  std::snprintf(h + 148, 8, "%06o", damage ? sum + 7 : sum);
  tar.append(h, 512);
  if (type == '5') return;
  tar.append(data);
  // Pads the content to a full block: 6 bytes get 506 more. The outer modulo makes the padding 0,
  // not 512, when the content already ends on a block boundary.
  tar.append((512 - data.size() % 512) % 512, '\0');
}
// Two zero blocks mark the end of a tar archive.
void end_tar(std::string& tar) { tar.append(1024, '\0'); }

// Marks a member as encrypted in its local and directory headers (no password can then open it).
void mark_encrypted(std::string& zip, std::string_view name) {
  // Goes from one central directory signature to the next. The local header is found through the
  // entry's offset, counted from the start of the string, so no stub may stand in front of the
  // archive.
  for (std::size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 4)) {
    // Reads a little-endian number; the cast to an unsigned byte keeps values above 127 from
    // turning negative.
    const auto le16 = [&](std::size_t p) {
      return std::uint32_t(std::uint8_t(zip[p])) | std::uint8_t(zip[p + 1]) << 8;
    };
    // The name starts 46 bytes into a directory entry and its length stands at 28. Comparing with
    // that length allows whole names only, not prefixes.
    if (zip.compare(at + 46, le16(at + 28), name) != 0) continue;
    // Bit 0 of the flags means encrypted. The flags sit at offset 8 here and at offset 6 in the
    // local header, and both copies are set so that they agree.
    zip[at + 8] |= 1;
    const std::uint32_t local = le16(at + 42) | le16(at + 44) << 16;
    zip[local + 6] |= 1;
  }
}

std::string minimal_docx(std::string_view text) {
  return make_zip({{"[Content_Types].xml",
                    "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/"
                    "content-types\"><Override PartName=\"/word/document.xml\" ContentType=\"application/"
                    "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
                   {"word/document.xml",
                    "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
                    "2006/main\"><w:body><w:p><w:r><w:t>" +
                        std::string(text) + "</w:t></w:r></w:p></w:body></w:document>"}});
}

// A white picture: recognised, without text.
std::string blank_png() {
  // Three bytes per pixel, all 255.
  RasterImage white{64, 48, 3, std::vector<std::uint8_t>(64 * 48 * 3, 255)};
  return image_codecs::encode_png(white).value();
}

class Archives : public testing::RealHelperTest {};

TEST_F(Archives, ZipListsTheFirst2000InDirectoryOrderWithoutPasswordEntries) {
  std::vector<ZipMember> members;
  members.push_back({"ordner/", "", false});
  members.push_back({"geheim.txt", "streng geheim", false});
  // The numbers run downwards, so directory order differs from name order and a sorted listing
  // would fail below.
  for (int i = 0; i < 2'500; ++i) members.push_back({"datei-" + std::to_string(2'500 - i) + ".txt", "x"});
  std::string zip = make_zip(members);
  mark_encrypted(zip, "geheim.txt");
  const auto entries = list_zip(zip);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  // The first 2,000 indices are the folder, the locked entry and 1,998 files, datei-2500 down to
  // datei-503. Without the locked entry 1,999 remain; its index still counts towards the cap.
  ASSERT_EQ(entries->size(), 1'999u) << "2,000 indices taken, the password entry left out";
  EXPECT_EQ((*entries)[0].path, "ordner/");
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[1].path, "datei-2500.txt");
  EXPECT_EQ((*entries)[1].size, 1u);
  EXPECT_FALSE((*entries)[1].is_dir);
  EXPECT_EQ(entries->back().path, "datei-503.txt");
  // One byte deflated takes 3 header bits, 8 for the character and 7 for the end mark: 18 bits, so
  // 3 bytes.
  EXPECT_EQ(entries_json({(*entries)[1]}).dump(),
            R"([{"path":"datei-2500.txt","size":1,"compressedSize":3,"isDir":false}])");

  const auto refused = list_zip("kein Archiv");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Kein gültiges ZIP-Archiv: ")) << refused.error();
}

TEST_F(Archives, ZipEntriesAreReadByTheirOwnKind) {
  // The literals are split after \xDF because a following "e" would be read as another hex digit.
  const std::string cp1252 =
      "Gr\xFC\xDF"
      "e aus M\xFCnchen, die Stra\xDF"
      "e ist f\xFCr alle da.\n";
  // inner.tar.gz holds just "x" and no tar data, so its refusal rests on the name; notes.gz is
  // unpacked as text.
  const std::string zip = make_zip({{"docs/report.docx", minimal_docx("Quartalsbericht Nord")},
                                    {"brief.txt", cp1252},
                                    {"inner.zip", make_zip({{"a.txt", "a"}})},
                                    {"inner.tar.gz", gzip_of("x")},
                                    {"notes.gz", gzip_of("Notizen vom Montag\n")},
                                    {"leer.png", blank_png()},
                                    {"big.txt", std::string(kMaxEntryBytes + 4096, 'a')}});
  struct Case {
    std::string name;
    std::string text;  // the text, or the message
    std::string kind;  // empty: a message
  } cases[] = {
      {"docs/report.docx", "Quartalsbericht Nord", "docx"},
      {"brief.txt", "Grüße aus München, die Straße ist für alle da.\n", "text"},
      {"notes.gz", "Notizen vom Montag\n", "gz"},
      {"leer.png", "", "image"},
      {"inner.zip",
       "Der Eintrag ist selbst ein Archiv. Bitte das äußere Archiv extrahieren und den Eintrag separat verarbeiten.",
       ""},
      {"inner.tar.gz",
       "Der Eintrag ist selbst ein Archiv. Bitte das äußere Archiv extrahieren und den Eintrag separat verarbeiten.",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_zip_entry(zip, c.name);
    if (c.kind.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.text);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error();
    // A substring search, so surrounding text does not matter. For leer.png the expected text is
    // empty and always found; that case checks success and kind.
    EXPECT_NE(got->text.find(c.text), std::string::npos) << got->text;
    EXPECT_EQ(got->kind, c.kind);
  }
  // The full path is needed: the last component of docs/report.docx does not find the entry.
  const auto missing = extract_zip_entry(zip, "report.docx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Eintrag 'report.docx' nicht gefunden: ")) << missing.error();
  const auto big = extract_zip_entry(zip, "big.txt");
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_EQ(big->text.size(), kMaxEntryBytes) << "cut at 32 MiB of actual output";
}

TEST_F(Archives, ADocumentEntryPastTheEntryCapIsTooLarge) {
  // A text may be shown cut; a workbook or a Word file cut at the cap is none any more.
  const std::string large(kMaxEntryBytes + 4096, '\0');
  std::string tar;
  put_tar(tar, "gross.docx", large);
  end_tar(tar);
  // 33554432 + 4096 = 33558528: the message gives the entry's full size and not the size at which
  // reading stopped. The ZIP and the tar path must produce the same sentence.
  const std::string refusal = "'gross.docx' ist zu groß zum Lesen (33558528 Bytes, Maximum 33554432).";
  const auto zipped = extract_zip_entry(make_zip({{"gross.docx", large}}), "gross.docx");
  ASSERT_FALSE(zipped.has_value());
  EXPECT_EQ(zipped.error(), refusal);
  const auto tarred = extract_tar_entry(tar, false, "gross.docx");
  ASSERT_FALSE(tarred.has_value());
  EXPECT_EQ(tarred.error(), refusal);
}

TEST_F(Archives, ZipNamesOfOldArchivesAndSelfExtractingOnesAreListedAndFound) {
  // A name in CP437, as archivers without UTF-8 wrote them, behind the stub of a self-extracting program.
  const std::string zip = "MZ stub\n" + std::string(200, '\0') +
                          make_zip({{.name = "Gr\x81\xE1"
                                             "e.txt",
                                     .data = "Hallo aus dem alten Archiv\n",
                                     .flags = 0}});
  // The stub is 8 + 200 bytes long, so the offsets stored in the archive are 208 too small and the
  // reader has to allow for that.
  const auto entries = list_zip(zip);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, "Grüße.txt");
  // Looks the entry up by the converted name from the listing, so listing and lookup have to
  // convert names alike.
  const auto got = extract_zip_entry(zip, (*entries)[0].path);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->text, "Hallo aus dem alten Archiv\n");
}

TEST_F(Archives, TarListingStopsAtTheDamagedHeaderAndTheSearchSaysSo) {
  std::string tar;
  put_tar(tar, "ordner/", "", '5');
  for (int i = 2; i <= 9; ++i) put_tar(tar, "teil" + std::to_string(i) + ".txt", "Teil " + std::to_string(i));
  put_tar(tar, "kaputt.txt", "zehn", '0', true);
  put_tar(tar, "danach.txt", "elf");
  end_tar(tar);
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "tar.gz" : "tar");
    const std::string bytes = gzip ? gzip_of(tar) : tar;
    const auto entries = list_tar(bytes, gzip);
    ASSERT_TRUE(entries.has_value()) << entries.error();
    // The folder and teil2 to teil9 make nine. The damaged header ends the listing without an
    // error, and what was read up to there is returned.
    ASSERT_EQ(entries->size(), 9u);
    EXPECT_TRUE((*entries)[0].is_dir);
    EXPECT_EQ((*entries)[8].path, "teil9.txt");
    EXPECT_EQ((*entries)[8].size, 6u);
    // A tar entry has no compressed size of its own, so both sizes are the 6 bytes of "Teil 9".
    EXPECT_EQ((*entries)[8].compressed_size, 6u);
    const auto before = extract_tar_entry(bytes, gzip, "teil3.txt");
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_EQ(before->text, "Teil 3");
    EXPECT_EQ(before->kind, "text");
    // danach.txt is in the archive behind the damage. The search reports a read error, because a
    // plain "not found" would claim more than it could check.
    const auto behind = extract_tar_entry(bytes, gzip, "danach.txt");
    ASSERT_FALSE(behind.has_value());
    EXPECT_TRUE(behind.error().starts_with("TAR-Lesefehler: ")) << behind.error();
  }
}

TEST_F(Archives, TarFindsTheFirstOfTwoNamesAndNothingBeyond64MiB) {
  std::string tar;
  put_tar(tar, "doppelt.txt", "erster");
  put_tar(tar, "doppelt.txt", "zweiter");
  // The two small entries take 1,024 bytes each and this header 512, so the data starts at 2,560.
  // A cut after kMaxTarBytes thus falls 2,560 bytes before the data's end.
  put_tar(tar, "gross.bin", std::string(kMaxTarBytes, '\0'));
  put_tar(tar, "hinten.txt", "zu weit");
  end_tar(tar);
  const std::string bytes = gzip_of(tar);
  const auto first = extract_tar_entry(bytes, true, "doppelt.txt");
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->text, "erster");
  const auto entries = list_tar(bytes, true);
  ASSERT_TRUE(entries.has_value()) << entries.error();
  // The header of gross.bin lies before the cut, so the entry is still listed although its content
  // is incomplete.
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ(entries->back().path, "gross.bin");
  const auto beyond = extract_tar_entry(bytes, true, "hinten.txt");
  ASSERT_FALSE(beyond.has_value());
  // The cut ends the data inside gross.bin: the walk cannot pass it.
  EXPECT_TRUE(beyond.error().starts_with("TAR-Lesefehler: ")) << beyond.error();
}

TEST_F(Archives, GzipTextIsDecodedAndABombIsCut) {
  const std::string german = "Schöne Grüße aus München!\n";
  const std::string latin =
      "Sch\xF6ne Gr\xFC\xDF"
      "e aus M\xFCnchen!\n";
  std::string utf16 = "\xFF\xFE";
  // Latin-1 bytes equal the first 256 Unicode code points, so a zero behind each byte gives UTF-16
  // in little-endian order, matching the mark FF FE.
  for (char c : latin) utf16 += {c, '\0'};
  for (const std::string& plain : {german, latin, utf16}) {
    const auto text = extract_gz(gzip_of(plain));
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, german);
  }
  // Twenty bytes keep the 10-byte gzip header and the beginning of the data, so the stream breaks
  // off before its end.
  const auto broken = extract_gz(gzip_of(german).substr(0, 20));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("gzip-Dekomprimierung fehlgeschlagen: ")) << broken.error();

  // 256 MiB of text in a small file: the document reader keeps 2,000,000 characters.
  const std::string bomb = gzip_of(std::string(1 << 20, 'a'), 256);
  const auto read = read_document("bombe.gz", bomb);
  const auto* doc = std::get_if<ExtractedDocument>(&read);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->kind, "gz");
  EXPECT_EQ(doc->text.size(), office_formats::kMaxDocumentChars);
  EXPECT_TRUE(doc->truncated);
}

TEST(GzipStream, ACutNeverSplitsTheLastCharacter) {
  // 3 bytes of 'a' then "ü" (2 bytes): a cap of 4 ends inside the character.
  const std::string data = gzip_of("aaa\xC3\xBC");
  GzipStream stream(data, 4);
  std::string out;
  // An empty piece means the end and a missing one an error; both stop the loop.
  for (auto piece = stream.next(); piece && !piece->empty(); piece = stream.next()) out.append(*piece);
  // The stream counts bytes and passes on the first half of "ü". Dropping that half is left to
  // gz_job, checked below with the same cap.
  EXPECT_EQ(out, "aaa\xC3");
  EXPECT_TRUE(stream.cut());
  office_formats::TextLimits tight;
  tight.inflate_budget = 4;
  const auto text = gz_job({data, "{}", tight});
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "aaa") << "a split character is dropped, not guessed as another encoding";
}

}  // namespace
}  // namespace extraction

TEST(ListingWire, EveryNameComesBackAsItWentAndABrokenListingIsNone) {
  // The names imitate the wire format, with a newline followed by digits or a text that looks like
  // a header, so a name can be read back only by its length. The large size is the greatest 64-bit
  // value and must not pass through a signed or floating type.
  const std::vector<extraction::ArchiveEntry> entries = {
      {"plain.txt", 10, 4, false},
      {"ordner/", 0, 0, true},
      {"zwei\nZeilen 3 0 7\n.txt", 1, 2, false},
      {"", 5, 5, false},
      {"12 34 1 5", 18446744073709551615ULL, 0, false},
      {"Grüße.txt", 3, 3, false},
  };
  const auto back = extraction::entries_from_wire(extraction::entries_wire(entries));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ((*back)[i].path, entries[i].path) << i;
    EXPECT_EQ((*back)[i].size, entries[i].size) << i;
    EXPECT_EQ((*back)[i].compressed_size, entries[i].compressed_size) << i;
    EXPECT_EQ((*back)[i].is_dir, entries[i].is_dir) << i;
  }
  // The invalid byte FF becomes the three-byte replacement character, so the name grows from 8 to
  // 10 bytes, and the length sent along has to be that of the new name.
  const auto lossy = extraction::entries_from_wire(extraction::entries_wire({{"bad\xFF.txt", 1, 1, false}}));
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->at(0).path, "bad\xEF\xBF\xBD.txt") << "a name is valid UTF-8 on the way";
  EXPECT_TRUE(extraction::entries_from_wire("")) << "an empty archive";
  // A record is size, compressed size, directory flag and name length, then a newline and the
  // name. The cases are a name shorter than announced, a flag of 2, a missing length, a size that
  // is no number, a blank instead of the newline, a stray byte behind the last record, and JSON.
  // Each one rejects the whole listing.
  for (const std::string_view broken :
       {"1 2 0 5\nabc", "1 2 2 1\na", "1 2 0\na", "x 2 0 1\na", "1 2 0 1 a", "1 2 0 1\na7", "[{\"path\":\"a\"}]"})
    EXPECT_FALSE(extraction::entries_from_wire(broken)) << broken;
}
