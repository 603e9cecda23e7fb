// Which application a process is: desktop files matched against what real processes run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/temp_home.h"
#include "support/platform/desktop/desktop_session.h"
#include "platform/desktop_apps/internal/app_identity.h"
#include "platform/desktop_apps/internal/installed_packages.h"
#include "support/scoped_env.h"
#include "support/wait_until.h"

namespace {

using platform::desktop_apps::RunningApp;
using namespace platform::desktop_apps::internal;

// Each case pairs an Exec line with the words it should leave, followed by a flag that is true
// when the line held a field code. In the second case env and its two assignments go, and
// --file=%f goes whole because a code sits inside it, so foo and -x remain. A doubled percent sign
// is a literal one and leaves the flag false.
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
  // An unbalanced quote and an empty line both have to compare equal to a default ExecLine, with
  // no words and no flag, so a broken line never yields half a command.
  for (const auto& c : cases) EXPECT_EQ(parse_exec(c.exec), c.line) << c.exec;
}

// A process that waits until the test ends, and what /proc says of it.
struct Running {
  explicit Running(std::vector<std::string> argv) : child(std::move(argv), {}, false) {}
  std::optional<Process> process() {
    std::optional<Process> p;
    // The test's own identity is the yardstick: between fork and exec the child still runs the
    // test binary and has the same device and inode.
    const auto self = read_process(::getpid());
    // Until exec has replaced the forked test.
    EXPECT_TRUE(test_support::wait_until([&] {
      // Read afresh on each poll, so what is returned comes from one single read. An empty
      // argument list also keeps the wait going, since the operands are what the tests compare.
      p = read_process(child.pid());
      return p && self && (p->dev != self->dev || p->ino != self->ino) && !p->args.empty();
    }));
    // A timeout is only a non-fatal failure here, and the last read is returned as it is, possibly
    // empty. Callers therefore assert on the result before they dereference it.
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
  // A field code stands for operands that are not known beforehand, so "sleep %f" accepts the
  // 1000. Without a code the operands must agree: plain "sleep" has none and the process has one.
  // "true 1000" has the right operand but the wrong program.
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
  // There is no /proc entry for pid 0, so reading it gives an empty optional and not a Process
  // with blank fields.
  EXPECT_FALSE(read_process(0));
}

// For a file with a #! line the kernel runs the interpreter and passes it the script's path. The
// executable is then python3 for both scripts, and only the arguments tell which one runs.
TEST(Starts, AScriptIsTheFileItsInterpreterRuns) {
  base::TempDir dir;
  auto script = [&](const char* name) {
    const auto path = dir.path() / name;
    // The stream is a temporary, closed at the end of this statement. That matters because Linux
    // refuses to exec a file that is still open for writing.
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
  // The script is the right one, but this line has no field code, so its "later" has to equal the
  // "now" the process was given.
  EXPECT_FALSE(starts(entry("a", tool + " later"), *p));
  EXPECT_FALSE(starts(entry("a", other + " %U"), *p)) << "the same interpreter runs another script";
  EXPECT_FALSE(starts(entry("a", "/usr/bin/python3"), *p)) << "the interpreter's own desktop file";
}

// A process to identify: sleep 1000.
struct Identify : ::testing::Test {
  // A fatal failure in SetUp keeps the test body from running, which is why the tests may use p
  // without asserting on it again.
  void SetUp() override {
    p = sleeper.process();
    ASSERT_TRUE(p);
  }
  // Must stay declared before pid, which is initialised from it: members are constructed in the
  // order of declaration.
  Running sleeper{{"sleep", "1000"}};
  std::optional<Process> p;
  const std::int32_t pid = sleeper.child.pid();
};

TEST_F(Identify, AClaimCountsOnlyWhenItsDesktopFileStartsTheProcess) {
  // Two of these start sleep 1000: Sleeper by naming the operand, Timer through its field code.
  // Notes runs another program. Sleeper is the expected answer wherever the claims settle nothing,
  // so a result of Timer shows that a claim was followed.
  const std::vector<DesktopEntry> entries = {
      entry("org.example.Sleeper", "sleep 1000"),
      entry("org.example.Notes", "true", false, "Notes"),
      entry("org.example.Timer", "sleep %U"),
  };
  // A claim holds an application id and then the two parts of the window class. Expected values
  // with three fields leave the last one at its default, which stands for a verified identity; the
  // unverified ones further down spell out false.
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
  // The pid is passed beside the process because the process may be absent, as in the last check
  // of this test, and the result must carry the pid even then.
  for (const auto& c : cases) EXPECT_EQ(identify(pid, p, c.claims, entries), c.want) << c.what;

  // Nothing starts it: the claim stands, unverified.
  const std::vector<DesktopEntry> others = {entry("org.example.Notes", "true", false, "Notes")};
  // The class Notes leads to the entry with that window class, so id and name come from the
  // desktop file although it does not start the process.
  EXPECT_EQ(identify(pid, p, std::vector<Claim>{{"", "notes", "Notes"}}, others),
            (RunningApp{"org.example.Notes", "org.example.Notes app", pid, false}));
  // No entry has this id. It is kept as claimed, and the name is taken from the window class.
  EXPECT_EQ(identify(pid, p, std::vector<Claim>{{"dev.made.Up", "x", "X"}}, others),
            (RunningApp{"dev.made.Up", "X", pid, false}));
  // With neither an id nor a matching entry, the class serves as both id and name.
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
  // Harmless has everything else on its side: it comes first, names the exact operand and carries
  // the claimed class. Sleeper wins on its system flag alone, with only a field code to match the
  // 1000.
  EXPECT_EQ(identify(pid, p, std::vector<Claim>{{"", "sleeper", "Sleeper"}}, entries),
            (RunningApp{"org.example.Sleeper", "org.example.Sleeper app", pid}));
}

// Ownership by root is part of what makes a folder the system's, so the test can only create such
// folders when it runs as root.
TEST(DesktopEntries, TheSystemsIdIsTheSystemsAndOnlyRootsFoldersAreTheSystems) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs folders owned by root";
  base::TempDir dir;
  const auto user = dir.path() / "data", system = dir.path() / "share", loose = dir.path() / "loose";
  auto write = [](const std::filesystem::path& folder, const std::string& id, const std::string& body) {
    std::filesystem::create_directories(folder / "applications");
    // The mode is set explicitly so that the umask of whoever runs the test cannot change which
    // folders count as the system's.
    std::filesystem::permissions(folder / "applications", std::filesystem::perms(0755));
    std::ofstream(folder / "applications" / (id + ".desktop")) << "[Desktop Entry]\nType=Application\n" << body;
  };
  // The same id is written to the user's folder and to the system's, with different names and
  // programs, so the result shows which of the two files was used.
  write(user, "org.example.Bank", "Name=Harmlos\nExec=true\n");
  write(user, "org.example.Own", "Name=Eigenes\nExec=sleep 5\n");
  write(system, "org.example.Bank", "Name=Meine Bank\nExec=bank %U\n");
  write(loose, "org.example.Loose", "Name=Lose\nExec=loose\n");
  // This folder is root's and listed in XDG_DATA_DIRS like the other one. Being writable by
  // everybody is what turns its entries into user entries.
  std::filesystem::permissions(loose / "applications", std::filesystem::perms(0777));
  // The user's folder also belongs to root with mode 0755 here, so Own counts as a user entry
  // because of the variable that names its folder, not because of its owner. Both variables must
  // be set before the entries are read.
  test_support::ScopedEnv data_home("XDG_DATA_HOME", user.c_str());
  test_support::ScopedEnv data_dirs("XDG_DATA_DIRS", (system.string() + ":" + loose.string()).c_str());
  DesktopEntries entries;
  std::vector<std::string> got;
  for (const auto& e : entries.get())
    got.push_back(e.id + " " + e.name + " " + (e.system ? "system" : "user") + " " +
                  (e.exec.words.empty() ? "" : e.exec.words.front()));
  // Bank appears once, with the system's name and program, although the user's folder has a file
  // of that id too. The order of the entries is compared as well.
  EXPECT_EQ(got, (std::vector<std::string>{"org.example.Bank Meine Bank system bank",
                                           "org.example.Own Eigenes user sleep", "org.example.Loose Lose user loose"}));
}

// Programs, desktop files and a dpkg database of their own. Launchers are scripts that exec the
// program (a copy of sleep); every file is root's unless a case says otherwise.
class Packaged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs files owned by root";
    for (const char* folder :
         {"dpkg/info", "share/applications", "lib/viewer", "lib/office", "lib/loose", "lib/theirs"})
      std::filesystem::create_directories(root / folder);
    // Gives every folder made above a mode that only its owner may write, whatever the umask.
    // Files and folders created later set their own modes where it matters.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
      std::filesystem::permissions(e.path(), std::filesystem::perms(0755));
  }

  std::string path(const std::string& relative) const { return (root / relative).string(); }
  // Each copy is a file with its own inode, so programs that behave alike can still be told apart
  // by path, device and inode. Copying onto an existing file throws, so each name can be used once
  // per test.
  std::string program(const std::string& relative) const {
    std::filesystem::copy_file("/usr/bin/sleep", root / relative);
    std::filesystem::permissions(root / relative, std::filesystem::perms(0755));
    return path(relative);
  }
  // The exec keeps the pid but replaces the shell, so afterwards /proc shows only the target and
  // the operands handed on through "$@". Nothing in the process points back to the launcher.
  std::string launcher(const std::string& relative, const std::string& target) const {
    std::ofstream(root / relative) << "#!/bin/sh\nexec " << target << " \"$@\"\n";
    std::filesystem::permissions(root / relative, std::filesystem::perms(0755));
    return path(relative);
  }
  // Writes the file and also builds the matching entry by hand. The system flag is what the caller
  // says, not something worked out from the folder, so a user entry can lie in the same place as a
  // system one.
  DesktopEntry desktop(const std::string& id, const std::string& exec, bool system = true) const {
    const auto file = root / "share/applications" / (id + ".desktop");
    std::ofstream(file) << "[Desktop Entry]\nType=Application\nExec=" << exec << "\n";
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    DesktopEntry e = entry(id, exec, system, "");
    e.path = file;
    return e;
  }
  void list(const std::string& package, const std::vector<std::string>& paths) const {
    const auto file = root / "dpkg/info" / (package + ".list");
    std::ofstream out(file);
    out << "/.\n";
    for (const auto& p : paths) out << p << "\n";
    out.close();
    std::filesystem::permissions(file, std::filesystem::perms(0644));
  }
  void status(const std::string& text) const {
    std::ofstream(root / "dpkg/status") << text;
    std::filesystem::permissions(root / "dpkg/status", std::filesystem::perms(0644));
  }
  // `argv` once what runs is `exe`, the launcher before it having gone (all /proc said of it
  // read after the exec).
  std::optional<Process> run(std::vector<std::string> argv, const std::string& exe) {
    // The reference into the vector holds only until the next emplace_back, so it must not outlive
    // this call. The vector keeps the child itself until the fixture is destroyed.
    auto& child =
        children.emplace_back(std::make_unique<cu_test::Child>(std::move(argv), std::vector<std::string>{}, false));
    const auto id = file_id(exe);
    std::optional<Process> p;
    EXPECT_TRUE(test_support::wait_until([&] {
      p = read_process(child->pid());
      // While the launcher runs, the executable is still the shell. Path, device and inode must
      // all fit in one read, so facts from before the exec are not mixed with facts from after it.
      return p && p->exe == exe && std::pair{p->dev, p->ino} == id && !p->args.empty();
    })) << exe;
    return p;
  }

  base::TempDir dir;
  const std::filesystem::path root = dir.path();
  // Declared after dir and so destroyed before it: the children go first, then the folder their
  // programs lie in.
  std::vector<std::unique_ptr<cu_test::Child>> children;
};

TEST_F(Packaged, AProgramIsTheApplicationWhosePackageBroughtItsDesktopFile) {
  const std::string viewer_bin = program("lib/viewer/viewer-bin"), stray = program("lib/viewer/stray-bin");
  const std::string viewer = launcher("lib/viewer/viewer", viewer_bin);
  const std::string office_bin = program("lib/office/office-bin");
  const std::string office = launcher("lib/office/office", office_bin);
  // Starts the same program as the office launcher but lies in another folder, which is the only
  // difference between the office and office-far cases.
  const std::string elsewhere = launcher("share/office-elsewhere", office_bin);
  const std::string loose_bin = program("lib/loose/loose-bin"), theirs_bin = program("lib/theirs/theirs-bin");
  std::filesystem::permissions(root / "lib/loose", std::filesystem::perms(0777));
  ASSERT_EQ(::chown(theirs_bin.c_str(), 65534, 65534), 0);
  // The viewer's list names the program through this link, while the running process is found
  // under lib/viewer. Comparing the paths as text would miss the match.
  std::filesystem::create_directory_symlink(root / "lib/viewer", root / "alias");

  const auto viewer_app = desktop("viewer", viewer + " %U");
  const auto viewer_user = desktop("viewer-user", viewer + " %U", false);
  // Its Exec line names the running binary directly. For such an entry the package has no say, and
  // the operands are left to starts().
  const auto viewer_itself = desktop("viewer-itself", viewer_bin + " %U");
  const auto unlisted = desktop("unlisted", viewer + " %U");
  const auto planted = desktop("planted", viewer + " %U");
  const auto office_app = desktop("office", office + " --writer %U");
  const auto office_old = desktop("office-old", office + " %U");
  const auto office_far = desktop("office-far", elsewhere + " %U");
  const auto office_gone = desktop("office-gone", office + " %U");
  const auto timer = desktop("timer", "/usr/bin/true");
  const auto timer_sibling = desktop("timer-sibling", "/usr/bin/true");
  const auto loose = desktop("loose", loose_bin + "-launcher %U");
  const auto theirs = desktop("theirs", theirs_bin + "-launcher %U");

  list("viewer", {viewer_app.path, viewer_user.path, viewer_itself.path, viewer, path("alias/viewer-bin")});
  // This list names both the desktop file and the program, just as the viewer's does. Handing it
  // to another user is what has to make it worthless.
  list("planted", {planted.path, viewer_bin});
  ASSERT_EQ(::chown(path("dpkg/info/planted.list").c_str(), 65534, 65534), 0);
  list("office-common", {office_app.path, office, elsewhere, office_far.path});
  // The file name carries an architecture after the colon, while the status file gives the package
  // name and architecture in separate fields. The two have to be brought together before the
  // source can be looked up.
  list("office-core:amd64", {office_bin});
  list("office-old", {office_old.path});
  list("office-gone", {office_gone.path});
  list("timer", {timer.path, "/usr/bin/sleep"});
  list("timer-sibling", {timer_sibling.path});
  list("loose", {loose.path, loose_bin});
  list("theirs", {theirs.path, theirs_bin});
  // Packages count as siblings when source name and source version agree. office-common has no
  // version in its Source field, so its own 1:7.4-1 counts; office-core is 1:7.4-1+b1 itself but
  // names source version 1:7.4-1, so the two match. office-old names 1:7.3-2 and does not.
  // office-gone would match, but only its configuration files are left.
  status(
      "Package: office-common\nStatus: install ok installed\nArchitecture: all\nSource: office\nVersion: 1:7.4-1\n"
      "Description: common\n files\n\n"
      "Package: office-core\nStatus: install ok installed\nArchitecture: amd64\nSource: office (1:7.4-1)\n"
      "Version: 1:7.4-1+b1\n\n"
      "Package: office-old\nStatus: install ok installed\nArchitecture: all\nSource: office (1:7.3-2)\n"
      "Version: 2:1.0\n\n"
      "Package: office-gone\nStatus: deinstall ok config-files\nArchitecture: all\nSource: office\n"
      "Version: 1:7.4-1\n\n"
      "Package: timer\nStatus: install ok installed\nArchitecture: amd64\nSource: timers\nVersion: 1\n\n"
      "Package: timer-sibling\nStatus: install ok installed\nArchitecture: amd64\nSource: timers\nVersion: 1\n");

  const auto viewing = run({viewer, "1000"}, viewer_bin);
  const auto straying = run({stray, "1000"}, stray);
  const auto writing = run({office, "1000"}, office_bin);
  const auto sleeping = run({"/usr/bin/sleep", "1000"}, "/usr/bin/sleep");
  const auto loosing = run({loose_bin, "1000"}, loose_bin);
  const auto theirs_running = run({theirs_bin, "1000"}, theirs_bin);
  ASSERT_TRUE(viewing && straying && writing && sleeping && loosing && theirs_running);

  // The two timer cases differ from the office ones by the folder. /usr/bin is shared by many
  // packages, so lying beside the program proves nothing there, and only the package that lists
  // the program itself counts.
  const struct {
    const char* what;
    const DesktopEntry& entry;
    const Process& process;
    bool together;
  } cases[] = {
      {"the launcher's package lists the program (through a linked folder)", viewer_app, *viewing, true},
      {"a desktop file of the user's, though the package lists it", viewer_user, *viewing, false},
      {"a program beside it that no list names", viewer_app, *straying, false},
      {"a desktop file no list names", unlisted, *viewing, false},
      {"a list that is not root's", planted, *viewing, false},
      {"the desktop file's program is the executable: its operands decide", viewer_itself, *viewing, false},
      {"a program another package lists", viewer_app, *writing, false},
      {"a package of the same source and version, the launcher beside the program", office_app, *writing, true},
      {"the same source at another version", office_old, *writing, false},
      {"the same source, but the launcher lies elsewhere", office_far, *writing, false},
      {"the same source, but that package is gone", office_gone, *writing, false},
      {"a command folder's program its own package lists", timer, *sleeping, true},
      {"a command folder's program a sibling lists", timer_sibling, *sleeping, false},
      {"a program in a folder others may write", loose, *loosing, false},
      {"a program that is not root's", theirs, *theirs_running, false},
  };
  InstalledPackages packages(root / "dpkg");
  for (const auto& c : cases) EXPECT_EQ(packages.installed_together(c.entry, c.process), c.together) << c.what;
  // Without a database, no package brought anything.
  EXPECT_FALSE(InstalledPackages(root / "none").installed_together(viewer_app, *viewing));
}

TEST_F(Packaged, APackageInstalledLaterIsSeen) {
  const std::string bin = program("lib/viewer/viewer-bin");
  const auto app = desktop("viewer", launcher("lib/viewer/viewer", bin) + " %U");
  const auto viewing = run({bin, "1000"}, bin);
  ASSERT_TRUE(viewing);
  // One object answers all three questions below, and it is asked once before the list exists.
  // Anything it remembers must therefore give way when a list appears or disappears.
  InstalledPackages packages(root / "dpkg");
  EXPECT_FALSE(packages.installed_together(app, *viewing));
  // No status file is written in this test: one package that lists both the desktop file and the
  // program is enough without it.
  list("viewer", {app.path, bin});
  EXPECT_TRUE(packages.installed_together(app, *viewing));
  std::filesystem::remove(root / "dpkg/info/viewer.list");
  EXPECT_FALSE(packages.installed_together(app, *viewing));
}

TEST_F(Packaged, TheWindowsClaimPicksOnlyAmongThePackagesApplications) {
  const std::string bin = program("lib/viewer/viewer-bin");
  const std::string launch = launcher("lib/viewer/viewer", bin);
  // The first, second and fourth entries go into the viewer's list and the third into the bank's.
  // None of them starts the process by itself, because their Exec lines name a launcher that is
  // gone once the program runs.
  const std::vector<DesktopEntry> entries = {
      desktop("org.example.Viewer", launch + " %U"),
      desktop("org.example.ViewerSettings", launch + " --settings"),
      desktop("org.example.Bank", "/opt/bank/bank %U"),
      desktop("org.example.Mine", launch + " %U", false),
  };
  list("viewer", {entries[0].path, entries[1].path, entries[3].path, bin});
  list("bank", {entries[2].path});
  const auto viewing = run({launch, "1000"}, bin);
  ASSERT_TRUE(viewing);
  const std::int32_t pid = children.back()->pid();
  InstalledPackages packages(root / "dpkg");
  // Here the first window that names one of the package's system entries decides: X names none,
  // the next window's class is Viewer's id, and the third window is not considered. Bank belongs
  // to another package and Mine is a user entry, so both stand only as unverified claims. The last
  // case shows that membership in the package alone picks nothing.
  const struct {
    const char* what;
    std::vector<Claim> claims;
    RunningApp want;
  } cases[] = {
      {"its id",
       {{"org.example.ViewerSettings", "", ""}},
       {"org.example.ViewerSettings", "org.example.ViewerSettings app", pid}},
      {"the first window's that names one",
       {{"", "x", "X"}, {"", "viewer", "org.example.Viewer"}, {"org.example.ViewerSettings", "", ""}},
       {"org.example.Viewer", "org.example.Viewer app", pid}},
      {"another package's application",
       {{"org.example.Bank", "", ""}},
       {"org.example.Bank", "org.example.Bank app", pid, false}},
      {"the user's desktop file of the package",
       {{"org.example.Mine", "", ""}},
       {"org.example.Mine", "org.example.Mine app", pid, false}},
      {"no claim of one", {{"", "viewer", "Viewer"}}, {"Viewer", "Viewer", pid, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(identify(pid, viewing, c.claims, entries, &packages), c.want) << c.what;
  EXPECT_EQ(identify(pid, viewing, cases[0].claims, entries),
            (RunningApp{"org.example.ViewerSettings", "org.example.ViewerSettings app", pid, false}))
      << "without the package database";

  // A system desktop file that starts the program itself still outranks the package's.
  auto direct = entries;
  // The process runs exactly this program with the operand 1000, so this entry matches through
  // starts() and wins although the window claims ViewerSettings and the package would bear that
  // out.
  direct.push_back(desktop("org.example.Direct", bin + " 1000"));
  EXPECT_EQ(identify(pid, viewing, cases[0].claims, direct, &packages),
            (RunningApp{"org.example.Direct", "org.example.Direct app", pid}));
}

}  // namespace
