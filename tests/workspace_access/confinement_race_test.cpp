// A folder inside a granted root is swapped with a link to outside while writes resolve and
// land: the confined write never lands outside, the plain one does (so the test can fail). And
// the descriptor-relative removal and listing that never follow a link.
#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_home.h"
#include "support/workspace_access/test_support.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/path_resolution.h"

namespace workspace_access {
namespace {

namespace fs = std::filesystem;

// Fixture for the race: `d` is a real folder in the granted root and `alt` a link to `outside`,
// and exchanging them turns `d/f` into a path that leaves the root. The parameter picks whether
// the no-follow walk is forced; TearDown switches that global setting off again for later tests.
class SwapRaceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    T = home_.root();
    G = T / "g";
    fs::create_directories(G / "d");
    fs::create_directories(T / "outside");
    fs::create_symlink(T / "outside", G / "alt");
    state.insert_root(workspace_core::Scope::Code, G);
  }
  void TearDown() override { internal::force_nofollow_walk_for_testing(false); }

  // Runs `write` on G/d/f `iterations` times (or until `stop_early` says so) while another thread
  // keeps exchanging G/d and the link G/alt.
  template <class Write, class Stop>
  void race(int iterations, Write write, Stop stop_early) {
    testing::LogCapture quiet;  // thousands of outside-the-roots refusals
    std::atomic<bool> stop{false};
    // RENAME_EXCHANGE swaps both names in one step, so `d` exists at every moment, either as the
    // folder or as the link. Relaxed loads suffice because the flag carries no data with it.
    std::thread swapper([&] {
      while (!stop.load(std::memory_order_relaxed))
        ::renameat2(AT_FDCWD, (G / "d").c_str(), AT_FDCWD, (G / "alt").c_str(), RENAME_EXCHANGE);
    });
    ScopedRoots view = state.scoped(workspace_core::Scope::Code);
    for (int i = 0; i < iterations && !stop_early(); ++i) {
      // When `d` is the link at this moment, resolution refuses and the round is skipped. The
      // interesting rounds resolve the real folder and have it swapped before `write` runs.
      auto resolved = resolve_for_write_in_root(view, (G / "d/f").native());
      if (resolved) write(*resolved);
    }
    // The thread uses `stop` by reference and must be joined before this function returns;
    // destroying a joinable `std::thread` ends the process.
    stop = true;
    swapper.join();
  }

  bool outside_empty() const { return fs::is_empty(T / "outside"); }

  base::TempHome home_;
  fs::path T, G;
  ZorivuState state;
};

TEST_P(SwapRaceTest, ConfinedWritesNeverLandOutside) {
  internal::force_nofollow_walk_for_testing(GetParam());
  int landed = 0;
  race(
      10000, [&](const ResolvedPath& r) { landed += bool(atomic_write_confined(r, "x")); }, [] { return false; });
  EXPECT_TRUE(outside_empty());
  EXPECT_GT(landed, 0);  // the race did not starve the writes
}

// O_CREAT makes an escape visible: an open that went through the link would leave an `f` in
// `outside`, even though nothing is written and the result is dropped.
TEST_P(SwapRaceTest, ConfinedOpenNeverOpensOutside) {
  internal::force_nofollow_walk_for_testing(GetParam());
  race(
      10000,
      [&](const ResolvedPath& r) {
        (void)open_confined(r, O_WRONLY | O_CREAT | O_TRUNC, 0644, MissingFolders::Create);
      },
      [] { return false; });
  EXPECT_TRUE(outside_empty());
}

// The control for the two tests above. It writes by path string, which is looked up again at write
// time, and stops at the first file found outside, so it rarely needs the full 10000 rounds.
TEST_F(SwapRaceTest, PlainWritesOnTheSamePathsEscape) {
  race(
      10000, [&](const ResolvedPath& r) { (void)atomic_write(r.path, "x"); }, [&] { return !outside_empty(); });
  EXPECT_FALSE(outside_empty());
}

INSTANTIATE_TEST_SUITE_P(Openat2AndNofollowWalk, SwapRaceTest, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "NofollowWalk" : "Openat2"; });

TEST(ConfinedOpenTest, CreatesMissingFoldersBeneathTheRoot) {
  base::TempDir dir;
  fs::path root = dir.path() / "g";
  fs::create_directories(root);
  ResolvedPath target{root / "a/b/c.txt", root};
  // O_CREAT creates just the last component, so with `Refuse` the absent folders `a` and `b` fail
  // the open.
  EXPECT_FALSE(open_confined(target, O_WRONLY | O_CREAT, 0644, MissingFolders::Refuse));
  auto fd = open_confined(target, O_WRONLY | O_CREAT, 0644, MissingFolders::Create);
  ASSERT_TRUE(fd) << fd.error();
  EXPECT_TRUE(fs::is_regular_file(root / "a/b/c.txt"));
  // A link anywhere below the root fails the open.
  fs::create_symlink(root / "a", root / "l");
  // The link leads to a folder inside the same root and is refused all the same: the rule concerns
  // links as such, not where they end.
  auto linked = open_confined({root / "l/b/c.txt", root}, O_RDONLY, 0, MissingFolders::Refuse);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Too many levels of symbolic links (os error 40)");
}

TEST(RemoveAllAtTest, RemovesATreeAndItsLinksButNothingTheyLeadTo) {
  base::TempDir dir;
  const fs::path kept = dir.path() / "kept";
  fs::create_directories(kept / "inner");
  std::ofstream(kept / "inner" / "k.txt") << "k";
  fs::create_directories(dir.path() / "tree" / "a" / "b");
  std::ofstream(dir.path() / "tree" / "a" / "b" / "f.txt") << "f";
  fs::create_directory_symlink(kept, dir.path() / "tree" / "a" / "to-kept");
  fs::create_symlink(kept / "inner" / "k.txt", dir.path() / "tree" / "file-link");
  // An O_PATH descriptor cannot read the folder but is enough as the starting point for
  // descriptor-relative calls.
  UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(remove_all_at(folder.get(), "tree"));
  // `symlink_status` looks at the name itself, so even a dangling link left behind would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "tree")));
  EXPECT_TRUE(fs::exists(kept / "inner" / "k.txt"));
  // A link named itself goes as a link.
  fs::create_directory_symlink(kept, dir.path() / "alias");
  ASSERT_TRUE(remove_all_at(folder.get(), "alias"));
  EXPECT_TRUE(fs::exists(kept / "inner" / "k.txt"));
  // Removing a name that is gone is an error, unlike `fs::remove_all`, which reports zero
  // removals.
  auto missing = remove_all_at(folder.get(), "alias");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, ENOENT);
}

TEST(FolderNamesAtTest, ListsTheFolderButNotThroughALink) {
  base::TempDir dir;
  fs::create_directories(dir.path() / "f" / "sub");
  std::ofstream(dir.path() / "f" / "x") << "x";
  fs::create_directory_symlink(dir.path() / "f", dir.path() / "l");
  UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  auto names = folder_names_at(folder.get(), "f");
  ASSERT_TRUE(names);
  // Directory order is unspecified, so the names are sorted before comparing.
  std::sort(names->names.begin(), names->names.end());
  EXPECT_EQ(names->names, (std::vector<std::string>{"sub", "x"}));
  auto linked = folder_names_at(folder.get(), "l");
  ASSERT_FALSE(linked);
  // The link itself is judged, and it is not a directory, though the folder behind it was listed a
  // moment ago.
  EXPECT_EQ(linked.error().os_code, ENOTDIR);
}

}  // namespace
}  // namespace workspace_access
