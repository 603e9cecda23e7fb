/*
 * Packs release archives in memory, some sound and some hostile, and installs them into a
 * temporary tree laid out like a real one. The tree holds a folder for each version, a "current"
 * link to the one in use and, after an update, a "previous" link to the one before. The tests hold
 * the installer to one rule: whether an install succeeds, is refused or is killed midway,
 * "current" names a complete version, and a refused package leaves the listing as it was.
 * Leftovers of a killed install are the business of tidy, which is tested alone and after each
 * kill.
 */
#include "update_and_reporting/internal/package_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;

// The tests fill this by position in braces, so the order of the fields matters and new ones
// belong at the end.
struct Entry {
  std::string name;
  mode_t type = AE_IFREG;
  std::string data;
  mode_t perm = 0644;
  std::string link;  // symlink target, or hard link name
  // Set together with type AE_IFREG; pack() then writes the link name and leaves out size and
  // data.
  bool hardlink = false;
};

enum class Filter { None, Gzip, Zstd };

std::vector<std::uint8_t> pack(const std::vector<Entry>& entries, Filter filter = Filter::None) {
  // The finished archive must fit in these 4 MiB. The 24 MiB of zeros in the cap test do so only
  // because gzip shrinks them.
  std::vector<std::uint8_t> buf(1 << 22);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  // Filters have to be added before the archive is opened for writing.
  if (filter == Filter::Gzip) archive_write_add_filter_gzip(a);
  if (filter == Filter::Zstd) archive_write_add_filter_zstd(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(ae, e.link.c_str());
    if (e.hardlink) archive_entry_set_hardlink(ae, e.link.c_str());
    // The size is part of the header, so it must be set before the header is written.
    if (e.type == AE_IFREG && !e.hardlink) archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, ae);
    if (e.type == AE_IFREG && !e.hardlink) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes out what is still buffered, so `used` is final only after this and the buffer
  // can be cut to size.
  archive_write_close(a);
  archive_write_free(a);
  buf.resize(used);
  return buf;
}

// The smallest package the tests install successfully: a version file that matches and an
// executable binary. "share" has no entry of its own, so its folder has to be made on the way to
// the files in it.
std::vector<Entry> release(const std::string& version) {
  return {{"version", AE_IFREG, version + "\n"},
          {"bin", AE_IFDIR, "", 0755},
          {"bin/ambrel-desktop", AE_IFREG, "#!/bin/sh\necho " + version + "\n", 0755},
          {"share/readme", AE_IFREG, "hello"},
          {"share/link", AE_IFLNK, "", 0777, "readme"}};
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Installer : public ::testing::Test {
 protected:
  // Tests also call this by hand after pointing tree_ at a fresh folder. The binary's text "old"
  // later tells the untouched version from a new one.
  void SetUp() override {
    fs::create_directories(tree_ / "0.16.5" / "bin");
    std::ofstream(tree_ / "0.16.5" / "version") << "0.16.5\n";
    std::ofstream(tree_ / "0.16.5" / "bin" / "ambrel-desktop") << "old";
    fs::create_directory_symlink("0.16.5", tree_ / "current");
  }
  // Everything in the tree, sorted, links with their targets.
  std::vector<std::string> listing() {
    std::vector<std::string> out;
    // Looks at the top level only, but includes names that start with a dot, so a staging folder
    // left behind shows up.
    for (const auto& e : fs::directory_iterator(tree_)) {
      auto name = e.path().filename().string();
      if (e.is_symlink()) name += " -> " + fs::read_symlink(e.path()).string();
      out.push_back(name);
    }
    // Directory order is unspecified; without sorting, the comparisons would depend on the file
    // system.
    std::sort(out.begin(), out.end());
    return out;
  }
  base::Status install(const std::vector<std::uint8_t>& bytes, std::string_view offered = "0.17.0") {
    return update_and_reporting::package_installer::install_into(tree_, offered, "0.16.5", bytes);
  }
  base::TempDir dir_;
  fs::path tree_ = dir_.path() / "lib" / "ambrel-desktop";
};

TEST_F(Installer, SwitchesCurrentAndKeepsThePrevious) {
  for (auto filter : {Filter::None, Filter::Gzip, Filter::Zstd}) {
    base::TempDir fresh;
    tree_ = fresh.path();
    SetUp();
    auto st = install(pack(release("0.17.0"), filter));
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(listing(), (std::vector<std::string>{"0.16.5", "0.17.0", "current -> 0.17.0", "previous -> 0.16.5"}));
    EXPECT_EQ(read(tree_ / "current" / "bin" / "ambrel-desktop"), "#!/bin/sh\necho 0.17.0\n");
    // The path runs through two links, "current" and then share/link to readme, so this also shows
    // that links are unpacked as working links.
    EXPECT_EQ(read(tree_ / "current" / "share" / "link"), "hello");
    struct stat s {};
    ASSERT_EQ(::stat((tree_ / "0.17.0").c_str(), &s), 0);
    // The package has no entry for the version folder itself, so this mode is the installer's own
    // choice.
    EXPECT_EQ(s.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((tree_ / "0.17.0" / "bin" / "ambrel-desktop").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0755u);
  }
}

TEST_F(Installer, AnotherVersionInsideIsRefused) {
  auto st = install(pack(release("0.16.0")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "the package holds version 0.16.0, not the offered 0.17.0");
  EXPECT_EQ(listing(), (std::vector<std::string>{"0.16.5", "current -> 0.16.5"}));
}

TEST_F(Installer, UnsafeOrIncompletePackagesLeaveTheTreeAsItWas) {
  // Adds the bad entry to a release that would otherwise install, so the refusal can only come
  // from that entry.
  auto with = [](std::vector<Entry> extra) {
    auto entries = release("0.17.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // In "link out", the target ../../x starts from share: the first ".." reaches the version folder
  // and the second leaves it. In "through a link", the link to "." stays inside, but a file is
  // then written beneath it. The last three cases are built from scratch because they lack
  // something instead of adding it.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    const char* error_part;
  } cases[] = {
      {"absolute", with({{"/etc/evil", AE_IFREG, "x"}}), "absolute name"},
      {"parent", with({{"bin/../../evil", AE_IFREG, "x"}}), "parent name"},
      {"link out", with({{"share/out", AE_IFLNK, "", 0777, "../../x"}}), "link leaving"},
      {"absolute link", with({{"share/abs", AE_IFLNK, "", 0777, "/etc/passwd"}}), "link leaving"},
      {"through a link", with({{"share/dir", AE_IFLNK, "", 0777, "."}, {"share/dir/f", AE_IFREG, "x"}}),
       "through a link"},
      {"hard link", with({{"share/hard", AE_IFREG, "", 0644, "share/readme", true}}), "hard link"},
      {"device", with({{"dev", AE_IFCHR, ""}}), "not a file"},
      {"fifo", with({{"fifo", AE_IFIFO, ""}}), "not a file"},
      {"setuid", with({{"bin/su", AE_IFREG, "x", 04755}}), "set-id"},
      {"twice", with({{"share/readme", AE_IFREG, "again"}}), "named twice"},
      {"no binary", {{"version", AE_IFREG, "0.17.0\n"}}, "no executable"},
      {"binary not executable",
       {{"version", AE_IFREG, "0.17.0\n"}, {"bin/ambrel-desktop", AE_IFREG, "x", 0644}},
       "no executable"},
      {"no version", {{"bin/ambrel-desktop", AE_IFREG, "x", 0755}}, "no version file"},
  };
  for (const auto& c : cases) {
    auto st = install(pack(c.entries));
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().find(c.error_part), std::string::npos) << c.what << ": " << st.error();
    EXPECT_EQ(listing(), (std::vector<std::string>{"0.16.5", "current -> 0.16.5"})) << c.what;
  }
  // listing() sees only the tree, so the places above and beside it, where a bad name could have
  // landed, are checked separately.
  EXPECT_FALSE(fs::exists(dir_.path() / "etc"));
  EXPECT_FALSE(fs::exists(dir_.path() / "lib" / "evil"));
  std::vector<std::uint8_t> garbage = {'n', 'o', 't', ' ', 't', 'a', 'r'};
  EXPECT_FALSE(install(garbage));
  // The package is sound here; it is the offered version, with a path in it, that must be refused.
  EXPECT_FALSE(install(pack(release("0.17.0")), "../0.17.0"));
  EXPECT_EQ(listing(), (std::vector<std::string>{"0.16.5", "current -> 0.16.5"}));
}

// Each link alone looks inside, but followed through another it leaves the version folder.
TEST_F(Installer, LinksAreResolvedThroughEachOther) {
  auto with = [](std::vector<Entry> extra) {
    auto entries = release("0.17.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  // Allowed alone, since from share it leads to the version folder itself. It makes reading
  // targets as text misleading: share/up/.. looks like share, but once the link is followed it is
  // the parent of the version folder.
  const Entry up{"share/up", AE_IFLNK, "", 0777, ".."};
  // "A folder link before its chain" puts the link ahead of the one it passes through, so a check
  // made as each entry arrives would find nothing to follow yet. A link to nothing is accepted as
  // long as it points inside.
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool refused;
  } cases[] = {
      {"up and up again", with({up, {"share/out", AE_IFLNK, "", 0777, "up/.."}}), true},
      {"through a sibling", with({up, {"bin/out", AE_IFLNK, "", 0777, "../share/up/../x"}}), true},
      {"a chain of three", with({up, {"a", AE_IFLNK, "", 0777, "b"}, {"b", AE_IFLNK, "", 0777, "share/up/.."}}), true},
      {"a folder link before its chain", with({{"share/lib", AE_IFLNK, "", 0777, "up/.."}, up}), true},
      {"a chain that stays", with({up, {"share/again", AE_IFLNK, "", 0777, "up/share/readme"}}), false},
      {"a link to nothing", with({{"share/none", AE_IFLNK, "", 0777, "missing/file"}}), false},
  };
  for (const auto& c : cases) {
    base::TempDir fresh;
    tree_ = fresh.path() / "lib" / "ambrel-desktop";
    SetUp();
    auto st = install(pack(c.entries));
    if (!c.refused) {
      ASSERT_TRUE(st) << c.what << ": " << st.error();
      // Made canonical so that links in the temporary path itself cannot make the prefix
      // comparison fail.
      const auto folder = fs::canonical(tree_ / "0.17.0");
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        std::error_code ec;
        // A dangling link has no canonical path. The error code keeps that from throwing, and the
        // entry is skipped.
        auto real = fs::canonical(e.path(), ec);
        if (!ec) {
          // The added slash keeps a sibling whose name merely begins with 0.17.0 from passing as
          // inside.
          EXPECT_TRUE(real == folder || real.string().starts_with(folder.string() + "/")) << c.what << ": " << real;
        }
      }
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_NE(st.error().find("link leaving the folder"), std::string::npos) << c.what << ": " << st.error();
    EXPECT_EQ(listing(), (std::vector<std::string>{"0.16.5", "current -> 0.16.5"})) << c.what;
  }
}

// The kernel may answer a link check with EAGAIN while any rename on the machine races its "..";
// the check asks again instead of failing the install.
TEST_F(Installer, RenamesElsewhereDoNotFailTheLinkCheck) {
  base::TempDir busy;
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    const auto a = busy.path() / "a";
    const auto b = busy.path() / "b";
    { std::ofstream(a.string()) << "x"; }
    while (!stop.load()) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  // The package must be refused for the right reason each time: share/out follows up to the
  // version folder and then leaves it.
  auto entries = release("0.17.0");
  entries.push_back({"share/up", AE_IFLNK, "", 0777, ".."});
  entries.push_back({"share/out", AE_IFLNK, "", 0777, "up/.."});
  const auto bytes = pack(entries);
  int other = 0;
  for (int i = 0; i < 200; ++i) {
    auto st = install(bytes);
    // Counted instead of asserted, because an early return would destroy the thread while it is
    // still joinable, and that ends the process. Both a success and any other error count as
    // wrong.
    if (st || st.error().find("link leaving the folder") == std::string::npos) ++other;
  }
  // Must come before the join, since the thread loops until it sees this.
  stop = true;
  renamer.join();
  EXPECT_EQ(other, 0);
}

// A small package of zeros must not unpack to whatever it likes.
TEST_F(Installer, UnpackingStopsAtTheCap) {
  // Six files of 4 MiB make 24 MiB, which lies between the 16 MiB cap of the first install and the
  // 32 MiB of the second.
  auto entries = release("0.17.0");
  for (int i = 0; i < 6; ++i)
    entries.push_back({"lib/zeros" + std::to_string(i), AE_IFREG, std::string(4 << 20, '\0')});
  const auto bytes = pack(entries, Filter::Gzip);
  // Shows that the size of the package gives no warning of what it unpacks to.
  ASSERT_LT(bytes.size(), 1u << 20);
  constexpr std::uint64_t kCap = 16 << 20;
  auto st = update_and_reporting::package_installer::install_into(tree_, "0.17.0", "0.16.5", bytes, kCap);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "the package unpacks to more than 16777216 bytes");
  EXPECT_EQ(listing(), (std::vector<std::string>{"0.16.5", "current -> 0.16.5"}));

  // The same bytes go through under the larger cap, so the first refusal was due to the cap and
  // left nothing in the way.
  st = update_and_reporting::package_installer::install_into(tree_, "0.17.0", "0.16.5", bytes, 2 * kCap);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(fs::file_size(tree_ / "current" / "lib" / "zeros5"), 4u << 20);
}

// A tar header for one regular file of `size` bytes, none of which follow.
std::vector<std::uint8_t> header_only(const std::string& name, std::uint64_t size) {
  std::vector<std::uint8_t> h(512, 0);
  auto put = [&](std::size_t at, const std::string& text) { std::copy(text.begin(), text.end(), h.begin() + at); };
  // The size takes eleven octal digits and a terminator. The 2147483649 bytes used below give
  // 20000000001, which just fills the eleven digits.
  char octal[16];
  put(0, name);
  put(100, "0000644");
  put(108, "0000000");
  put(116, "0000000");
  std::snprintf(octal, sizeof octal, "%011llo", static_cast<unsigned long long>(size));
  put(124, octal);
  put(136, "00000000000");
  put(156, "0");
  // The length is given because the text holds a zero byte that would otherwise end it. The
  // literal is split so that the zeros after \0 are not read as part of the same octal escape.
  put(257, std::string("ustar\0"
                       "00",
                       8));
  // The checksum is defined with its own field counted as eight spaces, so these must be in place
  // before the sum is taken.
  put(148, "        ");
  unsigned sum = 0;
  for (auto b : h) sum += b;
  std::snprintf(octal, sizeof octal, "%06o", sum);
  put(148, std::string(octal, 6) + '\0' + ' ');
  return h;
}

// No data follows the header, so getting the message about the cap, and not one about a truncated
// archive, shows that the announced size is judged before the content is read.
TEST_F(Installer, AnEntryLargerThanTheCapIsRefusedByItsHeader) {
  auto bytes = header_only("lib/huge", update_and_reporting::package_installer::kMaxUnpackedBytes + 1);
  auto st = install(bytes);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "the package unpacks to more than 2147483648 bytes");
  EXPECT_EQ(listing(), (std::vector<std::string>{"0.16.5", "current -> 0.16.5"}));
}

// 0.14.0 goes because no link names it, while 0.15.0 stays for "previous" and 0.16.5 for
// "current". "notes" is not named like a version and is left alone. The two dotted names stand for
// an unpacking and a link switch that were cut short.
TEST_F(Installer, TidyRemovesLeftoversAndUnnamedVersions) {
  fs::create_directories(tree_ / ".0.17.0.partial-abc123" / "bin");
  fs::create_directories(tree_ / "0.15.0");
  fs::create_directories(tree_ / "0.14.0");
  fs::create_directories(tree_ / "notes");
  fs::create_directory_symlink("0.15.0", tree_ / "previous");
  fs::create_directory_symlink("0.16.5", tree_ / ".current.new-00ff");
  update_and_reporting::package_installer::tidy(tree_);
  EXPECT_EQ(listing(),
            (std::vector<std::string>{"0.15.0", "0.16.5", "current -> 0.16.5", "notes", "previous -> 0.15.0"}));
}

}  // namespace

namespace kill9 {

// A release of many files, so unpacking, flushing, renaming and switching each take a while.
std::vector<Entry> big_release(const std::string& version) {
  auto entries = release(version);
  entries.push_back({"lib", AE_IFDIR, "", 0755});
  for (int i = 0; i < 48; ++i)
    entries.push_back(
        {"lib/part" + std::to_string(i), AE_IFREG, std::string(64 * 1024, static_cast<char>('a' + i % 26))});
  return entries;
}

double install_seconds(const fs::path& tree, const std::vector<std::uint8_t>& bytes) {
  auto start = std::chrono::steady_clock::now();
  auto st = update_and_reporting::package_installer::install_into(tree, "0.17.0", "0.16.5", bytes);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(st) << st.error();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace kill9

// A kill -9 at any moment of an install (unpacking, flushing, the folder rename, either link
// switch) leaves "current" naming a whole version, old or new, and tidy removes the rest.
TEST_F(Installer, AKillAtAnyStepLeavesTheOldOrTheNewVersionWhole) {
  const auto bytes = pack(kill9::big_release("0.17.0"), Filter::Gzip);
  double whole = 0;
  {
    // One undisturbed install in a folder of its own gives the time that the delays below are
    // scaled to.
    base::TempDir probe;
    tree_ = probe.path();
    SetUp();
    whole = kill9::install_seconds(tree_, bytes);
  }
  int old_seen = 0, new_seen = 0;
  constexpr int kRuns = 40;
  // A child under load can take much longer than the measured install: until one run has seen the
  // new version, the runs past the spread keep doubling the delay.
  constexpr int kLateRuns = 6;
  for (int run = 0; run < kRuns + kLateRuns; ++run) {
    if (run >= kRuns && new_seen > 0) break;
    base::TempDir fresh;
    tree_ = fresh.path();
    SetUp();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child has its own copies of tree_ and bytes. It must leave through _exit, so that it
      // neither carries on with the test nor runs the destructors that would remove the parent's
      // temporary folders.
      auto st = update_and_reporting::package_installer::install_into(tree_, "0.17.0", "0.16.5", bytes);
      ::_exit(st ? 0 : 1);
    }
    // Spread over the whole install and a little past it.
    const double factor = run < kRuns ? 1.2 * run / kRuns : 1.2 * static_cast<double>(2 << (run - kRuns));
    // Run 20 waits 1.2 * 20 / 40 = 0.6 of the measured time and run 39 waits 1.17 of it. The late
    // runs go on with 2.4, 4.8 and so on up to 76.8.
    const auto delay = std::chrono::duration<double>(whole * factor);
    std::this_thread::sleep_for(delay);  // where in the install the kill lands
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // True only when the child finished before the kill arrived, and then the install must have
    // succeeded.
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "an install that finished failed, run " << run;
    }
    // read_symlink throws if the link is missing, so this also demands that "current" exists at
    // every moment, even in the middle of a switch.
    const auto current = fs::read_symlink(tree_ / "current").string();
    ASSERT_TRUE(current == "0.16.5" || current == "0.17.0") << current;
    EXPECT_EQ(read(tree_ / "current" / "version"), current + "\n") << run;
    if (current == "0.17.0") {
      ++new_seen;
      EXPECT_EQ(read(tree_ / "current" / "bin" / "ambrel-desktop"), "#!/bin/sh\necho 0.17.0\n") << run;
      for (int i = 0; i < 48; ++i)
        EXPECT_EQ(fs::file_size(tree_ / "current" / "lib" / ("part" + std::to_string(i))), 64u * 1024) << run;
      // Checked as soon as "current" names the new version, so "previous" has to be in place
      // before "current" is switched.
      EXPECT_EQ(fs::read_symlink(tree_ / "previous"), "0.16.5") << run;
    } else {
      ++old_seen;
      EXPECT_EQ(read(tree_ / "current" / "bin" / "ambrel-desktop"), "old") << run;
    }
    update_and_reporting::package_installer::tidy(tree_);
    for (const auto& name : listing()) {
      EXPECT_FALSE(name.starts_with(".")) << name << " left after tidy, run " << run;
      EXPECT_FALSE(name.starts_with("0.17.0") && current == "0.16.5" && !fs::exists(tree_ / "previous"))
          << "a version nothing names is left, run " << run;
    }
  }
  // Both outcomes must have occurred. Otherwise every kill fell on the same side of the switch and
  // the runs showed only half of the promise.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}
