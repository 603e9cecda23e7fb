// Private folders and files on real paths: what is created, what is narrowed, what stays.
#include "base/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;

// stat follows links, so for a link this is the mode of its target. The mask drops the file type
// and keeps the permissions with the setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class PrivateFilesTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and would change the modes of new folders. A fixed 022
  // makes results the same everywhere, and a 0700 folder then cannot be the work of the umask.
  void SetUp() override { old_mask_ = ::umask(022); }
  void TearDown() override { ::umask(old_mask_); }
  base::TempDir dir_;
  mode_t old_mask_ = 0;
};

TEST_F(PrivateFilesTest, MissingLevelsAreMadePrivateAndExistingOnesKeepTheirMode) {
  fs::create_directory(dir_.path() / "shared");
  fs::permissions(dir_.path() / "shared", fs::perms(0755));
  const fs::path leaf = dir_.path() / "shared" / "a" / "b";
  ASSERT_TRUE(base::create_private_dirs(leaf));
  EXPECT_EQ(mode_of(dir_.path() / "shared"), 0755u);
  EXPECT_EQ(mode_of(dir_.path() / "shared" / "a"), 0700u);
  EXPECT_EQ(mode_of(leaf), 0700u);
  ASSERT_TRUE(base::make_private_dir(dir_.path() / "shared" / "c"));
  EXPECT_EQ(mode_of(dir_.path() / "shared"), 0755u);  // only the named folder is narrowed
}

TEST_F(PrivateFilesTest, ExistingFolderIsNarrowedNeverWidened) {
  // Only the bits of group and others are cleared, as in `before & 07700`. So 0500 does not gain
  // write permission, and 02775 keeps its setgid bit and becomes 02700.
  struct Case {
    mode_t before, after;
  } cases[] = {{0755, 0700}, {0777, 0700}, {0750, 0700}, {0711, 0700}, {0700, 0700}, {0500, 0500}, {02775, 02700}};
  for (const auto& c : cases) {
    // The mode is printed in decimal, so 0755 gives the folder d493; the name only has to differ
    // from row to row.
    const fs::path d = dir_.path() / ("d" + std::to_string(c.before));
    fs::create_directory(d);
    ASSERT_EQ(::chmod(d.c_str(), c.before), 0);
    ASSERT_TRUE(base::make_private_dir(d));
    EXPECT_EQ(mode_of(d), c.after) << std::oct << c.before;
    ::chmod(d.c_str(), 0700);
  }
}

TEST_F(PrivateFilesTest, LinkedFolderIsNarrowedWhereItIs) {
  fs::create_directory(dir_.path() / "real");
  fs::permissions(dir_.path() / "real", fs::perms(0755));
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  // A link is followed here: the folder it points to gets the new mode.
  ASSERT_TRUE(base::make_private_dir(dir_.path() / "link"));
  EXPECT_EQ(mode_of(dir_.path() / "real"), 0700u);
}

TEST_F(PrivateFilesTest, FileIsNarrowedToItsOwner) {
  const fs::path f = dir_.path() / "f";
  std::ofstream(f) << "x";
  struct Case {
    mode_t before, after;
  } cases[] = {{0644, 0600}, {0666, 0600}, {0640, 0600}, {0600, 0600}, {0400, 0400}};
  for (const auto& c : cases) {
    ASSERT_EQ(::chmod(f.c_str(), c.before), 0);
    // A read-only descriptor has to be enough, because an ordinary user could not open the 0400
    // file for writing.
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(base::narrow_to_owner(fd));
    ::close(fd);
    EXPECT_EQ(mode_of(f), c.after) << std::oct << c.before;
  }
}

TEST_F(PrivateFilesTest, AFileInTheWayFails) {
  std::ofstream(dir_.path() / "file") << "x";
  auto st = base::make_private_dir(dir_.path() / "file" / "sub");
  ASSERT_FALSE(st);
  // 20 is ENOTDIR on Linux: a plain file stands where the path needs a folder.
  EXPECT_NE(st.error().find("(os error 20)"), std::string::npos) << st.error();
}

}  // namespace

TEST(CreateDirsTest, CreatesEveryMissingFolderAndRefusesAFileInTheFoldersPlace) {
  base::TempDir tmp;
  const mode_t old_mask = ::umask(022);
  // The given mode applies to each folder made on the way, not just the last. The umask 022 takes
  // nothing from 0750, which has no write bit for group or others.
  ASSERT_TRUE(base::create_dirs(tmp.path() / "a" / "b", 0750));
  EXPECT_EQ(mode_of(tmp.path() / "a") & 07777, 0750u);
  EXPECT_EQ(mode_of(tmp.path() / "a" / "b") & 07777, 0750u);
  // A folder that is already there counts as success.
  EXPECT_TRUE(base::create_dirs(tmp.path() / "a"));
  std::ofstream(tmp.path() / "file") << "x";
  // A file at the last place gives "File exists", while a file further up the path gives "Not a
  // directory".
  EXPECT_EQ(base::create_dirs(tmp.path() / "file").error(), "File exists (os error 17)");
  EXPECT_EQ(base::create_dirs(tmp.path() / "file" / "below").error(), "Not a directory (os error 20)");
  ::umask(old_mask);
}
