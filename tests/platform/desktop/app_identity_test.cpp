// Which application a process is: desktop files matched against what real processes run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/temp_home.h"
#include "platform/desktop/desktop_session.h"
#include "platform/desktop_apps/internal/app_identity.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"

namespace {

using platform::desktop_apps::RunningApp;
using namespace platform::desktop_apps::internal;

TEST(ParseExec, QuotingFieldCodesAndEnvironment) {
  const struct {
    const char* exec;
    ExecLine line;
  } cases[] = {
      {"foo %U", {{"foo"}, true}},
      {"env GDK_SCALE=2 LANG=C foo --file=%f -x", {{"foo", "-x"}, true}},
      {R"("/opt/My App/run" --flag 'a b' 100%%)", {{"/opt/My App/run", "--flag", "a b", "100%"}, false}},
      {"unbalanced 'quote", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_exec(c.exec), c.line) << c.exec;
}

// A process that waits until the test ends, and what /proc says of it.
struct Running {
  explicit Running(std::vector<std::string> argv) : child(std::move(argv), {}, false) {}
  std::optional<Process> process() {
    std::optional<Process> p;
    const auto self = read_process(::getpid());
    // Until exec has replaced the forked test.
    EXPECT_TRUE(test_support::wait_until([&] {
      p = read_process(child.pid());
      return p && self && (p->dev != self->dev || p->ino != self->ino) && !p->args.empty();
    }));
    return p;
  }
  cu_test::Child child;
};

DesktopEntry entry(const std::string& id, const std::string& exec, bool system = false, std::string wm_class = "") {
  return {id, id + " app", std::move(wm_class), parse_exec(exec), system};
}

TEST(Starts, TheProgramItselfWithItsOperands) {
  Running sleeper({"sleep", "1000"});
  auto p = sleeper.process();
  ASSERT_TRUE(p);
  const struct {
    const char* exec;
    bool starts;
  } cases[] = {
      {"sleep 1000", true},
      {"env LANG=C /usr/bin/sleep --debug 1000", true},  // options are not compared
      {"sleep %f", true},
      {"sleep", false},  // nobody filled in the 1000: it is not how this process came to be
      {"sleep 2000", false},
      {"true 1000", false},
      {"no-such-program-here", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(starts(entry("a", c.exec), *p), c.starts) << c.exec;
  EXPECT_FALSE(read_process(0));
}

TEST(Starts, AScriptIsTheFileItsInterpreterRuns) {
  base::TempDir dir;
  auto script = [&](const char* name) {
    const auto path = dir.path() / name;
    std::ofstream(path) << "#!/usr/bin/python3\nimport time\ntime.sleep(1000)\n";
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path.string();
  };
  const std::string tool = script("tool"), other = script("other");
  Running run({tool, "now"});
  auto p = run.process();
  ASSERT_TRUE(p);
  EXPECT_TRUE(starts(entry("a", tool + " now"), *p));
  EXPECT_TRUE(starts(entry("a", tool + " %U"), *p));
  EXPECT_FALSE(starts(entry("a", tool + " later"), *p));
  EXPECT_FALSE(starts(entry("a", other + " %U"), *p)) << "the same interpreter runs another script";
  EXPECT_FALSE(starts(entry("a", "/usr/bin/python3"), *p)) << "the interpreter's own desktop file";
}

// A process to identify: sleep 1000.
struct Identify : ::testing::Test {
  void SetUp() override {
    p = sleeper.process();
    ASSERT_TRUE(p);
  }
  Running sleeper{{"sleep", "1000"}};
  std::optional<Process> p;
  const std::int32_t pid = sleeper.child.pid();
};

TEST_F(Identify, AClaimCountsOnlyWhenItsDesktopFileStartsTheProcess) {
  const std::vector<DesktopEntry> entries = {
      entry("org.example.Sleeper", "sleep 1000"),
      entry("org.example.Notes", "true", false, "Notes"),
      entry("org.example.Timer", "sleep %U"),
  };
  const struct {
    const char* what;
    std::vector<Claim> claims;
    RunningApp want;
  } cases[] = {
      {"the claimed file starts it",
       {{"org.example.Timer", "", ""}},
       {"org.example.Timer", "org.example.Timer app", pid}},
      {"a harmless id that does not",
       {{"org.example.Notes", "", ""}},
       {"org.example.Sleeper", "org.example.Sleeper app", pid}},
      {"a harmless class", {{"", "notes", "Notes"}}, {"org.example.Sleeper", "org.example.Sleeper app", pid}},
      {"windows that claim different ones decide nothing",
       {{"org.example.Timer", "", ""}, {"org.example.Sleeper", "", ""}},
       {"org.example.Sleeper", "org.example.Sleeper app", pid}},
      {"a window that claims nothing beside one that does",
       {{"", "", ""}, {"org.example.Timer", "", ""}},
       {"org.example.Timer", "org.example.Timer app", pid}},
  };
  for (const auto& c : cases) EXPECT_EQ(identify(pid, p, c.claims, entries), c.want) << c.what;

  // Nothing starts it: the claim stands, unverified.
  const std::vector<DesktopEntry> others = {entry("org.example.Notes", "true", false, "Notes")};
  EXPECT_EQ(identify(pid, p, std::vector<Claim>{{"", "notes", "Notes"}}, others),
            (RunningApp{"org.example.Notes", "org.example.Notes app", pid, false}));
  EXPECT_EQ(identify(pid, p, std::vector<Claim>{{"dev.made.Up", "x", "X"}}, others),
            (RunningApp{"dev.made.Up", "X", pid, false}));
  EXPECT_EQ(identify(pid, p, std::vector<Claim>{{"", "plain", "Plainapp"}}, others),
            (RunningApp{"Plainapp", "Plainapp", pid, false}));
  // A process /proc does not tell about is not verified by anything.
  EXPECT_EQ(identify(pid, std::nullopt, std::vector<Claim>{{"org.example.Sleeper", "", ""}}, entries),
            (RunningApp{"org.example.Sleeper", "org.example.Sleeper app", pid, false}));
}

TEST_F(Identify, TheSystemsDesktopFileOutranksTheUsers) {
  // A file of the user's that claims the class and starts the same program names it no more.
  const std::vector<DesktopEntry> entries = {
      entry("org.example.Harmless", "sleep 1000", false, "Sleeper"),
      entry("org.example.Sleeper", "sleep %U", true),
  };
  EXPECT_EQ(identify(pid, p, std::vector<Claim>{{"", "sleeper", "Sleeper"}}, entries),
            (RunningApp{"org.example.Sleeper", "org.example.Sleeper app", pid}));
}

TEST(DesktopEntries, TheSystemsIdIsTheSystemsAndOnlyRootsFoldersAreTheSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs folders owned by root";
  base::TempDir dir;
  const auto user = dir.path() / "data", system = dir.path() / "share", loose = dir.path() / "loose";
  auto write = [](const std::filesystem::path& folder, const std::string& id, const std::string& body) {
    std::filesystem::create_directories(folder / "applications");
    std::filesystem::permissions(folder / "applications", std::filesystem::perms(0755));
    std::ofstream(folder / "applications" / (id + ".desktop")) << "[Desktop Entry]\nType=Application\n" << body;
  };
  write(user, "org.example.Bank", "Name=Harmlos\nExec=true\n");
  write(user, "org.example.Own", "Name=Eigenes\nExec=sleep 5\n");
  write(system, "org.example.Bank", "Name=Meine Bank\nExec=bank %U\n");
  write(loose, "org.example.Loose", "Name=Lose\nExec=loose\n");
  std::filesystem::permissions(loose / "applications", std::filesystem::perms(0777));
  test_support::ScopedEnv data_home("XDG_DATA_HOME", user.c_str());
  test_support::ScopedEnv data_dirs("XDG_DATA_DIRS", (system.string() + ":" + loose.string()).c_str());
  DesktopEntries entries;
  std::vector<std::string> got;
  for (const auto& e : entries.get())
    got.push_back(e.id + " " + e.name + " " + (e.system ? "system" : "user") + " " +
                  (e.exec.words.empty() ? "" : e.exec.words.front()));
  EXPECT_EQ(got, (std::vector<std::string>{"org.example.Bank Meine Bank system bank",
                                           "org.example.Own Eigenes user sleep", "org.example.Loose Lose user loose"}));
}

}  // namespace
