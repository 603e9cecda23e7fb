/*
 * Checks how a plugin folder is listed, fingerprinted and digested, by building trees on the real
 * file system and comparing the results with fixed lists, error texts or the output of a Python
 * script. walk turns a root into ordered entries; fingerprint_of works on those entries and moves
 * with their metadata, while digest_of reads the bytes of the listed files. content_sha goes from
 * a root to its digest in one call and may answer from a cache, which keeps a digest per root and
 * uses it while the fingerprint still matches. The cache tests share a fake clock, which must be
 * placed relative to the files' own time stamps before content_sha is called.
 */
#include "plugins/internal/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "support/plugins/plugin_fixture.h"
#include "support/files.h"
#include "support/shell.h"
#include "support/workspace_access/test_support.h"

namespace {
namespace fs = std::filesystem;
using plugins::WalkEntry;

// The target is stored as given and need not exist. A relative one is resolved from the link's own
// folder: "../z.txt" in lib means z.txt in the root.
void link_at(const fs::path& link, const fs::path& target) {
  fs::create_directories(link.parent_path());
  fs::create_symlink(target, link);
}

void fifo_at(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // ASSERT_ macros return from the function they stand in, so the helpers using them must be void,
  // and a failure here does not stop the calling test by itself.
  ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0) << p;
}

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& p, off_t size) {
  base::UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd) << p;
  // Growing an empty file with ftruncate leaves a hole, so stat reports the full size though no
  // data was written.
  ASSERT_EQ(::ftruncate(fd.get(), size), 0);
}

void empty_files(const fs::path& folder, std::size_t count) {
  fs::create_directories(folder);
  for (std::size_t i = 0; i < count; ++i) {
    const fs::path p = folder / ("f" + std::to_string(i));
    // The temporary descriptor is gone at the end of the statement, so thousands of files need
    // only one open at a time.
    ASSERT_TRUE(base::UniqueFd(::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))) << p;
  }
}

// The names of `folder` in the order the file system lists them.
std::vector<std::string> listing_order(const fs::path& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  // A folder that cannot be opened gives an empty list, the same as an empty folder; unique_ptr
  // does not call closedir on null.
  if (!dir) return names;
  while (const dirent* item = ::readdir(dir.get()))
    if (std::string_view(item->d_name) != "." && std::string_view(item->d_name) != "..")
      names.emplace_back(item->d_name);
  return names;
}

// Renames the pipe `name` of `folder` until the file system lists it after everything else there,
// whether it lists by name hash or by when an entry came; its final name.
std::string listed_last(const fs::path& folder, std::string name) {
  // Each round first gives the pipe the name now listed last, which settles it where order follows
  // names. If that fails, a fresh name makes it the newest entry and changes its hash. With f7
  // listed last, "pipe" becomes f7 and the old f7 becomes "pipe". The folder must be readable and
  // hold something, since back() needs an element.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (listing_order(folder).back() == name) return name;
    const std::string last = listing_order(folder).back();  // trade names with it
    // The detour through "swap" is needed because rename replaces an existing target: a direct
    // rename would lose a file, and the caller counts on an exact number of them.
    fs::rename(folder / last, folder / "swap");
    fs::rename(folder / name, folder / last);
    fs::rename(folder / "swap", folder / name);
    name = last;
    if (listing_order(folder).back() == name) return name;
    const std::string fresh = "pipe" + std::to_string(attempt);
    fs::rename(folder / name, folder / fresh);
    name = fresh;
  }
  // ADD_FAILURE, as ASSERT_ cannot be used in a function that returns a value.
  ADD_FAILURE() << "the pipe cannot be listed last in " << folder;
  return name;
}

// Sets access and modification time alike, on a link itself and not on its target. The kernel
// moves the status change time to the present as a side effect, which the cache tests have to
// reckon with.
void set_mtime(const fs::path& p, std::chrono::system_clock::time_point when) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // Splits nanoseconds into seconds and rest: 1'500'000'000 gives {1, 500'000'000}. Times before
  // 1970 would give a negative rest, which utimensat refuses.
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Keeps the order of the entries, so comparing with a literal list checks the sorting as well.
std::vector<std::string> rels(const std::vector<WalkEntry>& entries) {
  std::vector<std::string> out;
  for (const WalkEntry& e : entries) out.push_back(e.rel);
  return out;
}

const std::string kEmptySha = base::sha256_hex("");

class WalkTest : public plugins_test::PluginTest {
 protected:
  // Table tests pass their case name here, so names within one test must differ or two cases would
  // share a tree.
  fs::path tree(std::string_view name) {
    const fs::path p = home_.root() / "trees" / name;
    fs::create_directories(p);
    return p;
  }

  // Fingerprint and digest from the plain re-implementation.
  static std::vector<std::string> oracle(const fs::path& root) {
    // The root stands in single quotes in the shell command, so its path must not contain one.
    const auto run = test_support::run_shell("/usr/bin/python3 '" AMBREL_PLUGINS_TEST_DIR "/data/walk_digest.py' '" +
                                             root.string() + "'");
    EXPECT_EQ(run.status, 0) << run.out;
    // Two lines are expected, the fingerprint first and the digest second; callers rely on that
    // order, one through at(1).
    return test_support::lines_of(run.out);
  }
};

// `make` fills an empty root; `listed` holds the expected relative paths in the exact order of the
// walk.
struct OracleCase {
  const char* name;
  std::function<void(const fs::path&)> make;
  std::vector<std::string> listed;
};

TEST_F(WalkTest, WalkAndDigestEqualThePlainReimplementation) {
  const std::vector<OracleCase> cases = {
      {"empty", [](const fs::path&) {}, {}},
      {"empty_folders",
       [](const fs::path& r) {
         fs::create_directories(r / "a/b");
         fs::create_directories(r / "c");
       },
       {"a", "a/b", "c"}},
      {"links",
       [](const fs::path& r) {
         plugins_test::write_files(r, {{"lib/t.txt", "target bytes"}, {"z.txt", "z"}});
         link_at(r / "l.txt", r / "lib/t.txt");
         // Relative, unlike the link above, so both ways of writing a target inside the root are
         // covered.
         link_at(r / "lib/rel.txt", "../z.txt");
       },
       {"l.txt", "lib", "lib/rel.txt", "lib/t.txt", "z.txt"}},
      {"git_at_depths",
       [](const fs::path& r) {
         // .git is left out at any of these depths, be it a folder or a file, along with what is
         // below it. The match is on the whole name, so .gitignore stays.
         plugins_test::write_files(r, {{".git/config", "x"},
                                       {"a/.git", "gitdir: x"},
                                       {"a/b/.git/HEAD", "y"},
                                       {"a/.gitignore", "kept"},
                                       {"a/b/f", "f"}});
         link_at(r / "a/b/c/.git", r / "missing");  // left out before it is looked at
       },
       {"a", "a/.gitignore", "a/b", "a/b/c", "a/b/f"}},
      {"staging",
       [](const fs::path& r) {
         // Names starting with ".staging-" are left out only directly below the root: the one in
         // sub stays, and so does .stagingx, which lacks the dash.
         plugins_test::write_files(r, {{".staging-1/x", "x"}, {"sub/.staging-1/y", "y"}, {".stagingx", "kept"}});
         // A link to "/" would be an error if it were examined, so this shows that the name alone
         // decides.
         link_at(r / ".staging-2", "/");
       },
       {".stagingx", "sub", "sub/.staging-1", "sub/.staging-1/y"}},
      {"byte_order",
       [](const fs::path& r) {
         // Whole paths are compared byte by byte: '-' (0x2D) comes before '/' (0x2F), and that
         // before '0' (0x30). So a-b falls between the folder a and its content, and a0 after it.
         plugins_test::write_files(r, {{"a-b", "1"}, {"a/b", "2"}, {"a0", "3"}, {"A", "4"}, {"a/c", "5"}});
       },
       {"A", "a", "a-b", "a/b", "a/c", "a0"}},
      {"odd_names",
       [](const fs::path& r) {
         // The byte 0xFF is never valid UTF-8 and is listed as the replacement character U+FFFD,
         // bytes EF BF BD; the valid name passes unchanged.
         plugins_test::write_files(r, {{"bad\xff.txt", "raw name"}, {"\xc3\xa4.txt", "umlaut"}});
         fifo_at(r / "pipe");
       },
       {"bad\xef\xbf\xbd.txt", "\xc3\xa4.txt"}},
  };
  for (const OracleCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tree(c.name);
    c.make(root);
    auto entries = plugins::walk(root);
    ASSERT_TRUE(entries) << entries.error();
    EXPECT_EQ(rels(*entries), c.listed);
    auto digest = plugins::content_sha(root);
    ASSERT_TRUE(digest) << digest.error();
    // The script works on its own from the files, so a change to the order, framing or metadata
    // used by either side shows up here.
    EXPECT_EQ(oracle(root), (std::vector<std::string>{plugins::fingerprint_of(*entries), *digest}));
  }
}

// Folders have no bytes to hash and leave the digest alone, yet they are entries and so count in
// the fingerprint.
TEST_F(WalkTest, EmptyFoldersDigestLikeNothingButFingerprintApart) {
  const fs::path empty = tree("empty");
  const fs::path folders = tree("folders");
  fs::create_directories(folders / "x/y");
  auto none = plugins::walk(empty);
  auto some = plugins::walk(folders);
  ASSERT_TRUE(none && some);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(plugins::content_sha(empty), kEmptySha);
  EXPECT_EQ(plugins::content_sha(folders), kEmptySha);
  EXPECT_NE(plugins::fingerprint_of(*none), plugins::fingerprint_of(*some));
  EXPECT_EQ(plugins::fingerprint_of(*none), kEmptySha);
}

TEST_F(WalkTest, ALinkIsListedWithItsTargetsDataAndMetadata) {
  const fs::path root = tree("p");
  plugins_test::write_files(root, {{"lib/t.txt", "twelve bytes"}});
  // A mode set by hand keeps the check below independent of the umask.
  ASSERT_EQ(::chmod((root / "lib/t.txt").c_str(), 0640), 0);
  link_at(root / "a.txt", "lib/t.txt");
  auto entries = plugins::walk(root);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(rels(*entries), (std::vector<std::string>{"a.txt", "lib", "lib/t.txt"}));
  // The positions follow from the order asserted just above: link, folder, target.
  const WalkEntry& link = (*entries)[0];
  const WalkEntry& target = (*entries)[2];
  struct stat st {};
  ASSERT_EQ(::stat((root / "lib/t.txt").c_str(), &st), 0);
  EXPECT_EQ(link.data_path, root / "lib/t.txt");
  EXPECT_EQ(target.data_path, root / "lib/t.txt");
  for (const WalkEntry* e : {&link, &target}) {
    EXPECT_EQ(e->size, 12u);
    EXPECT_EQ(e->inode, st.st_ino);
    EXPECT_EQ(e->device, st.st_dev);
    // Permission bits alone, without the file type that st_mode also carries.
    EXPECT_EQ(e->mode, 0640u);
    EXPECT_EQ(e->ctime_sec, st.st_ctim.tv_sec);
    EXPECT_EQ(e->ctime_nsec, st.st_ctim.tv_nsec);
    // Nanoseconds since 1970 in one number: 5 s and 7 ns make 5'000'000'007.
    EXPECT_EQ(e->modified, static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec);
    EXPECT_FALSE(e->is_folder);
  }
  EXPECT_TRUE((*entries)[1].is_folder);
  EXPECT_EQ((*entries)[1].size, 0u);
}

// A link is accepted only if it leads to a regular file inside the root. The error names the link
// by its relative path, not the target.
TEST_F(WalkTest, LinksThatLeaveTheFileInsideFail) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, const fs::path& outside)> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"dangling", [](const fs::path& r, const fs::path&) { link_at(r / "lib/a.txt", r / "missing"); },
       "Die Verknüpfung „lib/a.txt“ zeigt ins Leere."},
      {"outside",
       [](const fs::path& r, const fs::path& o) {
         plugins_test::write_files(o, {{"a.txt", "out"}});
         link_at(r / "lib/a.txt", o / "a.txt");
       },
       "Die Verknüpfung „lib/a.txt“ zeigt aus dem Plugin heraus."},
      {"sibling_sharing_the_name",
       [](const fs::path& r, const fs::path&) {
         // The sibling's path begins with the root's whole path as text, so a plain prefix
         // comparison without a separator would take it for inside.
         plugins_test::write_files(r.string() + "-other", {{"a.txt", "out"}});
         link_at(r / "lib/a.txt", r.string() + "-other/a.txt");
       },
       "Die Verknüpfung „lib/a.txt“ zeigt aus dem Plugin heraus."},
      {"folder",
       [](const fs::path& r, const fs::path&) {
         fs::create_directories(r / "real/docs");
         link_at(r / "docs", r / "real/docs");
       },
       "Die Verknüpfung „docs“ zeigt auf einen Ordner."},
      {"pipe",
       [](const fs::path& r, const fs::path&) {
         // A pipe as the target gets the same message as a folder.
         fifo_at(r / "p");
         link_at(r / "lib/a.txt", r / "p");
       },
       "Die Verknüpfung „lib/a.txt“ zeigt auf einen Ordner."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tree(c.name);
    c.make(root, home_.root() / "outside" / c.name);
    auto entries = plugins::walk(root);
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error(), c.message);
    EXPECT_EQ(plugins::content_sha(root), base::fail(c.message));
  }
}

TEST_F(WalkTest, IoErrorsCarryTheSystemText) {
  EXPECT_EQ(plugins::walk(home_.root() / "absent"), base::fail(base::os_error_text(ENOENT)));
  const fs::path root = tree("file_root");
  plugins_test::write_files(root, {{"f", "x"}});
  EXPECT_EQ(plugins::walk(root / "f"), base::fail(base::os_error_text(ENOTDIR)));
}

// The folder d and 19,999 files fill the limit exactly, so one more directory item fails the walk
// even though a pipe would not be listed. With the pipe removed, the same tree passes with exactly
// 20,000 entries.
TEST_F(WalkTest, EntriesStopAtTwentyThousandEvenForAPipe) {
  const fs::path root = tree("many");
  // The folder and its files make 20,000 entries; the pipe comes last.
  fifo_at(root / "d/pipe");  // first: some file systems list the newest first
  empty_files(root / "d", plugins::kMaxWalkEntries - 1);
  // The pipe may have taken over a file's name, so the returned name is the one to remove later.
  const std::string pipe = listed_last(root / "d", "pipe");
  EXPECT_EQ(plugins::walk(root), base::fail("Das Plugin hat zu viele Dateien."));
  fs::remove(root / "d" / pipe);
  auto full = plugins::walk(root);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->size(), plugins::kMaxWalkEntries);
}

TEST_F(WalkTest, APipeBelowTheLimitIsNeitherListedNorCounted) {
  const fs::path root = tree("pipe");
  empty_files(root, plugins::kMaxWalkEntries);
  fifo_at(root / "pipe");
  auto entries = plugins::walk(root);
  ASSERT_TRUE(entries) << entries.error();
  EXPECT_EQ(entries->size(), plugins::kMaxWalkEntries);
}

// Only walk is called, as it can judge by the recorded sizes; a digest would have to read every
// byte of these huge files.
TEST_F(WalkTest, TotalSizeMayReachTheLimitButNotPassIt) {
  struct Case {
    const char* name;
    off_t big;
    bool link_to_big;
    off_t extra;
    bool passes;
  };
  constexpr off_t kMax = plugins::kMaxWalkBytes;
  const std::vector<Case> cases = {
      {"exact", kMax, false, 0, true},
      {"one_more", kMax, false, 1, false},
      {"split_exact", kMax / 2, true, 0, true},  // a link's target counts again
      {"split_one_more", kMax / 2, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tree(c.name);
    sparse_file(root / "big", c.big);
    if (c.link_to_big) link_at(root / "big-link", root / "big");
    if (c.extra > 0) sparse_file(root / "extra", c.extra);
    auto entries = plugins::walk(root);
    if (c.passes) {
      EXPECT_TRUE(entries) << entries.error();
    } else {
      EXPECT_EQ(entries, base::fail("Das Plugin ist zu groß."));
    }
  }
}

TEST_F(WalkTest, FoldersAreReadTwentyFourLevelsDownNotTwentyFive) {
  const fs::path ok = tree("deep_ok");
  const fs::path too = tree("deep_too");
  fs::path a = ok, b = too;
  // Adds one level to both paths per round, so they are equally deep until b gets its extra level
  // below.
  for (std::size_t i = 0; i < plugins::kMaxWalkDepth; ++i) a /= "d", b /= "d";
  b /= "d";
  fs::create_directories(a);
  fs::create_directories(b);  // empty, and still too deep
  plugins_test::write_files(a, {{"leaf.txt", "leaf"}});
  auto entries = plugins::walk(ok);
  ASSERT_TRUE(entries) << entries.error();
  // One entry for each folder level plus the leaf: a file in the deepest allowed folder is still
  // fine.
  EXPECT_EQ(entries->size(), plugins::kMaxWalkDepth + 1);
  EXPECT_EQ(plugins::walk(too), base::fail("Das Plugin ist zu tief verschachtelt."));
}

TEST_F(WalkTest, TouchMovesTheFingerprintButNotTheDigest) {
  const fs::path root = tree("touch");
  plugins_test::write_files(root, {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  auto before = plugins::walk(root);
  auto digest = plugins::content_sha(root);
  ASSERT_TRUE(before && digest);
  // The bytes and paths stay as they are; only metadata moves.
  set_mtime(root / "sub/b.txt", std::chrono::system_clock::time_point{std::chrono::seconds{1'000'000'000}});
  auto after = plugins::walk(root);
  ASSERT_TRUE(after);
  EXPECT_NE(plugins::fingerprint_of(*before), plugins::fingerprint_of(*after));
  EXPECT_EQ(plugins::content_sha(root), digest);
}

// Paths are hashed along with contents, so moving a file counts as a change even with the same
// bytes, and so does adding an empty file.
TEST_F(WalkTest, RenamingOrOneByteChangesTheDigest) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"rename", [](const fs::path& r) { fs::rename(r / "sub/b.txt", r / "sub/c.txt"); }},
      {"move_up", [](const fs::path& r) { fs::rename(r / "sub/b.txt", r / "b.txt"); }},
      {"one_byte", [](const fs::path& r) { test_support::write_file(r / "sub/b.txt", "betA"); }},
      {"empty_file_added", [](const fs::path& r) { test_support::write_file(r / "sub/e", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tree(c.name);
    plugins_test::write_files(root, {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
    auto before = plugins::content_sha(root);
    ASSERT_TRUE(before) << before.error();
    c.change(root);
    auto after = plugins::content_sha(root);
    ASSERT_TRUE(after) << after.error();
    EXPECT_NE(*after, *before);
    // The second line of the script's output is the digest.
    EXPECT_EQ(oracle(root).at(1), *after);
  }
}

// digest_of is given the old entries on purpose: content_sha would walk again and simply accept
// the new size. Both longer and shorter files must be noticed, against the 7 bytes of "content".
TEST_F(WalkTest, AFileThatChangesSizeAfterTheWalkFailsTheDigest) {
  struct Case {
    const char* name;
    std::string now;
  };
  const std::vector<Case> cases = {{"grown", "content plus more"},
                                   {"shrunk", "conte"},
                                   {"emptied", ""},
                                   {"a_buffer_more", std::string(70'000, 'x')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tree(c.name);
    plugins_test::write_files(root, {{"a.txt", "first"}, {"sub/f.txt", "content"}});
    auto entries = plugins::walk(root);
    ASSERT_TRUE(entries);
    test_support::write_file(root / "sub/f.txt", c.now);
    EXPECT_EQ(plugins::digest_of(*entries), base::fail("„sub/f.txt“ hat sich beim Lesen geändert."));
  }
}

TEST_F(WalkTest, AFileReplacedByALinkAfterTheWalkIsNotFollowed) {
  const fs::path root = tree("swapped");
  plugins_test::write_files(root, {{"a.txt", "same"}, {"b.txt", "same"}});
  auto entries = plugins::walk(root);
  ASSERT_TRUE(entries);
  fs::remove(root / "b.txt");
  // The link leads to equal bytes of equal size, so neither a size check nor the content could
  // give the swap away.
  fs::create_symlink(root / "a.txt", root / "b.txt");
  // ELOOP is what open reports for a link when told not to follow it with O_NOFOLLOW.
  EXPECT_EQ(plugins::digest_of(*entries), base::fail(base::os_error_text(ELOOP)));
}

// A pipe in a walked file's place has no writer: the open must not wait for one.
TEST_F(WalkTest, AFileReplacedByAPipeAfterTheWalkFailsWithoutWaiting) {
  const fs::path root = tree("piped");
  plugins_test::write_files(root, {{"a.txt", "same"}});
  auto entries = plugins::walk(root);
  ASSERT_TRUE(entries);
  fs::remove(root / "a.txt");
  ASSERT_EQ(::mkfifo((root / "a.txt").c_str(), 0600), 0);
  // An open that waited would hang the test here instead of failing it.
  EXPECT_EQ(plugins::digest_of(*entries), base::fail("„a.txt“ hat sich beim Lesen geändert."));
}

TEST_F(WalkTest, AFileLargerThanTheBufferIsHashedWhole) {
  const fs::path root = tree("large");
  std::string big;
  // A period of 26 divides no power of two, so neighbouring blocks of such a size differ and a
  // repeated or swapped block would change the hash.
  for (int i = 0; i < 200'000; ++i) big += static_cast<char>('a' + i % 26);
  plugins_test::write_files(root, {{"big.bin", big}, {"small", "s"}});
  auto digest = plugins::content_sha(root);
  ASSERT_TRUE(digest) << digest.error();
  // Builds the hashed stream by hand: for each file its path, a zero byte, the size as 8 bytes
  // with the lowest first, then the content. Nothing separates one file from the next.
  std::string framed = "big.bin";
  framed += '\0';
  // 200'000 is 0x030D40, so the bytes are 40 0D 03 followed by five zeros.
  for (int i = 0; i < 8; ++i) framed += static_cast<char>((big.size() >> (8 * i)) & 0xFF);
  framed += big;
  // The length must be given, as the text has zero bytes inside: 5 for the name, 1 zero, 8 for the
  // size 1, and 1 for the content make 15.
  framed += std::string("small\0\x01\0\0\0\0\0\0\0s", 15);
  EXPECT_EQ(*digest, base::sha256_hex(framed));
}

class WalkCacheTest : public WalkTest {
 protected:
  void SetUp() override { base::set_clock_for_testing(&clock_); }
  // The global clock was given the address of a member, so it has to be reset before the fixture
  // is destroyed.
  void TearDown() override { base::set_clock_for_testing(nullptr); }

  // Puts the fake wall clock `after` past the tree's newest modification or status change.
  void still_for(const fs::path& root, std::chrono::nanoseconds after) {
    // Status change times cannot be set to a chosen value, so the clock is moved to suit the files
    // instead. The root folder's own times are not looked at, as the iterator lists only what is
    // below it.
    std::chrono::nanoseconds newest{0};
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      for (const timespec& t : {st.st_mtim, st.st_ctim})
        newest = std::max(newest, std::chrono::seconds{t.tv_sec} + std::chrono::nanoseconds{t.tv_nsec});
    }
    // The cast is needed where the system clock ticks more coarsely than nanoseconds.
    clock_.set_system(std::chrono::system_clock::time_point{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(newest + after)});
  }

  // A one-file tree still for long enough that its digest is cached.
  fs::path cached_tree(std::string_view name) {
    const fs::path root = tree(name);
    plugins_test::write_files(root, {{"a.txt", "alpha"}});
    // Five seconds are well past the two that the cache asks for.
    still_for(root, std::chrono::seconds{5});
    EXPECT_TRUE(plugins::content_sha(root));
    return root;
  }

  base::FakeClock clock_;
};

TEST_F(WalkCacheTest, OnlyATreeStillForTwoSecondsIsCached) {
  const fs::path root = tree("still");
  plugins_test::write_files(root, {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
  // Old modification times: the status changes just made are the newest.
  for (const char* rel : {"a.txt", "sub", "sub/b.txt"})
    set_mtime(root / rel, std::chrono::system_clock::time_point{std::chrono::seconds{1'000'000'000}});
  // One millisecond short of two seconds: the digest is computed but not kept.
  still_for(root, std::chrono::milliseconds{1999});
  auto young = plugins::content_sha(root);
  ASSERT_TRUE(young) << young.error();
  EXPECT_EQ(plugins::cached_digest_for_testing(root), std::nullopt);

  // Now exactly 2000 ms, so the limit itself already counts as still.
  clock_.advance(std::chrono::milliseconds{1});
  EXPECT_EQ(plugins::content_sha(root), young);
  // Looked up with extra slashes at the end, to show that spellings of one root share a record.
  EXPECT_EQ(plugins::cached_digest_for_testing(root.string() + "//"), *young);

  // Touched now: the older record goes, even when the root is spelled otherwise.
  set_mtime(root / "sub/b.txt", clock_.system_now());
  // The digest is unchanged but the tree is too young again, so the old record is dropped and no
  // new one takes its place.
  EXPECT_EQ(plugins::content_sha(root.string() + "/"), young);
  EXPECT_EQ(plugins::cached_digest_for_testing(root), std::nullopt);

  // The modification time was taken from the fake clock, so it is now exactly two seconds old.
  clock_.advance(std::chrono::seconds{2});
  EXPECT_EQ(plugins::content_sha(root), young);
  EXPECT_EQ(plugins::cached_digest_for_testing(root), *young);
}

TEST_F(WalkCacheTest, ACachedDigestServesOnlyItsFingerprint) {
  const fs::path root = cached_tree("changed");
  const auto first = plugins::cached_digest_for_testing(root);
  ASSERT_TRUE(first);
  test_support::write_file(root / "a.txt", "alphA");  // same size, new bytes
  // Without moving the clock on, the new digest might be too young to be kept, and the last check
  // could not see it replace the first.
  still_for(root, std::chrono::seconds{5});
  auto second = plugins::content_sha(root);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(plugins::cached_digest_for_testing(root), *second);
}

TEST_F(WalkCacheTest, AFailedDigestLeavesTheCacheAlone) {
  const fs::path root = cached_tree("failing");
  const auto first = plugins::cached_digest_for_testing(root);
  ASSERT_TRUE(first);
  // A dangling link makes the walk fail, so there is neither a fingerprint nor a digest to replace
  // the record with.
  link_at(root / "gone", root / "missing");
  EXPECT_FALSE(plugins::content_sha(root));
  EXPECT_EQ(plugins::cached_digest_for_testing(root), first);
}

TEST_F(WalkCacheTest, AnUnchangedTreeIsAnsweredWithoutReadingItsFiles) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "skipped: only root can digest a file that nobody else may read\n");
    // _Exit ends the whole process at once, not just this test: no teardown and no later test
    // runs. 77 is a status that test runners commonly read as skipped.
    std::_Exit(77);
  }
  // Root reads the file nobody may read; nobody then gets the digest only from the cache.
  ASSERT_EQ(::chmod(home_.root().c_str(), 0711), 0);
  const fs::path cached = tree("cached");
  const fs::path young = tree("young");
  for (const fs::path& root : {cached, young}) {
    plugins_test::write_files(root, {{"a.txt", "alpha"}, {"sub/b.txt", "beta"}});
    // With no permission bits the file can still be examined by stat, but only root can open it.
    ASSERT_EQ(::chmod((root / "sub/b.txt").c_str(), 0), 0);
  }
  still_for(cached, std::chrono::seconds{5});
  auto digest = plugins::content_sha(cached);
  ASSERT_TRUE(digest) << digest.error();
  ASSERT_EQ(plugins::cached_digest_for_testing(cached), *digest);
  // Must follow still_for, which sets the clock: this tree's newest change is then right now, too
  // recent for the cache.
  set_mtime(young / "a.txt", clock_.system_now());
  ASSERT_TRUE(plugins::content_sha(young));
  ASSERT_EQ(plugins::cached_digest_for_testing(young), std::nullopt);

  // Both trees are built alike, so the cache makes the difference: one gives the digest, the other
  // fails on opening sub/b.txt.
  for (const auto& [root, expected] : {std::pair{cached, *digest}, std::pair{young, base::os_error_text(EACCES)}}) {
    auto got = workspace_access::testing::run_as_nobody([&] {
      auto d = plugins::content_sha(root);
      // Digest and error text come back as one string, so a single comparison serves both
      // outcomes.
      return d ? *d : d.error();
    });
    ASSERT_TRUE(got) << root;
    EXPECT_EQ(*got, expected) << root;
  }
}

}  // namespace
