// Copy, move and delete bodies against a real history store: a rename never replaces a target
// that appeared after the check, deletions in scratch folders are final and unrecorded, moves
// between scratch folders leave no record, and the folder guards.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/temp_home.h"
#include "file_history/file_history.h"
#include "file_tools/arrange.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/file_tools/history_workspace.h"
#include "support/files.h"
#include "workspace_access/access_state.h"
#include "workspace_access/atomic_write.h"

namespace file_tools {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

using Arrange = file_tools_test::HistoryWorkspace;

// Calls the two write primitives directly, with no earlier check by a copy or move body in front,
// so the refusal has to come from the final step itself.
TEST_F(Arrange, TheFinalRenameNeverReplacesATarget) {
  write_file(work_ / "a", "a");
  write_file(work_ / "b", "b");
  auto renamed = workspace_access::rename_over(work_ / "a", work_ / "b", workspace_access::ExistingTarget::Refuse);
  ASSERT_FALSE(renamed);
  // The raw code is kept in the error, so a caller can tell a taken name from other failures.
  EXPECT_EQ(renamed.error().os_code, EEXIST);
  EXPECT_EQ(read_file(work_ / "b"), "b");
  EXPECT_EQ(workspace_access::atomic_copy(work_ / "a", work_ / "b", workspace_access::ExistingTarget::Refuse).error(),
            "Das Ziel existiert bereits.");
  EXPECT_EQ(read_file(work_ / "b"), "b");
  // The refused copy must also clear away its temporary file, or each refusal would leave one in
  // the user's folder.
  for (const auto& e : fs::directory_iterator(work_))
    EXPECT_FALSE(e.path().filename().string().starts_with(".zorivu-tmp-")) << e.path();
  // The same mode succeeds on a free name, which also shows that "a" survived both refusals.
  ASSERT_TRUE(workspace_access::rename_over(work_ / "a", work_ / "c", workspace_access::ExistingTarget::Refuse));
}

TEST_F(Arrange, DeletingInScratchIsFinalElsewhereItGoesToTheTrash) {
  write_file(scratch_ / "d/x.txt", "x");
  write_file(work_ / "y.txt", "y");
  ASSERT_TRUE(delete_inner(roots(), *history_, (scratch_ / "d").string()));
  EXPECT_FALSE(fs::exists(scratch_ / "d"));
  EXPECT_EQ(entries(), 0u);
  ASSERT_TRUE(delete_inner(roots(), *history_, (work_ / "y.txt").string()));
  EXPECT_FALSE(fs::exists(work_ / "y.txt"));
  EXPECT_EQ(entries(), 1u);
  // The granted folders themselves are refused with a message of their own, while their parent,
  // which no grant covers, gets the general refusal.
  EXPECT_TRUE(
      delete_inner(roots(), *history_, scratch_.string()).error().starts_with("Der Arbeitsordner des Dialogs selbst"));
  EXPECT_TRUE(delete_inner(roots(), *history_, work_.string()).error().starts_with("Ein freigegebener Ordner selbst"));
  EXPECT_TRUE(delete_inner(roots(), *history_, base_.string()).error().starts_with("Zugriff außerhalb"));
}

TEST_F(Arrange, MovesInsideScratchLeaveNoRecord) {
  write_file(scratch_ / "a.txt", "a");
  ASSERT_TRUE(move_inner(roots(), *history_, (scratch_ / "a.txt").string(), (scratch_ / "b.txt").string()));
  EXPECT_EQ(entries(), 0u);
  // One end outside scratch is enough for a record: the count goes from 0 to 1 here, where the
  // move before left it at 0.
  ASSERT_TRUE(move_inner(roots(), *history_, (scratch_ / "b.txt").string(), (work_ / "b.txt").string()));
  EXPECT_EQ(entries(), 1u);
  fs::create_directories(work_ / "f/g");
  // The target f/g/h does not exist yet, so a message about an existing target would mislead.
  auto into_itself = move_inner(roots(), *history_, (work_ / "f").string(), (work_ / "f/g/h").string());
  ASSERT_FALSE(into_itself);
  EXPECT_NE(into_itself.error(), "Das Ziel existiert bereits.");
}

TEST_F(Arrange, CopyGuards) {
  fs::create_directories(work_ / "src/in");
  write_file(work_ / "src/in/f.txt", "f");
  // Without this guard a recursive copy could meet its own output, since "deeper" would appear
  // inside the tree being read.
  EXPECT_EQ(copy_inner(roots(), *history_, (work_ / "src").string(), (work_ / "src/in/deeper").string()).error(),
            "Das Ziel liegt innerhalb der Quelle.");
  // Source and target are equal here, and this counts as an existing target, not as one inside the
  // source.
  EXPECT_EQ(copy_inner(roots(), *history_, (work_ / "src").string(), (work_ / "src").string()).error(),
            "Das Ziel existiert bereits.");
  EXPECT_EQ(copy_inner(roots(), *history_, (work_ / "nope").string(), (work_ / "x").string()).error(),
            "Die Quelldatei existiert nicht.");
  // The link leads to an ordinary file in the same workspace, so it is refused for being a link
  // and not for where it leads.
  fs::create_symlink(work_ / "src/in/f.txt", work_ / "link");
  EXPECT_TRUE(copy_inner(roots(), *history_, (work_ / "link").string(), (work_ / "x").string())
                  .error()
                  .starts_with("Das Ziel ist eine Verknüpfung"));
  ASSERT_TRUE(copy_inner(roots(), *history_, work_.string() + "/src", (work_ / "dst").string()));
  EXPECT_EQ(read_file(work_ / "dst/in/f.txt"), "f");
}

}  // namespace
}  // namespace file_tools
