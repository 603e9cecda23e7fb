/*
 * Checks how versions and the JSON records of a staged update are read, and how the folder that
 * holds them is guarded. The version and record tests work on strings alone. The Stage tests get a
 * fresh temporary directory each, open `staged-update` under it and pass the descriptor to the
 * functions that read, write or measure. Results on disk are then looked at through ordinary
 * paths, apart from the code that wrote them.
 */
#include "update_and_reporting/internal/staged_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_home.h"

namespace {

using update_and_reporting::VersionCore;
namespace fs = std::filesystem;

// Leading blanks and any run of v or V are skipped, missing parts count as 0, and a fourth part or
// a - or + suffix after the triple is ignored. An empty part, a letter or a leading sign makes the
// whole text unreadable instead of giving a partial version.
TEST(VersionCore, ReadsTheTripleOrNothing) {
  struct Case {
    const char* text;
    // nullopt means unreadable, which is distinct from version 0.0.0. The 20-digit row is 2^64,
    // one more than 64 unsigned bits can hold, and must be refused, not wrapped to 0.
    std::optional<VersionCore> core;
  } cases[] = {
      {"V1.2.3", VersionCore{1, 2, 3}},
      {"1.2", VersionCore{1, 2, 0}},
      {"7", VersionCore{7, 0, 0}},
      {"1.2.3-beta.1", VersionCore{1, 2, 3}},
      {"1.2.3+build.7", VersionCore{1, 2, 3}},
      {"1.2.3.4", VersionCore{1, 2, 3}},
      {"  vv0.16.5\n", VersionCore{0, 16, 5}},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.+2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update_and_reporting::version_core(c.text), c.core) << c.text;
}

// Parts compare as numbers, so 1.10.0 is newer than 1.9.9 although it sorts lower as text.
// Suffixes do not count: 1.2.3-rc.1 equals 1.2.3 and is not newer. If either side is unreadable
// the answer is false, even for 1.0.0 against x.
TEST(VersionCore, NewerOnlyWhenStrictlyGreater) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  } cases[] = {
      {"V1.10.0", "1.9.9", true}, {"1.2.3-rc.1", "1.2.3", false}, {"2", "1.99.99", true}, {"1.2.3", "1.2.3", false},
      {"0.17.0", "0.16.5", true}, {"0.16.0", "0.16.5", false},    {"x", "0.0.0", false},  {"1.0.0", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update_and_reporting::is_newer(c.candidate, c.current), c.newer) << c.candidate;
}

TEST(Records, RequiredKeysAndTheirTypes) {
  EXPECT_TRUE(update_and_reporting::parse_meta(R"({"version":"0.17.0","signature":"c2ln","size":5,"attempts":0})"));
  // Each text breaks one rule: a missing key, a negative size, attempts of 2^32 (one above the
  // 32-bit range), a version that is a number, a repeated key, an array instead of an object, and
  // cut-off JSON. Bad input must give an empty result, not an exception.
  for (const char* text : {
           R"({"version":"0.17.0","signature":"c2ln","size":5})",
           R"({"version":"0.17.0","signature":"c2ln","size":-5,"attempts":0})",
           R"({"version":"0.17.0","signature":"c2ln","size":5,"attempts":4294967296})",
           R"({"version":0,"signature":"c2ln","size":5,"attempts":0})",
           R"({"version":"0.17.0","version":"9.0.0","signature":"c2ln","size":5,"attempts":0})",
           R"([])",
           R"({"version":)",
       })
    EXPECT_FALSE(update_and_reporting::parse_meta(text)) << text;

  // `error` is the one key a report may leave out. It reads as nullopt and is written back as an
  // explicit null, so the output is longer than the input. A missing toVersion still fails.
  auto report = update_and_reporting::parse_report(
      R"({"trigger":"quit","fromVersion":"0.16.5","toVersion":"0.17.0","attempt":1})");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->error, std::nullopt);
  // Comparing text, not parsed JSON, also fixes the order of the keys.
  EXPECT_EQ(update_and_reporting::report_json(*report),
            R"({"trigger":"quit","fromVersion":"0.16.5","toVersion":"0.17.0","attempt":1,"error":null})");
  EXPECT_FALSE(update_and_reporting::parse_report(R"({"trigger":"quit","fromVersion":"0.16.5","attempt":1})"));
  EXPECT_FALSE(update_and_reporting::parse_quit_marker(R"({"version":"0.16.5"})"));
  EXPECT_TRUE(update_and_reporting::parse_quit_marker(R"({"version":"0.16.5","writtenAt":12})"));
}

// Gives each test its own directory and keeps the stage descriptor open until the test ends.
class Stage : public ::testing::Test {
 protected:
  // Opens the stage, creating the folder if needed, and returns a borrowed descriptor: the fixture
  // owns it, so tests must not close it.
  int stage_fd() {
    auto fd = update_and_reporting::open_stage(dir_.path(), update_and_reporting::CreateStage::Yes);
    EXPECT_TRUE(fd) << fd.error();
    fd_ = std::move(*fd);
    return fd_.get();
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file when
  // this returns.
  void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  base::TempDir dir_;
  base::UniqueFd fd_;
};

TEST_F(Stage, WritesAPrivateRecordInAPrivateFolder) {
  const auto meta = update_and_reporting::StagedMeta{"0.17.0", "c2ln", 1048576, 0};
  ASSERT_TRUE(update_and_reporting::write_meta(stage_fd(), meta));
  const auto folder = dir_.path() / "staged-update";
  std::ifstream in(folder / "update.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"version":"0.17.0","signature":"c2ln","size":1048576,"attempts":0})");
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The 07777 mask includes the setuid, setgid and sticky bits, so a stray special bit fails the
  // check as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder / "update.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the record: no temporary is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

// A file longer than recorded is as incomplete as a shorter one: with five bytes on disk, 4 and 6
// both fail.
TEST_F(Stage, BytesCompleteOnlyAtTheExactSize) {
  const int fd = stage_fd();
  write(dir_.path() / "staged-update" / "update.bin", "12345");
  for (auto [size, complete] : {std::pair<std::uint64_t, bool>{4, false}, {5, true}, {6, false}})
    EXPECT_EQ(update_and_reporting::bytes_complete(fd, {"0.17.0", "s", size, 0}), complete) << size;
}

TEST_F(Stage, PlantedLinksAreRefused) {
  base::TempDir elsewhere;
  // The folder itself is a link to somewhere else.
  fs::create_directory_symlink(elsewhere.path(), dir_.path() / "staged-update");
  // Both modes must refuse, since the link exists already and creating the folder is not what
  // fails.
  EXPECT_FALSE(update_and_reporting::open_stage(dir_.path(), update_and_reporting::CreateStage::Yes));
  EXPECT_FALSE(update_and_reporting::open_stage(dir_.path(), update_and_reporting::CreateStage::No));
  fs::remove(dir_.path() / "staged-update");
  // A record or package that is a link is not read and not counted.
  const int fd = stage_fd();
  // The targets are a valid record and a package of the right size, so the refusals below can only
  // come from their being links.
  write(elsewhere.path() / "meta", R"({"version":"0.17.0","signature":"s","size":5,"attempts":0})");
  write(elsewhere.path() / "bin", "12345");
  fs::create_symlink(elsewhere.path() / "meta", dir_.path() / "staged-update" / "update.json");
  fs::create_symlink(elsewhere.path() / "bin", dir_.path() / "staged-update" / "update.bin");
  EXPECT_FALSE(update_and_reporting::read_meta(fd));
  EXPECT_FALSE(update_and_reporting::bytes_complete(fd, {"0.17.0", "s", 5, 0}));
  // Writing the record replaces the link, not the file it names.
  ASSERT_TRUE(update_and_reporting::write_meta(fd, {"0.18.0", "s", 5, 1}));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_.path() / "staged-update" / "update.json")));
  // The target still says 0.17.0 although 0.18.0 was just written, so the write did not go through
  // the link.
  std::ifstream in(elsewhere.path() / "meta");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"version":"0.17.0","signature":"s","size":5,"attempts":0})");
}

TEST_F(Stage, AnOpenFolderIsNarrowed) {
  fs::create_directory(dir_.path() / "staged-update");
  // Set explicitly, because the umask would take bits away from the mode given at creation.
  fs::permissions(dir_.path() / "staged-update", fs::perms(0777));
  // Called for its effect on the existing folder; the descriptor is not needed.
  stage_fd();
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "staged-update").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
