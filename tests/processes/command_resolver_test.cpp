/*
 * Checks how a program name is looked up along PATH and what a failed start tells the user. The
 * fixture builds folders with small scripts, points PATH at them and compares find_executable,
 * which may find nothing, with resolve_command, which then falls back to the name it was given.
 * Both read PATH from the process environment, so a test sets it before it asks.
 */
#include "processes/command_resolver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/scoped_env.h"

namespace processes {
namespace {

namespace fs = std::filesystem;

// PATH is process state: each case sets it and the fixture puts it back.
class FindExecutableTest : public ::testing::Test {
 protected:
  // Creates the folder if needed and sets the mode with chmod, which the umask does not reduce,
  // unlike the mode of a newly created file.
  fs::path tool(const fs::path& folder, const char* name, mode_t mode) {
    fs::create_directories(folder);
    fs::path p = folder / name;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  base::TempDir dir_;
  test_support::ScopedEnv path_{"PATH"};
};

TEST_F(FindExecutableTest, FirstMatchingFolderWins) {
  const fs::path a = dir_.path() / "a", b = dir_.path() / "b", c = dir_.path() / "c", d = dir_.path() / "d";
  tool(a, "git", 0755);
  tool(b, "git", 0755);
  tool(a, "node", 0644);  // not executable
  tool(b, "node", 0750);
  fs::create_directories(c / "ruff");  // a folder, not a program
  tool(d, "ruff", 0701);               // one execute bit is enough
  fs::create_symlink(b / "git", d / "git-link");
  // The double colon puts an empty entry between a and b; the search has to step over it and still
  // reach b, c and d.
  path_.set(a.native() + "::" + b.native() + ":" + c.native() + ":" + d.native());
  struct Case {
    const char* name;
    std::optional<fs::path> want;
  };
  const Case cases[] = {
      {"git", a / "git"},           {"node", b / "node"},   {"ruff", d / "ruff"},
      {"git-link", d / "git-link"}, {"nope", std::nullopt},
  };
  for (const Case& one : cases) EXPECT_EQ(find_executable(one.name), one.want) << one.name;
  // The bare name comes back when nothing is found, so a later start can report the error.
  EXPECT_EQ(resolve_command("nope"), "nope");
  EXPECT_EQ(resolve_command("git"), (a / "git").native());
}

TEST_F(FindExecutableTest, EmptyEntryIsNotTheWorkingFolder) {
  tool(dir_.path(), "here", 0755);
  // Makes the working folder the one that holds the tool, so an empty entry read as "." would find
  // it.
  fs::current_path(dir_.path());
  path_.set(":");
  EXPECT_EQ(find_executable("here"), std::nullopt);
  path_.set(".");
  // An explicit dot does mean the working folder, and the result keeps that relative spelling.
  EXPECT_EQ(find_executable("here"), fs::path("./here"));
}

TEST_F(FindExecutableTest, UnsetPathFindsNothingEvenForAnAbsoluteName) {
  path_.set(nullptr);
  EXPECT_EQ(find_executable("/bin/ls"), std::nullopt);
  EXPECT_EQ(resolve_command("/bin/ls"), "/bin/ls");
  // The folder need not exist: joining an absolute path onto it yields the absolute path alone.
  // There has to be an entry to join with, though, which is why the unset PATH above finds
  // nothing.
  path_.set("/nonexistent");
  EXPECT_EQ(find_executable("/bin/ls"), fs::path("/bin/ls"));  // an absolute name replaces the entry
}

TEST(SpawnErrorMessageTest, OnlyNotFoundGetsTheHint) {
  EXPECT_EQ(spawn_error_message("gh", base::IoError::from_errno(ENOENT)),
            "gh wurde nicht gefunden. Ist es installiert und im PATH?");
  // Any other error, here EACCES, is passed on as the system's text with its number and without
  // the program's name.
  EXPECT_EQ(spawn_error_message("gh", base::IoError::from_errno(EACCES)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace processes
