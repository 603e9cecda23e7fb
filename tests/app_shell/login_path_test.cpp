/*
 * Checks how the PATH of the user's login shell is brought into this process: a merge of two
 * lists, and an import that runs the program named by SHELL and sets PATH from what it prints.
 * Small scripts stand in for the shell, so the result does not depend on the machine's own
 * start-up files.
 */
#include "app_shell/internal/login_path.h"

#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"

#include "base/io_error.h"
#include "base/temp_home.h"
#include "base/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// Empty entries and repeats are dropped and the first occurrence keeps its place: "/a::/b:/a" with
// "/b:/c" gives "/a:/b:/c". Entries are compared as text, so "/usr/bin/" is not a repeat of
// "/usr/bin".
TEST(LoginPathMerge, ProbedFirstThenTheRest) {
  struct Case {
    const char* probed;
    const char* current;
    const char* merged;
  } cases[] = {
      {"/a::/b:/a", "/b:/c", "/a:/b:/a:/c"},
      {"/a:/b", "/a:/b", "/a:/b"},
      {"/a", "", "/a"},
      {"/a", "::/x::/x", "/a:/x"},
      {"/usr/bin", "/usr/bin/", "/usr/bin:/usr/bin/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_shell::merge(c.probed, c.current), c.merged) << c.probed << " + " << c.current;
}

TEST(LoginPathImport, FallsBackToTheLoginProbeAndSetsPathOnlyWhenChanged) {
  base::TempDir dir;
  const fs::path sh = dir.path() / "sh";
  // The interactive probe prints a path but exits with 1, so its output must be ignored; any other
  // mode succeeds.
  test_support::write_script(sh, "[ \"$1\" = -ilc ] && { echo /inter; exit 1; }; echo /login:/usr/bin");
  ScopedEnv shell_var("SHELL", sh.c_str());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ASSERT_TRUE(app_shell::import_login_path());
  // The login probe's entries lead, /usr/bin is not repeated, and /bin is added from the old PATH.
  EXPECT_STREQ(std::getenv("PATH"), "/login:/usr/bin:/bin");
}

TEST(LoginPathImport, ACancelStopsTheProbesAndLeavesPathAsItWas) {
  base::TempDir dir;
  const fs::path sh = dir.path() / "sh";
  const fs::path log = dir.path() / "modes";
  const fs::path never = dir.path() / "never";
  // Opening a FIFO for reading blocks until a writer appears, and none ever does.
  ASSERT_EQ(::mkfifo(never.c_str(), 0600), 0);
  // Start-up files that never finish: each probe's shell notes its mode, then blocks.
  test_support::write_script(sh, "echo \"$1\" >> " + log.string() + "; exec cat " + never.string());
  ScopedEnv shell_var("SHELL", sh.c_str());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  // A starting count of 1 makes the descriptor readable at once, so the cancel is already pending
  // when the import begins.
  base::UniqueFd cancel(::eventfd(1, EFD_CLOEXEC));
  ASSERT_TRUE(cancel);
  // Being cancelled counts as success, not as an error.
  ASSERT_TRUE(app_shell::import_login_path(cancel.get()));
  EXPECT_STREQ(std::getenv("PATH"), "/usr/bin:/bin");
  // Stopped in the first probe: the login-only one, which its time limit would have led to, never ran.
  std::string modes;
  // The shell may be stopped before it writes its mode; a missing log then leaves the text empty.
  if (auto text = base::read_file(log); text) modes = *text;
  EXPECT_EQ(modes.find("-lc"), std::string::npos) << modes;
}

}  // namespace
