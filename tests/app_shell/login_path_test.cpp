#include "app_shell/login_path.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/scoped_env.h"

#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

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
    EXPECT_EQ(login_path::merge(c.probed, c.current), c.merged) << c.probed << " + " << c.current;
}

TEST(LoginPathImport, FallsBackToTheLoginProbeAndSetsPathOnlyWhenChanged) {
  base::TempDir dir;
  const fs::path sh = dir.path() / "sh";
  test_support::write_script(sh, "[ \"$1\" = -ilc ] && { echo /inter; exit 1; }; echo /login:/usr/bin");
  ScopedEnv shell_var("SHELL", sh.c_str());
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ASSERT_TRUE(login_path::import_login_path());
  EXPECT_STREQ(std::getenv("PATH"), "/login:/usr/bin:/bin");
}

}  // namespace
