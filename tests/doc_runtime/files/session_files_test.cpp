// The session file operations on real session folders: model paths both ways, the write rule and
// quota, writes, edits, views, output listing, the QA ledger and imports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <set>

#include <fmt/format.h>

#include "base/sha256.h"
#include "base/temp_home.h"
#include "doc_runtime/sessions/delivery.h"
#include "doc_runtime/sessions/internal/file_helpers.h"
#include "doc_runtime/sessions/file_ops.h"
#include "doc_runtime/sessions/imports.h"
#include "doc_runtime/sessions/internal/ledger_path.h"
#include "doc_runtime/sessions/qa_ledger.h"
#include "doc_runtime/sessions/session.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "workspace_access/access_state.h"
#include "workspace_access/file_write_locks.h"

namespace {

namespace fs = std::filesystem;
namespace files = doc_runtime::files;
namespace qa = doc_runtime::qa_ledger;
using doc_runtime::DocErrorCode;
using doc_runtime::session::RuntimeKind;
using doc_runtime::session::Session;
using doc_runtime::session::SessionArea;

// A file that can't be opened reads as an empty string, because the iterator over a stream that
// failed to open is at its end at once. Comparisons against non-empty text therefore also catch a
// missing file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Parent folders are made on the way and an existing file is cut to the new bytes, so one call
// both plants a file and resets it between rounds. Binary mode keeps \r\n and invalid UTF-8
// exactly as given.
void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives each test its own temporary tree: sessions are opened below runtime_root_, while outside_
// is a sibling folder that no session may reach. The tests compare what the operations answer with
// what is really on disk.
class SessionFiles : public ::testing::Test {
 protected:
  // The temporary path is made canonical first, since a link in it would make the expected host
  // paths differ from resolved ones. outside_ has to exist, because links in several tests point
  // at it.
  void SetUp() override {
    runtime_root_ = fs::canonical(tmp_.path()) / "doc-runtime";
    outside_ = fs::canonical(tmp_.path()) / "outside";
    fs::create_directories(outside_);
  }
  // EXPECT is used since gtest's ASSERT macros return without a value and can't stand in a
  // function that returns a Session. The default id is the one the ledger tests pass to
  // ledger_path.
  Session open(RuntimeKind kind, std::string_view id = "conv-1") {
    auto s = doc_runtime::session::open_under(runtime_root_, id, kind);
    EXPECT_TRUE(s) << (s ? "" : s.error().message);
    return *s;
  }

  // Declared first and so destroyed last: the folder tree outlives the other members.
  base::TempDir tmp_;
  fs::path runtime_root_;
  fs::path outside_;
  // One set of locks serves all writers in a test. The concurrent edit test depends on this
  // sharing: its threads must meet at the same lock for the same file.
  workspace_access::FileWriteLocks locks_;
};

TEST_F(SessionFiles, VmPathTable) {
  const Session s = open(RuntimeKind::Vm);
  const std::string outside_msg = "Der Pfad liegt nicht in der Dokumentumgebung dieses Dialogs: ";
  struct Case {
    std::string path;
    std::optional<SessionArea> area;  // nullopt: refused
    fs::path host;
    std::string message = {};
  };
  // Refusals quote the path as the caller wrote it, not the folded form. The NUL case passes its
  // length, 26, because a string built from the bare literal would end at the NUL and become the
  // valid path outputs/a. The /tmp case has a message of its own, which names the folders that can
  // be reached.
  const std::vector<Case> cases = {
      {"/mnt/user-data/outputs/../uploads/a.txt", SessionArea::Uploads, s.uploads / "a.txt"},
      {"\\mnt\\user-data\\outputs\\x", SessionArea::Outputs, s.outputs / "x"},
      {"/mnt/user-data", SessionArea::Root, s.root},
      {"/mnt/user-data/outputs", SessionArea::Outputs, s.outputs},
      {"/mnt/skills/foo/SKILL.md", SessionArea::Skills, s.skills / "foo" / "SKILL.md"},
      {"/mnt/user-data/../../../etc", std::nullopt, {}, outside_msg + "/mnt/user-data/../../../etc"},
      {"/mnt/user-data/outputs/../../../etc", std::nullopt, {}, outside_msg + "/mnt/user-data/outputs/../../../etc"},
      {"/mnt/user-data/tmp/x", std::nullopt, {}, outside_msg + "/mnt/user-data/tmp/x"},
      {"/mnt/user-data/Outputs/x", std::nullopt, {}, outside_msg + "/mnt/user-data/Outputs/x"},
      {"/mnt/x", std::nullopt, {}, outside_msg + "/mnt/x"},
      {"/mnt", std::nullopt, {}, outside_msg + "/mnt"},
      {"/", std::nullopt, {}, outside_msg + "/"},
      {"mnt/user-data/outputs/x", std::nullopt, {}, outside_msg + "mnt/user-data/outputs/x"},
      {std::string("/mnt/user-data/outputs/a\0b", 26), std::nullopt, {}},
      {"/tmp/x",
       std::nullopt,
       {},
       "/tmp gibt es nur innerhalb der VM; vom Host aus sind nur /mnt/user-data/uploads, /mnt/user-data/outputs und "
       "/mnt/skills erreichbar."},
  };
  // One loop checks both outcomes: a row with an area must resolve to exactly that area and host
  // path, and a row without one must fail with PathOutsideSession.
  for (const auto& c : cases) {
    auto got = s.resolve(c.path);
    if (c.area) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message;
      EXPECT_EQ(got->area, *c.area) << c.path;
      EXPECT_EQ(got->host, c.host) << c.path;
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().code, DocErrorCode::PathOutsideSession) << c.path;
      // The NUL row carries no message, so for it the error code alone is checked.
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().message, c.message);
      }
    }
  }
}

// Covers two separate gates: resolve decides whether a path belongs to the session at all, and
// writable then decides whether its area and the file itself may be written.
TEST_F(SessionFiles, LinksLeadingOutAreRefusedAndWritesAreConfined) {
  const Session s = open(RuntimeKind::Vm);
  // The link sits inside outputs but its target doesn't, so a check of the path text alone would
  // let it pass. x.txt doesn't exist in the target, and the refusal must not depend on that.
  fs::create_directory_symlink(outside_, s.outputs / "escape");
  auto through = s.resolve("/mnt/user-data/outputs/escape/x.txt");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().code, DocErrorCode::PathOutsideSession);

  // Skills can be resolved, because reading them is allowed; the write rule refuses them
  // afterwards with a code of its own, PathReadOnly.
  auto skills = s.resolve("/mnt/skills/foo/SKILL.md");
  ASSERT_TRUE(skills);
  auto refused = s.writable(*skills, "/mnt/skills/foo/SKILL.md");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, DocErrorCode::PathReadOnly);
  EXPECT_EQ(refused.error().message,
            "Hier darf nicht geschrieben werden (nur uploads, outputs und tmp): /mnt/skills/foo/SKILL.md");

  // A file that doesn't exist yet must pass both gates, or nothing new could ever be created.
  auto fresh = s.resolve("/mnt/user-data/outputs/new.txt");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(s.writable(*fresh, "/mnt/user-data/outputs/new.txt"));
  // A link to a file inside the session is still a link.
  spit(s.outputs / "real.txt", "x");
  fs::create_symlink(s.outputs / "real.txt", s.outputs / "alias.txt");
  // Built by hand instead of through resolve, so that writable has to notice the link without help
  // from an earlier check.
  const doc_runtime::session::ResolvedPath alias{s.outputs / "alias.txt", SessionArea::Outputs};
  EXPECT_EQ(s.writable(alias, "a").error().code, DocErrorCode::PathOutsideSession);
}

// A local session takes real host paths, so its tmp folder is reachable here although the VM table
// refuses /mnt/user-data/tmp/x. Relative paths are refused rather than joined to some working
// folder.
TEST_F(SessionFiles, LocalPathsAreHostPaths) {
  const Session s = open(RuntimeKind::Local);
  auto relative = s.resolve("uploads/a.txt");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message, "Der Pfad muss absolut sein: uploads/a.txt");
  auto tmp = s.resolve((s.tmp / "x").string());
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->area, SessionArea::Tmp);
  EXPECT_TRUE(s.writable(*tmp, "x"));
  auto root = s.resolve(s.root.string());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->area, SessionArea::Root);
  auto elsewhere = s.resolve(outside_.string());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().code, DocErrorCode::PathOutsideSession);
  // Model form and host form are the same in a local session, so the path comes back unchanged.
  EXPECT_EQ(s.runtime_path(s.outputs / "a.pdf"), (s.outputs / "a.pdf").string());
}

// The reverse of resolve: the host prefix of a known area is exchanged for its /mnt form and the
// rest is kept. Results shown to the model rely on this mapping.
TEST_F(SessionFiles, RuntimePathGoesBackToTheModelForm) {
  const Session s = open(RuntimeKind::Vm);
  EXPECT_EQ(s.runtime_path(s.outputs), "/mnt/user-data/outputs");
  EXPECT_EQ(s.runtime_path(s.outputs / "a" / "b.pdf"), "/mnt/user-data/outputs/a/b.pdf");
  EXPECT_EQ(s.runtime_path(s.uploads / "a.pdf"), "/mnt/user-data/uploads/a.pdf");
  EXPECT_EQ(s.runtime_path(s.root), "/mnt/user-data");
  EXPECT_EQ(s.runtime_path(s.skills / "x" / "SKILL.md"), "/mnt/skills/x/SKILL.md");
  // A path that belongs to no area has no model form and is returned as the host path.
  EXPECT_EQ(s.runtime_path(outside_ / "f"), (outside_ / "f").string());
}

// The three areas add up to 1,000,000,000 + 1,000,000,000 + 147,483,000 = 2,147,483,000 bytes.
// Another 648 reach 2^31 exactly and still fit; 649 are one too many. The limit is thus inclusive,
// and tmp counts towards it like uploads and outputs.
TEST_F(SessionFiles, QuotaHoldsAtTwoToTheThirtyOneBytes) {
  const Session s = open(RuntimeKind::Vm);
  // Sparse files: the quota counts sizes, not blocks.
  for (const auto& [p, n] : std::vector<std::pair<fs::path, std::uintmax_t>>{
           {s.uploads / "a", 1'000'000'000}, {s.outputs / "b", 1'000'000'000}, {s.tmp / "c", 147'483'000}}) {
    spit(p, "");
    // Growing an empty file by resize gives it a size without writing data, so the test needs no
    // two gigabytes of disk where the file system supports sparse files.
    fs::resize_file(p, n);
  }
  EXPECT_TRUE(s.check_quota(648));
  auto over = s.check_quota(649);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, DocErrorCode::QuotaExceeded);
  EXPECT_EQ(over.error().message, "Der Speicher dieses Dialogs in der Dokumentumgebung ist voll (2 GB).");
}

// The call with Create::No has to come first: once Create::Yes has made a/b, the missing-folder
// case can't be seen any more. The error names the whole requested path, not the folder that was
// missing.
TEST_F(SessionFiles, ParentDirMakesFoldersOnlyWhenAsked) {
  const Session s = open(RuntimeKind::Vm);
  auto r = s.resolve("/mnt/user-data/outputs/a/b/c.txt");
  ASSERT_TRUE(r);
  auto without = s.parent_dir(*r, "/mnt/user-data/outputs/a/b/c.txt", doc_runtime::safe_fs::Create::No);
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message, "Nicht gefunden: /mnt/user-data/outputs/a/b/c.txt");
  auto with = s.parent_dir(*r, "/mnt/user-data/outputs/a/b/c.txt", doc_runtime::safe_fs::Create::Yes);
  ASSERT_TRUE(with);
  // The second half of the pair is the bare file name, to be used relative to the opened parent.
  // The file itself isn't made here.
  EXPECT_EQ(with->second, "c.txt");
  EXPECT_TRUE(fs::is_directory(s.outputs / "a" / "b"));
}

// Walks through a write to a new folder, to a read-only area, over an existing file and onto a
// folder. The later steps use what the first one left on disk.
TEST_F(SessionFiles, WriteMakesItsFolderAndKeepsAMode) {
  const Session s = open(RuntimeKind::Vm);
  auto w = files::write_file(s, locks_, "/mnt/user-data/outputs/new/report.md", "hello");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->json(), R"({"path":"/mnt/user-data/outputs/new/report.md","bytes":5})");
  EXPECT_EQ(slurp(s.outputs / "new" / "report.md"), "hello");

  auto ro = files::write_file(s, locks_, "/mnt/skills/x.md", "x");
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().code, DocErrorCode::PathReadOnly);

  spit(s.outputs / "run.sh", "#!/bin/sh\n");
  // The file's mode is set before the overwrite. A write that puts a new file in place of the old
  // one would lose the execute bits unless it carried the mode over.
  fs::permissions(s.outputs / "run.sh", fs::perms(0755));
  ASSERT_TRUE(files::write_file(s, locks_, "/mnt/user-data/outputs/run.sh", "#!/bin/sh\necho hi\n"));
  EXPECT_EQ(static_cast<int>(fs::status(s.outputs / "run.sh").permissions()) & 0777, 0755);

  // "new" is the folder made by the first write above. A write must refuse it with a clear message
  // instead of replacing it.
  auto folder = files::write_file(s, locks_, "/mnt/user-data/outputs/new", "x");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message, "Der Pfad ist ein Ordner, keine Datei.");
}

// Runs write, edit, view and listing through the same link, since each one opens files on its own
// account and has to hold the border itself.
TEST_F(SessionFiles, ALinkToAFolderOutsideLeadsNoOperationOut) {
  const Session s = open(RuntimeKind::Vm);
  spit(outside_ / "secret.txt", "secret");
  fs::create_directory_symlink(outside_, s.outputs / "link");
  const std::string through = "/mnt/user-data/outputs/link/secret.txt";
  auto w = files::write_file(s, locks_, "/mnt/user-data/outputs/link/new.txt", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, DocErrorCode::PathOutsideSession);
  // The edit would match the outside file's text, so PathOutsideSession can't be mistaken for an
  // edit that found nothing.
  auto e = files::str_replace(s, locks_, through, {{"secret", "changed"}});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().code, DocErrorCode::PathOutsideSession);
  auto v = files::view(s, through, {}, {});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, DocErrorCode::PathOutsideSession);
  auto l = files::list_outputs(s, {"/mnt/user-data/outputs/link"});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, DocErrorCode::PathOutsideSession);
  // The error codes alone wouldn't prove that nothing happened, so the outside folder is checked
  // for changed content and for a new file.
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  // Listing outputs itself leaves the link out instead of following it.
  auto all = files::list_outputs(s, {"/mnt/user-data/outputs"});
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// Each row writes a fresh file, applies its edits and compares either the new text or the error.
// Edits run in order on the result of the one before, and a failure in any of them leaves the file
// as it was.
TEST_F(SessionFiles, StrReplaceTable) {
  const Session s = open(RuntimeKind::Vm);
  struct Case {
    std::string before;
    std::vector<files::Edit> edits;
    std::string after;  // empty with an error
    std::string error = {};
  };
  // "aaa" with "aa" to "b" gives "ba": matches are counted without overlap, so "aa" counts once.
  // "one two" first becomes "1 two", which the second edit then finds. In "x y z" the first edit
  // would succeed, but the second fails and nothing is written. Line endings aren't adapted:
  // "a\nb" doesn't match "a\r\nb".
  const std::vector<Case> cases = {
      {"aaa", {{"aa", "b"}}, "ba"},
      {"a a", {{"a", "b"}}, "", "Änderung 1: oldStr kommt mehrfach vor; bitte mehr Kontext angeben."},
      {"one two", {{"one", "1"}, {"1 two", "done"}}, "done"},
      {"x y z", {{"x", "X"}, {"missing", "?"}, {"z", "Z"}}, "", "Änderung 2: oldStr kommt in der Datei nicht vor."},
      {"a\r\nb", {{"a\nb", "c"}}, "", "Änderung 1: oldStr kommt in der Datei nicht vor."},
      {"a\r\nb", {{"a\r\nb", "c"}}, "c"},
      {"abc", {{"", "x"}}, "", "Änderung 1: oldStr ist leer."},
      {"\xff\xfe", {{"a", "b"}}, "", "Die Datei ist keine UTF-8-Textdatei."},
  };
  for (const auto& c : cases) {
    spit(s.outputs / "f.txt", c.before);
    // Taken before the edit, so a refused edit can be shown to have left the bytes untouched.
    const std::string digest = base::sha256_hex(slurp(s.outputs / "f.txt"));
    auto got = files::str_replace(s, locks_, "/mnt/user-data/outputs/f.txt", c.edits);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.before << ": " << got.error().message;
      EXPECT_EQ(got->edits_applied, c.edits.size());
      EXPECT_EQ(slurp(s.outputs / "f.txt"), c.after);
    } else {
      ASSERT_FALSE(got) << c.before;
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(base::sha256_hex(slurp(s.outputs / "f.txt")), digest) << "changed: " << c.before;
    }
  }
  // One list too long, with 51 edits, and one empty. Both are aimed at a file that doesn't exist,
  // so the answer about the count shows that the number of edits is checked before the file is
  // looked for.
  const std::vector<std::vector<files::Edit>> counts = {std::vector<files::Edit>(51, files::Edit{"a", "b"}), {}};
  for (const auto& edits : counts) {
    auto refused = files::str_replace(s, locks_, "/mnt/user-data/outputs/missing.txt", edits);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, DocErrorCode::EditNotFound);
    EXPECT_EQ(refused.error().message, "Bitte 1 bis 50 Änderungen angeben.");
  }
}

// A NUL within the first 8192 bytes makes a file binary. Index 8191 is the last byte inside that
// window and index 8192 the first one beyond it, so the second file still counts as text.
TEST_F(SessionFiles, ViewTellsTextBinaryAndFoldersApart) {
  const Session s = open(RuntimeKind::Vm);
  std::string nul_early(9000, 'a');
  nul_early[8191] = '\0';
  std::string nul_late(9000, 'a');
  nul_late[8192] = '\0';
  spit(s.outputs / "early.dat", nul_early);
  spit(s.outputs / "late.dat", nul_late);
  spit(s.outputs / "empty.txt", "");
  auto early = files::view(s, "/mnt/user-data/outputs/early.dat", {}, {});
  ASSERT_TRUE(early);
  EXPECT_EQ(early->json(), R"({"kind":"binary","path":"/mnt/user-data/outputs/early.dat","size":9000})");
  auto late = files::view(s, "/mnt/user-data/outputs/late.dat", {}, {});
  ASSERT_TRUE(late);
  EXPECT_TRUE(std::holds_alternative<files::ViewText>(late->body));
  // An empty file is text with zero lines, not one empty line.
  auto empty = files::view(s, "/mnt/user-data/outputs/empty.txt", {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(
      empty->json(),
      R"({"kind":"text","path":"/mnt/user-data/outputs/empty.txt","content":"","totalLines":0,"truncated":false})");

  // A view gives the same explanation for /tmp as resolve does.
  auto tmp = files::view(s, "/tmp", {}, {});
  ASSERT_FALSE(tmp);
  EXPECT_TRUE(tmp.error().message.starts_with("/tmp gibt es nur innerhalb der VM"));

  const fs::path many = s.outputs / "many";
  // Starting at 1000 gives the numbers equal width, so byte order and number order agree and the
  // expected positions can be worked out.
  for (int i = 0; i < 600; ++i) spit(many / ("f" + std::to_string(1000 + i)), "x");
  for (const char* d : {"zz", "aa", "mm"}) fs::create_directories(many / d);
  // Temporary names of unfinished writes must not be listed. A dot sorts before "f", so if they
  // were shown they would take the places after the folders and push f1000 away from index 3.
  spit(many / ".zorv-write-0123.tmp", "t");
  spit(many / ".zorivu-tmp-save-1", "t");
  auto listing = files::view(s, "/mnt/user-data/outputs/many", {}, {});
  ASSERT_TRUE(listing);
  const auto& entries = std::get<files::ViewDirectory>(listing->body).entries;
  // Of 603 visible entries 500 are returned. Folders come first, each group by name: three folders
  // fill indexes 0 to 2, which leaves 497 files, from f1000 to f1496.
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries[0].name, "aa");
  EXPECT_EQ(entries[1].name, "mm");
  EXPECT_EQ(entries[2].name, "zz");
  EXPECT_EQ(entries[3].name, "f1000");
  EXPECT_EQ(entries[499].name, "f1496");
  EXPECT_TRUE(entries[0].is_dir);
  EXPECT_EQ(entries[3].size, 1u);
}

// Of the 30 files r10 to r39 the first 21 are returned. The hidden file would sort before r10, so
// finding r10 at index 0 shows that it was skipped.
TEST_F(SessionFiles, ListOutputsGathersTwentyOneDistinctFiles) {
  const Session s = open(RuntimeKind::Vm);
  for (int i = 0; i < 30; ++i) spit(s.outputs / "batch" / ("r" + std::to_string(10 + i) + ".pdf"), std::to_string(i));
  spit(s.outputs / "batch" / ".hidden", "h");
  auto listed = files::list_outputs(s, {"/mnt/user-data/outputs/batch"});
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 21u);
  EXPECT_EQ((*listed)[0].runtime_path, "/mnt/user-data/outputs/batch/r10.pdf");
  // File r10 was written in the first pass of the loop and holds the text "0"; the digest is taken
  // from the content, not from the name.
  EXPECT_EQ((*listed)[0].sha256, base::sha256_hex("0"));
  EXPECT_EQ((*listed)[0].host_path, (s.outputs / "batch" / "r10.pdf").string());

  // The same file named twice is listed once.
  auto twice = files::list_outputs(s, {"/mnt/user-data/outputs/batch/r11.pdf", "/mnt/user-data/outputs/batch/r11.pdf"});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 1u);

  // x.pdf was never created, yet the answer is about the area: that check comes before any look
  // for the file.
  auto uploads = files::list_outputs(s, {"/mnt/user-data/uploads/x.pdf"});
  ASSERT_FALSE(uploads);
  EXPECT_EQ(uploads.error().message, "Nur Dateien unter outputs lassen sich übergeben: /mnt/user-data/uploads/x.pdf");
}

// Two snapshots are compared, one before and one after the changes. The removed file, the
// untouched file and the temporary write file must not appear; files in subfolders must.
TEST_F(SessionFiles, SnapshotsReportNewAndChangedOutputs) {
  const Session s = open(RuntimeKind::Vm);
  spit(s.outputs / "keep.txt", "k");
  spit(s.outputs / "gone.txt", "g");
  const auto before = files::snapshot_outputs(s);
  spit(s.outputs / "a.docx", "a");
  spit(s.outputs / "sub" / "b.pdf", "b");
  spit(s.outputs / ".zorv-write-1.tmp", "t");
  fs::remove(s.outputs / "gone.txt");
  const auto after = files::snapshot_outputs(s);
  EXPECT_EQ(files::changed_outputs(s, before, after),
            (std::vector<std::string>{"/mnt/user-data/outputs/a.docx", "/mnt/user-data/outputs/sub/b.pdf"}));
}

// --- the QA ledger ---

std::string digest_of(char c) { return std::string(64, c); }

// Entries are judged one by one: the call succeeds although two of its three entries are dropped.
// One digest has 63 characters, the other has the right 64 but ends in "g", which is no hex digit.
TEST_F(SessionFiles, LedgerStoresLowerCaseDigestsAndSkipsMalformedOnes) {
  const Session s = open(RuntimeKind::Vm);
  ASSERT_TRUE(
      qa::record(s.root, {{"/mnt/user-data/outputs/a.docx", digest_of('A'), qa::QaStatus::Passed},
                          {"/mnt/user-data/outputs/b.docx", std::string(63, 'a'), qa::QaStatus::Passed},
                          {"/mnt/user-data/outputs/c.docx", std::string(63, 'a') + "g", qa::QaStatus::Passed}}));
  const auto ledger = qa::load(qa::ledger_path(runtime_root_, "conv-1"));
  ASSERT_EQ(ledger.size(), 1u);
  EXPECT_EQ(ledger.at("/mnt/user-data/outputs/a.docx").sha256, digest_of('a'));
  // The lookup takes upper case too, although the ledger stores lower case; without that, the
  // spelling of a digest would decide whether its status is found.
  EXPECT_EQ(qa::status_of(s.root, digest_of('A')), qa::QaStatus::Passed);
  EXPECT_EQ(qa::status_of(s.root, digest_of('b')), std::nullopt);
  // The ledger folder lies beside the sessions, not within one, and is open to its owner alone.
  EXPECT_EQ(static_cast<int>(fs::status(runtime_root_ / "qa").permissions()) & 0777, 0700);
  // The session name comes from the last part of the root, and "a.b" isn't accepted as one. The
  // entry list is empty, so the refusal rests on the name.
  auto bad = qa::record(runtime_root_ / "sessions" / "a.b", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Ungültige Sitzung für den QA-Vermerk.");
}

// "/broken" lacks its "at" field. A new recording loads the old ledger, adds its entry and saves
// the result, so one unreadable entry must not cost the others: "/a" and "/c" survive, "/d" joins
// them, which makes three.
TEST_F(SessionFiles, AMalformedLedgerEntryCostsOnlyItself) {
  const Session s = open(RuntimeKind::Vm);
  const fs::path file = qa::ledger_path(runtime_root_, "conv-1");
  spit(file, "{\"/a\":{\"sha256\":\"" + digest_of('1') + "\",\"status\":\"passed\",\"at\":5}," +
                 "\"/broken\":{\"sha256\":\"" + digest_of('2') + "\",\"status\":\"passed\"}," +
                 "\"/c\":{\"sha256\":\"" + digest_of('3') + "\",\"status\":\"unchecked\",\"at\":6}}");
  ASSERT_TRUE(qa::record(s.root, {{"/d", digest_of('4'), qa::QaStatus::Overridden}}));
  const auto ledger = qa::load(file);
  EXPECT_EQ(ledger.size(), 3u);
  EXPECT_TRUE(ledger.contains("/a"));
  EXPECT_TRUE(ledger.contains("/c"));
  EXPECT_TRUE(ledger.contains("/d"));
  // An entry that the recording didn't touch keeps its old time.
  EXPECT_EQ(ledger.at("/a").at, 5u);
}

// Recording reads the ledger, changes it and writes it back, so two unguarded calls could each
// save a version that lacks the other's entry. Twenty threads with a path each must leave twenty
// entries.
TEST_F(SessionFiles, ConcurrentRecordingsKeepEveryEntry) {
  const Session s = open(RuntimeKind::Vm);
  std::vector<std::thread> threads;
  std::atomic<int> failed = 0;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&, i] {
      const std::string hex = "0123456789abcdef";
      // Digests repeat after sixteen threads (i = 16 uses "0" again), which does no harm because
      // entries are kept by path.
      if (!qa::record(s.root, {{"/mnt/user-data/outputs/" + std::to_string(i), std::string(64, hex[i % 16]),
                                qa::QaStatus::Passed}}))
        ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(qa::load(qa::ledger_path(runtime_root_, "conv-1")).size(), 20u);
}

// The ledger is planted at its limit of 2000 entries, with times rising from 1000 for p0000 to
// 2999 for p1999, so it is known which one is the oldest.
TEST_F(SessionFiles, TheLedgerKeepsTwoThousandEntries) {
  const Session s = open(RuntimeKind::Vm);
  std::string text = "{";
  for (int i = 0; i < 2000; ++i)
    text += (i ? "," : "") + fmt::format("\"/p{:04}\":{{\"sha256\":\"{}\",\"status\":\"passed\",\"at\":{}}}", i,
                                         digest_of('a'), 1000 + i);
  spit(qa::ledger_path(runtime_root_, "conv-1"), text + "}");
  // p0005 is already present, so this updates it in place and nothing has to leave.
  ASSERT_TRUE(qa::record(s.root, {{"/p0005", digest_of('b'), qa::QaStatus::Passed}}));
  EXPECT_EQ(qa::load(qa::ledger_path(runtime_root_, "conv-1")).size(), 2000u);
  // This path would be entry 2001. The one with the lowest time, p0000 at 1000, makes room, and
  // p0001 at 1001 stays.
  ASSERT_TRUE(qa::record(s.root, {{"/new", digest_of('c'), qa::QaStatus::Passed}}));
  const auto ledger = qa::load(qa::ledger_path(runtime_root_, "conv-1"));
  EXPECT_EQ(ledger.size(), 2000u);
  EXPECT_FALSE(ledger.contains("/p0000"));
  EXPECT_TRUE(ledger.contains("/p0001"));
  EXPECT_TRUE(ledger.contains("/new"));
}

// Reading the argument checks its shape, not its sense: the digest "x" passes here, while record
// drops malformed digests later. Unknown fields are ignored, but a missing field, an unknown
// status or a repeated field is refused.
TEST(QaEntries, ArgumentTexts) {
  const std::string ok = R"([{"runtimePath":"/a","sha256":"x","status":"passed","extra":1}])";
  auto read = qa::read_entries(ok);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->at(0).status, qa::QaStatus::Passed);
  EXPECT_EQ(qa::read_entries(R"([{"runtimePath":"/a","status":"passed"}])").error(), "missing field `sha256`");
  EXPECT_EQ(qa::read_entries(R"([{"runtimePath":"/a","sha256":"x","status":"failed"}])").error(),
            "unknown variant `failed`, expected one of `passed`, `overridden`, `unchecked`");
  EXPECT_EQ(qa::read_entries(R"([{"runtimePath":"/a","runtimePath":"/b","sha256":"x","status":"passed"}])").error(),
            "duplicate field `runtimePath`");
}

// --- imports ---

TEST_F(SessionFiles, ImportBytesReusesAndNumbers) {
  const Session s = open(RuntimeKind::Vm);
  const std::vector<std::uint8_t> pdf = {'%', 'P', 'D', 'F'};
  auto first = files::import_bytes(s, pdf, "bericht.pdf");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(
      first->json(),
      R"({"path":"bericht.pdf","name":"bericht.pdf","runtimePath":"/mnt/user-data/uploads/bericht.pdf","size":4})");
  auto again = files::import_bytes(s, pdf, "bericht.pdf");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "bericht.pdf");
  const std::vector<std::uint8_t> other = {'x'};
  auto second = files::import_bytes(s, other, "bericht.pdf");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->name, "bericht (2).pdf");
  // A folder takes up a name just as a file does, so number 3 is passed over and the next import
  // becomes number 4.
  fs::create_directory(s.uploads / "bericht (3).pdf");
  // Only the last part of the proposed name counts, so the leading ".." steps can't move the file
  // out of uploads.
  auto third = files::import_bytes(s, std::vector<std::uint8_t>{'y'}, "../../bericht.pdf");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->name, "bericht (4).pdf");
  // Four entries are expected: the first import, number 2, the folder at 3 and number 4. A reuse
  // that wrote a copy, or a temporary file left behind, would raise the count.
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(s.uploads)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".zorv-")) << e.path();
    ++count;
  }
  EXPECT_EQ(count, 4u);
}

// The limit is inclusive: exactly kImportLimit bytes are accepted, and one more is refused without
// leaving a file.
TEST_F(SessionFiles, ImportBytesLimitIsAHundredMebibytes) {
  const Session s = open(RuntimeKind::Vm);
  std::vector<std::uint8_t> data(files::kImportLimit, 'z');
  auto exact = files::import_bytes(s, data, "big.bin");
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size, files::kImportLimit);
  data.push_back('z');
  auto over = files::import_bytes(s, data, "bigger.bin");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Die Datei ist größer als 100 MB.");
  EXPECT_FALSE(fs::exists(s.uploads / "bigger.bin"));
}

// Both threads may find the name free at the same moment. Looking first and writing later would
// then let one import replace the other, so claiming the name has to be a single step.
TEST_F(SessionFiles, TwoConcurrentImportsUnderOneNameKeepBoth) {
  const Session s = open(RuntimeKind::Vm);
  for (int round = 0; round < 20; ++round) {
    const std::string name = "race" + std::to_string(round) + ".txt";
    std::vector<std::uint8_t> a(200'000, 'a'), b(200'000, 'b');
    // Each thread fills its own result, and they are read only after both joins, so no lock is
    // needed.
    std::optional<doc_runtime::DocResult<files::ImportedFile>> ra, rb;
    std::thread ta([&] { ra = files::import_bytes(s, a, name); });
    std::thread tb([&] { rb = files::import_bytes(s, b, name); });
    ta.join();
    tb.join();
    ASSERT_TRUE(*ra && *rb);
    EXPECT_NE((*ra)->name, (*rb)->name);
    // Different names alone wouldn't show that each file holds its own data. Two distinct contents
    // in the set do.
    std::set<std::string> contents{slurp(s.uploads / (*ra)->name), slurp(s.uploads / (*rb)->name)};
    EXPECT_EQ(contents.size(), 2u) << "round " << round;
  }
}

// While imports run, the granted folder holding the file and a link to a folder outside trade
// places again and again: every import reads the granted file or fails, never the outside one.
TEST_F(SessionFiles, AnImportNeverFollowsAFolderSwappedForALink) {
  // At the start "d" is the real folder with INSIDE and "e" the link to the folder with TOPSECRET.
  // The import always asks for d/f.txt, so what it reads tells which of the two it went through.
  const fs::path ws = fs::canonical(tmp_.path()) / "ws";
  spit(ws / "d" / "f.txt", "INSIDE");
  spit(outside_ / "f.txt", "TOPSECRET");
  fs::create_directory_symlink(outside_, ws / "e");
  workspace_access::ZorivuState access;
  // Only ws is granted, so the folder behind the link is not covered by the grant.
  access.insert_root(workspace_core::Scope::Code, ws);
  test_support::FakeBackend backend{{"main"}};
  framework::App app(framework::AppPaths{}, &backend);
  const Session s = open(RuntimeKind::Vm);
  const std::vector<std::string> paths{(ws / "d" / "f.txt").string()};

  int outside_reads = 0;
  {
    // The thread lives in an inner block: leaving the block asks it to stop and joins it, so the
    // names have settled before they are looked at again below.
    std::jthread swapper([&](std::stop_token stop) {
      // RENAME_EXCHANGE swaps both names in one step. "d" is therefore never missing, but is
      // either the folder or the link, and the change can fall between any two steps of an import.
      while (!stop.stop_requested())
        ::renameat2(AT_FDCWD, (ws / "d").c_str(), AT_FDCWD, (ws / "e").c_str(), RENAME_EXCHANGE);
    });
    for (int call = 0; call < 1000 && outside_reads == 0; ++call) {
      auto imported = files::import_files(app, access, workspace_core::Scope::Code, s, paths);
      // The call itself must succeed even when the swap spoils the import; a file that couldn't be
      // read is then simply absent from the list of files.
      ASSERT_TRUE(imported) << imported.error().message;
      for (const auto& f : imported->files)
        if (slurp(s.uploads / f.name) != "INSIDE") ++outside_reads;
    }
  }
  EXPECT_EQ(outside_reads, 0);

  // After an odd number of swaps "d" is the link. One more exchange puts the folder back.
  if (fs::is_symlink(ws / "d")) {
    ASSERT_EQ(::renameat2(AT_FDCWD, (ws / "d").c_str(), AT_FDCWD, (ws / "e").c_str(), RENAME_EXCHANGE), 0);
  }
  // With the swapping over, the same import has to work. Otherwise the zero above could just mean
  // that nothing was ever imported.
  auto settled = files::import_files(app, access, workspace_core::Scope::Code, s, paths);
  ASSERT_TRUE(settled);
  ASSERT_EQ(settled->files.size(), 1u) << settled->json();
  EXPECT_EQ(slurp(s.uploads / settled->files[0].name), "INSIDE");
}

// Each limit is tried at its edge. The large files are mostly made by resizing, which gives them
// their size without writing the data.
TEST_F(SessionFiles, LimitsOfEditsViewsAndDeliveries) {
  const Session s = open(RuntimeKind::Vm);
  const fs::path big = s.outputs / "big.txt";
  spit(big, "");
  fs::resize_file(big, files::kEditLimit + 1);
  auto edit = files::str_replace(s, locks_, "/mnt/user-data/outputs/big.txt", {{"a", "b"}});
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message, "Die Datei ist zu groß zum Bearbeiten.");

  // 16 MiB are read; a character the cut splits is dropped and the text is marked cut.
  std::string text(files::kViewReadLimit - 1, 'a');
  text += "\xc3\xa4 and more";
  spit(s.outputs / "long.txt", text);
  auto long_view = files::view(s, "/mnt/user-data/outputs/long.txt", {}, {});
  ASSERT_TRUE(long_view);
  const auto* t = std::get_if<files::ViewText>(&long_view->body);
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->truncated);
  EXPECT_EQ(t->total_lines, 1u);
  // A bad byte in the middle can't be explained by the cut, so the same file now counts as binary.
  text[100] = '\xff';
  spit(s.outputs / "long.txt", text);
  auto broken = files::view(s, "/mnt/user-data/outputs/long.txt", {}, {});
  ASSERT_TRUE(broken);
  EXPECT_TRUE(std::holds_alternative<files::ViewBinary>(broken->body));

  const fs::path out = s.outputs / "exact.pdf";
  spit(out, "");
  fs::resize_file(out, files::kDeliveryLimit);
  // The digest is worked out from zero bytes, which is how a file grown by resize reads. An entry
  // marked Unchecked is enough for the file to be handed out.
  ASSERT_TRUE(
      qa::record(s.root, {{"/mnt/user-data/outputs/exact.pdf",
                           base::sha256_hex(std::string(files::kDeliveryLimit, '\0')), qa::QaStatus::Unchecked}}));
  auto bytes = files::presented_output_bytes(s, "/mnt/user-data/outputs/exact.pdf");
  ASSERT_TRUE(bytes) << bytes.error().message;
  EXPECT_EQ(bytes->size(), files::kDeliveryLimit);
  // The file has grown by one byte and no longer matches its recorded digest either, but the
  // answer is about size, so the limit is checked before the content.
  fs::resize_file(out, files::kDeliveryLimit + 1);
  auto over = files::presented_output_bytes(s, "/mnt/user-data/outputs/exact.pdf");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Die Datei ist größer als 64 MB.");
  auto uploads = files::presented_output_bytes(s, "/mnt/user-data/uploads/a.pdf");
  ASSERT_FALSE(uploads);
  EXPECT_EQ(uploads.error().code, DocErrorCode::NotPresented);
}

// The filler and the three bytes of "old" add up to exactly 2^31. Writing "new" still fits because
// the size of the replaced file is taken off; "newer" would end two bytes over the limit and is
// refused with the old content in place.
TEST_F(SessionFiles, AWriteOverTheQuotaLeavesTheOldFile) {
  const Session s = open(RuntimeKind::Vm);
  spit(s.outputs / "keep.txt", "old");
  spit(s.tmp / "filler", "");
  fs::resize_file(s.tmp / "filler", 2'147'483'648ull - 3);
  EXPECT_TRUE(files::write_file(s, locks_, "/mnt/user-data/outputs/keep.txt", "new"));
  auto over = files::write_file(s, locks_, "/mnt/user-data/outputs/keep.txt", "newer");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, DocErrorCode::QuotaExceeded);
  EXPECT_EQ(slurp(s.outputs / "keep.txt"), "new");
  EXPECT_TRUE(files::write_file(s, locks_, "/mnt/user-data/outputs/keep.txt", "n"));  // shrinking always fits
}

// Twenty edits of one file at once, each to a spot of its own: every edit that was acknowledged
// is in the file afterwards.
TEST_F(SessionFiles, ConcurrentEditsOfOneFileAreNeverLost) {
  const Session s = open(RuntimeKind::Vm);
  // The text holds one marker per thread. The brackets keep the markers distinct: a bare "1" would
  // also be found within "11" and the edit refused as ambiguous.
  constexpr int kEditors = 20;
  const std::string path = "/mnt/user-data/outputs/shared.txt";
  for (int round = 0; round < 5; ++round) {
    std::string text;
    for (int i = 0; i < kEditors; ++i) text += fmt::format("<{}>\n", i);
    spit(s.outputs / "shared.txt", text);
    std::vector<std::optional<doc_runtime::DocResult<files::StrReplaceResult>>> answers(kEditors);
    {
      // The latch holds each thread until all of them have been started, so that the edits really
      // overlap. The threads are declared after it and so are joined before it goes away.
      std::latch start(kEditors);
      std::vector<std::jthread> editors;
      for (int i = 0; i < kEditors; ++i)
        editors.emplace_back([&, i] {
          start.arrive_and_wait();
          // Each thread writes only its own slot of a vector that was sized beforehand. The slots
          // are read after the block has joined the threads.
          answers[i] = files::str_replace(s, locks_, path, {{fmt::format("<{}>", i), fmt::format("[{}]", i)}});
        });
    }
    const std::string after = slurp(s.outputs / "shared.txt");
    for (int i = 0; i < kEditors; ++i) {
      ASSERT_TRUE(*answers[i]) << answers[i]->error().message;
      EXPECT_NE(after.find(fmt::format("[{}]", i)), std::string::npos)
          << "round " << round << ": edit " << i << " was acknowledged and lost\n"
          << after;
    }
  }
}

// A path the system cannot take for its length alone is refused before a folder is made for it;
// one at the limits is written.
TEST_F(SessionFiles, APathTooLongForTheSystemMakesNoFolders) {
  const Session s = open(RuntimeKind::Vm);
  // The model path below outputs whose host path is `total` bytes long, under the folder `top`.
  const auto of_host_length = [&](const std::string& top, std::size_t total) {
    // Adds folders of 200 characters while more than 250 bytes are missing, then fills the rest
    // with one file name. That name is at most 249 bytes long, so no single part reaches the limit
    // for names and only the total length decides.
    std::string rest = top;
    const std::size_t want = total - s.outputs.native().size() - 1;
    while (want - rest.size() > 250) rest += "/" + std::string(200, 'p');
    rest += "/" + std::string(want - rest.size() - 1, 'f');
    return rest;
  };
  // 4 + 2100 × 2 = 4204 bytes of short names: too long as a whole although each part is allowed.
  // Folders made one level at a time would get far before the failure showed.
  std::string levels = "deep";
  for (int i = 0; i < 2100; ++i) levels += "/d";
  struct Case {
    std::string rest;  // below outputs; its first component is the case's own folder
    bool written;
  };
  // Linux allows 255 bytes for a name and 4096 for a path including its closing NUL, hence the
  // pairs 255 and 256, 4095 and 4096. In the name300 case the bad name comes below two missing
  // folders, and neither may be made.
  const Case cases[] = {
      {"name255/" + std::string(255, 'n'), true},      {"name256/" + std::string(256, 'n'), false},
      {"name300/sub/" + std::string(300, 'n'), false}, {of_host_length("path4095", 4095), true},
      {of_host_length("path4096", 4096), false},       {levels + "/f.txt", false},
  };
  for (const auto& c : cases) {
    const std::string top = c.rest.substr(0, c.rest.find('/'));
    auto w = files::write_file(s, locks_, "/mnt/user-data/outputs/" + c.rest, "x");
    if (c.written) {
      EXPECT_TRUE(w) << top << ": " << w.error().message;
      continue;
    }
    EXPECT_FALSE(w) << top << " was written";
    if (!w) {
      EXPECT_EQ(w.error().code, DocErrorCode::IoError) << top;
      EXPECT_EQ(w.error().message, "Datei nicht schreibbar: File name too long (os error 36)") << top;
    }
    // The case's own top folder is enough to look at: anything made on the way to the file would
    // lie within it.
    EXPECT_FALSE(fs::exists(s.outputs / top)) << top << " was made for a write that could never succeed";
  }
}

TEST(FileHelpers, DigestsAndCopiesUnderACap) {
  base::TempDir tmp;
  spit(tmp.path() / "empty", "");
  base::UniqueFd empty(::open((tmp.path() / "empty").c_str(), O_RDONLY));
  // The well-known SHA-256 of empty input; a file without bytes has a digest and is no error.
  EXPECT_EQ(files::sha256_of(empty.get()).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  spit(tmp.path() / "src", std::string(100'000, 'q'));
  // The files are opened anew for each cap, so reading starts at the beginning again and O_TRUNC
  // clears what the first run wrote.
  for (const auto& [cap, ok] : std::vector<std::pair<std::uint64_t, bool>>{{100'000, true}, {99'999, false}}) {
    base::UniqueFd from(::open((tmp.path() / "src").c_str(), O_RDONLY));
    base::UniqueFd to(::open((tmp.path() / "dst").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    auto got = files::copy_hashed(from.get(), to.get(), cap);
    ASSERT_EQ(static_cast<bool>(got), ok) << cap;
    if (ok) {
      EXPECT_EQ(*got, base::sha256_hex(std::string(100'000, 'q')));
    } else {
      EXPECT_EQ(got.error().message, "Die Datei ist zu groß.");
      // The copy moves in pieces of 65,536 bytes. The first fits under 99,999; the second would
      // bring the total to 100,000, so it is refused before it is written.
      EXPECT_EQ(fs::file_size(tmp.path() / "dst"), 65'536u);  // the piece past the cap is not written
    }
  }
}

// ELOOP, which the system gives for a link where none is followed, and the escape error both
// become PathOutsideSession, and a missing file becomes NotFound, each with the model path. Other
// errors keep the caller's text followed by the system's.
TEST(FileHelpers, FsErrNamesTheModelPath) {
  using base::IoError;
  struct Case {
    IoError error;
    DocErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {IoError::from_errno(ELOOP), DocErrorCode::PathOutsideSession,
       "Der Pfad liegt nicht in der Dokumentumgebung dieses Dialogs: /mnt/user-data/outputs/x"},
      {doc_runtime::safe_fs::escape_error(), DocErrorCode::PathOutsideSession,
       "Der Pfad liegt nicht in der Dokumentumgebung dieses Dialogs: /mnt/user-data/outputs/x"},
      {IoError::from_errno(ENOENT), DocErrorCode::NotFound, "Nicht gefunden: /mnt/user-data/outputs/x"},
      {IoError::from_errno(EACCES), DocErrorCode::IoError, "Datei nicht lesbar: " + IoError::from_errno(EACCES).text()},
  };
  for (const auto& c : cases) {
    const auto e = files::fs_err("/mnt/user-data/outputs/x", "Datei nicht lesbar", c.error);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
  }
}

// Has two parts: a session with two bytes left refuses three, and a name whose numbers are used up
// is refused as well. The filler is removed in between, or the quota would answer in the second
// part too.
TEST_F(SessionFiles, ImportsStopAtTheQuotaAndAtTheLastNumber) {
  const Session s = open(RuntimeKind::Vm);
  spit(s.tmp / "filler", "");
  fs::resize_file(s.tmp / "filler", 2'147'483'648ull - 2);
  auto full = files::import_bytes(s, std::vector<std::uint8_t>{'a', 'b', 'c'}, "x.txt");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, DocErrorCode::QuotaExceeded);
  // The folder is empty after the refusal, so no temporary file was left either.
  EXPECT_TRUE(fs::is_empty(s.uploads));
  fs::remove(s.tmp / "filler");

  spit(s.uploads / "n.txt", "taken");
  // With n.txt itself, the numbers 2 to 999 make 999 taken names. One byte "n" differs from
  // "taken", so none of them can be reused.
  for (int i = 2; i <= 999; ++i) spit(s.uploads / ("n (" + std::to_string(i) + ").txt"), "taken");
  auto none = files::import_bytes(s, std::vector<std::uint8_t>{'n'}, "n.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, DocErrorCode::TargetExists);
  EXPECT_EQ(none.error().message, "Kein freier Dateiname mehr in uploads.");
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.uploads)) ++count;
  EXPECT_EQ(count, 999u);
  // The same name with the same bytes is still accepted: reuse needs no free number.
  auto same = files::import_bytes(s, std::vector<std::uint8_t>{'t', 'a', 'k', 'e', 'n'}, "n.txt");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->name, "n.txt");
}

// Sixty new files, f100 to f159, are cut to the first fifty, ending at f149. Three digits
// throughout make byte order follow the numbers.
TEST_F(SessionFiles, ARunReportsAtMostFiftyChangedOutputsInByteOrder) {
  const Session s = open(RuntimeKind::Vm);
  const auto before = files::snapshot_outputs(s);
  for (int i = 0; i < 60; ++i) spit(s.outputs / ("f" + std::to_string(100 + i)), "x");
  const auto changed = files::changed_outputs(s, before, files::snapshot_outputs(s));
  ASSERT_EQ(changed.size(), 50u);
  EXPECT_EQ(changed.front(), "/mnt/user-data/outputs/f100");
  EXPECT_EQ(changed.back(), "/mnt/user-data/outputs/f149");
}

// "a-note" would come first in a plain sort by name. It has to be last, because folders go before
// files whatever their names.
TEST_F(SessionFiles, TheSessionFolderIsViewedWithItsFoldersFirst) {
  const Session s = open(RuntimeKind::Vm);
  spit(s.root / "a-note", "n");
  auto listing = files::view(s, "/mnt/user-data", {}, {});
  ASSERT_TRUE(listing) << listing.error().message;
  EXPECT_EQ(listing->path, "/mnt/user-data");
  const auto& entries = std::get<files::ViewDirectory>(listing->body).entries;
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.front().is_dir);
  EXPECT_EQ(entries.back().name, "a-note");
}

// The same operations as in a VM session, but with host paths both in the arguments and in the
// answers. Missing folders are made here as well, and skills stay read-only.
TEST_F(SessionFiles, ALocalSessionWritesAndViewsByHostPaths) {
  const Session s = open(RuntimeKind::Local);
  const std::string target = (s.tmp / "scratch" / "n.txt").string();
  auto w = files::write_file(s, locks_, target, "one\ntwo\n");
  ASSERT_TRUE(w) << w.error().message;
  EXPECT_EQ(w->path, target);
  auto v = files::view(s, target, 2, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(std::get<files::ViewText>(v->body).content, "     2\ttwo\n");
  auto ro = files::write_file(s, locks_, (s.skills / "x.md").string(), "x");
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().code, DocErrorCode::PathReadOnly);
  auto up = files::import_bytes(s, std::vector<std::uint8_t>{'u'}, "a.pdf");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->runtime_path, (s.uploads / "a.pdf").string());
}

}  // namespace
