/*
 * Checks the shared state that decides which folders each scope may use and which protected places
 * stay out of reach. A fixture builds that state over a temporary home; the tests then change
 * roots and scratch folders and ask either the state itself or a view for one scope. The two
 * scopes differ on purpose: protection applies to Didazo and not to Code in these cases. The last
 * test adds a second thread to show that reads hold back until the restore is done.
 */
#include "workspace_access/access_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <functional>
#include <thread>

#include "base/signal_stack.h"
#include "base/temp_home.h"
#include "base/wake_fd.h"
#include "support/workspace_access/test_support.h"

namespace workspace_access {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

class AccessStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    T = home_.root();
    // The data folder is given here so that the app's own files in it count as protected; the
    // hiding test relies on this for the approved-roots file.
    state.init_protected_locations(home_.home(), T / "data", {});
  }
  base::TempHome home_;
  fs::path T;
  ZorivuState state;
};

TEST_F(AccessStateTest, FoldersHoldingProtectedPlacesCannotBeMovedWhole) {
  // The two Library folders differ only in what they contain, so the table shows that the content
  // decides and not the name.
  fs::create_directories(T / "x/Library/Keychains");
  fs::create_directories(T / "y/Library/Other");
  fs::create_directories(T / "z/.cargo");
  testing::write_file(T / "z/.cargo/credentials", "");
  struct Case {
    workspace_core::Scope scope;
    fs::path path;
    bool rejected;
  };
  const Case cases[] = {
      {workspace_core::Scope::Didazo, T / "x/Library", true},
      {workspace_core::Scope::Didazo, T / "y/Library", false},
      {workspace_core::Scope::Didazo, T / "z/.cargo", true},
      {workspace_core::Scope::Didazo, home_.home(), true},  // holds ~/.ssh and more
      {workspace_core::Scope::Didazo, T / "x", false},
      {workspace_core::Scope::Code, T / "x/Library", false},
  };
  testing::LogCapture logs;
  for (const Case& c : cases) {
    auto r = state.scoped(c.scope).reject_containing_protected(c.path);
    EXPECT_EQ(!r, c.rejected) << c.path;
    if (!r) {
      EXPECT_EQ(r.error(), "ZORV_FS_ERROR:protectedLocation:" + std::string(kProtectedFolderOpMessage));
      // Each refusal must log exactly one line. A line written by an accepted case would still be
      // waiting here and make the count two.
      auto lines = logs.take();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0],
                "[zorivu] Vorgang auf einem Ordner mit geschütztem Inhalt abgelehnt: \"" + c.path.native() + "\"");
    }
  }
}

TEST_F(AccessStateTest, HidingKeepsProtectedEntriesOutExceptInAppOwnedFolders) {
  fs::path scratch = T / "scratch";
  // Registered before the view is made; paths under this folder are then exempt even when they
  // contain a name such as .ssh.
  state.register_scratch(scratch);
  ScopedRoots docs = state.scoped(workspace_core::Scope::Didazo);
  docs.with_tool_output_root(T / "tool-output/zorivu/c1");
  // The outer value is empty for a scope that hides nothing, which is why the Code scope is tested
  // for it below; the filter itself is one dereference further in.
  auto exclude = docs.walk_exclusion();
  ASSERT_TRUE(exclude);
  struct Case {
    fs::path path;
    bool hidden;
  };
  const Case cases[] = {{T / "work/.ssh/id", true},
                        {T / "work/notes.txt", false},
                        {scratch / ".ssh/id", false},
                        {T / "tool-output/zorivu/c1/.config/x", false},
                        {T / "data/zorivu-approved-roots.json", true}};
  for (const Case& c : cases) {
    EXPECT_EQ(docs.hides(c.path), c.hidden) << c.path;
    // A folder walk and a single lookup must agree, or a listing could show an entry that cannot
    // be opened.
    EXPECT_EQ((**exclude)(c.path), c.hidden) << c.path;
    EXPECT_FALSE(state.scoped(workspace_core::Scope::Code).hides(c.path)) << c.path;
  }
  EXPECT_FALSE(state.scoped(workspace_core::Scope::Code).walk_exclusion());
  state.forget_scratch(scratch);
  // The exemption ends with the registration: the same path that was visible above is hidden in a
  // new view.
  EXPECT_TRUE(state.scoped(workspace_core::Scope::Didazo).hides(scratch / ".ssh/id"));
}

TEST_F(AccessStateTest, ProjectConfigurationRootsAndOtherScopes) {
  state.insert_root(workspace_core::Scope::Didazo, home_.home());
  state.insert_root(workspace_core::Scope::Didazo, T / "docs");
  state.insert_root(workspace_core::Scope::Code, T / "proj");
  // The home folder is left out while only Didazo holds it as a root. Once Code holds it too it
  // appears, and just once, since the matcher allows no extra element.
  EXPECT_THAT(state.project_config_roots(), UnorderedElementsAre(T / "docs", T / "proj"));
  state.insert_root(workspace_core::Scope::Code, home_.home());
  EXPECT_THAT(state.project_config_roots(), UnorderedElementsAre(T / "docs", T / "proj", home_.home()));

  // Overlap counts in both directions: a folder inside the other scope's root and a folder that
  // contains it. "projects" merely begins with the letters of "proj", so comparing plain strings
  // would give a wrong match.
  EXPECT_TRUE(state.watched_by_other_scope(workspace_core::Scope::Didazo, T / "proj/sub"));
  EXPECT_TRUE(state.watched_by_other_scope(workspace_core::Scope::Didazo, T));
  EXPECT_FALSE(state.watched_by_other_scope(workspace_core::Scope::Didazo, T / "projects"));
  EXPECT_FALSE(state.watched_by_other_scope(workspace_core::Scope::Code, T / "elsewhere"));
}

TEST_F(AccessStateTest, RootsAreSetsOverComponents) {
  EXPECT_TRUE(state.scoped(workspace_core::Scope::Code).snapshot().empty());
  EXPECT_FALSE(state.is_unrestricted(workspace_core::Scope::Code));
  EXPECT_TRUE(state.insert_root(workspace_core::Scope::Code, T / "a"));
  // A trailing slash does not make a new root, so the insertion reports false; "./a" below is
  // likewise the same folder.
  EXPECT_FALSE(state.insert_root(workspace_core::Scope::Code, (T / "a").native() + "/"));
  EXPECT_TRUE(state.is_root(workspace_core::Scope::Code, (T / "./a").native()));
  EXPECT_FALSE(state.is_root(workspace_core::Scope::Didazo, T / "a"));
  ScopedRoots view = state.scoped(workspace_core::Scope::Code);
  // The view works on the shared state, so a removal through it shows in the next snapshot of the
  // state.
  view.remove(T / "a");
  EXPECT_TRUE(state.roots_snapshot(workspace_core::Scope::Code).empty());
}

// While the start-up restore registers its folders, every read of the roots waits for it. The
// registration waits for the reader's word that it has read (at most a fifth of a second), so a
// read that does not wait returns before the folder is there.
TEST_F(AccessStateTest, ReadsOfTheRootsWaitForTheStartUpRestore) {
  const auto code = workspace_core::Scope::Code;
  struct Case {
    const char* reader;
    std::function<bool(const ZorivuState&, const fs::path&)> found;
  };
  const Case cases[] = {
      {"roots_snapshot",
       [&](const ZorivuState& s, const fs::path& f) { return s.roots_snapshot(code) == std::vector{f}; }},
      {"is_root", [&](const ZorivuState& s, const fs::path& f) { return s.is_root(code, f); }},
      {"project_config_roots",
       [](const ZorivuState& s, const fs::path& f) { return s.project_config_roots() == std::vector{f}; }},
      {"watched_by_other_scope",
       [](const ZorivuState& s, const fs::path& f) {
         return s.watched_by_other_scope(workspace_core::Scope::Didazo, f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader);
    ZorivuState fresh;
    const fs::path folder = T / c.reader;
    // Announced before the thread starts; otherwise the reader could run before any restore was
    // pending and would have nothing to wait for.
    fresh.begin_restore(1);
    base::WakeFd read;
    std::thread restore = base::start_thread([&] {
      // A reader that waits properly cannot send its signal yet, so this runs the full 200 ms; one
      // that returns too early wakes it at once, having missed the folder.
      pollfd p{read.fd(), POLLIN, 0};
      (void)::poll(&p, 1, 200);
      // The copy shares its content with the original, which is how the reader on the other thread
      // sees the folder. The folder goes in before the restore is reported done, as that report
      // releases the reader.
      ZorivuState registering = fresh;
      registering.insert_root(code, folder);
      registering.restored_one();
    });
    const bool found = c.found(fresh, folder);
    read.set();
    // The thread uses this round's state, folder and wake descriptor by reference, so it has to
    // end before they go out of scope.
    restore.join();
    EXPECT_TRUE(found);
  }
}

}  // namespace
}  // namespace workspace_access
