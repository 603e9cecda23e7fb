// Saving a file from outside the granted folders into one: the target's checks come before the
// source is looked at; the source is opened once, never through a link or blocked on; the limit;
// the allow-list; one event for every outcome, with the caller's tool name.
#include "documents/save_local_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/temp_home.h"
#include "file_history/file_history.h"
#include "framework/app.h"
#include "support/fake_backend.h"
#include "support/files.h"
#include "workspace_access/access_state.h"
#include "workspace_access/file_write_locks.h"

namespace documents {
namespace {

namespace fs = std::filesystem;

// 64 * 1024 * 1024 bytes. The limit test compares the refusal text with the number written out, so
// changing this value alone makes that test fail.
constexpr std::uint64_t kLimit = 67'108'864;
constexpr std::string_view kExists =
    "Es gibt dort schon eine Datei. Wähle einen anderen Namen oder setze overwrite: true.";

// Each test gets its own fixture with two sibling folders: work_, which is granted, and outside_,
// which is not. Nothing carries over from one test to the next.
class SaveLocalFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Results and events are compared with these paths as exact strings, so any link in the temp
    // directory's own path is resolved first.
    base_ = fs::canonical(tmp_.path());
    work_ = base_ / "work";
    outside_ = base_ / "outside";
    fs::create_directories(work_);
    fs::create_directories(outside_);
    // The backup store sits beside work_, not in it, so the scan for leftover temp files in
    // expect_refused never walks through backups.
    app_.states().manage(std::make_shared<file_history::Store>(&app_, base_ / "store"), "FileHistory");
    app_.states().manage(std::make_shared<workspace_access::FileWriteLocks>(), "FileWriteLocks");
    access_.insert_root(workspace_core::Scope::Code, work_);
  }

  // Clears the recorded events first, so only_event() speaks for the latest save alone and has to
  // be called before the next one.
  base::Result<fs_records::ZorivuFileInfo> save(const fs::path& source, const fs::path& target, bool overwrite = false,
                                                std::string_view tool = "docSaveFile") {
    backend_.clear();
    tool_ = tool;
    return save_local_file_into_scope(app_, access_.scoped(workspace_core::Scope::Code), workspace_core::Scope::Code,
                                      source, target.native(), overwrite, tool);
  }

  // The one event the last save emitted, under the tool it was given: its path, ok and error.
  nlohmann::json only_event() {
    std::vector<test_support::Emitted> emitted;
    // Backups announce themselves with their own event; it is dropped here so that the count below
    // covers only the file operation.
    for (auto& e : backend_.emitted())
      if (e.event != "file-history-changed") emitted.push_back(std::move(e));
    EXPECT_EQ(emitted.size(), 1u);
    // EXPECT_EQ does not stop the function, so this return keeps emitted[0] from being read when
    // nothing was recorded.
    if (emitted.empty()) return {};
    EXPECT_EQ(emitted[0].event, "zorivu-fs-event");
    auto payload = nlohmann::json::parse(emitted[0].payload);
    EXPECT_EQ(payload["tool"], tool_);
    EXPECT_EQ(payload["scope"], "code");
    EXPECT_EQ(payload["mutating"], true);
    return payload;
  }

  // The save runs while the arguments are evaluated, so its event is already there when the body
  // starts. A failed ASSERT here leaves only this helper; the calling test goes on.
  void expect_refused(const base::Result<fs_records::ZorivuFileInfo>& saved, std::string_view message,
                      const fs::path& target) {
    ASSERT_FALSE(saved) << target;
    EXPECT_EQ(saved.error(), message);
    const auto event = only_event();
    EXPECT_EQ(event["path"], target.native());
    EXPECT_EQ(event["ok"], false);
    EXPECT_EQ(event["error"], std::string(message));
    // A refusal must not leave a half-written temp file anywhere under the granted folder.
    for (const auto& entry : fs::recursive_directory_iterator(work_))
      EXPECT_FALSE(entry.path().filename().native().starts_with(".zorivu-tmp-")) << entry.path();
  }

  base::TempDir tmp_;
  fs::path base_, work_, outside_;
  // Declared before app_, which keeps its address: members are destroyed in reverse order, so the
  // backend outlives the app.
  test_support::FakeBackend backend_;
  framework::App app_{framework::AppPaths{}, &backend_};
  workspace_access::ZorivuState access_;
  std::string tool_;
};

TEST_F(SaveLocalFile, CopiesIntoTheFolderAndReportsTheFile) {
  const fs::path source = outside_ / "out.pdf";
  test_support::write_file(source, "%PDF-1.7 body");
  // The folder "neu" does not exist yet, so the save has to create it.
  const fs::path target = work_ / "neu" / "Bericht.pdf";
  auto saved = save(source, target);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->path, target.native());
  EXPECT_EQ(saved->name, "Bericht.pdf");
  EXPECT_EQ(saved->size, 13u);
  EXPECT_FALSE(saved->is_dir);
  EXPECT_EQ(test_support::read_file(target), "%PDF-1.7 body");
  const auto event = only_event();
  EXPECT_EQ(event["ok"], true);
  EXPECT_TRUE(event["error"].is_null());
  EXPECT_TRUE(event["target"].is_null());

  // With overwrite the file is replaced and keeps its permission bits; the event and the backup
  // carry whichever tool the caller names.
  ::chmod(target.c_str(), 0640);
  // One byte shorter than the first body: writing over the old file without truncating it would
  // leave "%PDF-1.7 newy".
  test_support::write_file(source, "%PDF-1.7 new");
  ASSERT_TRUE(save(source, target, true, "saveOutput"));
  EXPECT_EQ(only_event()["ok"], true);
  EXPECT_EQ(test_support::read_file(target), "%PDF-1.7 new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Both saves were backed up under the caller's tool: the free path, then the old file.
  const auto* history = app_.state<file_history::Store>();
  file_history::IndexLock lock(*history);
  const auto entries = file_history::read_index(*history, base_ / "store" / "code");
  // A multiset ignores the order of the entries but still shows a backup recorded twice, which a
  // set would hide.
  std::multiset<std::string> operations;
  for (const auto& entry : entries) operations.insert(entry.operation);
  EXPECT_EQ(operations, (std::multiset<std::string>{"docSaveFile", "saveOutput"}));
}

TEST_F(SaveLocalFile, AnExistingTargetIsRefusedBeforeTheSourceIsLookedAt) {
  const fs::path target = work_ / "da.pdf";
  test_support::write_file(target, "old");
  // Two things are wrong at once, an existing target and a missing source; the error returned
  // shows which check ran first.
  expect_refused(save(outside_ / "missing.pdf", target), kExists, target);
  EXPECT_EQ(test_support::read_file(target), "old");
  // With overwrite the missing source is what fails, after the target's checks.
  auto missing = save(outside_ / "missing.pdf", target, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(test_support::read_file(target), "old");
}

TEST_F(SaveLocalFile, RefusesTargetsByTheirChecks) {
  const fs::path source = outside_ / "out.pdf";
  test_support::write_file(source, "%PDF");
  const fs::path real = work_ / "real.pdf";
  test_support::write_file(real, "real");
  const fs::path link = work_ / "link.pdf";
  fs::create_symlink(real, link);
  // overwrite is true here and for the folder below, so the "already exists" refusal cannot hide
  // the check being tested.
  expect_refused(save(source, link, true),
                 "Das Ziel ist eine Verknüpfung (Symlink) — der Vorgang wird aus Sicherheitsgründen abgelehnt.", link);
  fs::create_directories(work_ / "ordner.pdf");
  expect_refused(save(source, work_ / "ordner.pdf", true), "Pfad ist ein Ordner, keine Datei.", work_ / "ordner.pdf");
  const std::string allowed =
      "Dieser Dateityp wird nicht gespeichert. Erlaubt sind: docx, xlsx, pptx, pdf, odt, ods, odp, rtf, csv, tsv, "
      "txt, md, json, xml, html, png, jpg, jpeg, gif, webp, svg, zip.";
  // A forbidden extension, none at all, and an archive type that is not on the list.
  for (const char* name : {"report.exe", "report", "archive.tar"})
    expect_refused(save(source, work_ / name), allowed, work_ / name);
  // The extension is matched without regard to case.
  EXPECT_TRUE(save(source, work_ / "Mixed.PdF"));
  // Had the save followed link.pdf, this file would now hold "%PDF".
  EXPECT_EQ(test_support::read_file(real), "real");
}

TEST_F(SaveLocalFile, ALinkOrAPipeAtTheSourceIsNeverFollowedOrWaitedOn) {
  const fs::path secret = outside_ / "secret.txt";
  test_support::write_file(secret, "private");
  const fs::path linked = outside_ / "out.txt";
  fs::create_symlink(secret, linked);
  const fs::path target = work_ / "kopie.txt";
  // Error 40 is ELOOP, which Linux returns when a file is opened with O_NOFOLLOW and its last
  // component is a link.
  expect_refused(save(linked, target), "Too many levels of symbolic links (os error 40)", target);
  EXPECT_FALSE(fs::exists(target));

  const fs::path fifo = outside_ / "pipe.txt";
  // Nobody writes to this pipe, so a plain blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto piped = save(fifo, target);
  ASSERT_FALSE(piped);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(only_event()["ok"], false);
}

TEST_F(SaveLocalFile, TheLimitPassesExactlySixtyFourMebibytes) {
  const fs::path source = outside_ / "big.zip";
  {
    test_support::write_file(source, "");
    // Growing an empty file with truncate gives it the size without writing 64 MB of data. At
    // 67108865 bytes it is one over the limit.
    ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(kLimit + 1)), 0);
  }
  const fs::path target = work_ / "big.zip";
  expect_refused(save(source, target), "Die Datei ist zu groß; das Limit liegt bei 67108864 Bytes (64 MB).", target);
  EXPECT_FALSE(fs::exists(target));
  // One byte less, exactly 67108864, must pass: the limit itself is allowed.
  ASSERT_EQ(::truncate(source.c_str(), static_cast<off_t>(kLimit)), 0);
  auto saved = save(source, target);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->size, kLimit);
  EXPECT_EQ(fs::file_size(target), kLimit);
}

}  // namespace
}  // namespace documents
