/*
 * Walks through sharing a folder with user consent, with the dialog replaced by callbacks that
 * answer, count calls or fail the test when asked. A granted folder ends up in two places, the
 * live roots of the state and the stored known roots, and the tests look at both. Refusals expire
 * by a fake clock, so no test sleeps. The order of checks matters as much as their results:
 * several tests prove that a folder is settled before a question could appear. The last tests
 * cover bringing back earlier shares, by one question or at start.
 */
#include "workspace_access/confirm_share.h"

#include <atomic>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/temp_home.h"
#include "support/workspace_access/test_support.h"

namespace workspace_access {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::string_view kDeclined = "ZORV_FS_ERROR:shareDeclined:Der Ordner wurde nicht freigegeben.";

class ConfirmShareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before the state is set up, so that code reading the time sees the fake clock from
    // the start.
    base::set_clock_for_testing(&clock_);
    // Canonical because the temporary folder may itself lie behind a link, while the tests compare
    // the paths they get back for equality.
    root_ = fs::canonical(dir_.path());
    state_.init_protected_locations(root_ / "home", root_ / "data", {});
    known_.init(root_ / "data");
  }
  // The clock is a member of the fixture, so the global pointer has to be cleared before the
  // fixture is destroyed.
  void TearDown() override { base::set_clock_for_testing(nullptr); }
  fs::path folder(const std::string& name) {
    fs::create_directories(root_ / name);
    return root_ / name;
  }
  base::Result<ZorivuFolder> confirm(const fs::path& p, const Asker& ask,
                                     workspace_core::Scope scope = workspace_core::Scope::Didazo) {
    return confirm_share_folder(state_.scoped(scope), nullptr, known_, p.native(), ask);
  }

  base::FakeClock clock_;
  base::TempDir dir_;
  fs::path root_;
  ZorivuState state_;
  ZorivuKnownRoots known_;
};

TEST_F(ConfirmShareTest, RefusalIsRememberedForSixtySeconds) {
  const auto a = folder("remembered");
  int asked = 0;
  // The comma expression counts the call and then declines.
  auto no = [&](const fs::path&) { return ++asked, false; };
  EXPECT_EQ(confirm(a, no).error(), kDeclined);
  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(confirm(a, no).error(), kDeclined);
  EXPECT_EQ(asked, 1);
  // This makes exactly 60 seconds, and the refusal has lapsed: it holds at 59 and no longer at 60.
  clock_.advance(std::chrono::seconds(1));
  // Answers yes just for the expected folder, so being asked about a different path would show up
  // as a refusal.
  auto yes = [&](const fs::path& p) { return ++asked, p == a; };
  auto shared = confirm(a, yes);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(known_.contains(workspace_core::Scope::Didazo, a));
  EXPECT_TRUE(state_.is_root(workspace_core::Scope::Didazo, a));
}

// A refusal is remembered by the application that asked; another one asks its own user.
TEST_F(ConfirmShareTest, ARefusalIsRememberedByItsOwnApplication) {
  const auto a = folder("declined");
  // A second state with its own known roots plays the other application; the folder and the clock
  // are shared between the two.
  ZorivuState other_state;
  other_state.init_protected_locations(root_ / "home", root_ / "other-data", {});
  ZorivuKnownRoots other_known;
  other_known.init(root_ / "other-data");
  int asked = 0;
  EXPECT_EQ(confirm(a, [&](const fs::path&) { return ++asked, false; }).error(), kDeclined);
  auto shared = confirm_share_folder(other_state.scoped(workspace_core::Scope::Didazo), nullptr, other_known,
                                     a.native(), [&](const fs::path&) { return ++asked, true; });
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(other_known.contains(workspace_core::Scope::Didazo, a));
  EXPECT_FALSE(known_.contains(workspace_core::Scope::Didazo, a));
}

TEST_F(ConfirmShareTest, OneQuestionAtATimeButApprovedFoldersPassMeanwhile) {
  const auto asked_folder = folder("asked");
  const auto declined_folder = folder("declined");
  const auto approved = folder("approved");
  known_.approve(workspace_core::Scope::Didazo, approved);
  EXPECT_EQ(confirm(declined_folder, [](const fs::path&) { return false; }).error(), kDeclined);

  // `open` reports that the question is showing and `release` lets it be answered, which holds the
  // first call inside its question while the others run.
  std::promise<void> open, release;
  auto opened = open.get_future();
  // `launch::async` is needed: a deferred task would not start before `get`, and `opened.wait()`
  // would block forever.
  auto first = std::async(std::launch::async, [&] {
    return confirm(asked_folder, [&](const fs::path&) {
      open.set_value();
      release.get_future().wait();
      return true;
    });
  });
  opened.wait();
  auto never = [](const fs::path&) -> bool {
    ADD_FAILURE() << "asked twice";
    return true;
  };
  EXPECT_EQ(confirm(folder("second"), never).error(), "Es läuft schon eine Rückfrage zu einem Ordner.");
  // The running question is checked before the remembered refusal, so this folder gets the busy
  // message and not the declined one.
  EXPECT_EQ(confirm(declined_folder, never).error(), "Es läuft schon eine Rückfrage zu einem Ordner.");
  // An approved folder is settled earlier still and passes without waiting.
  EXPECT_TRUE(confirm(approved, never));
  // Must come before `first.get()`, which otherwise waits on a question nobody answers.
  release.set_value();
  EXPECT_TRUE(first.get());
}

TEST_F(ConfirmShareTest, FolderSwappedDuringTheQuestionIsNotShared) {
  const auto target = folder("target");
  const auto swapped = folder("swapped");
  // The swap happens inside the question, after the folder was checked and before it is granted.
  // Consent was given for a folder, not for whatever its name leads to later, so neither the link
  // nor its target may end up shared.
  auto result = confirm(swapped, [&](const fs::path&) {
    fs::remove(swapped);
    fs::create_directory_symlink(target, swapped);
    return true;
  });
  EXPECT_EQ(result.error(), "Der Ordner hat sich während der Rückfrage geändert und wurde nicht freigegeben.");
  EXPECT_TRUE(state_.roots_snapshot(workspace_core::Scope::Didazo).empty());
  EXPECT_FALSE(known_.contains(workspace_core::Scope::Didazo, swapped));
  EXPECT_FALSE(known_.contains(workspace_core::Scope::Didazo, target));
}

TEST_F(ConfirmShareTest, ProtectedAndMissingFoldersAreRefusedWithoutAQuestion) {
  const auto ssh = folder("home/.ssh");
  auto never = [](const fs::path&) -> bool {
    ADD_FAILURE() << "asked";
    return true;
  };
  testing::LogCapture log;
  EXPECT_THAT(confirm(ssh, never).error(), ::testing::StartsWith("ZORV_FS_ERROR:protectedLocation:"));
  // The refusal of the protected place leaves exactly one log line.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(confirm(root_ / "gone", never).error(), "ZORV_FS_ERROR:folderMissing:Der Ordner existiert nicht mehr.");
  EXPECT_EQ(confirm("relative", never).error(), "Der Pfad muss absolut sein.");
  // The same folder can be shared in the Code scope once the user agrees; the refusal above
  // belongs to the other scope.
  EXPECT_TRUE(confirm(
      ssh, [](const fs::path&) { return true; }, workspace_core::Scope::Code));
}

TEST(ConfirmShareTextTest, LanguageAndHiddenCharacters) {
  // U+202E reverses the direction of the text after it and a newline splits the line; either could
  // make the dialog show a different path from the one being shared.
  const fs::path p = "/x/a\u202Eb\nc";
  auto de = share_question(workspace_core::Scope::Didazo, p, "de");
  EXPECT_EQ(de.title, "Ordner freigeben?");
  EXPECT_EQ(de.message, "Ordner /x/a?b?c für Didazo freigeben?");
  EXPECT_EQ(de.confirm, "Freigeben");
  EXPECT_EQ(de.cancel, "Nicht freigeben");
  // Just the exact tag `de` selects German; `de-DE` and an empty tag fall back to English.
  for (const char* other : {"de-DE", "en", ""}) {
    auto en = share_question(workspace_core::Scope::Code, p, other);
    EXPECT_EQ(en.title, "Share folder?");
    EXPECT_EQ(en.message, "Share the folder /x/a?b?c with Ambrel Code?");
    EXPECT_EQ(en.confirm, "Share");
    EXPECT_EQ(en.cancel, "Don't share");
  }
  // One question mark per character, not per byte: U+2066 takes three bytes and gives one mark.
  // Ordinary letters such as `é` pass unchanged.
  EXPECT_EQ(dialog_safe_text("/\x7f\u0085\u200E\u2066ok\u00e9"), "/????oké");
}

TEST(RestoreLineTest, Suffixes) {
  base::TempDir dir;
  const auto home = fs::canonical(dir.path());
  EXPECT_EQ(restore_dialog_line("/", home, false), "/ (entire drive)");
  EXPECT_EQ(restore_dialog_line("/", home, true), "/ (ganzes Laufwerk)");
  EXPECT_EQ(restore_dialog_line(home, home, false), home.native() + " (home folder)");
  EXPECT_EQ(restore_dialog_line(home, home, true), home.native() + " (Benutzerordner)");
  EXPECT_EQ(restore_dialog_line(home / "x", home, false), (home / "x").native() + " (contains protected places)");
  // Without a known home folder the same path loses its home label and gets the general wording.
  EXPECT_EQ(restore_dialog_line(home, std::nullopt, true), home.native() + " (enthält geschützte Orte)");
}

TEST_F(ConfirmShareTest, RestoreAsksOnceAndKeepsOnlyContainersOfProtectedPlaces) {
  folder("home/.ssh");
  const auto home = root_ / "home";
  std::vector<platform::dialogs::Question> asked;
  auto yes = [&](const platform::dialogs::Question& q) { return asked.push_back(q), true; };
  // One survives of five: `rel` is not absolute, `plain` holds nothing protected, `.ssh` is itself
  // protected, and `home/.` is `home` again. The home folder stays because it contains `.ssh`.
  const std::vector<std::string> candidates = {"rel", (root_ / "plain").native(), (home / ".ssh").native(),
                                               home.native(), (home / ".").native()};
  folder("plain");
  auto shared =
      restore_dropped_roots(state_.scoped(workspace_core::Scope::Didazo), nullptr, known_, candidates, yes, home, "de");
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].path, home);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].message, "Vor dem Update waren diese Ordner für Didazo freigegeben:\n\n" + home.native() +
                                  " (Benutzerordner)\n\nWieder freigeben? Orte mit Schlüsseln, Zugangsdaten und "
                                  "App-Daten darin bleiben geschützt.");
  // The marker makes this a one-time offer: the second call below finds it, returns nothing and
  // asks nothing, although the candidates are the same.
  EXPECT_EQ(testing::read_file(root_ / "data" / std::string(kRestoreMarkerFile)), "1");
  EXPECT_TRUE(
      restore_dropped_roots(state_.scoped(workspace_core::Scope::Didazo), nullptr, known_, candidates, yes, home, "de")
          .empty());
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(ConfirmShareTest, FoldersRestoredAtStartAreGrantedToTheFirstRead) {
  const auto code = workspace_core::Scope::Code;
  // Only approved here, not registered: `known_` holds the folder, but the state has no root until
  // `restore_known_roots` runs.
  const fs::path kept = folder("kept");
  known_.approve(code, kept);
  // Its registration fails, and still counts as done: the read does not wait for it.
  known_.approve(code, root_ / "gone");
  restore_known_roots(state_, nullptr, known_);
  EXPECT_THAT(state_.roots_snapshot(code), ElementsAre(kept));
}

}  // namespace
}  // namespace workspace_access
