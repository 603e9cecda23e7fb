/*
 * Checks CompoundFile, a reader of OLE2 compound files, on images built by make_compound_file,
 * first intact and then damaged at chosen places. The small helpers work out where header fields,
 * FAT entries and directory entries lie, so that a test can bend a single link and see whether
 * opening or reading reports it. The fixture builds the image anew for each test, and the tests
 * that damage it work on a copy. The offsets assume 512-byte sectors, so the image with 4 KiB
 * sectors is only read, not patched.
 */
#include "office_formats/ole2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/extraction/ole2_fixture.h"

namespace {

using office_formats::CompoundFile;
using office_formats::Ole2Entry;

// i * 7 repeats every 256 bytes, which would make all 512-byte sectors equal; adding i >> 9 shifts
// each sector by one, so swapped neighbours show up in a comparison.
std::string pattern(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 + (i >> 9));
  return out;
}

// Little-endian. Without the step through unsigned char, a byte above 0x7F could be sign-extended
// and overwrite the higher bytes of the result.
std::uint32_t get32(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// Where the writer put things: header fields and the directory entry of index `id`.
std::size_t sector_at(std::uint32_t sector) { return (std::size_t{sector} + 1) * 512; }
// The header lists the FAT sectors from offset 76, and each holds 128 links of four bytes. Sector
// 130 is therefore link 2 of the second listed FAT sector: its number is at offset 80 and the link
// 8 bytes in. This holds only for FAT sectors that the header itself lists.
std::size_t fat_entry_at(const std::string& file, std::uint32_t sector) {
  return sector_at(get32(file, 76 + 4 * (sector / 128))) + 4 * (sector % 128);
}
// Offset 48 names the first directory sector, and an entry takes 128 bytes. Only four fit in a
// sector, so from id 4 on this relies on the directory sectors lying one after the other in the
// file.
std::size_t directory_entry_at(const std::string& file, std::uint32_t id) {
  return sector_at(get32(file, 48)) + 128 * id;
}

// The sizes sit around the format's limits. Streams below 4096 bytes live in the mini stream, so
// "Knapp" goes there and "Genau" into ordinary sectors; 64 bytes fill one mini sector exactly and
// 65 need a second. A slash creates a storage, which gives ten directory entries: the root, two
// storages and seven streams.
const test_support::StreamList kStreams = {
    {"WordDocument", pattern(5000, 'a')},
    {"1Table", pattern(300, 'b')},
    {"Leer", ""},
    {"Genau", pattern(4096, 'c')},
    {"Knapp", pattern(4095, 'd')},
    {"__attach_version1.0_#00000000/__substg1.0_3707001F", pattern(64, 'e')},
    {"__attach_version1.0_#00000000/Tief/Innen", pattern(65, 'f')},
};

class Ole2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = test_support::make_compound_file(kStreams);
    ASSERT_FALSE(file_.empty()) << "the OLE2 writer failed";
  }
  std::string file_;
};

TEST_F(Ole2Test, ReadsEveryStreamWholeFromFatAndMiniStream) {
  auto opened = CompoundFile::open(file_);
  ASSERT_TRUE(opened) << opened.error();
  for (const auto& [path, data] : kStreams) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(opened->has_stream(path));
    auto read = opened->read(path, std::size_t{16} << 20);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, data);
  }
}

TEST_F(Ole2Test, ListsEntriesDepthFirstWithPaths) {
  auto opened = CompoundFile::open(file_);
  ASSERT_TRUE(opened) << opened.error();
  std::vector<std::string> paths;
  for (const Ole2Entry& entry : opened->entries()) paths.push_back(entry.path);
  // Directory order: shorter names first, then by upper-cased name.
  const std::vector<std::string> expected = {"",
                                             "Leer",
                                             "Genau",
                                             "Knapp",
                                             "1Table",
                                             "WordDocument",
                                             "__attach_version1.0_#00000000",
                                             "__attach_version1.0_#00000000/Tief",
                                             "__attach_version1.0_#00000000/Tief/Innen",
                                             "__attach_version1.0_#00000000/__substg1.0_3707001F"};
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(opened->entries()[0].kind, Ole2Entry::Kind::Root);
  const auto root_children = opened->children("");
  // Five streams and one storage; what lies inside the storage does not count.
  ASSERT_EQ(root_children.size(), 6U);
  EXPECT_EQ(root_children[5]->kind, Ole2Entry::Kind::Storage);
  EXPECT_EQ(opened->children("/__ATTACH_version1.0_#00000000").size(), 2U);
  // A stream and an unknown path both have no children, and neither is an error.
  EXPECT_TRUE(opened->children("WordDocument").empty());
  EXPECT_TRUE(opened->children("fehlt").empty());
}

TEST_F(Ole2Test, FindsPathsCaseInsensitivelyWithOrWithoutLeadingSlash) {
  auto opened = CompoundFile::open(file_);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(opened->has_stream("/WordDocument"));
  EXPECT_TRUE(opened->has_stream("worddocument"));
  EXPECT_TRUE(opened->has_stream("/__attach_version1.0_#00000000/tief/INNEN"));
  EXPECT_FALSE(opened->has_stream("__attach_version1.0_#00000000/Tief"));  // a storage
  EXPECT_FALSE(opened->has_stream("0Table"));
  EXPECT_FALSE(opened->has_stream("Innen"));  // only below its storage
  // Reading a missing stream is an error, unlike reading an empty one, which gives "".
  EXPECT_FALSE(opened->read("0Table", 100));
}

TEST_F(Ole2Test, ReadStopsAtTheCap) {
  auto opened = CompoundFile::open(file_);
  ASSERT_TRUE(opened) << opened.error();
  for (const std::string_view path : {"WordDocument", "1Table"}) {
    // The cap shortens the result and is no error. One path is read from ordinary sectors, the
    // other from the mini stream.
    auto read = opened->read(path, 100);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, pattern(path == "1Table" ? 300 : 5000, path == "1Table" ? 'b' : 'a').substr(0, 100));
  }
}

TEST(Ole2Large, FatBeyondTheHeaderDifatIsFollowed) {
  // More than 109 FAT sectors: the rest are listed in DIFAT sectors.
  const std::string big = pattern(110 * 128 * 512, 'g');
  // 110 * 128 * 512 bytes fill 14,080 sectors, whose links alone need 110 FAT sectors, one more
  // than the 109 the header has room for.
  const std::string file = test_support::make_compound_file({{"Gross", big}, {"Klein", "k"}});
  ASSERT_FALSE(file.empty());
  ASSERT_GT(get32(file, 72), 0U) << "the fixture needs DIFAT sectors";
  auto opened = CompoundFile::open(file);
  ASSERT_TRUE(opened) << opened.error();
  auto read = opened->read("Gross", big.size());
  ASSERT_TRUE(read) << read.error();
  // Compared outside EXPECT_EQ so that a failure does not print seven megabytes.
  EXPECT_TRUE(*read == big);
  EXPECT_EQ(opened->read("Klein", 10).value_or(""), "k");
}

TEST(Ole2Versions, FourKibSectorsAndJunkInAVersion3SizesHighHalf) {
  const std::string file = test_support::make_compound_file(kStreams, 4);
  ASSERT_FALSE(file.empty());
  // The 16-bit sector shift is at offset 30; the mask removes the field after it. 12 means sectors
  // of 4096 bytes.
  ASSERT_EQ(get32(file, 30) & 0xFFFF, 12U);
  auto opened = CompoundFile::open(file);
  ASSERT_TRUE(opened) << opened.error();
  for (const auto& [path, data] : kStreams) {
    SCOPED_TRACE(path);
    EXPECT_EQ(opened->read(path, std::size_t{16} << 20).value_or("<failed>"), data);
  }
  // Version 3 readers ignore the upper 32 bits of a stream's size; some writers leave junk there.
  std::string v3 = test_support::make_compound_file(kStreams);
  auto listed = CompoundFile::open(v3);
  ASSERT_TRUE(listed);
  // A directory entry keeps its size in eight bytes from offset 120, so 124 is the upper half. The
  // size must still read as 5000.
  put32(v3, directory_entry_at(v3, listed->find("WordDocument")->id) + 124, 0xDEADBEEF);
  auto reopened = CompoundFile::open(v3);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->find("WordDocument")->size, 5000U);
  EXPECT_EQ(reopened->read("WordDocument", 1 << 20).value_or(""), pattern(5000, 'a'));
}

TEST(Ole2Hostile, RefusesWhatIsNoCompoundFile) {
  // In turn: nothing, the start of a ZIP, enough bytes for a header but the wrong signature, and
  // the right signature with no header after it.
  for (const std::string& bytes : {std::string(), std::string("PK\3\4"), std::string(600, 'x'),
                                   std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8)}) {
    EXPECT_FALSE(CompoundFile::open(bytes));
  }
}

TEST_F(Ole2Test, BrokenChainsAreReadErrors) {
  auto opened = CompoundFile::open(file_);
  ASSERT_TRUE(opened);
  const Ole2Entry* word = opened->find("WordDocument");
  ASSERT_NE(word, nullptr);
  const std::size_t entry = directory_entry_at(file_, word->id);
  const std::uint32_t first = get32(file_, entry + 116);

  struct Case {
    const char* name;
    std::function<void(std::string&)> mutate;
  };
  // 5000 bytes take ten sectors, which hold 5120, so a declared size of 9000 outruns the chain.
  // 0xFFFFFFFE marks the end of a chain and here cuts it after the first sector. In a directory
  // entry, offset 116 is the first sector and 120 the size.
  const std::vector<Case> cases = {
      {"loop onto itself", [&](std::string& f) { put32(f, fat_entry_at(f, first), first); }},
      {"next sector out of range", [&](std::string& f) { put32(f, fat_entry_at(f, first), 0x00FFFFFF); }},
      {"chain ends early", [&](std::string& f) { put32(f, fat_entry_at(f, first), 0xFFFFFFFE); }},
      {"declared size past the chain", [&](std::string& f) { put32(f, entry + 120, 9000); }},
      {"start past the end", [&](std::string& f) { put32(f, entry + 116, 0x7FFFFFFF); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = file_;
    c.mutate(bad);
    auto reopened = CompoundFile::open(bad);
    // A broken stream chain does not keep the file from opening; the error comes when that stream
    // is read, and other streams stay readable.
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_FALSE(reopened->read("WordDocument", std::size_t{16} << 20));
    // The cap still bounds what a lying size can ask for.
    EXPECT_EQ(reopened->read("1Table", 1 << 20).value_or(""), pattern(300, 'b'));
  }
}

TEST_F(Ole2Test, MiniStreamChainsAreChecked) {
  auto opened = CompoundFile::open(file_);
  ASSERT_TRUE(opened);
  const Ole2Entry* table = opened->find("1Table");
  ASSERT_NE(table, nullptr);
  std::string bad = file_;
  // Offset 60 names the first mini FAT sector. The fixture's small streams use 72 mini sectors in
  // all, fewer than the 128 links in one sector, so the link is found without following a chain.
  // "1Table" needs five mini sectors and must run into the loop.
  const std::size_t mini_fat = sector_at(get32(bad, 60));
  const std::uint32_t first = get32(bad, directory_entry_at(bad, table->id) + 116);
  put32(bad, mini_fat + 4 * first, first);  // loops onto itself
  auto reopened = CompoundFile::open(bad);
  ASSERT_TRUE(reopened);
  auto read = reopened->read("1Table", 1000);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "sector chain loops");
}

TEST(Ole2Hostile, ALoopingDirectoryChainIsRefusedEarly) {
  // A FAT that claims far more entries than the file has sectors, and a directory chain that
  // loops through it: refused after at most as many sectors as the file has.
  std::string file = test_support::make_compound_file({{"a", "b"}});
  ASSERT_FALSE(file.empty());
  const std::uint32_t directory = get32(file, 48);
  // The directory is read while opening, so unlike a stream's loop this one makes open itself
  // fail.
  put32(file, fat_entry_at(file, directory), directory);
  auto opened = CompoundFile::open(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "sector chain loops");
}

TEST_F(Ole2Test, DirectoryTreeLoopsVisitEachEntryOnce) {
  auto opened = CompoundFile::open(file_);
  ASSERT_TRUE(opened);
  std::string bad = file_;
  // Every entry's left and right sibling point back at the first child of the root.
  const std::uint32_t root_child = get32(bad, directory_entry_at(bad, 0) + 76);
  // Offsets 68, 72 and 76 of a directory entry hold the left sibling, the right sibling and the
  // child. The left links lead back to the root's first child, and each right link names its own
  // entry. The root, id 0, stays as it was.
  for (std::uint32_t id = 1; id < 10; ++id) {
    put32(bad, directory_entry_at(bad, id) + 68, root_child);
    put32(bad, directory_entry_at(bad, id) + 72, id);
  }
  auto reopened = CompoundFile::open(bad);
  ASSERT_TRUE(reopened) << reopened.error();
  // Overwritten links can cut entries off, so fewer than ten are fine; a repeated id is not, and
  // sorting puts repeats side by side.
  EXPECT_LE(reopened->entries().size(), 10U);
  std::vector<std::uint32_t> ids;
  for (const Ole2Entry& entry : reopened->entries()) ids.push_back(entry.id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

TEST(Ole2Hostile, DeepStorageNestingIsRefused) {
  std::string path;
  // Seventy storages, s0 to s69, each inside the one before, with a single stream at the bottom.
  for (int i = 0; i < 70; ++i) path += "s" + std::to_string(i) + "/";
  const std::string file = test_support::make_compound_file({{path + "x", "y"}});
  ASSERT_FALSE(file.empty());
  auto opened = CompoundFile::open(file);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "storages nested too deep");
}

TEST_F(Ole2Test, HeaderCountsLargerThanTheFileAreRefused) {
  std::string bad = file_;
  put32(bad, 44, 0x40000000);  // FAT sectors
  EXPECT_FALSE(CompoundFile::open(bad));
  // Starts again from the intact image, so that the second refusal is due to the FAT sector number
  // alone.
  bad = file_;
  put32(bad, 76, 0x00FFFFFF);  // the first FAT sector
  auto opened = CompoundFile::open(bad);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "FAT sector out of range");
}

TEST_F(Ole2Test, DamagedCopiesNeverCrash) {
  // Cut and flipped copies: any answer is fine, a crash or a sanitizer report is not.
  for (std::size_t cut = 0; cut < file_.size(); cut += 97) {
    auto opened = CompoundFile::open(std::string_view(file_).substr(0, cut));
    if (opened) {
      for (const Ole2Entry& entry : opened->entries()) (void)opened->read(entry, 1 << 20);
    }
  }
  // A fixed seed damages the same bytes in every run, so a crash can be repeated.
  std::uint32_t seed = 12345;
  for (int round = 0; round < 400; ++round) {
    std::string bad = file_;
    for (int flips = 0; flips < 8; ++flips) {
      seed = seed * 1103515245 + 12345;
      // The damage stays in the first 4096 bytes, the header and the seven sectors after it. The
      // position leaves out the lowest eight bits, which repeat quickly in a generator of this
      // kind.
      const std::size_t at = (seed >> 8) % std::min<std::size_t>(bad.size(), 4096);
      bad[at] = static_cast<char>(seed >> 24);
    }
    auto opened = CompoundFile::open(bad);
    if (opened) {
      for (const Ole2Entry& entry : opened->entries()) (void)opened->read(entry, 1 << 20);
    }
  }
}

}  // namespace
