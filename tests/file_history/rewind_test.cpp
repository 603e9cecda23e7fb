// Restores and rewinds: one agent turn, captured as the file tools capture it, is planned,
// rewound to the tree from before it and undone back to the tree after it.
#include <sys/stat.h>
#include <unistd.h>

#include "file_history/captures.h"
#include "file_history/restore.h"
#include "support/file_history/fixture.h"

namespace file_history::test {
namespace {

// Runs file operations the way an agent's tools do, with a history entry for each, and then takes
// them back. Captures before a write, captures of a move and moves to the trash create entries;
// restore_backup_entry and restore_trashed_entry reverse a single one, while rewind_where works
// through a selection, newest first. What a restore replaces is recorded in turn, so a restore or
// rewind can itself be undone. The Rewind tests mostly run a whole turn and compare the tree with
// copies made before and after it. The Restore tests take single entries, including refusals that
// must leave files and index as they were.
constexpr auto kCode = workspace_core::Scope::Code;

class Rewind : public HistoryTest {
 protected:
  // The base class runs first, since the work folder and the store come from it. The tree is
  // written without captures, so the history starts out empty.
  void SetUp() override {
    HistoryTest::SetUp();
    clock_.set_system(std::chrono::system_clock::time_point(std::chrono::milliseconds(1'750'000'000'000)));
    base::set_clock_for_testing(&clock_);
    // b.txt is private and run.sh executable, so a rewind that brings back the content but not the
    // permission bits is noticed.
    write_file(work_ / "b.txt", "b0");
    ::chmod((work_ / "b.txt").c_str(), 0600);
    write_file(work_ / "run.sh", "#!/bin/sh\necho 0\n");
    ::chmod((work_ / "run.sh").c_str(), 0755);
    write_file(work_ / "c.txt", "c0");
    write_file(work_ / "d" / "keep.txt", "k");
    write_file(work_ / "e" / "x.txt", "x");
    write_file(work_ / "e" / "sub" / "y.txt", "y");
    // A link inside the folder that the turn deletes: it has to come back as a link, not as a copy
    // of x.txt.
    fs::create_symlink("x.txt", work_ / "e" / "link");
    copy_to("before");
  }

  // cp -a keeps modes and links. The function returns void because ASSERT_EQ cannot be used in one
  // that returns a value.
  void copy_to(const std::string& name) {
    ASSERT_EQ(shell("cp -a '" + work_.string() + "' '" + (base_ / name).string() + "'"), 0);
  }
  // diff compares names, contents and link targets but not permission bits, so the tests check
  // modes separately.
  bool same_as(const std::string& name) {
    return shell("diff -r --no-dereference '" + (base_ / name).string() + "' '" + work_.string() + "'") == 0;
  }
  // Gives the next capture a later time than the last, which makes "newest first" a definite
  // order.
  void tick() { clock_.advance(std::chrono::milliseconds(1)); }
  // Has to run before the file is changed, as it captures what is on disk at that moment. For
  // a.txt there is nothing yet, and that absence is what later makes the rewind delete the file.
  void before_write(const fs::path& p, std::string_view op) {
    tick();
    auto id = capture_before_write_inner(*store_, kCode, admitted(p), op);
    ASSERT_TRUE(id) << id.error();
  }

  // One turn as the file tools run it, between opening and closing its lease.
  void agent_turn() {
    // Captures made while this lease is open belong to turn t1 of "conv"; the capture calls do not
    // name the turn themselves.
    auto lease = file_history_begin_write(*store_, kCode, "conv", "t1");
    before_write(work_ / "a.txt", "writeFile");
    write_file(work_ / "a.txt", "a1");
    before_write(work_ / "b.txt", "editFile");
    write_file(work_ / "b.txt", "b1");
    // A second edit of the same file. The plan still lists b.txt once, and the rewind has to reach
    // b0, not the b1 in between.
    before_write(work_ / "b.txt", "editFile");
    write_file(work_ / "b.txt", "b2");
    before_write(work_ / "run.sh", "editFile");
    write_file(work_ / "run.sh", "#!/bin/sh\necho 1\n");
    tick();
    fs::rename(work_ / "c.txt", work_ / "d" / "c.txt");
    // Unlike a write, a move is captured after it has happened: the entry needs the two paths, not
    // earlier content.
    ASSERT_TRUE(capture_move(*store_, kCode, work_ / "c.txt", work_ / "d" / "c.txt", "moveFile"));
    // Gives c.txt two things to take back, its content and its place. The plan shows them as a
    // single moveBack.
    before_write(work_ / "d" / "c.txt", "editFile");
    write_file(work_ / "d" / "c.txt", "c1");
    tick();
    ASSERT_TRUE(move_to_trash(*store_, kCode, admitted(work_ / "e"), "deleteFile"));
    auto taken = take_lease(*store_, lease);
    ASSERT_TRUE(taken);
    // Records how the turn's files look at its end. A later rewind needs this to tell the turn's
    // own result from an edit made afterwards.
    record_after_states(*store_, kCode, {taken->conversation_id, taken->turn_id}, taken->opened_at_ms);
    tick();
  }

  // The default is an empty set, which forces nothing, so files with a conflict are left alone.
  base::Result<RewindPlan> rewind(bool dry_run, std::optional<std::set<std::string>> force = std::set<std::string>{}) {
    return rewind_where(*store_, kCode, roots(), turns_selection({"conv"}, {"t1"}), dry_run, std::move(force));
  }
  // Selects by group, since the entries a rewind creates are reached through the id it returns and
  // not through the turn.
  base::Result<RewindPlan> undo(const std::string& group) {
    return rewind_where(*store_, kCode, roots(), undo_group_selection(group), false, std::nullopt);
  }
  std::string p(const char* name) const { return (work_ / name).string(); }

  base::FakeClock clock_;
};

// One token per file: name, action, conflict, restored and, if there is one, the error. Set beside
// the JSON below, the actions are 0 restore, 1 delete, 2 recreate and 3 moveBack. "b.txt:0:0:-" is
// thus a restore with conflict value 0 that was not carried out.
std::string summary(const RewindPlan& plan) {
  std::string out;
  for (const auto& f : plan.files) {
    out += f.name + ":" + std::to_string(int(f.action)) + ":" + (f.conflict ? std::to_string(int(*f.conflict)) : "-") +
           ":" + (f.restored ? "R" : "-") + (f.error ? ":" + *f.error : "") + " ";
  }
  return out;
}

TEST_F(Rewind, ATurnIsPlannedRewoundAndUndone) {
  agent_turn();
  copy_to("after");
  // Read before the dry run, so that a plan which writes to the index or announces a change is
  // caught.
  const std::string index_before = read_file(folder() / "index.json");
  const int events_before = changed_events();

  auto plan = rewind(true);
  ASSERT_TRUE(plan) << plan.error();
  // Newest first: the deletion of e, the move of c, the edits, the created file.
  EXPECT_EQ(rewind_plan_json(*plan),
            "{\"files\":["
            "{\"path\":\"" +
                p("e") +
                "\",\"name\":\"e\",\"action\":\"recreate\",\"conflict\":null,\"restored\":false,\"error\":null},"
                "{\"path\":\"" +
                p("d/c.txt") +
                "\",\"name\":\"c.txt\",\"action\":\"moveBack\",\"conflict\":null,\"restored\":false,\"error\":null},"
                "{\"path\":\"" +
                p("run.sh") +
                "\",\"name\":\"run.sh\",\"action\":\"restore\",\"conflict\":null,\"restored\":false,\"error\":null},"
                "{\"path\":\"" +
                p("b.txt") +
                "\",\"name\":\"b.txt\",\"action\":\"restore\",\"conflict\":null,\"restored\":false,\"error\":null},"
                "{\"path\":\"" +
                p("a.txt") +
                "\",\"name\":\"a.txt\",\"action\":\"delete\",\"conflict\":null,\"restored\":false,\"error\":null}"
                "],\"undoGroup\":null}");
  EXPECT_TRUE(same_as("after"));
  EXPECT_EQ(read_file(folder() / "index.json"), index_before);
  EXPECT_EQ(changed_events(), events_before);

  auto done = rewind(false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(summary(*done), "e:2:-:R c.txt:3:-:R run.sh:0:-:R b.txt:0:-:R a.txt:1:-:R ");
  ASSERT_TRUE(done->undo_group);
  EXPECT_TRUE(same_as("before"));
  // A private file stays private and a script stays executable.
  EXPECT_EQ(mode_of(work_ / "b.txt"), 0600u);
  EXPECT_EQ(mode_of(work_ / "run.sh"), 0755u);

  // An undo is a rewind of the rewind's own entries and returns a group as well, so it can be
  // reversed too.
  auto undone = undo(*done->undo_group);
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_TRUE(undone->undo_group);
  for (const auto& f : undone->files) EXPECT_TRUE(f.restored) << f.name << " " << f.error.value_or("");
  EXPECT_TRUE(same_as("after"));

  // The trash entry of e was consumed by the rewind.
  std::string trash_id;
  {
    auto all = index();
    for (const auto& e : all) {
      // The undo takes e away again and can leave a trash entry of its own, so the operation is
      // compared too, to single out the one the turn made.
      if (e.kind == HistoryKind::Trash && e.operation == "deleteFile") trash_id = e.id;
    }
  }
  EXPECT_TRUE(trash_id.empty());
}

// The user's text is not what the turn left in b.txt, so that file is held back. One conflict does
// not stop the others: the remaining four are still rewound.
TEST_F(Rewind, AnOutsideEditIsAConflictOnlyForcePathsOverrides) {
  agent_turn();
  write_file(work_ / "b.txt", "edited by the user");
  auto plan = rewind(true);
  ASSERT_TRUE(plan);
  EXPECT_EQ(summary(*plan), "e:2:-:- c.txt:3:-:- run.sh:0:-:- b.txt:0:0:- a.txt:1:-:- ");

  auto without = rewind(false);
  ASSERT_TRUE(without);
  EXPECT_EQ(summary(*without), "e:2:-:R c.txt:3:-:R run.sh:0:-:R b.txt:0:0:- a.txt:1:-:R ");
  EXPECT_EQ(read_file(work_ / "b.txt"), "edited by the user");

  auto forced = rewind(false, std::set<std::string>{p("b.txt")});
  ASSERT_TRUE(forced);
  // Everything else was done already; b.txt is now changed by the first rewind's entries.
  bool b_restored = false;
  for (const auto& f : forced->files) {
    if (f.name == "b.txt") b_restored = f.restored;
  }
  EXPECT_TRUE(b_restored) << summary(*forced);
  // Forcing goes back to the content from before the first of the turn's two edits, and the user's
  // text is overwritten.
  EXPECT_EQ(read_file(work_ / "b.txt"), "b0");
}

TEST_F(Rewind, EmptyChoicesAndAMissingStoreAnswerAsTheCommandsDo) {
  // Replaces the fixture's store with one that has no place to work in, so even a dry run gives an
  // error and not an empty plan.
  store_.emplace(&app_, std::nullopt);
  auto r = rewind(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Der Verlauf ist nicht verfügbar.");
}

// Backup and trash entries have separate restore functions. Using the wrong one is refused and
// leaves the entry usable; the right one consumes it, so a second lookup no longer finds it.
TEST_F(Rewind, ConsumedAndMismatchedEntriesAreRefusedWithTheirTexts) {
  write_file(work_ / "gone.txt", "g");
  ASSERT_TRUE(move_to_trash(*store_, kCode, admitted(work_ / "gone.txt"), "deleteFile"));
  const std::string id = index()[0].id;
  auto entry = find_entry(*store_, folder(), id);
  ASSERT_TRUE(entry);
  auto wrong = restore_backup_entry(*store_, folder(), kCode, roots(), *entry);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            "Dieser Eintrag liegt im Papierkorb — dafür ist die Papierkorb-Wiederherstellung zuständig.");
  auto back = restore_trashed_entry(*store_, folder(), kCode, roots(), *entry);
  ASSERT_TRUE(back) << back.error();
  // Nothing stood at the old place, so nothing was replaced and the result carries no undo entry.
  EXPECT_EQ(restore_result_json(*back),
            "{\"path\":\"" + p("gone.txt") + "\",\"name\":\"gone.txt\",\"removed\":false,\"undoEntryId\":null}");
  EXPECT_EQ(read_file(work_ / "gone.txt"), "g");
  auto again = find_entry(*store_, folder(), id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Der Eintrag wurde nicht gefunden.");
}

// The copy is taken at mode 04700 and comes back as 0700: the owner's bits are kept and the
// set-user-id bit is dropped.
TEST_F(Rewind, RestoringABackupKeepsTheCopysPermissionBitsWithoutSetId) {
  write_file(work_ / "secret", "s0");
  ::chmod((work_ / "secret").c_str(), 04700);
  auto id = capture_before_write_inner(*store_, kCode, admitted(work_ / "secret"), "editFile");
  // Two layers are checked before **id is used: the call can fail, and a successful call can still
  // give no id.
  ASSERT_TRUE(id && *id);
  write_file(work_ / "secret", "s1");
  ::chmod((work_ / "secret").c_str(), 0644);
  auto entry = find_entry(*store_, folder(), **id);
  ASSERT_TRUE(entry);
  auto r = restore_backup_entry(*store_, folder(), kCode, roots(), *entry);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(work_ / "secret"), "s0");
  EXPECT_EQ(mode_of(work_ / "secret"), 0700u);
  ASSERT_TRUE(r->undo_entry_id);
  // The undo entry brings back what the restore replaced.
  auto undo_entry = find_entry(*store_, folder(), *r->undo_entry_id);
  ASSERT_TRUE(undo_entry);
  ASSERT_TRUE(restore_backup_entry(*store_, folder(), kCode, roots(), *undo_entry));
  EXPECT_EQ(read_file(work_ / "secret"), "s1");
  EXPECT_EQ(mode_of(work_ / "secret"), 0644u);
}

TEST_F(Rewind, ATrashedFileOverAFolderIsRefusedAndLeavesNoTemporary) {
  write_file(work_ / "t.txt", "kept");
  ASSERT_TRUE(move_to_trash(*store_, kCode, admitted(work_ / "t.txt"), "deleteFile"));
  auto entry = find_entry(*store_, folder(), index().back().id);
  ASSERT_TRUE(entry);
  // The folder now at the file's old place is not empty, so replacing it would destroy something;
  // the check on inner shows that it survives.
  fs::create_directories(work_ / "t.txt" / "inner");
  auto r = restore_trashed_entry(*store_, folder(), kCode, roots(), *entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Am ursprünglichen Ort liegt bereits ein Ordner. Benenne ihn um und versuche es noch einmal.");
  // None of the tree's own names starts with a dot, so one that does would be a temporary left
  // behind by the refused restore.
  for (const auto& e : fs::directory_iterator(work_)) EXPECT_FALSE(e.path().filename().string().starts_with("."));
  EXPECT_TRUE(fs::is_directory(work_ / "t.txt" / "inner"));
}

}  // namespace
}  // namespace file_history::test

namespace file_history::test {
namespace {

class Restore : public HistoryTest {
 protected:
  // Looks the entry up afresh. A missing one fails the test through EXPECT_TRUE and gives an empty
  // entry, because ASSERT macros cannot be used in a function that returns a value.
  FileHistoryEntry only(std::string_view id) {
    auto e = find_entry(*store_, folder(), id);
    EXPECT_TRUE(e) << e.error();
    return e ? *e : FileHistoryEntry{};
  }
};

TEST_F(Restore, ABackupOfADeletedFileWritesItAgainAndItsUndoRemovesIt) {
  write_file(work_ / "f.txt", "v0");
  auto id = capture_before_write_inner(*store_, kCode, admitted(work_ / "f.txt"), "editFile");
  ASSERT_TRUE(id && *id);
  // Removed directly, with no capture, so the restore finds nothing at the place.
  fs::remove(work_ / "f.txt");
  auto r = restore_backup_entry(*store_, folder(), kCode, roots(), only(**id));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(work_ / "f.txt"), "v0");
  ASSERT_TRUE(r->undo_entry_id);
  auto undo = only(*r->undo_entry_id);
  // Undoing a restore into an empty place means removing the file again, and this flag is how the
  // entry says so.
  EXPECT_FALSE(undo.existed_before);
  auto removed = restore_backup_entry(*store_, folder(), kCode, roots(), undo);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->removed);
  EXPECT_FALSE(fs::exists(work_ / "f.txt"));
}

TEST_F(Restore, RefusalsLeaveEverythingInPlace) {
  // A move whose destination was moved on, and one whose former place is taken.
  write_file(work_ / "m1", "1");
  fs::rename(work_ / "m1", work_ / "m1-moved");
  auto gone = capture_move(*store_, kCode, work_ / "m1", work_ / "m1-moved", "moveFile");
  // Moved on without a capture, so the entry still points to m1-moved, where nothing is left.
  fs::rename(work_ / "m1-moved", work_ / "elsewhere");
  write_file(work_ / "m2", "2");
  fs::rename(work_ / "m2", work_ / "m2-moved");
  auto taken = capture_move(*store_, kCode, work_ / "m2", work_ / "m2-moved", "moveFile");
  // Moving m2-moved back would overwrite this file, so the restore has to refuse.
  write_file(work_ / "m2", "new file");
  // A backup without content, and a trashed folder whose place is taken.
  sparse_file(work_ / "huge", kBackupLimit + 1);
  auto huge = capture_before_write_inner(*store_, kCode, admitted(work_ / "huge"), "writeFile");
  write_file(work_ / "dir" / "x", "x");
  ASSERT_TRUE(move_to_trash(*store_, kCode, admitted(work_ / "dir"), "deleteFile"));
  const std::string trashed = index().back().id;
  write_file(work_ / "dir", "a file now");
  ASSERT_TRUE(gone && taken && huge && *huge);

  struct Case {
    std::string id;
    // Selects the restore function, not the kind of entry; the last two cases pair an entry with
    // the other kind's function.
    bool trash;
    std::string error;
  } cases[] = {
      {*gone, false, "Die verschobene Datei liegt nicht mehr an ihrem Zielort."},
      {*taken, false, "Am ursprünglichen Ort liegt bereits etwas. Benenne es um und versuche es noch einmal."},
      {**huge, false, "Die Datei ist mit 100 MB größer als die Sicherungsgrenze von 100 MB und wurde nicht gesichert."},
      {trashed, true, "Am ursprünglichen Ort liegt bereits ein Ordner. Benenne ihn um und versuche es noch einmal."},
      {trashed, false, "Dieser Eintrag liegt im Papierkorb — dafür ist die Papierkorb-Wiederherstellung zuständig."},
      {*gone, true, "Dieser Eintrag liegt nicht im Papierkorb."},
  };
  // Read once all four entries exist. Being equal afterwards shows that a refusal neither uses up
  // an entry nor adds an undo entry.
  const std::string index_before = read_file(folder() / "index.json");
  for (const auto& c : cases) {
    auto entry = only(c.id);
    auto r = c.trash ? restore_trashed_entry(*store_, folder(), kCode, roots(), entry)
                     : restore_backup_entry(*store_, folder(), kCode, roots(), entry);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read_file(folder() / "index.json"), index_before);
  EXPECT_EQ(read_file(work_ / "m2"), "new file");
  EXPECT_EQ(read_file(work_ / "m2-moved"), "2");
  EXPECT_EQ(read_file(work_ / "dir"), "a file now");
}

// Between resolving an entry's path and acting on it, the folder on the way is replaced by a link
// to a folder outside the workspace: the restore is refused as a path outside is, and nothing
// outside is written, moved or created.
TEST_F(Restore, AFolderSwappedForALinkAfterResolutionKeepsTheRestoreInside) {
  const fs::path outside = base_ / "outside";
  fs::create_directories(outside);
  write_file(work_ / "sub" / "f.txt", "v0");
  auto backup = capture_before_write_inner(*store_, kCode, {work_ / "sub" / "f.txt", work_}, "editFile");
  write_file(work_ / "sub" / "t.txt", "trashed");
  ASSERT_TRUE(move_to_trash(*store_, kCode, {work_ / "sub" / "t.txt", work_}, "deleteFile"));
  const std::string trashed = index().back().id;
  write_file(work_ / "sub" / "m-moved", "moved");
  // sub/m never existed. The capture takes the two paths as given, and the entry then describes a
  // move from m to m-moved.
  auto moved = capture_move(*store_, kCode, work_ / "sub" / "m", work_ / "sub" / "m-moved", "moveFile");
  ASSERT_TRUE(backup && *backup && moved);

  // The swap comes after the last path the restore resolves (a move resolves two). Outside, a
  // decoy under the moved item's name would be moved or replaced by a restore that follows it.
  struct Case {
    std::string id;
    bool trash;
    int swap_after;
  } cases[] = {{**backup, false, 1}, {trashed, true, 1}, {*moved, false, 2}};
  for (const auto& c : cases) {
    auto entry = only(c.id);
    // Each case starts with the decoy as the sole content outside, so anything a restore adds,
    // removes or replaces there shows up.
    fs::remove_all(outside);
    write_file(outside / "m-moved", "decoy");
    int resolved = 0;
    // Runs after each path is resolved and swaps at the last one, so resolving sees the real
    // folder and the action that follows meets the link.
    testing::after_target_resolved([&] {
      if (++resolved != c.swap_after) return;
      // Set aside rather than deleted, so the real folder and its files can be put back for the
      // next case.
      fs::rename(work_ / "sub", base_ / "inside-aside");
      fs::create_directory_symlink(outside, work_ / "sub");
    });
    auto r = c.trash ? restore_trashed_entry(*store_, folder(), kCode, roots(), entry)
                     : restore_backup_entry(*store_, folder(), kCode, roots(), entry);
    // The hook refers to variables of this round of the loop, so it is removed before they go.
    testing::after_target_resolved({});
    // Makes sure the swap took place and no path was resolved after it; otherwise the refusal
    // would prove nothing about the gap between resolving and acting.
    ASSERT_EQ(resolved, c.swap_after) << c.id;
    // Removes the link itself, not the folder it leads to.
    fs::remove(work_ / "sub");
    fs::rename(base_ / "inside-aside", work_ / "sub");
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error(), workspace_access::texts::kOutsideRoots) << c.id;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"m-moved"}) << c.id;
    EXPECT_EQ(read_file(outside / "m-moved"), "decoy") << c.id;
  }
  EXPECT_EQ(read_file(work_ / "sub" / "f.txt"), "v0");
  EXPECT_EQ(read_file(work_ / "sub" / "m-moved"), "moved");
  // The trashed content is still stored under the entry's id, so the refused restore has not used
  // it up.
  EXPECT_TRUE(fs::exists(folder() / "blobs" / trashed));
}

}  // namespace
}  // namespace file_history::test
