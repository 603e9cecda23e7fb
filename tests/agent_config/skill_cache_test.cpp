/*
 * Stores skills with store_in in a temporary cache and then inspects the disk: folder contents,
 * permission bits and the version marker beside the folder. The marker is what ties a copy to its
 * version, so the failure cases check that it is gone whenever the copy may be incomplete, and
 * that a following store rebuilds the folder. A last table covers files_from_json, which turns
 * JSON text into the file list or an error text.
 */
#include "agent_config/skill_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "support/files.h"
#include "support/workspace_access/test_support.h"

namespace agent_config {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::write_file;

// Accepted and refused inputs share one cache, so each row uses its own skill name and no row
// replaces the copy of another.
TEST(SkillCacheTest, NamesCountsSizesAndPathsAreCheckedFirst) {
  base::TempDir dir;
  const fs::path cache = dir.path() / "skill-cache";
  struct Case {
    std::string name;
    std::vector<SkillCacheFile> files;
    std::string error;  // empty: stored
  };
  // The limits sit between neighbouring rows: 128 or 129 characters in a name, 300 or 301 files,
  // 4,194,304 bytes or one more in total, six or seven path components. The count rows repeat the
  // path f, which shows that list entries are counted, not distinct paths.
  const std::vector<Case> cases = {
      {"", {}, "Ungültiger Skill-Name: "},
      {".x", {}, "Ungültiger Skill-Name: .x"},
      {"a/b", {}, "Ungültiger Skill-Name: a/b"},
      {"a b", {}, "Ungültiger Skill-Name: a b"},
      {"\xc3\xa4", {}, "Ungültiger Skill-Name: \xc3\xa4"},
      {std::string(129, 'n'), {}, "Ungültiger Skill-Name: " + std::string(129, 'n')},
      {std::string(128, 'n'), {}, ""},
      {"A-b_c.1", {}, ""},
      {"count", std::vector<SkillCacheFile>(300, {"f", "x"}), ""},
      {"count2", std::vector<SkillCacheFile>(301, {"f", "x"}), "Der Skill hat zu viele Dateien für die lokale Kopie."},
      {"size", {{"a", std::string(4'194'304, 'a')}}, ""},
      {"size2",
       {{"a", std::string(4'194'304, 'a')}, {"b", "b"}},
       "Die Dateien des Skills sind zu groß für die lokale Kopie."},
      {"p1", {{"a/../b", ""}}, "Ungültiger Pfad im Skill: a/../b"},
      {"p2", {{"./b", ""}}, "Ungültiger Pfad im Skill: ./b"},
      {"p3", {{"/b", ""}}, "Ungültiger Pfad im Skill: /b"},
      {"p4", {{"b/", ""}}, "Ungültiger Pfad im Skill: b/"},
      {"p5", {{"a//b", ""}}, "Ungültiger Pfad im Skill: a//b"},
      {"p6", {{"a/.git", ""}}, "Ungültiger Pfad im Skill: a/.git"},
      {"p7", {{"a\\b", ""}}, "Ungültiger Pfad im Skill: a\\b"},
      {"p8", {{"c:d", ""}}, "Ungültiger Pfad im Skill: c:d"},
      {"p9", {{"1/2/3/4/5/6/7", ""}}, "Ungültiger Pfad im Skill: 1/2/3/4/5/6/7"},
      {"p10", {{"1/2/3/4/5/6", ""}}, ""},
  };
  for (const auto& c : cases) {
    auto got = store_in(cache, c.name, "1", c.files);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a stored result.
      EXPECT_TRUE(got) << c.name.substr(0, 20) << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.name.substr(0, 20);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // A refused path leaves no skill folder behind, because the check comes before the disk is
  // touched.
  EXPECT_FALSE(fs::exists(cache / "p9"));
  EXPECT_EQ(mode_of(cache / "p10" / "1" / "2" / "3" / "4" / "5" / "6"), 0400u);
}

TEST(SkillCacheTest, ANewVersionReplacesTheReadOnlyFolderAndAFileUsedAsFolderLeavesNoMarker) {
  base::TempDir dir;
  const fs::path cache = dir.path() / "skill-cache";
  auto first = store_in(cache, "s", "1", {{"old.md", "o"}, {"sub/keep.md", "k"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(mode_of(cache / "s"), 0500u);
  EXPECT_EQ(mode_of(cache / "s" / "sub"), 0500u);
  EXPECT_EQ(mode_of(cache / "s" / "old.md"), 0400u);
  // The folders of version 1 have mode 0500, in which an ordinary owner cannot delete entries.
  // Replacing them therefore needs write permission to be given back first.
  auto second = store_in(cache, "s", "2", {{"new.md", "n"}});
  ASSERT_TRUE(second) << second.error();
  // Both stores return the same value, so the result does not depend on the version.
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(fs::exists(cache / "s" / "old.md"));
  EXPECT_EQ(read_file(cache / "s.version"), "2");

  // The entry a is written as a file, and a/b then needs a folder of that name, so creating it
  // ends in EEXIST, error 17.
  auto broken = store_in(cache, "s", "3", {{"a", "x"}, {"a/b", "y"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "Ordner für a/b konnte nicht angelegt werden: File exists (os error 17)");
  // Version 2 was complete before this attempt. Its marker must go all the same, or a store of
  // version 2 would accept the leftovers of version 3.
  EXPECT_FALSE(fs::exists(cache / "s.version"));
  // The next store of any version rebuilds what the failed one left.
  ASSERT_TRUE(store_in(cache, "s", "2", {{"n.md", "n"}}));
  EXPECT_EQ(read_file(cache / "s" / "n.md"), "n");
  EXPECT_FALSE(fs::exists(cache / "s" / "a"));

  // An empty file list is valid and still produces a read-only folder.
  auto empty = store_in(cache, "e", "v", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(fs::is_empty(cache / "e"));
  EXPECT_EQ(mode_of(cache / "e"), 0500u);
}

TEST(SkillCacheTest, AnOldCopyThatCannotBeRemovedLosesItsMarkerFirst) {
  // Root ignores permission bits, so the setup is done as root and the store itself runs as
  // another user.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to own a folder another user cannot empty";
  base::TempDir dir;
  const fs::path cache = dir.path() / "skill-cache";
  ASSERT_TRUE(store_in(cache, "s", "1", {{"a.md", "a"}}));
  // A folder inside the old copy that the storing user may not empty (owned by root, not theirs).
  fs::create_directories(cache / "s" / "locked");
  ::chmod((cache / "s").c_str(), 0755);
  // The file inside makes locked non-empty. Removing it needs write permission on locked, which
  // mode 0555 withholds from the other user, while the folders above stay open.
  write_file(cache / "s" / "locked" / "f", "f");
  ::chmod((cache / "s" / "locked").c_str(), 0555);
  ::chmod((cache / "s").c_str(), 0777);
  ::chmod(cache.c_str(), 0777);
  ::chmod(dir.path().c_str(), 0777);
  ::chmod((cache / "s.version").c_str(), 0666);
  auto got = workspace_access::testing::run_as_nobody([&] {
    auto r = store_in(cache, "s", "2", {{"b.md", "b"}});
    return r ? "stored" : r.error();
  });
  ::chmod((cache / "s" / "locked").c_str(), 0755);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "Alte Skill-Dateien konnten nicht entfernt werden: Permission denied (os error 13)");
  // The marker disappears although the old files could not be removed.
  EXPECT_FALSE(fs::exists(cache / "s.version"));
  // A later store of the old version must not take the half-removed copy as up to date.
  auto again = store_in(cache, "s", "1", {{"a.md", "a2"}});
  ASSERT_TRUE(again) << again.error();
  // The content a2 differs from the first store of version 1, so finding it proves a rebuild and
  // not a match by version.
  EXPECT_EQ(read_file(cache / "s" / "a.md"), "a2");
}

TEST(SkillCacheTest, FilesDecodeFromRecordsOrPairs) {
  struct Case {
    std::string json, want;
  };
  // A file may be an object or a two-element array. The unknown key x is skipped, whereas a
  // missing or repeated known key, a wrong type or a wrong length fails the whole list.
  const Case cases[] = {
      {R"([{"path":"a","content":"b","x":1},["c","d"]])", "a=b;c=d;"},
      {R"([{"path":"a"}])", "missing field `content`"},
      {R"([{"path":"a","content":"b","path":"c"}])", "duplicate field `path`"},
      {R"([5])", "invalid type: integer `5`, expected struct SkillCacheFile"},
      {R"([["a"]])", "invalid length 1, expected struct SkillCacheFile with 2 elements"},
      {R"([{"path":1,"content":"b"}])", "invalid type: integer `1`, expected a string"},
      {R"({"path":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto got = files_from_json(c.json);
    std::string text;
    if (got)
      for (const auto& f : *got) text += f.path + "=" + f.content + ";";
    EXPECT_EQ(got ? text : got.error(), c.want) << c.json;
  }
}

}  // namespace
}  // namespace agent_config
