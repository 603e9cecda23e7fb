/*
 * Builds small rule trees in temporary folders, walks them through walk_of and compares the
 * collected records with what the tree should yield. A record carries origin, relative path, full
 * path, content and a too_large mark, while walk.bytes holds the total of the content taken in.
 * The cases cover the bounds on depth, count and size, then links and paths the caller declares
 * hidden.
 */
#include "agent_config/instruction_rules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/component_path.h"
#include "base/temp_home.h"
#include "support/files.h"

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// The base must exist before the call, since rules_under also takes its canonical form and value()
// needs one to return.
Walk walk_of(
    const fs::path& base, std::vector<Origin> origins = {kProductOrigin},
    const HiddenTest& hidden = [](const fs::path&) { return false; }) {
  Walk walk;
  rules_under(base, base::canonicalize(base).value(), origins, hidden, walk);
  return walk;
}

TEST(InstructionRulesTest, TheWalkIsBoundedInDepthAndFilesAndFollowsNoLinks) {
  base::TempDir t;
  const fs::path rules = t.path() / ".ambrel" / "rules";
  // Four folders below rules is the deepest level read: five.md is found, and six.md, one folder
  // further down, is not.
  write_file(rules / "a" / "b" / "c" / "d" / "five.md", "5");
  write_file(rules / "a" / "b" / "c" / "d" / "e" / "six.md", "6");
  write_file(rules / "UP.MD", "u");
  write_file(rules / "notes.txt", "n");
  write_file(rules / ".hidden.md", "h");
  write_file(rules / ".dir" / "x.md", "x");
  write_file(t.path() / "outside.md", "o");
  fs::create_symlink(t.path() / "outside.md", rules / "link.md");
  fs::create_symlink(rules / "a", rules / "alias");
  write_file(t.path() / ".vizari" / "rules" / "v.md", "v");
  auto walk = walk_of(t.path(), {kProductOrigin, kVizariOrigin});
  std::vector<std::string> got;
  for (const auto& r : walk.records) got.push_back(r.origin + ":" + r.relative);
  // Origins keep the order they were passed in. Within one origin names sort by bytes, so U (0x55)
  // comes before a (0x61).
  EXPECT_EQ(got, (std::vector<std::string>{"zorv:UP.MD", "zorv:a/b/c/d/five.md", "vizari:v.md"}));
  EXPECT_EQ(walk.records[1].path, (rules / "a" / "b" / "c" / "d" / "five.md").string());

  base::TempDir many;
  // The names 100.md to 249.md have equal width, so text order equals number order and the first
  // hundred end at 199.md.
  for (int i = 0; i < 150; ++i) write_file(many.path() / ".ambrel" / "rules" / (std::to_string(100 + i) + ".md"), "x");
  auto capped = walk_of(many.path());
  ASSERT_EQ(capped.records.size(), kMaxFiles);
  EXPECT_EQ(capped.records.back().relative, "199.md");
}

TEST(InstructionRulesTest, SizeLimitsMarkFilesTooLargeWithoutSpendingTheBudget) {
  base::TempDir t;
  const fs::path rules = t.path() / ".ambrel" / "rules";
  write_file(rules / "a.md", std::string(kMaxFileBytes, 'a'));
  write_file(rules / "b.md", std::string(kMaxFileBytes + 1, 'b'));
  // 15 more files of 64 KiB bring the total to 1,048,576; the next one no longer fits.
  for (int i = 0; i < 15; ++i)
    write_file(rules / ("c" + std::to_string(10 + i) + ".md"), std::string(kMaxFileBytes, 'c'));
  write_file(rules / "d.md", "d");
  write_file(rules / "e.md", "\xff");
  auto walk = walk_of(t.path());
  // The order is a, b, fifteen c files, d, e, so index 16 is the last c file. Files over a limit
  // still get a record.
  ASSERT_EQ(walk.records.size(), 19u);
  EXPECT_FALSE(walk.records[0].too_large);
  EXPECT_TRUE(walk.records[1].too_large);
  EXPECT_EQ(walk.records[1].content, "");
  EXPECT_FALSE(walk.records[16].too_large);
  EXPECT_EQ(walk.records[17].relative, "d.md");
  EXPECT_TRUE(walk.records[17].too_large);
  EXPECT_TRUE(walk.records[18].too_large);  // not read at all, so its bad bytes do not matter
  // a.md and the fifteen c files make 16 x 65,536 = 1,048,576 bytes; b.md adds nothing.
  EXPECT_EQ(walk.bytes, kMaxTotalBytes);
}

TEST(InstructionRulesTest, ARulesFolderLinkedOutsideTheBaseIsIgnoredAndHiddenPathsAreLeftOut) {
  base::TempDir t;
  const fs::path base = t.path() / "project";
  write_file(t.path() / "elsewhere" / "x.md", "x");
  fs::create_directories(base / ".ambrel");
  fs::create_symlink(t.path() / "elsewhere", base / ".ambrel" / "rules");
  EXPECT_TRUE(walk_of(base).records.empty());

  const fs::path inside = t.path() / "inside";
  write_file(inside / "kept" / "k.md", "k");
  write_file(inside / "kept" / "secret" / "s.md", "s");
  fs::create_directories(inside / ".ambrel");
  // This link resolves to a folder inside the base, so it is followed.
  fs::create_symlink(inside / "kept", inside / ".ambrel" / "rules");
  auto walk = walk_of(inside, {kProductOrigin}, [](const fs::path& p) { return p.filename() == "secret"; });
  ASSERT_EQ(walk.records.size(), 1u);
  // The path is spelled through the link, not through the resolved folder.
  EXPECT_EQ(walk.records[0].path, (inside / ".ambrel" / "rules" / "k.md").string());
}

}  // namespace
}  // namespace agent_config
