/*
 * Takes one file through the modes, path kinds, size limit and owner that decide whether
 * read_test_switch_file returns the text or an error. The steps share that file and depend on
 * their order: each chmod prepares the next read, and the change of owner comes last.
 */
#include "base/test_switch_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/temp_home.h"

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(TestSwitchFile, OnlyTheUsersOwnUnsharedRegularFileIsHonoured) {
  TempDir tmp;
  const fs::path file = tmp.path() / "switch.json";
  std::ofstream(file) << R"({"baseUrl":"https://127.0.0.1:1"})";
  ::chmod(file.c_str(), 0600);
  auto ok = read_test_switch_file(file.c_str());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, R"({"baseUrl":"https://127.0.0.1:1"})");

  ::chmod(file.c_str(), 0620);
  EXPECT_EQ(read_test_switch_file(file.c_str()).error(), file.native() + " is writable by others");
  ::chmod(file.c_str(), 0602);
  EXPECT_EQ(read_test_switch_file(file.c_str()).error(), file.native() + " is writable by others");
  ::chmod(file.c_str(), 0644);
  // Being readable by others does no harm: 0644 has no write bit for group or others, while 0620
  // and 0602 each have one.
  EXPECT_TRUE(read_test_switch_file(file.c_str()));

  const fs::path link = tmp.path() / "link.json";
  fs::create_symlink(file, link);
  // The target was read without error just above, so this refusal is due to the link alone.
  auto through_link = read_test_switch_file(link.c_str());
  ASSERT_FALSE(through_link);
  EXPECT_NE(through_link.error().find("(os error 40)"), std::string::npos) << through_link.error();

  EXPECT_EQ(read_test_switch_file(tmp.path().c_str()).error(), tmp.path().native() + " is not a regular file");
  EXPECT_EQ(read_test_switch_file(file.c_str(), 4).error(), file.native() + " is too large");

  // Changing a file's owner takes root's rights, so other users skip this step.
  if (::geteuid() == 0) {
    // Another account's file, even one no one else may write, points nowhere.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(read_test_switch_file(file.c_str()).error(), file.native() + " belongs to another user");
  }
}

}  // namespace
}  // namespace base
