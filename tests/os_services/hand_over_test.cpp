/*
 * Checks which paths count as handed over by the user and that reading one is judged by the file
 * really opened. Each test starts from a temporary tree with one text file and a symlink to it,
 * records paths in a list, then queries the list or reads through it.
 */
#include "os_services/hand_over.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/temp_home.h"

namespace {

namespace fs = std::filesystem;

class HandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so a temporary directory that is itself reached through a symlink adds no second
    // spelling.
    root_ = fs::canonical(dir_.path());
    fs::create_directories(root_ / "d");
    std::ofstream(root_ / "d/f.txt") << "text";
    fs::create_symlink(root_ / "d/f.txt", root_ / "link");
  }
  base::TempDir dir_;
  fs::path root_;
};

TEST_F(HandOverTest, RecordedFileMatchesEverySpellingOfIt) {
  DroppedPaths dropped;
  // A path that does not exist can be recorded too; it then matches by its text alone, which is
  // why "d/../missing" fails below while "missing/" passes.
  dropped.record({(root_ / "d/f.txt").native(), (root_ / "missing").native()});
  struct Case {
    std::string query;
    bool passes;
  };
  const Case cases[] = {
      {(root_ / "d/f.txt").native(), true},
      {root_.native() + "//d/./f.txt", true},
      {(root_ / "link").native(), true},
      {(root_ / "d/../d/f.txt").native(), true},
      {(root_ / "d").native(), false},
      {(root_ / "missing").native(), true},
      {root_.native() + "/missing/", true},
      {(root_ / "d/../missing").native(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(dropped.contains(c.query), c.passes) << c.query;
  fs::remove(root_ / "d/f.txt");
  // Deleted: the given text still matches, the ".." spelling no longer canonicalises.
  EXPECT_TRUE(dropped.contains(root_ / "d/f.txt"));
  EXPECT_FALSE(dropped.contains(root_ / "d/../d/f.txt"));
}

TEST_F(HandOverTest, DroppedAndPastedListsAreSeparate) {
  DroppedPaths dropped;
  PastedPaths pasted;
  pasted.record({(root_ / "d/f.txt").native()});
  EXPECT_FALSE(dropped.contains(root_ / "d/f.txt"));
  // Either list is enough, and a null list counts as holding nothing.
  EXPECT_TRUE(hand_over::handed_over(&dropped, &pasted, root_ / "d/f.txt"));
  EXPECT_FALSE(hand_over::handed_over(&dropped, nullptr, root_ / "d/f.txt"));
}

TEST_F(HandOverTest, ReadFollowsTheOpenedFileNotTheName) {
  DroppedPaths dropped;
  const auto file = root_ / "d/f.txt";
  dropped.record({file.native()});
  auto allowed = [&](const fs::path& p) { return dropped.contains(p); };
  auto bytes = hand_over::read_handed_over_file(file, allowed);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "text");
  std::ofstream(root_ / "key") << "secret";
  fs::remove(file);
  fs::create_symlink(root_ / "key", file);
  // The list still knows the name, but the name now leads to "key", which was never recorded, so
  // the read is refused.
  EXPECT_TRUE(dropped.contains(file));
  EXPECT_EQ(hand_over::read_handed_over_file(file, allowed).error(), hand_over::kNotHandedOver);
  // Re-created in place as a plain file: it passes again.
  fs::remove(file);
  std::ofstream(file) << "again";
  EXPECT_TRUE(hand_over::read_handed_over_file(file, allowed));
  // Neither path was recorded, yet both calls report the file problem and not kNotHandedOver.
  EXPECT_EQ(hand_over::read_handed_over_file(root_ / "d", allowed).error(), "Pfad ist ein Ordner, keine Datei");
  EXPECT_EQ(hand_over::read_handed_over_file(root_ / "gone", allowed).error(),
            "No such file or directory (os error 2)");
}

}  // namespace
