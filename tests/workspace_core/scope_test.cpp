/*
 * Tests the scope names as they arrive in text and JSON, and the error strings made from failed
 * system calls. Some errors get a prefix with a kind, such as accessDenied or fileInUse, which can
 * be parsed back out; others stay plain system text. The permission and busy-file cases provoke
 * real kernel refusals, with a child process in each, and then feed in a related errno directly.
 */
#include "workspace_core/scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/temp_home.h"
#include "support/workspace_access/test_support.h"
#include "support/wait_until.h"

namespace workspace_core {
namespace {

TEST(ScopeTest, WireNamesMatchExactly) {
  EXPECT_EQ(scope_from_wire("code"), Scope::Code);
  // The wire name zorivu stands for Scope::Didazo, whose display name is Didazo; neither the
  // display name nor another capitalisation is accepted as input.
  EXPECT_EQ(scope_from_wire("zorivu"), Scope::Didazo);
  for (const char* bad : {"Zorivu", "Code", "Didazo", " code", "code ", ""}) {
    EXPECT_EQ(scope_from_wire(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(display_name(Scope::Didazo), "Didazo");
}

TEST(ScopeTest, JsonFormsOfTheEnumeration) {
  struct Case {
    const char* json;
    std::optional<Scope> scope;
    const char* error;
  };
  // A scope may be a bare string or a map with one key whose value is null. The error texts are
  // compared whole, so a change of wording breaks these rows.
  const Case cases[] = {
      {R"("code")", Scope::Code, ""},
      {R"({"zorivu":null})", Scope::Didazo, ""},
      {R"({"code":1})", std::nullopt, "invalid type: integer `1`, expected unit"},
      {R"("Zorivu")", std::nullopt, "unknown variant `Zorivu`, expected `code` or `zorivu`"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
  };
  for (const Case& c : cases) {
    auto r = scope_from_json(nlohmann::json::parse(c.json));
    if (c.scope) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      EXPECT_EQ(*r, *c.scope);
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(FsErrorTest, SplitsAtTheFirstTwoColonsOnly) {
  // The kind lies between the first and second colon and the remainder is the message, so the
  // colons in "C: drive: full" survive the round trip.
  auto s = fs_error_string("accessDenied", "C: drive: full");
  EXPECT_EQ(s, "ZORV_FS_ERROR:accessDenied:C: drive: full");
  auto parts = parse_fs_error(s);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->kind, "accessDenied");
  EXPECT_EQ(parts->message, "C: drive: full");
  EXPECT_FALSE(parse_fs_error("Permission denied (os error 13)"));
}

TEST(FsErrorTest, MissingFileIsPlainText) {
  base::TempDir dir;
  // Clears any earlier errno, so that the error read below stems from the failing open.
  errno = 0;
  ASSERT_LT(::open((dir.path() / "missing").c_str(), O_RDONLY), 0);
  EXPECT_EQ(fs_error(base::IoError::last()), "No such file or directory (os error 2)");
}

TEST(FsErrorTest, RunningExecutableIsFileInUse) {
  base::TempDir dir;
  // The kernel refuses writes to a program image while it runs.
  auto elf = dir.path() / "sleeper";
  {
    // Runs a private copy, which the test may open for writing. The block closes the output stream
    // before the fork; an exec of a file still open for writing would itself fail with ETXTBSY.
    std::ifstream in("/bin/sleep", std::ios::binary);
    std::ofstream out(elf, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(::chmod(elf.c_str(), 0755), 0);
  pid_t sleeper = ::fork();
  if (sleeper == 0) {
    ::execl(elf.c_str(), elf.c_str(), "5", nullptr);
    ::_exit(127);
  }
  // Until the child has reached exec, the open succeeds, so it is repeated until it is refused or
  // five seconds pass.
  std::optional<base::IoError> error;
  (void)test_support::wait_until(
      [&] {
        int fd = ::open(elf.c_str(), O_WRONLY);
        if (fd < 0) {
          error = base::IoError::last();
          return true;
        }
        ::close(fd);  // not exec'd yet
        return false;
      },
      std::chrono::seconds(5));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
  // Checked after the child is killed and reaped, so a failure here leaves no process behind.
  ASSERT_TRUE(error);
  ASSERT_EQ(error->os_code, ETXTBSY);
  EXPECT_EQ(fs_error(*error), "ZORV_FS_ERROR:fileInUse:Text file busy (os error 26)");
  EXPECT_EQ(fs_error(base::IoError::from_errno(EBUSY)),
            "ZORV_FS_ERROR:fileInUse:Device or resource busy (os error 16)");
}

TEST(FsErrorTest, PermissionRefusalIsAccessDenied) {
  base::TempDir dir;
  auto secret = dir.path() / "secret";
  { std::ofstream(secret) << "x"; }
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // Other users can enter the folder, so the refusal comes from the 0600 mode of the file and not
  // from the path to it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // An open that succeeds yields an empty string and so fails the comparison, whereas nullopt
  // means the child itself went wrong.
  auto got = workspace_access::testing::run_as_nobody(
      [&] { return ::open(secret.c_str(), O_RDONLY) < 0 ? fs_error(base::IoError::last()) : std::string(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ZORV_FS_ERROR:accessDenied:Permission denied (os error 13)");
  EXPECT_EQ(fs_error(base::IoError::from_errno(EPERM)),
            "ZORV_FS_ERROR:accessDenied:Operation not permitted (os error 1)");
}

}  // namespace
}  // namespace workspace_core
