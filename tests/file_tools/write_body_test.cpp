// The write and edit bodies against a real history store and ledger: backups outside scratch
// folders only, the ledger gate, and a batch that fails leaving everything as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "base/temp_home.h"
#include "base/thread_group.h"
#include "file_history/file_history.h"
#include "file_tools/edit_file.h"
#include "file_tools/file_info.h"
#include "file_tools/write_file.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/file_tools/history_workspace.h"
#include "support/files.h"
#include "support/held_fifo.h"
#include "workspace_access/access_state.h"
#include "workspace_access/atomic_write.h"

namespace file_tools {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

class WriteBody : public file_tools_test::HistoryWorkspace {
 protected:
  std::size_t backups() const { return entries(); }
  file_history::ReadLedger ledger_;
};

TEST_F(WriteBody, BacksUpOutsideScratchFoldersOnly) {
  write_file(work_ / "a.txt", "old\n");
  write_file(scratch_ / "b.txt", "old\n");
  ASSERT_TRUE(write_file_inner(roots(), locks_, *history_, (work_ / "a.txt").string(), "new\n", std::nullopt));
  EXPECT_EQ(backups(), 1u);
  ASSERT_TRUE(write_file_inner(roots(), locks_, *history_, (scratch_ / "b.txt").string(), "new\n", std::nullopt));
  EXPECT_EQ(backups(), 1u);
  EXPECT_EQ(read_file(scratch_ / "b.txt"), "new\n");
}

// The write's one look at the name serves its backup and the new file's bits: a new file is
// recorded as new with the umask's bits, a replaced one is copied first and keeps its own bits.
TEST_F(WriteBody, ANewFileAndAReplacedOneAreRecordedAndGetTheirBits) {
  struct Umask {
    mode_t was = ::umask(022);
    ~Umask() { ::umask(was); }
  } umask_022;
  write_file(work_ / "old.txt", "old\n");
  fs::permissions(work_ / "old.txt", fs::perms(0640));
  struct Case {
    const char* name;
    bool existed;
    unsigned mode;
  };
  for (const Case& c : {Case{"old.txt", true, 0640}, Case{"new.txt", false, 0644}}) {
    SCOPED_TRACE(c.name);
    auto written = write_file_inner(roots(), locks_, *history_, (work_ / c.name).string(), "new\n", std::nullopt);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(read_file(work_ / c.name), "new\n");
    EXPECT_EQ(unsigned(fs::status(work_ / c.name).permissions()), c.mode);
    file_history::IndexLock lock(*history_);
    const auto listed = file_history::read_index(*history_, base_ / "store" / "code");
    ASSERT_FALSE(listed.empty());
    const auto& e = listed.back();
    EXPECT_EQ(e.path, (work_ / c.name).string());
    EXPECT_EQ(e.existed_before, c.existed);
    EXPECT_EQ(e.blob.has_value(), c.existed);
    if (c.existed && e.blob) {
      EXPECT_EQ(e.mode, std::optional<std::uint32_t>(0640));
      EXPECT_EQ(read_file(base_ / "store" / "code" / "blobs" / *e.blob), "old\n");
    }
  }
}

TEST_F(WriteBody, TheLedgerGatesAnExistingFileNotANewOne) {
  const std::optional<file_history::LedgerScope> scope = file_history::LedgerScope{"k", ledger_};
  write_file(work_ / "a.txt", "old\n");
  auto refused = write_file_inner(roots(), locks_, *history_, (work_ / "a.txt").string(), "new\n", scope);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("ZORV_FS_ERROR:notRead:")) << refused.error();
  EXPECT_EQ(read_file(work_ / "a.txt"), "old\n");
  ASSERT_TRUE(write_file_inner(roots(), locks_, *history_, (work_ / "n" / "new.txt").string(), "x\r\n", scope));
  EXPECT_EQ(read_file(work_ / "n" / "new.txt"), "x\r\n");
  // Its own write counts as read: an edit follows without a read.
  auto edited = edit_file_inner(roots(), locks_, *history_, (work_ / "n" / "new.txt").string(), "x", "y", scope);
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(read_file(work_ / "n" / "new.txt"), "y\r\n");
}

TEST_F(WriteBody, AFailingBatchChangesNothing) {
  write_file(work_ / "a.txt", "one\ntwo\n");
  const std::vector<ZorivuEdit> edits{{"one", "1", false}, {"zzz", "3", false}};
  auto failed = edit_file_batch_inner(roots(), locks_, *history_, (work_ / "a.txt").string(), edits, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("ZORV_FS_ERROR:batchFailed:Edit 2 of 2 failed: oldStr was not found in "));
  EXPECT_EQ(read_file(work_ / "a.txt"), "one\ntwo\n");
  EXPECT_EQ(backups(), 0u);
  const std::vector<ZorivuEdit> undo{{"one", "1", false}, {"1", "one", false}};
  auto noop = edit_file_batch_inner(roots(), locks_, *history_, (work_ / "a.txt").string(), undo, std::nullopt);
  ASSERT_FALSE(noop);
  EXPECT_EQ(noop.error(), "ZORV_FS_ERROR:editNoop:oldStr and newStr are identical. Nothing was changed.");
  const std::vector<ZorivuEdit> twice{{"o", "0", true}};
  auto all = edit_file_batch_inner(roots(), locks_, *history_, (work_ / "a.txt").string(), twice, std::nullopt);
  ASSERT_TRUE(all) << all.error();
  EXPECT_NE(all->find("\"replacements\":2"), std::string::npos) << *all;
  EXPECT_EQ(read_file(work_ / "a.txt"), "0ne\ntw0\n");
}

}  // namespace
}  // namespace file_tools

namespace file_tools {
namespace {

// A folder swapped for a link after the path was resolved: the canonical path now runs through
// a link, and neither the read nor the write may follow it out of the granted folder.
TEST_F(WriteBody, AFolderSwappedForALinkDoesNotRedirect) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "f.txt", "outside\n");
  fs::create_directory_symlink(outside, work_ / "sub");
  const workspace_access::ResolvedPath swapped{work_ / "sub" / "f.txt", work_};
  EXPECT_FALSE(open_regular(swapped));
  EXPECT_FALSE(read_head(swapped, 10));
  EXPECT_FALSE(workspace_access::atomic_write_confined(swapped, "redirected\n"));
  EXPECT_EQ(read_file(outside / "f.txt"), "outside\n");
  EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "f.txt");
}

// A final link is refused whatever it points at, also when the resolver finds nothing behind
// it, and nothing is written through it; a name with nothing there, or a plain file, is written.
TEST_F(WriteBody, AFinalLinkIsRefusedWhereverItPoints) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  write_file(work_ / "inside.txt", "inside\n");
  write_file(outside / "far.txt", "far\n");
  fs::create_directories(work_ / "folder");
  fs::create_symlink(work_ / "inside.txt", work_ / "to_inside");
  fs::create_symlink(outside / "far.txt", work_ / "to_outside");
  fs::create_symlink(work_ / "gone.txt", work_ / "dangling");
  fs::create_symlink(work_ / "nested" / "gone.txt", work_ / "dangling_deeper");
  fs::create_symlink(work_ / "folder", work_ / "to_folder");
  struct Case {
    const char* name;
    std::string_view refusal;  // empty: written
  };
  for (const Case& c :
       {Case{"to_inside", workspace_access::texts::kSymlinkLeaf},
        Case{"to_outside", workspace_access::texts::kOutsideRoots},
        Case{"dangling", workspace_access::texts::kSymlinkLeaf},
        Case{"dangling_deeper", workspace_access::texts::kSymlinkLeaf},
        Case{"to_folder", workspace_access::texts::kSymlinkLeaf}, Case{"plain.txt", {}}, Case{"inside.txt", {}}}) {
    auto written = write_file_inner(roots(), locks_, *history_, (work_ / c.name).string(), "new\n", std::nullopt);
    if (c.refusal.empty()) {
      EXPECT_TRUE(written) << c.name << ": " << written.error();
    } else {
      EXPECT_EQ(written ? std::string("written") : written.error(), c.refusal) << c.name;
    }
  }
  EXPECT_EQ(read_file(outside / "far.txt"), "far\n");
  EXPECT_FALSE(fs::exists(work_ / "gone.txt"));
  EXPECT_FALSE(fs::exists(work_ / "nested"));
  EXPECT_TRUE(fs::is_symlink(work_ / "dangling"));
  EXPECT_EQ(read_file(work_ / "plain.txt"), "new\n");
  EXPECT_EQ(read_file(work_ / "inside.txt"), "new\n");
}

// The shape comes from the head: a file whose first 64 KiB hold no line feed is written with
// line feeds, whatever endings follow, and keeps its byte-order mark.
TEST_F(WriteBody, AHeadWithoutALineFeedGivesLineFeeds) {
  const std::string head = "\xEF\xBB\xBF" + std::string(kShapeSampleBytes, 'x');
  write_file(work_ / "long.txt", head + "\r\na\r\nb\r\n");
  ASSERT_TRUE(
      write_file_inner(roots(), locks_, *history_, (work_ / "long.txt").string(), "one\r\ntwo\n", std::nullopt));
  EXPECT_EQ(read_file(work_ / "long.txt"), "\xEF\xBB\xBFone\ntwo\n");
}

// A pipe or a device is not a file to replace: refused before anything reads it.
TEST_F(WriteBody, APipeOrADeviceIsRefused) {
  test_support::HeldFifo fifo(work_ / "pipe");
  std::vector<std::string> names{"pipe"};
  if (::mknod((work_ / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) names.push_back("zero");
  for (const auto& name : names) {
    auto got = fifo.run_guarded(
        [&] { return write_file_inner(roots(), locks_, *history_, (work_ / name).string(), "x", std::nullopt); });
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), kNotRegularFile) << name;
  }
  EXPECT_EQ(backups(), 0u);
  EXPECT_TRUE(fs::is_fifo(work_ / "pipe"));
}

// A write that fails takes away the folders it made for the file, and only those.
TEST_F(WriteBody, AFailedWriteLeavesNoFoldersItMade) {
  fs::create_directories(work_ / "kept");
  const std::string too_long(NAME_MAX + 1, 'n');
  // The file's name fails after the folders were made; a folder's name fails while making them.
  for (const fs::path& target :
       {work_ / "kept" / "new" / "deeper" / too_long, work_ / "kept" / "new" / too_long / "f"}) {
    auto got = write_file_inner(roots(), locks_, *history_, target.string(), "x", std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error(), ::testing::HasSubstr("(os error 36)"));
    EXPECT_TRUE(fs::is_directory(work_ / "kept"));
    EXPECT_FALSE(fs::exists(work_ / "kept" / "new")) << target.parent_path().filename();
  }
}

// Edits of one file by many calls at once: each reads what the one before it wrote, so every
// change lands.
TEST_F(WriteBody, ConcurrentEditsOfOneFileAllLand) {
  constexpr int kEdits = 40;
  std::string text;
  const std::string filler(4096, '.');
  for (int i = 0; i < kEdits; ++i) text += "line " + std::to_string(i) + " " + filler + "\n";
  write_file(work_ / "shared.txt", text);
  std::atomic<int> ready{0}, succeeded{0};
  {
    base::ThreadGroup editors;
    for (int i = 0; i < kEdits; ++i) {
      editors.start("edit", [&, i] {
        ++ready;
        while (ready.load() < kEdits) std::this_thread::yield();
        const std::string from = "line " + std::to_string(i) + " ", to = "edited " + std::to_string(i) + " ";
        if (edit_file_inner(roots(), locks_, *history_, (work_ / "shared.txt").string(), from, to, std::nullopt))
          ++succeeded;
      });
    }
  }
  EXPECT_EQ(succeeded.load(), kEdits);
  const std::string after = read_file(work_ / "shared.txt");
  for (int i = 0; i < kEdits; ++i) EXPECT_NE(after.find("edited " + std::to_string(i) + " "), std::string::npos) << i;
  EXPECT_EQ(backups(), std::size_t(kEdits));
}

// Each application owns its table: a file held in one keeps no write of another application in
// the same process waiting (with one shared table that write would wait for ever).
TEST_F(WriteBody, TwoApplicationsLockTheSameFileIndependently) {
  write_file(work_ / "a.txt", "before\n");
  const workspace_access::FileWriteLocks other;
  const auto held = locks_.acquire(work_ / "a.txt");
  ASSERT_TRUE(
      write_file_inner(roots(), other, *history_, (work_ / "a.txt").string(), "written meanwhile\n", std::nullopt));
  EXPECT_EQ(read_file(work_ / "a.txt"), "written meanwhile\n");
}

}  // namespace
}  // namespace file_tools
