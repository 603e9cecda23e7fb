/*
 * Pins down with literal tables how paths are compared and split by component, and how they are
 * folded into plain segments. The base functions keep ".." as a component of its own, while
 * folded_segments and lexically_normal resolve it by text alone, without looking at the disk.
 */
#include "workspace_access/path_segments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/component_path.h"

namespace workspace_access {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(ComponentPathTest, EqualityIgnoresRepeatedTrailingSlashesAndInnerDots) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // A dot inside or at the end is dropped, but a leading one counts, so "./a" differs from "a".
  const Case cases[] = {
      {"/a/b", "/a//b/", true}, {"/a/./b", "/a/b", true}, {"/a/b/.", "/a/b", true},
      {"/a/../b", "/b", false}, {"a/b", "/a/b", false},   {"./a", "a", false},
      {"/a/b", "/a/B", false},  {"//a", "/a", true},      {"", ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::components_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    if (c.equal) {
      // Equal paths need equal hashes, or a hash table would miss them.
      EXPECT_EQ(base::components_hash(c.a), base::components_hash(c.b)) << c.a;
    }
  }
}

TEST(ComponentPathTest, PrefixJoinParentAndLastName) {
  EXPECT_TRUE(base::has_component_prefix("/r/g/x", "/r/g/"));
  EXPECT_TRUE(base::has_component_prefix("/r/g", "/r/g"));
  // Whole names are compared: "/r/gx" starts with the same text but not with the component "g".
  EXPECT_FALSE(base::has_component_prefix("/r/gx", "/r/g"));
  EXPECT_FALSE(base::has_component_prefix("/r/g/../x", "/r/g/x"));
  EXPECT_EQ(base::strip_component_prefix("/r/g//a/./b", "/r/g")->native(), "a/b");
  EXPECT_FALSE(base::strip_component_prefix("/r/x", "/r/g"));

  EXPECT_EQ(base::join_path("/a", "b").native(), "/a/b");
  EXPECT_EQ(base::join_path("/a/", "b").native(), "/a/b");
  // An absolute second part replaces the first.
  EXPECT_EQ(base::join_path("/a", "/etc/x").native(), "/etc/x");

  struct Case {
    const char* path;
    std::optional<std::string> parent;
    std::optional<std::string> last;
  };
  // A final ".." has a parent but no last name. A single relative name has an empty parent, not a
  // missing one.
  const Case cases[] = {
      {"/", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"/a", "/", "a"},
      {"/a/b/", "/a", "b"},
      {"/r/g/missing/..", "/r/g/missing", std::nullopt},
      {"/a/.", "/", "a"},
      {"a", "", "a"},
  };
  for (const Case& c : cases) {
    auto parent = base::parent_path(c.path);
    EXPECT_EQ(parent ? std::optional(parent->native()) : std::nullopt, c.parent) << c.path;
    EXPECT_EQ(base::last_name(c.path), c.last) << c.path;
  }
}

TEST(PathSegmentsTest, FoldedSegments) {
  // The short name GIT~1 folds to ".git", and case is lowered.
  EXPECT_THAT(folded_segments("/Users/Me/Project/GIT~1/hooks"), ElementsAre("users", "me", "project", ".git", "hooks"));
  // Trailing dots and a colon suffix are cut off.
  EXPECT_THAT(folded_segments("/a/b../c:stream"), ElementsAre("a", "b", "c"));
  EXPECT_THAT(folded_segments("/a/b/../c"), ElementsAre("a", "c"));
  EXPECT_THAT(folded_segments("/../.GIT. /x"), ElementsAre(".git", "x"));
  EXPECT_THAT(folded_segments("/a/:x"), ElementsAre("a", ""));
}

TEST(PathSegmentsTest, LeafNameAndLexicalNormalForm) {
  EXPECT_EQ(leaf_name("/"), "/");
  EXPECT_EQ(leaf_name("/a/b.txt"), "b.txt");
  EXPECT_EQ(leaf_name("/a/.."), "/a/..");
  // An invalid UTF-8 byte becomes the replacement character.
  EXPECT_EQ(leaf_name("/a/\xFF"), "\xEF\xBF\xBD");
  EXPECT_EQ(lexically_normal("/r/g/./.ssh/../.ssh/x").native(), "/r/g/.ssh/x");
  EXPECT_EQ(lexically_normal("/../a").native(), "/a");
  // Climbing above the root stops there.
  EXPECT_EQ(lexically_normal("/a/b/../../..").native(), "/");
}

}  // namespace
}  // namespace workspace_access
