#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent_config/global_config.h"
#include "base/temp_home.h"
#include "support/files.h"

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

std::vector<std::string> names(const std::vector<AncestorInstructionFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.name + (f.local ? "(local)" : ""));
  return out;
}

TEST(AncestorInstructionsTest, FoldersRunFromTheHomeDownToTheParent) {
  using P = fs::path;
  EXPECT_EQ(ancestor_dirs("/u/h/work/app", "/u/h"), (std::vector<P>{"/u/h", "/u/h/work"}));
  EXPECT_EQ(ancestor_dirs("/u/h/", "/u/h"), std::vector<P>{});
  EXPECT_EQ(ancestor_dirs("/u/hx/app", "/u/h"), std::vector<P>{});
  EXPECT_EQ(ancestor_dirs("/other/app", "/u/h"), std::vector<P>{});
  EXPECT_EQ(ancestor_dirs("/u/h/app", "/u/h"), (std::vector<P>{"/u/h"}));
}

TEST(AncestorInstructionsTest, TheTableDecidesWhichFilesCountAndAgentsMdIsTheFallback) {
  base::TempDir t;
  struct Case {
    std::vector<std::string> files;
    IncludeVizari include;
    bool home;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"AMBREL.md", "AGENTS.md"}, IncludeVizari::Yes, false, {"AMBREL.md"}},
      {{"agents.md"}, IncludeVizari::Yes, false, {"AGENTS.md"}},
      {{"VIZARI.md", "AGENTS.md"}, IncludeVizari::No, false, {"AGENTS.md"}},
      {{"VIZARI.md", "AGENTS.md"}, IncludeVizari::Yes, false, {"VIZARI.md"}},
      {{"AMBREL.local.md", "AGENTS.md"}, IncludeVizari::Yes, false, {"AGENTS.md", "AMBREL.local.md(local)"}},
      {{".ambrel/AMBREL.md", ".vizari/VIZARI.md"}, IncludeVizari::Yes, true, {}},
      {{".Ambrel/ambrel.MD", ".vizari/VIZARI.md", "Zorv.md"},
       IncludeVizari::Yes,
       false,
       {".ambrel/AMBREL.md", "zorv.md", ".vizari/VIZARI.md"}},
      {{"AMBREL.md/x", "VIZARI.local.md"}, IncludeVizari::Yes, false, {"VIZARI.local.md(local)"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = t.path() / std::to_string(n++);
    fs::create_directories(dir);
    for (const auto& f : c.files) write_file(dir / f, "text");
    EXPECT_EQ(names(instructions_in_dir(dir, c.home, c.include)), c.want) << n;
  }
  const fs::path lower = t.path() / "1";
  auto found = instructions_in_dir(lower, false, IncludeVizari::Yes);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, (lower / "agents.md").string());
  EXPECT_EQ(found[0].dir, lower.string());
}

TEST(AncestorInstructionsTest, OnlyRegularFilesAreReadAndTiesGoByBytes) {
  base::TempDir t;
  const fs::path dir = t.path();
  write_file(dir / "target.md", "t");
  fs::create_symlink(dir / "target.md", dir / "AMBREL.md");
  write_file(dir / "AGENTS.md", "upper");
  write_file(dir / "Agents.md", "first letter");
  auto found = instructions_in_dir(dir, false, IncludeVizari::Yes);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].content, "upper");

  const fs::path sizes = dir / "sizes";
  write_file(sizes / "AMBREL.md", std::string(kMaxReadBytes, 'a'));
  write_file(sizes / "AMBREL.local.md", std::string(kMaxReadBytes + 1, 'a'));
  write_file(sizes / "VIZARI.md", "\xff\xfe");
  auto sized = instructions_in_dir(sizes, false, IncludeVizari::Yes);
  ASSERT_EQ(sized.size(), 2u);
  EXPECT_EQ(sized[0].content.size(), kMaxReadBytes);
  EXPECT_FALSE(sized[0].too_large);
  EXPECT_EQ(sized[1].content, "");
  EXPECT_TRUE(sized[1].too_large);

  const fs::path linked = dir / "linked";
  write_file(dir / "real" / "AMBREL.md", "r");
  fs::create_directories(linked);
  fs::create_symlink(dir / "real", linked / ".ambrel");
  EXPECT_TRUE(instructions_in_dir(linked, false, IncludeVizari::Yes).empty());
}

}  // namespace
}  // namespace agent_config
