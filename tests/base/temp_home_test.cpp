/*
 * Checks that temporary folders and a temporary home are private, carry a known name prefix and
 * vanish with their object, and that the home redirects HOME and the XDG variables into its tree.
 * The tests set a known environment first, then create the object in an inner block. Paths needed
 * after its destruction are saved outside that block.
 */
#include "base/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  // A null from getenv means the variable is unset; nullopt keeps that apart from a variable set
  // to an empty string.
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(TempHomeTest, PointsHomeAndXdgIntoItsTreeAndRestoresThem) {
  test_support::ScopedEnv home_var("HOME", "/original/home");
  test_support::ScopedEnv config("XDG_CONFIG_HOME", "/original/config");
  // These two have to be unset again at the end, while the two above have to get their old values
  // back, so both kinds of restoring are covered.
  test_support::ScopedEnv state("XDG_STATE_HOME", nullptr);
  test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  fs::path root;
  {
    base::TempHome home;
    root = home.root();
    EXPECT_EQ(home.home(), root / "home");
    // With position 0, rfind can match only at the start, so a result of 0 means the name has this
    // prefix.
    EXPECT_EQ(root.filename().string().rfind("ambrel-test-", 0), 0u) << root;
    const std::pair<const char*, fs::path> expected[] = {
        {"HOME", root / "home"},
        {"XDG_DATA_HOME", root / "home/.local/share"},
        {"XDG_CONFIG_HOME", root / "home/.config"},
        {"XDG_CACHE_HOME", root / "home/.cache"},
        {"XDG_STATE_HOME", root / "home/.local/state"},
        {"XDG_RUNTIME_DIR", root / "run"},
    };
    for (const auto& [name, path] : expected) {
      EXPECT_EQ(env(name), path.string()) << name;
      EXPECT_TRUE(fs::is_directory(path)) << name;
    }
    struct stat st {};
    ASSERT_EQ(::stat((root / "run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A read-only folder with content, as a permission test leaves behind.
    const fs::path locked = home.home() / "locked";
    // The content is made before the modes drop to 0500, which would stop an ordinary user from
    // adding it. Deleting an entry also needs write permission on its folder, so a plain recursive
    // delete by such a user would fail here.
    fs::create_directories(locked / "inner");
    std::ofstream(locked / "inner" / "file") << "x";
    ::chmod((locked / "inner").c_str(), 0500);
    ::chmod(locked.c_str(), 0500);
  }
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(env("HOME"), "/original/home");
  EXPECT_EQ(env("XDG_CONFIG_HOME"), "/original/config");
  EXPECT_EQ(env("XDG_STATE_HOME"), std::nullopt);
  EXPECT_EQ(env("XDG_RUNTIME_DIR"), std::nullopt);
}

// Every test program's main gives the whole run a home of its own, so no test sees what the user
// who runs the tests keeps in their folders.
TEST(TestMainTest, TestsRunInAPrivateHome) {
  // The account database doesn't depend on HOME, so it still gives the user's real folder while
  // HOME is redirected.
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const auto home = env("HOME");
  ASSERT_TRUE(home);
  EXPECT_NE(fs::path(*home), fs::path(user->pw_dir));
  // HOME is the "home" folder inside the temporary root, so the prefix is found on its parent.
  EXPECT_EQ(fs::path(*home).parent_path().filename().string().rfind("ambrel-test-", 0), 0u) << *home;
  EXPECT_EQ(env("XDG_DATA_HOME"), (fs::path(*home) / ".local/share").string());
}

TEST(TempDirTest, PrivateUniqueFolderUnderTmpdirRemovedAfterUse) {
  base::TempDir parent;
  // Set only after parent exists, so that a and b are created inside parent. Being declared later,
  // it is also undone before parent is removed.
  test_support::ScopedEnv tmpdir("TMPDIR", parent.path().c_str());
  fs::path a_path;
  {
    base::TempDir a, b;
    a_path = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), parent.path());
    EXPECT_EQ(a.path().filename().string().rfind("ambrel-test-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::ofstream(a.path() / "f") << "data";
  }
  EXPECT_FALSE(fs::exists(a_path));
}

}  // namespace
