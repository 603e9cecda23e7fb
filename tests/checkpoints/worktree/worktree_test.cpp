// The worktree registry's reader and writer, names, bases, candidates, the exclude lines, the
// porcelain and shortstat readers, the squash message, the overlay's filters, reservations and
// the index the registry feeds.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/temp_home.h"
#include "checkpoints/worktree.h"

namespace checkpoints {
namespace {

namespace fs = std::filesystem;

// Forty hex digits, the length of a SHA-1 object name.
const std::string kSha40(40, 'a');

// One registry entry as JSON, with id, path and branch derived from the name: "/r" and "task-a"
// give the path /r/.ambrel/worktrees/task-a and the branch zorv/task-a. `extra` lands just before
// the closing brace, so a caller can add an unknown key or repeat one.
std::string entry_text(const std::string& repo, const std::string& name, const std::string& sha = kSha40,
                       const std::string& extra = "") {
  return R"({"id":")" + name + R"(-1","name":")" + name + R"(","repoRoot":")" + repo + R"(","path":")" + repo +
         "/.ambrel/worktrees/" + name + R"(","branch":"zorv/)" + name + R"(","baseRef":"HEAD","baseSha":")" + sha +
         R"(","owner":{"conversationId":"c1"},"createdAt":5,"lastUsedAt":6)" + extra + "}";
}

// The stream is a temporary, so the file is closed when the statement ends and the next call can
// read it. Parent folders are not created.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Only the shape matters to the parser. Version 7 and unknown keys pass, and objects may come as
// arrays with their fields in order. A repeated key, a negative version, an absent list or a
// single entry without lastUsedAt voids the whole text, good entries included. In the array form
// the task id may be null, but the owner still needs both places.
TEST(WorktreeRegistry, ReaderIsAllOrNothingAndRefusesRepeats) {
  const std::string e = entry_text("/r", "task-a");
  struct Case {
    std::string text;
    bool ok;
    std::size_t entries;
  } cases[] = {
      {R"({"schemaVersion":1,"worktrees":[)" + e + "]}", true, 1},
      {R"({"worktrees":[],"schemaVersion":7,"x":{"y":[1]}})", true, 0},
      {R"([1,[)" + e + "]]", true, 1},
      {R"({"schemaVersion":1,"schemaVersion":1,"worktrees":[]})", false, 0},
      {R"({"schemaVersion":1,"worktrees":[)" + entry_text("/r", "task-a", kSha40, R"(,"name":"task-b")") + "]}", false,
       0},
      {R"({"schemaVersion":1,"worktrees":[)" + e + "," +
           R"({"id":"x","name":"task-b","repoRoot":"/r","path":"/p","branch":"zorv/task-b","baseRef":"HEAD",)"
           R"("baseSha":"a","owner":{"conversationId":"c"},"createdAt":1})" +
           "]}",
       false, 0},
      {R"({"schemaVersion":1})", false, 0},
      {R"({"schemaVersion":-1,"worktrees":[]})", false, 0},
      {R"({"schemaVersion":1,"worktrees":[["i","task-a","/r","/p","zorv/task-a","HEAD","s",["c",null],1,2]]})", true,
       1},
      {R"({"schemaVersion":1,"worktrees":[["i","task-a","/r","/p","zorv/task-a","HEAD","s",["c"],1]]})", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_registry(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (r && c.ok) {
      EXPECT_EQ(r->worktrees.size(), c.entries) << c.text;
    }
  }
  // An unknown key inside an entry is ignored, so entries with additional fields still load.
  auto r = parse_registry(R"({"schemaVersion":1,"worktrees":[)" +
                          entry_text("/r", "task-a", kSha40, R"(,"future":true)") + "]}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->worktrees[0].owner.conversation_id, "c1");
  EXPECT_FALSE(r->worktrees[0].owner.task_id);
  EXPECT_EQ(r->worktrees[0].last_used_at, 6u);
}

TEST(WorktreeRegistry, WritesThePrettyFormByteForByte) {
  Registry r;
  // An empty list stays on one line, and the text has no line break at its end.
  EXPECT_EQ(registry_text(r), "{\n  \"schemaVersion\": 1,\n  \"worktrees\": []\n}");
  WorktreeEntry e;
  e.id = "task-a-5";
  e.name = "task-a";
  e.repo_root = "/r";
  e.path = "/r/.ambrel/worktrees/task-a";
  e.branch = "zorv/task-a";
  e.base_ref = "HEAD";
  e.base_sha = kSha40;
  e.owner = {"c1", "t1"};
  e.created_at = 5;
  e.last_used_at = 5;
  r.worktrees.push_back(e);
  EXPECT_EQ(registry_text(r),
            "{\n  \"schemaVersion\": 1,\n  \"worktrees\": [\n    {\n      \"id\": \"task-a-5\",\n      \"name\": "
            "\"task-a\",\n      \"repoRoot\": \"/r\",\n      \"path\": \"/r/.ambrel/worktrees/task-a\",\n      "
            "\"branch\": \"zorv/task-a\",\n      \"baseRef\": \"HEAD\",\n      \"baseSha\": \"" +
                kSha40 +
                "\",\n      \"owner\": {\n        \"conversationId\": \"c1\",\n        \"taskId\": \"t1\"\n      "
                "},\n      \"createdAt\": 5,\n      \"lastUsedAt\": 5\n    }\n  ]\n}");
  // Without a task the key is left out, not written as null. entry_json gives the compact form,
  // registry_text the indented one.
  e.owner.task_id.reset();
  EXPECT_EQ(entry_json(e), R"({"id":"task-a-5","name":"task-a","repoRoot":"/r","path":"/r/.ambrel/worktrees/task-a",)"
                           R"("branch":"zorv/task-a","baseRef":"HEAD","baseSha":")" +
                               kSha40 + R"(","owner":{"conversationId":"c1"},"createdAt":5,"lastUsedAt":5})");
}

TEST(WorktreeRegistry, LoadDropsInvalidEntriesAndOtherVersions) {
  base::TempDir dir;
  const fs::path repo = checkpoints::canonical(dir.path());
  const std::string r = repo.string();
  const fs::path file = dir.path() / "worktrees.json";
  // Six entries, of which two may survive: task-a, and task-d with 64 hex digits in capitals. The
  // others have a hash of 39 digits, a g in the hash, a branch that does not match the name, and a
  // path outside the worktree folder. Unlike a parse fault, a bad entry costs only itself.
  write(file, R"({"schemaVersion":1,"worktrees":[)" + entry_text(r, "task-a") + "," +
                  entry_text(r, "task-b", std::string(39, 'a')) + "," +
                  entry_text(r, "task-c", std::string(39, 'a') + "g") + "," +
                  entry_text(r, "task-d", std::string(64, 'F')) + "," + R"({"id":"x","name":"task-e","repoRoot":")" +
                  r + R"(","path":")" + r +
                  R"(/.ambrel/worktrees/task-e","branch":"zorv/task-f","baseRef":"HEAD","baseSha":")" + kSha40 +
                  R"(","owner":{"conversationId":"c"},"createdAt":1,"lastUsedAt":1},)" +
                  R"({"id":"y","name":"task-g","repoRoot":")" + r + R"(","path":")" + r +
                  R"(/elsewhere/task-g","branch":"zorv/task-g","baseRef":"HEAD","baseSha":")" + kSha40 +
                  R"(","owner":{"conversationId":"c"},"createdAt":1,"lastUsedAt":1}]})");
  // The bytes are kept for comparison, because dropping entries while loading must not change what
  // is on disk.
  const std::string before = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  auto loaded = load_registry(file);
  ASSERT_EQ(loaded.worktrees.size(), 2u);
  EXPECT_EQ(loaded.worktrees[0].name, "task-a");
  EXPECT_EQ(loaded.worktrees[1].name, "task-d");
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before) << "loading never writes";

  // The parser accepts other versions, so the refusal comes from load_registry, which gives an
  // empty registry. Unparsable bytes end the same way.
  write(file, R"({"schemaVersion":2,"worktrees":[)" + entry_text(r, "task-a") + "]}");
  EXPECT_TRUE(load_registry(file).worktrees.empty());
  write(file, "\xff");
  EXPECT_TRUE(load_registry(file).worktrees.empty());
}

TEST(WorktreeRegistry, SaveIsPrivateAndLeavesNoTemporary) {
  base::TempDir dir;
  // The folder "deep" does not exist yet; the first save has to create it.
  const fs::path file = dir.path() / "deep" / "worktrees.json";
  WorktreeEntry e;
  e.id = "task-a-1";
  e.name = "task-a";
  ASSERT_TRUE(add_entry(file, e));
  // The same id is added twice, and one forget_entry below must still leave an empty list.
  ASSERT_TRUE(add_entry(file, e));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Read and write for the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(forget_entry(file, "task-a-1"));
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\n  \"schemaVersion\": 1,\n  \"worktrees\": []\n}");
  int files = 0;
  // The bool counts as 0 or 1. A total of one means that neither a temporary nor a separate lock
  // file is left beside the registry.
  for (auto& f : fs::directory_iterator(file.parent_path())) files += f.is_regular_file();
  EXPECT_EQ(files, 1);
}

// The index belongs to the whole process and follows the file named by the first registry_path_in
// call. The checks therefore build on each other, and the test needs that first call to be its
// own: a test that made one earlier would tie the index to another file.
TEST(WorktreeRegistry, IndexFollowsTheApplicationsRegistry) {
  base::TempDir dir;
  // The canonical form keeps a temporary folder that is reached through a link from spoiling the
  // path comparisons below.
  const fs::path repo = checkpoints::canonical(dir.path());
  auto path = registry_path_in(dir.path() / "data");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, dir.path() / "data" / "worktrees.json");
  EXPECT_TRUE(workspace_access::index_snapshot().empty());
  fs::create_directories(repo / ".ambrel/worktrees");
  WorktreeEntry e;
  e.id = "task-a-1";
  e.name = "task-a";
  e.repo_root = repo.string();
  e.path = (repo / ".ambrel/worktrees/task-a").string();
  e.branch = "zorv/task-a";
  e.base_ref = "HEAD";
  e.base_sha = kSha40;
  e.owner.conversation_id = "c";
  // Saving to the application's file is enough to update the index; nothing is reloaded by hand.
  ASSERT_TRUE(add_entry(*path, e));
  auto pairs = workspace_access::index_snapshot();
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, repo);
  EXPECT_EQ(pairs[0].second, fs::path(e.path));
  // Another file's saves leave the index alone.
  ASSERT_TRUE(save_registry(dir.path() / "other.json", Registry{}));
  EXPECT_EQ(workspace_access::index_snapshot().size(), 1u);
  ASSERT_TRUE(forget_entry(*path, e.id));
  EXPECT_TRUE(workspace_access::index_snapshot().empty());
  // The first path stays the application's.
  EXPECT_TRUE(registry_path_in(dir.path() / "second"));
  // The saved entry is a full one, so it would show up in the index if the second path had taken
  // over.
  ASSERT_TRUE(save_registry(dir.path() / "second" / "worktrees.json", Registry{1, {e}}));
  EXPECT_TRUE(workspace_access::index_snapshot().empty());
}

TEST(WorktreeRegistry, ReservationHoldsItsFolderUntilDropped) {
  base::TempDir dir;
  const fs::path file = dir.path() / "worktrees.json";
  const fs::path folder = dir.path() / "r/.ambrel/worktrees/task-a";
  {
    auto first = reserve(file, folder);
    ASSERT_TRUE(first);
    // The same folder spelled with a double and a trailing slash. The key has to be normalised, or
    // two callers could hold one folder.
    EXPECT_FALSE(reserve(file, dir.path() / "r/.ambrel//worktrees/task-a/"));
    auto moved = std::move(*first);
    // Destroys the holder that was moved from while `moved` still owns the reservation; the folder
    // must stay taken.
    first.reset();
    EXPECT_FALSE(reserve(file, folder)) << "a moved-from holder releases nothing";
  }
  // Leaving the block destroyed the last holder, which frees the folder without an explicit
  // release.
  EXPECT_TRUE(reserve(file, folder));
}

TEST(WorktreeRules, Names) {
  // A name starts with task- or chat-, followed by small ASCII letters, digits and hyphens, with
  // no hyphen directly after the prefix or at the end.
  for (auto ok : {"task-a", "chat-9x", "task-a-b", "task-0"}) EXPECT_TRUE(validate_name(ok)) << ok;
  for (auto bad : {"task-", "task--a", "task-a-", "Task-a", "task-A", "task-a_b", "job-a", "task-ä"})
    EXPECT_EQ(validate_name(bad).error(), kBadName) << bad;
  // The prefix has 5 bytes, so 59 more reach the limit of 64 and 60 exceed it.
  EXPECT_TRUE(validate_name("task-" + std::string(59, 'a')));
  EXPECT_FALSE(validate_name("task-" + std::string(60, 'a')));
}

TEST(WorktreeRules, CandidatesAreCutToSixtyFourBytes) {
  auto short_names = candidate_names("task-x");
  // The bare name and the suffixes 2 to 50. Index i carries suffix i + 1, so the last one, at 49,
  // ends in -50.
  ASSERT_EQ(short_names.size(), 50u);
  EXPECT_EQ(short_names[0], "task-x");
  EXPECT_EQ(short_names[1], "task-x-2");
  EXPECT_EQ(short_names[49], "task-x-50");
  // A 64-byte name whose 61st and 62nd bytes are hyphens loses them before the suffix.
  const std::string name = "task-" + std::string(55, 'a') + "--bb";
  ASSERT_EQ(name.size(), 64u);
  // "-2" needs two bytes, which leaves 62 of the name. Those end in the two hyphens; without them
  // 60 bytes remain, and the candidate has 62.
  auto cut = candidate_names(name);
  EXPECT_EQ(cut[1], "task-" + std::string(55, 'a') + "-2");
  EXPECT_EQ(cut[4], "task-" + std::string(55, 'a') + "-5");
  for (const auto& c : cut) {
    EXPECT_LE(c.size(), 64u);
    // Shortening must not yield a name that the rules refuse, so each candidate goes through the
    // same check as a name from outside.
    EXPECT_TRUE(validate_name(c)) << c;
  }
}

// The base ends up as a revision for git, so only plain names pass: a leading hyphen would read as
// an option, and .., ~, ^ and : are revision syntax. The last two refused strings are U+0085 and
// U+2003 in UTF-8, so control characters and white space beyond ASCII count as well.
TEST(WorktreeRules, Bases) {
  for (auto ok : {"HEAD", "main", "v1.2.3", "feature/x", kSha40.c_str()}) EXPECT_TRUE(validate_base(ok)) << ok;
  for (auto bad : {"", "-x", "a..b", "a b", "main~1", "a^", "a:b", "a*", "a?", "a[", "a\\b", "a\tb", "a\x7f",
                   "a\xc2\x85", "a\xe2\x80\x83"})
    EXPECT_FALSE(validate_base(bad)) << bad;
}

TEST(WorktreeRules, ExcludeLinesAddedOnceKeepingEveryByte) {
  const std::string entry = "# Ambrel: worktrees of isolated sub-agents\n/.ambrel/worktrees/\n";
  EXPECT_EQ(with_exclude_entry(""), entry);
  // A last line without an end gets a line feed first; otherwise the comment would be glued to the
  // pattern *.o.
  EXPECT_EQ(with_exclude_entry("*.o"), "*.o\n" + entry);
  // The bytes are not valid UTF-8 and must come through unchanged, as the file belongs to the
  // user.
  EXPECT_EQ(with_exclude_entry("\xff\xfe bytes\n"), "\xff\xfe bytes\n" + entry);
  // No result means that nothing has to be written. Surrounding white space, CR and outer slashes
  // are ignored in the comparison, and a line for the whole .ambrel folder covers the worktrees
  // too.
  for (auto present : {"x\n  /.ambrel/ \r\n", ".ambrel/worktrees", "//.ambrel/worktrees//\n", "\t.ambrel"})
    EXPECT_FALSE(with_exclude_entry(present)) << present;
  // A pattern for one folder below does not cover the rest, so the entry is still added.
  EXPECT_TRUE(with_exclude_entry(".ambrel/worktrees/x\n"));
}

// In git's porcelain v2 format the first status letter describes the index and the second the work
// tree, with a dot for no change. So "M." blocks and ".M" does not, and the same goes for renames.
// Unmerged "u" lines block as well, while untracked, ignored and cut-off lines do not.
TEST(WorktreeIntegration, PorcelainBlocksOnlyOnIndexChanges) {
  struct Case {
    std::string_view text;
    bool blocks;
  } cases[] = {
      {"", false},
      {"# branch.oid abc\n", false},
      {"1 .M N... 100644 100644 100644 a b f.txt\n", false},
      {"1 M. N... 100644 100644 100644 a b f.txt\n", true},
      {"2 .R N... 100644 100644 100644 a b R100 new\told\n", false},
      {"2 R. N... 100644 100644 100644 a b R100 new\told\n", true},
      {"u UU N... 100644 100644 100644 100644 a b c c.txt\n", true},
      {"? new.txt\n! ignored\n", false},
      {"1 \n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(porcelain_blocks_merge(c.text), c.blocks) << c.text;
  // Only "u" lines count. Their path follows ten fields: the marker, the state, the submodule
  // field, four modes and three hashes.
  EXPECT_EQ(conflicted_paths("1 .M N... 1 1 1 a b x\nu UU N... 100644 100644 100644 100644 a b c c.txt\n"),
            std::vector<std::string>{"c.txt"});
}

TEST(WorktreeIntegration, ShortstatAndSquashMessage) {
  struct Case {
    std::string_view text;
    std::uint32_t files, ins, del;
  } cases[] = {
      {" 1 file changed, 1 insertion(+)\n", 1, 1, 0},
      {" 3 files changed, 7 deletions(-)\n", 3, 0, 7},
      {" 2 files changed, 4 insertions(+), 5 deletions(-)", 2, 4, 5},
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh status for each row, since git leaves out a part that is zero and the reader then
    // has nothing to set: a line with deletions only must leave the insertions at 0.
    WorktreeStatus s;
    read_shortstat(c.text, s);
    EXPECT_EQ(s.files_changed, c.files) << c.text;
    EXPECT_EQ(s.insertions, c.ins) << c.text;
    EXPECT_EQ(s.deletions, c.del) << c.text;
  }
  // Subjects are trimmed, blank lines dropped and the order kept. With no subject left, the
  // message is the headline alone, without an empty list behind it.
  EXPECT_EQ(squash_message("zorv/task-s", "second change\n  first change \n\n"),
            "Squashed zorv/task-s\n\n- second change\n- first change");
  EXPECT_EQ(squash_message("zorv/task-s", " \n"), "Squashed zorv/task-s");
}

TEST(WorktreeOverlay, CandidatesAndPatterns) {
  // Paths have to be relative and in plain form. Below, .ambrel/worktrees is accepted as a name,
  // but nothing inside it is, which keeps worktrees from being copied into each other.
  for (auto ok : {"VIZARI.md", ".ambrel/settings.local.json", "a/b.local", ".ambrel/worktrees"})
    EXPECT_TRUE(overlay_candidate(ok)) << ok;
  for (auto bad : {"", "/abs", "a/", "a//b", "./a", "a/../b", "a\\b", ".ambrel/worktrees/x", "node_modules/m.local",
                   "x/build/y", "a/.git/config"})
    EXPECT_FALSE(overlay_candidate(bad)) << bad;
  // Folder names such as build rule a path out only when they stand above its last component; a
  // file of that name may be copied.
  EXPECT_TRUE(overlay_candidate("build"));
  // Trailing white space goes, leading white space stays. A line is a comment only if # is its
  // first character, so the indented one is kept as a pattern.
  EXPECT_EQ(include_patterns("*.local \r\n\n# c\n  # kept\n\t\nlast"),
            (std::vector<std::string>{"*.local", "  # kept", "last"}));
}

TEST(WorktreeOverlay, RegularFileBelowFollowsNoLink) {
  base::TempDir dir;
  fs::create_directories(dir.path() / "real");
  write(dir.path() / "real/f", "x");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  fs::create_symlink(dir.path() / "real/f", dir.path() / "real/l");
  EXPECT_TRUE(regular_file_below(dir.path(), "real/f"));
  // A link is refused both as a folder on the way and as the file itself, even though either one
  // leads to a regular file. A real folder is no match either.
  EXPECT_FALSE(regular_file_below(dir.path(), "link/f"));
  EXPECT_FALSE(regular_file_below(dir.path(), "real/l"));
  EXPECT_FALSE(regular_file_below(dir.path(), "real"));
}

// A fresh repository and an empty worktree folder beside it.
struct RepoAndTree {
  // Has to stay the first member: the two paths below are initialised from it.
  base::TempDir dir;
  fs::path repo = dir.path() / "r";
  fs::path tree = dir.path() / "w";

  RepoAndTree() {
    fs::create_directories(tree);
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
  }
};

// Every look at the clock finds it 8 s later.
class SteppingClock : public base::Clock {
 public:
  // The step is added before the value is returned, so the first look gives 8 s. Measured from
  // there, the next looks are 8, 16 and 24 s later, and the third one is past a limit of 20 s.
  std::chrono::steady_clock::time_point steady_now() override { return steady_ += std::chrono::seconds(8); }
  std::chrono::system_clock::time_point system_now() override { return std::chrono::system_clock::now(); }
  bool sleep_until(std::chrono::steady_clock::time_point, const std::atomic<bool>*) override { return true; }

 private:
  std::chrono::steady_clock::time_point steady_{};
};

TEST(WorktreeOverlay, StopsWhenItsTimeIsUpAndKeepsWhatItCopied) {
  const RepoAndTree dirs;
  const fs::path& repo = dirs.repo;
  const fs::path& tree = dirs.tree;
  write(repo / ".gitignore", "VIZARI.md\nzorv.md\n");
  write(repo / "VIZARI.md", "v");
  write(repo / "zorv.md", "z");
  SteppingClock clock;
  // The clock is replaced for the whole process. It has to be reset before this function ends, or
  // later tests would use a destroyed object.
  base::set_clock_for_testing(&clock);
  const auto report = overlay_config(repo, tree);
  base::set_clock_for_testing(nullptr);
  // Running out of time is reported, not treated as a failure: the file copied before the limit
  // stays and is listed, and the second one is not started.
  EXPECT_EQ(report.copied, std::vector<std::string>{"VIZARI.md"});
  EXPECT_EQ(report.incomplete,
            "Das Kopieren der Konfiguration hat länger als 20 Sekunden gedauert und wurde abgebrochen.");
  EXPECT_FALSE(fs::exists(tree / "zorv.md"));
}

// Three targets that must be left alone: a file below a linked folder, a link in the place of the
// file, and a file that already exists.
TEST(WorktreeOverlay, WritesNothingThroughALinkedFolderOrOverAnExistingFile) {
  const RepoAndTree dirs;
  const fs::path& repo = dirs.repo;
  const fs::path& tree = dirs.tree;
  const fs::path elsewhere = dirs.dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  write(repo / ".gitignore", "*.local\nVIZARI.md\n");
  write(repo / ".worktreeinclude", "*.local\n");
  fs::create_directories(repo / "cfg/deep");
  write(repo / "cfg/deep/a.local", "a");
  write(repo / "b.local", "b");
  write(repo / "VIZARI.md", "new");
  fs::create_directories(tree / "cfg");
  fs::create_directory_symlink(elsewhere, tree / "cfg/deep");
  // The link's target does not exist. A check that follows links would find the place free, and
  // creating the file would then write into "elsewhere".
  fs::create_symlink(elsewhere / "b.local", tree / "b.local");
  write(tree / "VIZARI.md", "kept");
  const auto report = overlay_config(repo, tree);
  EXPECT_TRUE(report.copied.empty());
  // Skipped targets do not make the copy incomplete; that field speaks of a run that was broken
  // off.
  EXPECT_FALSE(report.incomplete);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  std::ifstream in(tree / "VIZARI.md");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST(WorktreeOverlay, CopiesPermissionBitsWithoutSetIdOrSticky) {
  const RepoAndTree dirs;
  const fs::path& repo = dirs.repo;
  const fs::path& tree = dirs.tree;
  write(repo / ".gitignore", "*.local\n");
  write(repo / ".worktreeinclude", "*.local\n");
  const struct {
    const char* name;
    mode_t source;
    mode_t copy;
  } cases[] = {{"a.local", 04755, 0755}, {"b.local", 02750, 0750}, {"c.local", 01700, 0700}, {"d.local", 06644, 0644}};
  for (const auto& c : cases) {
    write(repo / c.name, c.name);
    // Set after the write, because the mode of a new file depends on the umask and writing to a
    // file can clear its set-id bits.
    ASSERT_EQ(::chmod((repo / c.name).c_str(), c.source), 0) << c.name;
  }
  const auto report = overlay_config(repo, tree);
  EXPECT_EQ(report.copied, (std::vector<std::string>{"a.local", "b.local", "c.local", "d.local"}));
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((tree / c.name).c_str(), &st), 0) << c.name;
    // The mask takes in the set-id and sticky bits, so one that was carried over would show: 04755
    // has to arrive as 0755.
    EXPECT_EQ(st.st_mode & 07777, c.copy) << c.name;
  }
}

TEST(WorktreeAnswers, OwnerArgument) {
  // A null task id counts as absent, and unknown keys are ignored.
  auto one = parse_owner(R"({"conversationId":"c1","taskId":null,"x":1})");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->task_id);
  // The owner may also come as an array, conversation first and then the task. Arrays with no or
  // three elements are refused, as is a bare string.
  auto two = parse_owner(R"(["c1","t1"])");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->task_id, "t1");
  EXPECT_EQ(parse_owner(R"({"taskId":"t"})").error(), "missing field `conversationId`");
  EXPECT_EQ(parse_owner(R"({"conversationId":"a","conversationId":"b"})").error(), "duplicate field `conversationId`");
  EXPECT_FALSE(parse_owner(R"([])"));
  EXPECT_FALSE(parse_owner(R"(["a","b","c"])"));
  EXPECT_FALSE(parse_owner("\"c1\""));
  OverlayReport none;
  CreatedWorktree c;
  c.overlay = none;
  // An overlay that copied nothing still appears in full, with an empty list and a null reason, so
  // a reader of the answer finds both keys. Comparing only the end leaves the part before it open.
  EXPECT_TRUE(created_json(c).ends_with(R"("sharedSubdir":"","overlay":{"copied":[],"incomplete":null}})"));
}

}  // namespace
}  // namespace checkpoints
