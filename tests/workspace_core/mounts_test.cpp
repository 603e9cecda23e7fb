/*
 * Tests how a path is traced to the type of its mount, and whether that type counts as a network
 * one. No real share is needed: the tests hand in mount tables of their own, either the process's
 * table with one type replaced or two handwritten lines. Further tests fix the caching of answers
 * and the fallback from mount id to mount point.
 */
#include "workspace_core/mounts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/temp_home.h"

namespace workspace_core {
namespace {

namespace fs = std::filesystem;

// A copy of the process's mount table with the type of the mount holding `path` replaced.
fs::path retyped_mountinfo(const fs::path& dir, const fs::path& path, const std::string& type) {
  // The mount id from statx is the number that starts the matching mountinfo line, so the right
  // line is found without comparing mount points.
  struct statx sx {};
  EXPECT_EQ(::statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx), 0);
  std::ifstream in("/proc/self/mountinfo");
  std::ostringstream out;
  bool found = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::uint64_t id = 0;
    words >> id;
    // Optional fields of varying number precede the separator, so the type is found by searching
    // for " - " rather than by counting words. With type smbfs, "- ext4 /dev/x rw" becomes "-
    // smbfs /dev/x rw".
    auto sep = line.find(" - ");
    if (id == sx.stx_mnt_id && sep != std::string::npos) {
      auto type_end = line.find(' ', sep + 3);
      line = line.substr(0, sep + 3) + type + line.substr(type_end);
      found = true;
    }
    out << line << '\n';
  }
  EXPECT_TRUE(found);
  fs::path file = dir / ("mountinfo-" + type);
  std::ofstream(file) << out.str();
  return file;
}

TEST(MountsTest, TypeOfTheMountHoldingThePath) {
  base::TempDir dir;
  fs::create_directories(dir.path() / "share");
  struct Case {
    const char* type;
    bool network;
  };
  // NFS in capitals shows that case is ignored; a fuse type counts by its subtype, so fuse.sshfs
  // is a network mount and fuse.other is not.
  const Case cases[] = {{"smbfs", true}, {"NFS", true}, {"fuse.sshfs", true}, {"ext4", false}, {"fuse.other", false}};
  for (const Case& c : cases) {
    NetworkPathCache cache(retyped_mountinfo(dir.path(), dir.path(), c.type));
    EXPECT_EQ(cache.is_network_path(dir.path() / "share"), c.network) << c.type;
  }
}

TEST(MountsTest, AnswersAreCachedFalseOnesToo) {
  base::TempDir dir;
  fs::path info = retyped_mountinfo(dir.path(), dir.path(), "smbfs");
  NetworkPathCache cache(info);
  EXPECT_TRUE(cache.is_network_path(dir.path()));
  // Keeps the table's text, because the file is emptied next and restored later.
  const std::string smb_table = [&] {
    std::ifstream in(info);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  std::ofstream(info) << "";  // the table changes; the cached answer does not
  EXPECT_TRUE(cache.is_network_path(dir.path().native() + "/"));
  // A path that does not exist yet stays false after it appears on the network mount.
  fs::path later = dir.path() / "later";
  EXPECT_FALSE(cache.is_network_path(later));
  fs::create_directories(later);
  std::ofstream(info) << smb_table;
  EXPECT_FALSE(cache.is_network_path(later));
  // A fresh cache on the same table says true, which shows that the false above was remembered and
  // not looked up again.
  EXPECT_TRUE(NetworkPathCache(info).is_network_path(later));
  // The explicit length 6 keeps the NUL and the x in the string; a plain literal would end at
  // /tmp.
  EXPECT_FALSE(cache.is_network_path(std::string("/tmp\0x", 6)));
}

TEST(MountsTest, LongestUnescapedMountPointWhenNoIdMatches) {
  base::TempDir dir;
  fs::path spaced = dir.path() / "with space";
  fs::create_directories(spaced / "in");
  std::string escaped = dir.path().native() + "/with\\040space";
  // Mountinfo writes a space in a mount point as \040. Both / and the spaced folder are prefixes
  // of the first path queried, and the longer one wins, giving cifs.
  std::ofstream(dir.path() / "mi") << "900 1 0:1 / / rw - ext4 /dev/x rw\n"
                                   << "901 900 0:2 / " << escaped << " rw shared:1 - cifs //srv/s rw\n";
  EXPECT_EQ(mount_type_of(spaced / "in", dir.path() / "mi"), "cifs");
  EXPECT_EQ(mount_type_of(dir.path(), dir.path() / "mi"), "ext4");
  // A path that does not exist gets no type, although / would be a prefix of it.
  EXPECT_EQ(mount_type_of(dir.path() / "missing", dir.path() / "mi"), std::nullopt);
}

}  // namespace
}  // namespace workspace_core
