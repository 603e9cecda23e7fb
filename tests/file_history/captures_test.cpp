// Captures: the backup limit, links, deletions into the trash across file systems and never
// through a link on the way, the deletion for good over the limit, and a refused rename that
// must leave the item in place.
#include "file_history/captures.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <gmock/gmock.h>

#include "base/log_capture.h"
#include "base/unique_fd.h"
#include "support/file_history/fixture.h"
#include "support/held_fifo.h"

namespace file_history::test {
namespace {

// Runs capture_before_write_inner and move_to_trash on real files and checks three things after
// each call: the returned result, the index entries and the files under the store's blobs folder.
// A capture answers in two layers, first success or error, then an optional entry id, and that id
// also names the blob. Tests that need a rename to fail across devices use a second folder outside
// the store's file system. Several tests change state of the whole process or permissions on disk,
// so the order of setting up, acting and restoring matters in them.
constexpr std::uint64_t k150MiB = 150ull << 20;

TEST_F(HistoryTest, ABackupCopiesUpToTheLimitInclusive) {
  sparse_file(work_ / "limit.bin", kBackupLimit);
  auto at_limit =
      capture_before_write_inner(*store_, workspace_core::Scope::Code, admitted(work_ / "limit.bin"), "writeFile");
  ASSERT_TRUE(at_limit && *at_limit) << (at_limit ? "" : at_limit.error());
  EXPECT_EQ(fs::file_size(folder() / "blobs" / **at_limit), kBackupLimit);

  sparse_file(work_ / "over.bin", kBackupLimit + 1);
  auto over =
      capture_before_write_inner(*store_, workspace_core::Scope::Code, admitted(work_ / "over.bin"), "writeFile");
  // Going over the limit is no error: the call still succeeds and yields an id, because the entry
  // is recorded without a blob.
  ASSERT_TRUE(over && *over);
  auto entries = index();
  ASSERT_EQ(entries.size(), 2u);
  const auto& e = entries[1];
  EXPECT_EQ(e.id, **over);
  EXPECT_EQ(e.blob, std::nullopt);
  EXPECT_TRUE(e.existed_before);
  EXPECT_EQ(e.size, kBackupLimit + 1);
  // Both figures read 100 MB since the file is a single byte over and the note shows whole
  // megabytes.
  EXPECT_EQ(e.note, "Die Datei ist mit 100 MB größer als die Sicherungsgrenze von 100 MB und wurde nicht gesichert.");
  EXPECT_FALSE(fs::exists(folder() / "blobs" / **over));
}

TEST_F(HistoryTest, FoldersAreNotBackedUpAndLinksAreFollowedForContent) {
  fs::create_directories(work_ / "dir");
  auto dir = capture_before_write_inner(*store_, workspace_core::Scope::Code, admitted(work_ / "dir"), "writeFile");
  ASSERT_TRUE(dir);
  // A folder gives success without an id and leaves no entry, unlike the oversized file, which
  // gets both.
  EXPECT_EQ(*dir, std::nullopt);
  EXPECT_TRUE(index().empty());

  write_file(work_ / "target.txt", "through the link");
  fs::create_symlink("target.txt", work_ / "link.txt");
  auto linked =
      capture_before_write_inner(*store_, workspace_core::Scope::Code, admitted(work_ / "link.txt"), "writeFile");
  ASSERT_TRUE(linked && *linked);
  EXPECT_EQ(read_file(folder() / "blobs" / **linked), "through the link");
}

// Files the store may never fill up on: the size ceiling turns an endless copy into a failed
// write instead of a full disk.
class SizeCeiling {
 public:
  // Lowers the soft limit alone. The hard limit stays as saved, so the destructor may raise the
  // soft one again without privileges.
  explicit SizeCeiling(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
    // By default SIGXFSZ ends the process; with it ignored, a write past the ceiling fails with
    // EFBIG and the test can report it.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  // Limit and signal handler belong to the whole process, so later tests in it would inherit them
  // if they were not put back.
  ~SizeCeiling() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// With the error code passed in, a blobs folder that does not exist yet gives an empty list
// instead of an exception.
std::vector<std::string> blob_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder / "blobs", ec)) names.push_back(e.path().filename());
  return names;
}

// A pipe and a device under a name in the work folder: neither is read, whatever it would give.
TEST_F(HistoryTest, WhatIsNeitherFileNorFolderIsRefusedUnread) {
  test_support::HeldFifo fifo(work_ / "pipe");
  fs::create_symlink("/dev/zero", work_ / "zeros");
  const SizeCeiling ceiling(1 << 20);
  // Entries of the first round stay in the index for the second, which is why the checks look at
  // the last entry and not at a count.
  for (const char* name : {"pipe", "zeros"}) {
    auto got = fifo.run_guarded([&] {
      return capture_before_write_inner(*store_, workspace_core::Scope::Code, admitted(work_ / name), "writeFile");
    });
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "Invalid argument (os error 22)") << name;
    auto entries = index();
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.back().blob, std::nullopt) << name;
    EXPECT_EQ(entries.back().note, "Die Sicherung ist fehlgeschlagen: " + got.error()) << name;
    EXPECT_THAT(blob_names(folder()), ::testing::IsEmpty()) << name;
  }
}

TEST_F(HistoryTest, DeletingALinkToAFolderMovesTheLink) {
  fs::create_directories(work_ / "real");
  write_file(work_ / "real" / "inside.txt", "x");
  fs::create_directory_symlink("real", work_ / "alias");
  ASSERT_TRUE(move_to_trash(*store_, workspace_core::Scope::Code, admitted(work_ / "alias"), "deleteFile"));
  // symlink_status does not follow the link, so this would still notice an alias left behind even
  // if its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work_ / "alias")));
  EXPECT_TRUE(fs::exists(work_ / "real" / "inside.txt"));
  auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, HistoryKind::Trash);
  EXPECT_FALSE(entries[0].is_dir);
  // The link is relative and its target does not lie beside it in the blobs folder, so only a
  // check of the link itself can succeed here.
  EXPECT_TRUE(fs::is_symlink(folder() / "blobs" / *entries[0].blob));
}

TEST_F(HistoryTest, ALinkOnTheWayToTheItemFailsTheTrashMoveAndLeavesWhatItLeadsTo) {
  // What a folder of the workspace swapped for a link after resolution looks like.
  write_file(base_ / "outside" / "doc.txt", "outside");
  fs::create_directory_symlink(base_ / "outside", work_ / "d");
  // Path and root are put together by hand, without admitted(), so that the link "d" is still a
  // component of the path when the move begins.
  auto st = move_to_trash(*store_, workspace_core::Scope::Code, {work_ / "d" / "doc.txt", work_}, "deleteFile");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), workspace_core::fs_error(base::IoError::from_errno(ELOOP)));
  EXPECT_EQ(read_file(base_ / "outside" / "doc.txt"), "outside");
  EXPECT_TRUE(index().empty());
}

// A folder on another file system than the store: /dev/shm when it is one.
class OtherFileSystem : public HistoryTest {
 protected:
  // The base class goes first because base_ must exist before its device number can be compared
  // with that of /dev/shm.
  void SetUp() override {
    HistoryTest::SetUp();
    char pattern[] = "/dev/shm/fhist-XXXXXX";
    struct stat shm {
    }, store{};
    if (::mkdtemp(pattern) == nullptr || ::stat(pattern, &shm) != 0 || ::stat(base_.c_str(), &store) != 0 ||
        shm.st_dev == store.st_dev) {
      std::fprintf(stderr, "skipped: /dev/shm is missing or on the store's file system\n");
      // Ends the whole process with the status for a skipped run, so no further test in it is
      // executed.
      std::_Exit(77);
    }
    other_ = pattern;
    // The items lie outside work_, so their folder is entered as a root of the Code scope as well.
    access_.insert_root(workspace_core::Scope::Code, other_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(other_, ec);
    HistoryTest::TearDown();
  }
  fs::path other_;
};

TEST_F(OtherFileSystem, AFolderArrivesWholeInTheTrashLinksAsLinks) {
  const fs::path item = other_ / "project";
  write_file(item / "a.txt", "alpha");
  write_file(item / "sub" / "deep" / "b.txt", "beta");
  fs::create_symlink("a.txt", item / "rel-link");
  fs::create_symlink("/nowhere/at/all", item / "dangling");
  fs::create_directory_symlink("sub", item / "dir-link");
  ASSERT_EQ(::mkfifo((item / "pipe").c_str(), 0640), 0);
  // The reference copy is made before the socket exists; otherwise the comparison below would
  // report the socket that the trash leaves out.
  ASSERT_EQ(shell("cp -a '" + item.string() + "' '" + (base_ / "before").string() + "'"), 0);
  // A socket has nothing to keep: it is left out with a line.
  const fs::path socket_path = item / "sock";
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  base::LogCapture log;
  ASSERT_TRUE(move_to_trash(*store_, workspace_core::Scope::Code, admitted(item), "deleteFile"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(item)));
  auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  const fs::path stored = folder() / "blobs" / *entries[0].blob;
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_FALSE(fs::exists(fs::symlink_status(stored / "sock")));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"file-history: Übersprungen, weder Datei, Ordner noch Verknüpfung: " +
                                                  socket_path.string()}));
  // A pipe is made anew, never opened.
  struct stat st {};
  ASSERT_EQ(::lstat((stored / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The pipe's type is checked above, and diff reports a difference even for two pipes, so both
  // are removed before comparing.
  fs::remove(stored / "pipe");
  fs::remove(base_ / "before" / "pipe");
  EXPECT_EQ(shell("diff -r --no-dereference '" + (base_ / "before").string() + "' '" + stored.string() + "'"), 0);
  // Files and links count their own size, folders and the pipe nothing: 5 + 4 + 5 + 15 + 3.
  EXPECT_EQ(entries[0].size, 32u);
}

TEST_F(OtherFileSystem, OverTheLimitTheItemIsDeletedForGoodWithANote) {
  const fs::path item = other_ / "big";
  sparse_file(item / "huge.bin", k150MiB);
  // The move reports success although nothing is kept; only the entry's missing blob and its note
  // tell the difference.
  ASSERT_TRUE(move_to_trash(*store_, workspace_core::Scope::Code, admitted(item), "deleteFile"));
  EXPECT_FALSE(fs::exists(item));
  auto entries = index();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, HistoryKind::Trash);
  EXPECT_EQ(entries[0].blob, std::nullopt);
  EXPECT_EQ(entries[0].size, k150MiB);
  EXPECT_EQ(entries[0].note,
            "Der Inhalt liegt auf einem anderen Dateisystem und ist mit 150 MB größer als die Sicherungsgrenze von 100 "
            "MB. Er wurde deshalb endgültig gelöscht und nicht in den Papierkorb verschoben.");
}

TEST_F(HistoryTest, ARefusedRenameIntoTheStoreLeavesALargeItemInPlace) {
  // The store's blob folder is read-only for the user who deletes; root passes every check.
  fs::permissions(base_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
  fs::create_directories(folder() / "blobs");
  fs::create_directories(work_ / "big");
  // Over the limit on purpose: if a refused rename were treated like one across file systems, this
  // item would be deleted for good.
  sparse_file(work_ / "big" / "huge.bin", k150MiB);
  if (::geteuid() == 0) {
    // Run as root, the test hands the tree to the unprivileged user, so that the read-only blobs
    // folder is the one obstacle. Otherwise the files already belong to the caller.
    for (const auto& p : {root_, folder(), folder() / "blobs", work_, work_ / "big", work_ / "big" / "huge.bin"}) {
      ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    }
  }
  ::chmod((folder() / "blobs").c_str(), 0500);
  auto got = run_as_nobody([&] {
    auto st = move_to_trash(*store_, workspace_core::Scope::Code, admitted(work_ / "big"), "deleteFile");
    return st ? std::string("deleted") : st.error();
  });
  ::chmod((folder() / "blobs").c_str(), 0700);
  // Checked only after the folder's mode is restored, since a failing ASSERT returns at once and
  // would leave it read-only.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "ZORV_FS_ERROR:accessDenied:Permission denied (os error 13)");
  EXPECT_EQ(fs::file_size(work_ / "big" / "huge.bin"), k150MiB);
  EXPECT_TRUE(index().empty());
}

TEST_F(HistoryTest, AFailedAppendPutsTheTrashedItemBack) {
  write_file(work_ / "doc.txt", "keep me");
  // The index cannot be written: its place is taken by a folder.
  fs::create_directories(folder() / "index.json" / "x");
  base::LogCapture log;
  // The entry is written after the item has moved, so the failed append has to undo the move and
  // not merely report it.
  auto st = move_to_trash(*store_, workspace_core::Scope::Code, admitted(work_ / "doc.txt"), "deleteFile");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "Der Verlauf ließ sich nicht schreiben, deshalb wurde nichts gelöscht.");
  EXPECT_EQ(read_file(work_ / "doc.txt"), "keep me");
}

TEST(LeafName, LastComponentOrTheWholePath) {
  EXPECT_EQ(leaf_name("/a/b.txt"), "b.txt");
  EXPECT_EQ(leaf_name("/a/b/"), "b");
  EXPECT_EQ(leaf_name("/"), "/");
  // ".." names no item, so the whole path is returned, as for the root.
  EXPECT_EQ(leaf_name("/a/.."), "/a/..");
  // The byte 0xFF never occurs in valid UTF-8 and comes back as U+FFFD, whose encoding is EF BF
  // BD.
  EXPECT_EQ(leaf_name(std::string("/a/\xff.txt")), "\xEF\xBF\xBD.txt");
}

}  // namespace
}  // namespace file_history::test
