/*
 * Checks how host folders are opened to the guest through the permission bits for others, on real
 * files in a temporary tree. One test runs the grant for a whole session; the other calls a single
 * walk with a small budget.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/temp_home.h"
#include "doc_runtime/paths.h"
#include "doc_runtime/vm/internal/grant.h"

namespace doc_runtime::vm {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  // lstat reports a link's own mode, not that of its target.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void file(const fs::path& p, unsigned mode) {
  std::ofstream(p) << "x";
  // Set after the write, because a new file's mode depends on the umask.
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(DocVmGrant, OutputsAndUploadsOpenToTheGuestUserWithoutFollowingLinks) {
  base::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  auto session = paths::session_paths_in(base / "sessions", "conv");
  ASSERT_TRUE(session);
  fs::create_directories(session->outputs / "sub");
  fs::create_directories(session->uploads);
  ::chmod(session->outputs.c_str(), 0700);
  ::chmod((session->outputs / "sub").c_str(), 0700);
  file(session->outputs / "sub" / "a.txt", 0600);
  file(session->uploads / "in.docx", 0600);
  file(base / "secret", 0600);
  fs::create_symlink(base / "secret", session->outputs / "link");
  // Bits are added to the owner's: folders 0700 | 0007 give 0707, output files 0600 | 0006 give
  // 0606, and uploaded files 0600 | 0004 give 0604, so those can be read but not written.
  ASSERT_TRUE(grant_guest_access(*session, base / "skills"));
  EXPECT_EQ(mode_of(session->outputs), 0707u);
  EXPECT_EQ(mode_of(session->outputs / "sub"), 0707u);
  EXPECT_EQ(mode_of(session->outputs / "sub" / "a.txt"), 0606u);
  EXPECT_EQ(mode_of(session->uploads / "in.docx"), 0604u);
  EXPECT_EQ(mode_of(base / "secret"), 0600u) << "a link's target is never changed";

  fs::remove_all(base / "sessions");
  auto missing = grant_guest_access(*session, base / "skills");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("Sitzungsordner nicht gefunden (")) << missing.error().message;
}

TEST(DocVmGrant, TheWalkStopsWhenItsBudgetIsSpent) {
  base::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "out");
  for (int i = 0; i < 30; ++i) file(root / "out" / ("f" + std::to_string(i)), 0600);
  // 20 of 30 files get opened and the folder itself costs nothing, or 19 would. Spending the
  // budget is no error. It is unsigned, so a step past zero would wrap to a huge value.
  std::uint64_t budget = 20;
  ASSERT_TRUE(grant(root, root / "out", 0007, 0006, budget));
  EXPECT_EQ(budget, 0u);
  int opened = 0;
  for (const auto& e : fs::directory_iterator(root / "out")) opened += mode_of(e.path()) == 0606u;
  EXPECT_EQ(opened, 20);
}

}  // namespace
}  // namespace doc_runtime::vm
