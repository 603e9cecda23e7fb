/*
 * Feeds fixed path strings to the two decisions of the change watcher: whether a changed path is
 * reported, and whether a folder needs a watch at all. Both are tested with literal paths under a
 * root `/r`, which these tests do not create. The tables belong together: skipping a folder is
 * right just when no path inside it would be reported, so a rule changed in one usually needs its
 * counterpart in the other.
 */
#include "workspace_access/internal/change_filter.h"

#include <gtest/gtest.h>

namespace workspace_access {
namespace {

TEST(ChangeFilterTest, ReportsByRule) {
  // No home folder, and app data outside `/r`, so the table below tests the path rules by
  // themselves.
  const auto none = ProtectedLocations::build(std::nullopt, "/app-data", {});
  struct Case {
    const char* path;
    bool reported;
  };
  // Roots match by whole segment, so `/rx` is not inside `/r`. An ignored folder is reported
  // itself but its contents are not, and names are case-sensitive. `target/release` and
  // `target/debug` lose their contents but `target/other` does not. The `.lock` rule holds inside
  // `.git`, which is why `yarn.lock` passes.
  const Case cases[] = {
      {"/r", true},
      {"/r/f.txt", true},
      {"/rx/f.txt", false},
      {"/r/node_modules", true},
      {"/r/node_modules/a", false},
      {"/r/a/.venv/y", false},
      {"/r/.cache/x", false},
      {"/r/target", true},
      {"/r/target/release", true},
      {"/r/a/target/release/x", false},
      {"/r/target/debug/x", false},
      {"/r/target/other/x", true},
      {"/r/Node_modules/a", true},
      {"/r/.git", true},
      {"/r/.git/HEAD", true},
      {"/r/.git/packed-refs", true},
      {"/r/.git/refs/heads/main", true},
      {"/r/.git/refs/tags/stable", true},
      {"/r/.git/worktrees/wt/HEAD", true},
      {"/r/.git/index", false},
      {"/r/.git/FETCH_HEAD", false},
      {"/r/.git/config", false},
      {"/r/.git/logs/HEAD", false},
      {"/r/.git/objects/ab/cdef", false},
      {"/r/.git/HEAD.lock", false},
      {"/r/.git/refs/heads/main.lock", false},
      {"/r/.git/refs/zorv/cp/1", false},
      {"/r/yarn.lock", true},
      {"/r/sub/.git/objects/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reports_change(workspace_core::Scope::Code, "/r", c.path, none), c.reported) << c.path;
  }
}

TEST(ChangeFilterTest, ProtectedPlacesAreReportedOnlyInTheCodeScope) {
  // With a home folder given, `.ssh` below it counts as protected; the same path gets opposite
  // answers in the two scopes.
  const auto home = ProtectedLocations::build(std::filesystem::path("/home/u"), "/app-data", {});
  EXPECT_FALSE(reports_change(workspace_core::Scope::Didazo, "/home/u", "/home/u/.ssh/id_rsa", home));
  EXPECT_TRUE(reports_change(workspace_core::Scope::Code, "/home/u", "/home/u/.ssh/id_rsa", home));
  EXPECT_TRUE(reports_change(workspace_core::Scope::Didazo, "/home/u", "/home/u/notes.txt", home));
}

// A folder gets no watch when nothing inside it could be reported.
TEST(ChangeFilterTest, SkipsFoldersWithNothingToReport) {
  struct Case {
    const char* folder;
    bool skipped;
  };
  // `/r/node_modules` is reported as a path yet gets no watch, since nothing beneath it is.
  // `/r/target` keeps its watch because `target/other/x` would be reported, and
  // `.git/refs/heads/feature` keeps one because branch names may contain slashes.
  const Case cases[] = {{"/r", false},
                        {"/r/node_modules", true},
                        {"/r/a/.next", true},
                        {"/r/.pytest_cache/x", true},
                        {"/r/target", false},
                        {"/r/target/release", true},
                        {"/r/target/debug/deps", true},
                        {"/r/.git", false},
                        {"/r/.git/refs", false},
                        {"/r/.git/refs/heads/feature", false},
                        {"/r/.git/refs/zorv", true},
                        {"/r/.git/objects", true},
                        {"/r/.git/logs", true},
                        {"/r/.git/worktrees/wt", false},
                        {"/r/src/deep", false},
                        {"/elsewhere", true}};
  for (const Case& c : cases) EXPECT_EQ(skip_watch("/r", c.folder), c.skipped) << c.folder;
}

}  // namespace
}  // namespace workspace_access
