// Rebuilding a package with one part replaced, reading one part under the part limit, and packages
// made to hurt: bombs, entries that share their bytes, names that look like paths.
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "base/temp_home.h"
#include "base/xml_pull.h"
#include "office_formats/package_parts.h"
#include "support/office_formats/zip_writer.h"

namespace office_formats {
namespace {

using testing::make_zip;
using testing::ZipMember;

// What the bytes of an archive say about one entry, read here by hand so the check does not go
// through the library that wrote them.
struct Stored {
  std::string name;
  std::uint16_t method = 0, dos_time = 0, dos_date = 0;
  std::uint32_t crc = 0, external = 0;
  // The format keeps extra fields twice, in the local header and in the central directory, and the
  // two may differ. data holds the bytes as they lie in the archive, still compressed if the entry
  // is.
  std::string local_extra, central_extra, data;
};

// Finds the end record, walks the central directory from there and follows each entry to its local
// header. It expects a complete archive and is meant for the output of make_zip and of the package
// writers, not for damaged input.
std::vector<Stored> stored_entries(std::string_view zip) {
  // The end record is 22 bytes long when no archive comment follows it; with a comment it starts
  // earlier, hence the search backwards.
  std::size_t end = zip.size() - 22;
  while (base::le32(zip, end) != 0x06054b50) --end;
  // In the end record, offset 10 holds the number of entries and offset 16 the position of the
  // central directory.
  const std::size_t count = base::le16(zip, end + 10);
  std::size_t at = base::le32(zip, end + 16);
  std::vector<Stored> out;
  for (std::size_t i = 0; i < count; ++i) {
    Stored s;
    s.method = base::le16(zip, at + 10);
    s.dos_time = base::le16(zip, at + 12);
    s.dos_date = base::le16(zip, at + 14);
    s.crc = base::le32(zip, at + 16);
    const std::uint32_t csize = base::le32(zip, at + 20);
    // Lengths of the name, the extra field and the comment that follow the 46 fixed bytes of a
    // directory entry.
    const std::size_t n = base::le16(zip, at + 28), m = base::le16(zip, at + 30), k = base::le16(zip, at + 32);
    s.external = base::le32(zip, at + 38);
    const std::size_t local = base::le32(zip, at + 42);
    s.name = std::string(zip.substr(at + 46, n));
    s.central_extra = std::string(zip.substr(at + 46 + n, m));
    // The local header has lengths of its own. Taking those from the directory would misplace the
    // data whenever the two extra fields differ in size.
    const std::size_t ln = base::le16(zip, local + 26), lm = base::le16(zip, local + 28);
    s.local_extra = std::string(zip.substr(local + 30 + ln, lm));
    s.data = std::string(zip.substr(local + 30 + ln + lm, csize));
    out.push_back(std::move(s));
    at += 46 + n + m + k;
  }
  return out;
}

// An extra field is its id and its length, two little-endian bytes each, and then the data: 0xCAFE
// with "seltsam" begins FE CA 07 00.
std::string extra_field(std::uint16_t id, std::string_view data) {
  std::string out;
  for (std::uint32_t v : {std::uint32_t{id}, static_cast<std::uint32_t>(data.size())}) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  }
  return out + std::string(data);
}

// The order is part of the contract: tests address docProps/app.xml as members[2] and
// custom/odd.bin as index 3. Between them the members cover deflated and stored data, a set date,
// Unix permissions and extra fields.
std::vector<ZipMember> a_package() {
  std::vector<ZipMember> members;
  members.push_back({"[Content_Types].xml", "<Types/>"});
  members.push_back({"word/document.xml", "<w:document><w:t>alt</w:t></w:document>"});
  ZipMember stored{"docProps/app.xml", "<Properties/>", false};
  // Hours are in the top five bits, minutes in the next six and seconds, halved, in the last five:
  // 13 << 11 | 25 << 5 | 15 = 0x6B2F.
  stored.dos_time = 0x6B2F;  // 13:25:30
  // Years since 1980 are in the top seven bits, then four for the month and five for the day: 45
  // << 9 | 4 << 5 | 28 = 0x5A9C.
  stored.dos_date = 0x5A9C;  // 2025-04-28
  // The upper 16 bits of the external attributes carry the Unix mode, here a regular file with
  // 0644.
  stored.external_attributes = 0100644u << 16;
  members.push_back(stored);
  ZipMember odd{"custom/odd.bin", std::string(3000, 'q') + "ende"};
  odd.extra =
      extra_field(0xCAFE, "seltsam") + extra_field(0x5455, std::string("\x03\x01\x02\x03\x04\x05\x06\x07\x08", 9));
  members.push_back(odd);
  members.push_back({"word/styles.xml", "<w:styles/>"});
  return members;
}

// The "open: " prefix tells a package that could not be opened from a replacement that was
// refused.
base::Result<std::string> replace(std::string_view zip, std::string_view name, std::string_view bytes,
                                  std::vector<std::string> drop = {}) {
  auto archive = ZipArchive::open(zip);
  if (!archive) return base::fail("open: " + archive.error());
  return office_formats::replace_part_dropping(*archive, name, bytes, drop);
}

TEST(ReplacePart, ThePartMovesToTheEndAndEveryOtherEntryKeepsItsBytes) {
  const std::string zip = make_zip(a_package());
  const std::string fresh = "<w:document><w:t>neu</w:t></w:document>";
  auto rebuilt = replace(zip, "word/document.xml", fresh);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  // Compares the raw entries, so equal data means that the compressed bytes were carried over as
  // they were, not inflated and deflated again.
  const std::vector<Stored> before = stored_entries(zip), after = stored_entries(*rebuilt);
  ASSERT_EQ(after.size(), before.size());
  std::vector<std::string> names;
  for (const Stored& s : after) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "docProps/app.xml", "custom/odd.bin",
                                             "word/styles.xml", "word/document.xml"}));
  for (const Stored& old : before) {
    if (old.name == "word/document.xml") continue;
    // Looked up by name, because every entry behind the replaced one has moved up a place.
    const auto now = std::ranges::find(after, old.name, &Stored::name);
    ASSERT_NE(now, after.end()) << old.name;
    EXPECT_EQ(now->data, old.data) << old.name;
    EXPECT_EQ(now->method, old.method) << old.name;
    EXPECT_EQ(now->crc, old.crc) << old.name;
    EXPECT_EQ(now->dos_time, old.dos_time) << old.name;
    EXPECT_EQ(now->dos_date, old.dos_date) << old.name;
    EXPECT_EQ(now->external, old.external) << old.name;
    EXPECT_EQ(now->local_extra, old.local_extra) << old.name;
    EXPECT_EQ(now->central_extra, old.central_extra) << old.name;
  }
  const Stored& part = after.back();
  // The new part is deflated and gets a fixed date and no attributes, so neither the clock nor the
  // old entry's settings show in the result.
  EXPECT_EQ(part.method, 8);
  EXPECT_EQ(part.dos_time, 0);
  EXPECT_EQ(part.dos_date, 0x21);  // 1980-01-01
  EXPECT_EQ(part.external, 0u);
  auto archive = ZipArchive::open(*rebuilt);
  ASSERT_TRUE(archive);
  EXPECT_EQ(office_formats::read_part(*archive, "word/document.xml").value(), fresh);
  EXPECT_EQ(office_formats::read_part(*archive, "custom/odd.bin").value(), std::string(3000, 'q') + "ende");
}

// What another reader makes of an archive: `unzip -tq`'s verdict, then Python's listing and contents.
std::string other_readers(const std::string& zip) {
  base::TempDir dir;
  const std::filesystem::path file = dir.path() / "p.zip";
  {
    // The inner block closes the stream, and so flushes it, before the other programs open the
    // file.
    std::ofstream out(file, std::ios::binary);
    out << zip;
  }
  const auto run = [](const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::string("popen failed");
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
    // pclose returns a wait status rather than the exit code: 0 stays 0, but an exit code of 1
    // appears as 256.
    const int status = ::pclose(pipe);
    return out + "exit " + std::to_string(status);
  };
  // The script reaches the shell inside single quotes and must therefore contain none itself.
  // testzip returns None when every entry matches its checksum.
  const std::string listing =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(z.testzip())\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.compress_type, i.date_time, oct(i.external_attr >> 16), len(z.read(i)))\n";
  const std::string tested = run("unzip -tq '" + file.string() + "' 2>&1");
  const bool whole = tested.starts_with("No errors detected") && tested.ends_with("exit 0");
  return (whole ? "unzip: ok\n" : "unzip: " + tested + "\n") +
         run("/usr/bin/python3 -c '" + listing + "' '" + file.string() + "' 2>&1");
}

TEST(ReplacePart, OtherReadersFindEveryEntryWhole) {
  std::vector<ZipMember> members = a_package();
  // A symbolic link as Unix archivers store it: the mode says link and the content is the target.
  // The readers must get it back as an ordinary 14-byte entry with its mode kept.
  ZipMember link{"word/link.xml", "../../evil.xml", false};
  link.external_attributes = 0120777u << 16;
  members.push_back(link);
  auto rebuilt = replace(make_zip(members), "word/document.xml", std::string(20'000, 'n'));
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  // Each line gives name, method, date, mode and unpacked length; custom/odd.bin has 3000 + 4
  // bytes. Entries without a date of their own show 1980-01-01.
  EXPECT_EQ(other_readers(*rebuilt),
            "unzip: ok\n"
            "None\n"
            "[Content_Types].xml 8 (1980, 1, 1, 0, 0, 0) 0o0 8\n"
            "docProps/app.xml 0 (2025, 4, 28, 13, 25, 30) 0o100644 13\n"
            "custom/odd.bin 8 (1980, 1, 1, 0, 0, 0) 0o0 3004\n"
            "word/styles.xml 8 (1980, 1, 1, 0, 0, 0) 0o0 11\n"
            "word/link.xml 0 (1980, 1, 1, 0, 0, 0) 0o120777 14\n"
            "word/document.xml 8 (1980, 1, 1, 0, 0, 0) 0o0 20000\n"
            "exit 0");
}

TEST(ReplacePart, TimesAreCopiedAsStoredWhateverTheLocalZone) {
  // 2025-03-30 02:30:00 never happened in Berlin: a round trip through local time would move it.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  std::vector<ZipMember> members = a_package();
  // 02:30:00, inside the hour that is skipped when the clocks go from 02:00 to 03:00.
  members[2].dos_time = (2 << 11) | (30 << 5);
  members[2].dos_date = ((2025 - 1980) << 9) | (3 << 5) | 30;
  const std::string zip = make_zip(members);
  auto rebuilt = replace(zip, "word/document.xml", "<x/>");
  ::unsetenv("TZ");
  ::tzset();
  // Checked only after the time zone is reset, because a failing ASSERT leaves the test at once
  // and would hand the zone on to later tests.
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  const auto after = stored_entries(*rebuilt);
  const auto app = std::ranges::find(after, "docProps/app.xml", &Stored::name);
  ASSERT_NE(app, after.end());
  EXPECT_EQ(app->dos_time, members[2].dos_time);
  EXPECT_EQ(app->dos_date, members[2].dos_date);
}

TEST(ReplacePart, TheSameEditGivesTheSameBytes) {
  const std::string zip = make_zip(a_package());
  auto first = replace(zip, "word/document.xml", "<x>1</x>", {"word/styles.xml"});
  auto second = replace(zip, "word/document.xml", "<x>1</x>", {"word/styles.xml"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  // Replacing again in the result changes nothing more.
  auto third = replace(*first, "word/document.xml", "<x>1</x>");
  ASSERT_TRUE(third) << third.error();
  // In the first result the part is already last and word/styles.xml already gone, so the order
  // stays the same and the bytes can be equal.
  EXPECT_EQ(*third, *first);
}

TEST(ReplacePart, DroppedNamesGoMissingOnesAreIgnoredAndANewPartIsAdded) {
  const std::string zip = make_zip(a_package());
  // word/comments.xml is not in the package, so it is added at the end instead of taking another
  // entry's place; the unknown name in the drop list is no error.
  auto rebuilt = replace(zip, "word/comments.xml", "<w:comments/>", {"word/styles.xml", "gibt/es/nicht.xml"});
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  std::vector<std::string> names;
  for (const Stored& s : stored_entries(*rebuilt)) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "word/document.xml", "docProps/app.xml",
                                             "custom/odd.bin", "word/comments.xml"}));
}

TEST(ReplacePart, EntriesThatShareOrOverrunTheirBytesAreRefused) {
  std::vector<ZipMember> shared = a_package();
  ZipMember copy{"word/header1.xml", ""};
  // Index 3 is custom/odd.bin, so two directory entries point at the same bytes.
  copy.same_data_as = 3;
  shared.push_back(copy);
  const std::string overlapping = make_zip(shared);
  auto archive = ZipArchive::open(overlapping);
  // Opening does not look for overlaps; check_entry_layout finds them, and the replacement refuses
  // the package with the same message.
  ASSERT_TRUE(archive) << archive.error();
  auto layout = check_entry_layout(*archive);
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error(), "die Einträge 'custom/odd.bin' und 'word/header1.xml' teilen sich Daten");
  auto rebuilt = office_formats::replace_part_dropping(*archive, "word/document.xml", "<x/>", {});
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error(), layout.error());

  // A compressed size that runs past the directory.
  std::string overrun = make_zip(a_package());
  std::size_t end = overrun.size() - 22;
  const std::size_t directory = base::le32(overrun, end + 16);
  // Offset 20 of a directory entry is the compressed size in four little-endian bytes, so + 3 is
  // the highest one: 0x7F there adds 2,130,706,432 to a size of a few bytes.
  overrun[directory + 20 + 3] = '\x7F';  // the first entry's compressed size, now near 2 GiB
  auto opened = ZipArchive::open(overrun);
  ASSERT_TRUE(opened) << opened.error();
  auto refused = check_entry_layout(*opened);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "der Eintrag '[Content_Types].xml' reicht über das Archiv hinaus");
  // The counter-check: an intact package passes, so the refusals above are not those of a check
  // that refuses everything.
  const std::string sound = make_zip(a_package());
  auto good = ZipArchive::open(sound);
  ASSERT_TRUE(good);
  EXPECT_TRUE(check_entry_layout(*good));
}

TEST(ReplacePart, NamesThatLookLikePathsAreCarriedAndNothingIsWritten) {
  base::TempDir dir;
  const std::filesystem::path work = dir.path() / "a" / "b";
  std::filesystem::create_directories(work);
  const auto cwd = std::filesystem::current_path();
  // Works two levels below the temporary directory, so that a file written to "../evil.xml" would
  // still land inside it and be counted at the end.
  std::filesystem::current_path(work);
  std::vector<ZipMember> members = a_package();
  members.push_back({"../evil.xml", "<böse/>"});
  members.push_back({"/etc/evil.xml", "<böse/>"});
  ZipMember link{"word/link.xml", "../../evil.xml", false};
  link.external_attributes = 0120777u << 16;
  members.push_back(link);
  const std::string zip = make_zip(members);
  auto rebuilt = replace(zip, "word/document.xml", "<x/>");
  // Restored before the first assertion that could leave the test, since the working directory
  // belongs to the whole process.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  auto archive = ZipArchive::open(*rebuilt);
  ASSERT_TRUE(archive);
  EXPECT_EQ(office_formats::read_part(*archive, "../evil.xml").value(), "<böse/>");
  EXPECT_EQ(office_formats::read_part(*archive, "/etc/evil.xml").value(), "<böse/>");
  EXPECT_EQ(office_formats::read_part(*archive, "word/link.xml").value(), "../../evil.xml");
  const auto after = stored_entries(*rebuilt);
  EXPECT_EQ(std::ranges::find(after, "word/link.xml", &Stored::name)->external, 0120777u << 16);
  std::size_t files = 0;
  // The iterator counts directories as well as files, and the rebuild must have added neither.
  for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 2u);  // a and a/b
}

TEST(ReplacePart, EveryDamagedByteGivesAnAnswerAndAnyNewPackageOpens) {
  const std::string sound = make_zip(a_package());
  std::size_t rebuilt = 0, refused = 0;
  for (std::size_t at = 0; at < sound.size(); ++at) {
    // Tries three values at every position and skips the one that is already there, since that
    // would leave the package undamaged.
    for (const unsigned char value : {0x00, 0xFF, 0x7F}) {
      std::string damaged = sound;
      if (static_cast<unsigned char>(damaged[at]) == value) continue;
      damaged[at] = static_cast<char>(value);
      auto archive = ZipArchive::open(damaged);
      if (!archive) {
        // Counts packages that do not open together with those that open but cannot be rebuilt.
        ++refused;
        continue;
      }
      (void)check_entry_layout(*archive);
      auto out = office_formats::replace_part_dropping(*archive, "word/document.xml", "<x/>", {});
      if (!out) {
        ++refused;
        continue;
      }
      ++rebuilt;
      auto again = ZipArchive::open(*out);
      // Whatever the damage, a rebuild that succeeds must give a package that opens and whose
      // entries do not overlap; refusing is the only other outcome allowed.
      ASSERT_TRUE(again) << "byte " << at << ": " << again.error();
      EXPECT_TRUE(check_entry_layout(*again)) << "byte " << at;
    }
  }
  // Both roads were taken: a byte of data or a name is no fault of the layout, a byte of a header is.
  EXPECT_GT(rebuilt, 0u);
  EXPECT_GT(refused, 0u);
}

TEST(WritePackage, PartsInTheirOrderDeflatedAndDated1980) {
  const std::string big(100'000, 'x');
  // The names are deliberately unsorted, b before a, to show that the order given is the order
  // written. One part is empty, and it must still be marked as deflated.
  const office_formats::PackageEntry entries[] = {
      {"[Content_Types].xml", "<Types/>"}, {"b/zwei.xml", big}, {"a/eins.xml", ""}};
  const auto once = office_formats::write_package(entries);
  ASSERT_TRUE(once) << once.error();
  const auto stored = stored_entries(*once);
  ASSERT_EQ(stored.size(), 3u);
  const std::string_view names[] = {"[Content_Types].xml", "b/zwei.xml", "a/eins.xml"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[i].name, names[i]);
    EXPECT_EQ(stored[i].method, ZIP_CM_DEFLATE) << names[i];
    EXPECT_EQ(stored[i].dos_time, 0) << names[i];
    EXPECT_EQ(stored[i].dos_date, (1 << 5) | 1) << names[i];
    EXPECT_EQ(stored[i].local_extra, "") << names[i];
    EXPECT_EQ(stored[i].central_extra, "") << names[i];
  }
  // 100,000 equal bytes shrink to below 1000, which shows that the data really is compressed and
  // not just labelled so.
  EXPECT_LT(stored[1].data.size(), 1000u);
  auto archive = ZipArchive::open(*once);
  ASSERT_TRUE(archive);
  EXPECT_EQ(office_formats::read_part(*archive, "b/zwei.xml").value_or(""), big);
  const auto twice = office_formats::write_package(entries);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*once, *twice);
  // The length is given explicitly because a C string would end at the zero byte. A name that
  // contains one is refused.
  const office_formats::PackageEntry bad[] = {{std::string_view("a\0b", 3), "x"}};
  EXPECT_FALSE(office_formats::write_package(bad));
}

TEST(ReadPart, TheDeclaredSizeIsTestedFirstAndTheStreamNeverRunsPastIt) {
  // Exactly the limit is read; one byte more is refused with both numbers before anything is inflated.
  const std::string limit(office_formats::kPartLimit, 'x');
  ZipMember whole{"word/document.xml", limit};
  ZipMember over{"word/big.xml", "<x/>"};
  // The body is only four bytes long, so the refusal can rest on nothing but the declared size: 32
  // MiB + 1 = 33554433.
  over.declared_size = office_formats::kPartLimit + 1;
  const std::string zip = make_zip({whole, over});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  auto read = office_formats::read_part(*archive, "word/document.xml");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->size(), office_formats::kPartLimit);
  EXPECT_EQ(office_formats::read_part(*archive, "word/big.xml").error(),
            "'word/big.xml' ist zu groß für eine gezielte Änderung (33554433 Bytes, Maximum 33554432).");
}

TEST(ReadPart, NoCapReadsPastThePartLimit) {
  ZipMember big{"word/document.xml", ""};
  // The body is given ready compressed, so its declared size has to be set by hand; here it is the
  // true one.
  big.raw_body = testing::deflated_zeros(kMaxPartBytes + 4096);
  big.declared_size = kMaxPartBytes + 4096;
  const std::string zip = make_zip({big});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  office_formats::InflateBudget budget(std::uint64_t{1} << 30);
  // The cap of 64 MiB and the budget of 1 GiB are both above the part's size, so kMaxPartBytes is
  // what ends the read. The result is cut there, 4096 bytes short, without an error.
  auto part = archive->read("word/document.xml", std::size_t{64} << 20, budget);
  ASSERT_TRUE(part) << part.error().message;
  EXPECT_EQ(part->size(), kMaxPartBytes);
}

TEST(ReadPart, ABombDeclaringLittleIsAReadErrorAtOnce) {
  ZipMember bomb{"word/document.xml", ""};
  // 256 MiB of zeros behind a declared size of 100 bytes. Reading must stop as soon as the content
  // outgrows the declaration, not after inflating all of it.
  bomb.raw_body = testing::deflated_zeros(std::size_t{256} << 20);
  bomb.declared_size = 100;
  const std::string zip = make_zip({bomb});
  // Deflate shrinks zeros about a thousandfold, so the package itself stays below 1 MiB.
  EXPECT_LT(zip.size(), std::size_t{1} << 20);
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  auto read = office_formats::read_part(*archive, "word/document.xml");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "'word/document.xml' ist kein lesbares XML: Inhalt länger als im Archiv angegeben");
}

TEST(ReadPart, MissingPartsAndTextThatIsNoUtf8) {
  // The byte 0xFF cannot occur in UTF-8, so the first part fails on its text although the archive
  // entry is intact.
  const std::string zip = make_zip({{"word/document.xml", "<a>\xFF</a>"}, {"ok.xml", "<a>ä</a>"}});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  EXPECT_EQ(office_formats::read_part(*archive, "ok.xml").value(), "<a>ä</a>");
  EXPECT_EQ(office_formats::read_part(*archive, "word/document.xml").error(),
            "'word/document.xml' ist kein lesbares XML: stream did not contain valid UTF-8");
  // Names must match exactly: letter case, the full path and a trailing slash all count.
  for (std::string_view name : {"word/Document.xml", "document.xml", "ok.xml/", ""}) {
    EXPECT_EQ(office_formats::read_part(*archive, name).error(),
              "Der Teil '" + std::string(name) + "' fehlt im Dokument.");
  }
  // Eight bytes with a zero in the middle. A lookup that stopped at the zero would find ok.xml;
  // the whole name must count.
  EXPECT_FALSE(office_formats::read_part(*archive, std::string("ok.xml\0x", 8)));
}

TEST(ReadPart, EntitiesOfABillionLaughsAreNeverExpanded) {
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  // Nine levels, each made of ten references to the one below: &lol9; expanded in full would be
  // 10^9 times "lol", three billion bytes.
  for (int i = 1; i < 10; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) laughs += i == 1 ? "&lol;" : "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">\n";
  }
  laughs += "]>\n<w:document><w:t>&lol9;</w:t></w:document>";
  const std::string zip = make_zip({{"word/document.xml", laughs}});
  auto archive = ZipArchive::open(zip);
  ASSERT_TRUE(archive);
  auto part = office_formats::read_part(*archive, "word/document.xml");
  ASSERT_TRUE(part);
  // read_part returns the text as it stands in the package, with the entity declarations and the
  // reference untouched.
  EXPECT_EQ(*part, laughs);
  base::XmlPull pull(*part);
  std::vector<base::XmlKind> kinds;
  while (true) {
    auto event = pull.next();
    ASSERT_TRUE(event) << event.error().text();
    // An empty event without an error marks the end of the input.
    if (!*event) break;
    kinds.push_back((*event)->kind);
    if ((*event)->kind == base::XmlKind::Text) {
      // The reference to lol9 makes unescaping fail, because the entities declared in the document
      // are not looked up.
      EXPECT_FALSE(base::xml_unescape((*event)->content));
    }
  }
  EXPECT_EQ(kinds.size(), 7u);  // declaration, doctype, two starts, the text, two ends
}

TEST(PackageXml, AttributesByTheirFullNameWithEscapesResolved) {
  // Names that differ only in case or prefix stand side by side, so a lookup that ignored either
  // would return the wrong value.
  const std::string tag = R"(<a:blip r:id="rId&amp;7" R:id="gross" id="kurz" x:bad="&nope;"/>)";
  base::XmlPull pull(tag);
  auto event = pull.next();
  ASSERT_TRUE(event && *event);
  EXPECT_EQ(office_formats::attribute(**event, "r:id"), "rId&7");
  EXPECT_EQ(office_formats::attribute(**event, "R:id"), "gross");
  EXPECT_EQ(office_formats::attribute(**event, "id"), "kurz");
  // An entity that cannot be resolved gives no value, the same answer as for an attribute that is
  // absent, and not the raw text.
  EXPECT_EQ(office_formats::attribute(**event, "x:bad"), std::nullopt);
  EXPECT_EQ(office_formats::attribute(**event, "r:ID"), std::nullopt);
  EXPECT_EQ(office_formats::local_name("w:t"), "t");
  EXPECT_EQ(office_formats::local_name("a:t"), "t");
  EXPECT_EQ(office_formats::local_name("t"), "t");
  // Only the part up to the first colon is cut off.
  EXPECT_EQ(office_formats::local_name("a:b:c"), "b:c");
}

TEST(PackageXml, BareRunTextsKeepTheirBlanks) {
  // Without xml:space="preserve", a word processor may drop blanks at the edges of a run's text.
  // Only the bare <w:t> tag gains the attribute: one that has it already stays as it is, and so do
  // names that merely begin alike, such as w:tab and w:tbl, and the a:t of another namespace.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"<w:t>a</w:t>", R"(<w:t xml:space="preserve">a</w:t>)"},
      {"<w:t>a</w:t><w:t>b</w:t>", R"(<w:t xml:space="preserve">a</w:t><w:t xml:space="preserve">b</w:t>)"},
      {R"(<w:t xml:space="preserve"> a</w:t>)", R"(<w:t xml:space="preserve"> a</w:t>)"},
      {"<w:tab/><w:tbl><a:t>x</a:t>", "<w:tab/><w:tbl><a:t>x</a:t>"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(office_formats::preserve_space_on_runs(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace office_formats
