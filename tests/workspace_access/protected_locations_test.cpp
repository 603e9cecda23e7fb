/*
 * Tests the table of places that file access has to keep out of, and the case folding of single
 * path components. Tables are built from a home folder, an app-data folder and a list of extra
 * locations, then asked two questions: whether a path lies inside a protected place, and whether a
 * protected place lies beneath it. Some tests use a made-up home with literal rows, others a
 * temporary one where real symlinks and environment variables matter. The folding is checked on
 * chosen strings, then against Python's lower() over nearly the whole Unicode range.
 */
#include "workspace_access/protected_locations.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/scoped_env.h"
#include "support/workspace_access/test_support.h"
#include "workspace_access/path_segments.h"

namespace workspace_access {
namespace {

namespace fs = std::filesystem;

// The app's cache folder is passed as an extra location, which is why /home/u1/.cache is later
// expected to contain something protected.
ProtectedLocations for_u1() {
  return ProtectedLocations::build(fs::path("/home/u1"), "/home/u1/.local/share/dev.ambrel.desktop",
                                   {"/proc", "/run/user", "/home/u1/.cache/dev.ambrel.desktop"});
}

TEST(ProtectedLocationsTest, BlockedAndContainedTable) {
  const auto p = for_u1();
  struct Case {
    const char* path;
    bool blocked;
    bool contains;
  };
  // No row is both blocked and containing: a path inside a protected place is blocked, while an
  // ancestor such as /run stays open but reports what lies below it. Matching goes by whole
  // components, so .cachex does not count as .cache, and ignores case, so .SSH is caught. For
  // .ambrel the position matters: home/u2/.AMBREL is blocked even under /media/b, but
  // home/u2/p/.ambrel, one level deeper, is not.
  const Case cases[] = {
      {"/home/u1/.ssh/id_ed25519", true, false},
      {"/users/U1/.SSH", true, false},
      {"/srv/app/.config/x.json", true, false},
      {"/srv/app/x/.git-credentials", true, false},
      {"/media/b/home/u2/.AMBREL/s.json", true, false},
      {"/System/Volumes/Data/home/u1/.aws/credentials", true, false},
      {"/x/Documents/PowerShell/p.ps1", true, false},
      {"/proc/1/environ", true, false},
      {"/run/user/1000/gnupg/S.gpg-agent", true, false},
      {"/home/u1/.cache/dev.ambrel.desktop/vizari-cli-credentials/k", true, false},
      {"/home/u1/.local/share/dev.ambrel.desktop/zorivu-approved-roots.json", true, false},
      {"/home/u1/.pki/nssdb/key4.db", true, false},
      {"/elsewhere/.var/app/org.x/data", true, false},
      {"/home/u1/.ambrel/settings.json", true, false},
      {"/home/u2/p/.ambrel/settings.json", false, false},
      {"/home/u1/Library", false, true},
      {"/home/u1", false, true},
      {"/", false, true},
      {"/run", false, true},
      {"/home/u1/Documents", false, false},
      {"/home/u1/.cache", false, true},
      {"/home/u1/.cachex/dev.ambrel.desktop", false, false},
      {"/home/u1/work/notes.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.blocks_access(c.path), c.blocked) << c.path;
    EXPECT_EQ(p.contains_protected(c.path), c.contains) << c.path;
  }
  EXPECT_TRUE(p.home_known());
}

TEST(ProtectedLocationsTest, WithoutHomeSequencesRuleThreeAndAbsoluteEntriesStillProtect) {
  // With no home folder given, .ssh still matches wherever it occurs and .ambrel directly under
  // /home/u9, while /data/app and /proc still match as absolute prefixes.
  const auto p = ProtectedLocations::build(std::nullopt, "/data/app", {"/proc"});
  EXPECT_FALSE(p.home_known());
  EXPECT_TRUE(p.blocks_access("/anywhere/.ssh/id"));
  EXPECT_TRUE(p.blocks_access("/home/u9/.ambrel/x"));
  EXPECT_TRUE(p.blocks_access("/data/app/state.json"));
  EXPECT_TRUE(p.blocks_access("/proc/self/environ"));
  EXPECT_FALSE(p.blocks_access("/home/u9/Library"));
  EXPECT_FALSE(p.blocks_access("/home/u9/.ambrelx/x"));
  // Before set-up nothing is protected.
  EXPECT_FALSE(ProtectedLocations().blocks_access("/home/u1/.ssh"));
}

TEST(ProtectedLocationsTest, EveryEntryCarriesTheFirmlinkCanonicalAndPlainForms) {
  base::TempHome home;
  fs::path elsewhere = home.root() / "real-config";
  fs::create_directories(elsewhere);
  // Clears whatever stands at .config, since create_symlink fails when the name is taken. The link
  // has to exist before build runs for its target to get into the table.
  fs::remove_all(home.home() / ".config");
  fs::create_symlink(elsewhere, home.home() / ".config");
  const auto p = ProtectedLocations::build(home.home(), home.root() / "data", {});
  EXPECT_TRUE(p.blocks_access(elsewhere / "x.json"));
  EXPECT_TRUE(p.blocks_access(home.home() / ".config/x.json"));
  // 55 home-anchored places with firmlink and plain form, one of them also canonical; the
  // app-data folder the same way.
  EXPECT_EQ(p.roots().size(), 2u * 56 + 1);
  EXPECT_EQ(p.relative().size(), 56u);
  // relative_path() drops the leading slash; joining an absolute path with / would discard the
  // /System/Volumes/Data prefix. The index also pins the order: .ssh comes first, in its firmlink
  // form.
  EXPECT_EQ(p.roots()[0], fs::path("/System/Volumes/Data") / home.home().relative_path() / ".ssh");
}

TEST(ProtectedLocationsTest, LinuxPlacesFollowTheEnvironment) {
  base::TempHome home;
  auto places = linux_protected_places(home.home() / ".cache/dev.ambrel.desktop");
  const std::vector<fs::path> want = {"/proc",
                                      "/run/user",
                                      home.root() / "run",
                                      home.home() / ".cache/dev.ambrel.desktop",
                                      home.home() / ".config",
                                      home.home() / ".local/share"};
  EXPECT_EQ(places, want);
  test_support::ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
  test_support::ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  // Of the six places above, the empty cache path, the runtime folder and the config folder drop
  // out, which leaves three.
  EXPECT_EQ(linux_protected_places({}).size(), 3u);
}

TEST(ComponentFoldTest, PerCodePointFullLowerCase) {
  EXPECT_TRUE(same_component_fold("Library", "LIBRARY"));
  EXPECT_TRUE(same_component_fold("\xC3\x89t\xC3\xA9", "\xC3\xA9T\xC3\x89"));  // Été, éTÉ
  // The literal is split after \x9F because a hex escape swallows each hex digit that follows, and
  // the e would become part of it. The same holds for \xFF before B below.
  EXPECT_FALSE(
      same_component_fold("stra\xC3\x9F"
                          "e",
                          "STRASSE"));                                // ß is not SS
  EXPECT_EQ(fold_component("\xC4\xB0"), "i\xCC\x87");                 // İ: full mapping
  // Lowering the whole string in Python would give the last sigma its word-final form, U+03C2;
  // folding each code point by itself gives U+03C3 twice.
  EXPECT_EQ(fold_component("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x83");  // no final-sigma context
  // The stray byte becomes U+FFFD (EF BF BD) and folding carries on after it, so the B is still
  // lowered.
  EXPECT_EQ(fold_component("a\xFF"
                           "B"),
            "a\xEF\xBF\xBD"
            "b");  // invalid UTF-8
}

// Every code point folds as Python's per-character str.lower() does.
TEST(ComponentFoldTest, MatchesPythonOverAllCodePoints) {
  base::TempDir dir;
  std::string input;
  std::vector<char32_t> points;
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    // Surrogates have no valid UTF-8 form, and Python's strict decoder would stop at the first
    // one.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    // The input holds one character per line, so a newline would add a row, and Python's text mode
    // reads a carriage return as a newline too. Either would shift the rows after it.
    if (cp == '\n' || cp == '\r' || cp == 0x85 || cp == 0x2028 || cp == 0x2029 || (cp >= 0x1C && cp <= 0x1E) ||
        cp == 0x0B || cp == 0x0C)
      continue;  // line breaks to Python's splitlines
    points.push_back(cp);
    // Encodes cp by hand as one to four bytes. For U+00C9, cp >> 6 is 3 and cp & 0x3F is 9, which
    // gives C3 89.
    char buf[4];
    int n = 0;
    if (cp < 0x80)
      buf[n++] = char(cp);
    else if (cp < 0x800)
      buf[n++] = char(0xC0 | (cp >> 6)), buf[n++] = char(0x80 | (cp & 0x3F));
    else if (cp < 0x10000)
      buf[n++] = char(0xE0 | (cp >> 12)), buf[n++] = char(0x80 | ((cp >> 6) & 0x3F)),
      buf[n++] = char(0x80 | (cp & 0x3F));
    else
      buf[n++] = char(0xF0 | (cp >> 18)), buf[n++] = char(0x80 | ((cp >> 12) & 0x3F)),
      buf[n++] = char(0x80 | ((cp >> 6) & 0x3F)), buf[n++] = char(0x80 | (cp & 0x3F));
    input.append(buf, std::size_t(n));
    input += '\n';
  }
  testing::write_file(dir.path() / "in.txt", input);
  // Python lowers each character separately, to match folding without context. The [:-1] drops the
  // empty piece after the last newline, and the Unicode version is printed ahead of the results.
  std::string cmd =
      "/usr/bin/python3 -c \"import sys,unicodedata\n"
      "data=open(sys.argv[1],encoding='utf-8').read().split('\\n')[:-1]\n"
      "out=open(sys.argv[2],'w',encoding='utf-8')\n"
      "print(unicodedata.unidata_version, file=out)\n"
      "[print(''.join(c.lower() for c in s), file=out) for s in data]\" " +
      (dir.path() / "in.txt").native() + " " + (dir.path() / "out.txt").native();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string out = testing::read_file(dir.path() / "out.txt");
  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  // The extra line is the version, so the result for points[i] is lines[i + 1].
  ASSERT_EQ(lines.size(), points.size() + 1);
  std::size_t pos = 0, mismatches = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::size_t nl = input.find('\n', pos);
    std::string_view original(input.data() + pos, nl - pos);
    pos = nl + 1;
    if (fold_component(original) != lines[i + 1]) {
      // Reports the first five differences by code point and merely counts the rest, so a broken
      // table does not flood the log.
      if (++mismatches <= 5) ADD_FAILURE() << "U+" << std::hex << std::uppercase << unsigned(points[i]);
    }
  }
  EXPECT_EQ(mismatches, 0u) << "Python Unicode " << lines[0];
}

}  // namespace
}  // namespace workspace_access
