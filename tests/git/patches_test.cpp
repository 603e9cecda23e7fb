// The diff listing's pure steps on synthetic text: the listing parsers, the piece hand-out, the
// rerun choice after a cut run, the untracked patch text and the final budget pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <tuple>

#include "base/temp_home.h"
#include "support/files.h"

#include "git/branch_diff.h"
#include "git/diff_record.h"
#include "git/internal/patches.h"

namespace {

using git::GitBranchDiffFile;
using namespace std::string_literals;

GitBranchDiffFile entry(std::string path, std::uint32_t changed = 0, std::optional<std::string> old = std::nullopt) {
  GitBranchDiffFile f;
  f.path = std::move(path);
  f.old_path = std::move(old);
  f.status = f.old_path ? "R" : "M";
  f.additions = changed;
  return f;
}

std::string piece(std::string_view a, std::string_view b, std::string_view body = "@@ x\n") {
  return "diff --git a/" + std::string(a) + " b/" + std::string(b) + "\n" + std::string(body);
}

TEST(DiffListing, NameStatusAndNumstatParse) {
  const std::string ns = "M\0a.txt\0R087\0old\0new\0U\0conflict\0\0A\0sp ace\"q\0"s;
  const auto files = git::parse_name_status_z(ns, false);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[1].path, "new");
  EXPECT_EQ(files[1].old_path, "old");
  EXPECT_EQ(files[1].status, "R");
  EXPECT_EQ(files[2].status, "M");
  EXPECT_EQ(files[3].path, "sp ace\"q");
  // A cut output loses its last, possibly partial field.
  EXPECT_EQ(git::parse_name_status_z("M\0a\0M\0b"s, true).size(), 1u);
  const std::string nu = "3\t1\ta.txt\0-\t-\tbin\0002\t2\t\0old\0new\0+7\t99999999999\tbig\0x\tonly-one-tab\0"s;
  const auto map = git::parse_numstat_z(nu, false);
  EXPECT_EQ(map.at("a.txt").added, 3u);
  EXPECT_TRUE(map.at("bin").binary);
  EXPECT_EQ(map.at("new").deleted, 2u);
  EXPECT_FALSE(map.contains("old"));
  EXPECT_EQ(map.at("big").added, 7u);
  EXPECT_EQ(map.at("big").deleted, 0u);
}

TEST(DiffListing, PiecesGoToTheirHeaderThenByPosition) {
  struct Case {
    std::vector<std::string> out;       // pieces in output order
    std::vector<std::string> expected;  // headers of the pending entries
    std::vector<std::optional<std::size_t>> got;
  };
  const std::string ha = "diff --git a/a b/a", hb = "diff --git a/b b/b", hc = "diff --git a/c b/c";
  const Case cases[] = {
      // In order, by header.
      {{piece("a", "a"), piece("b", "b")}, {ha, hb}, {0, 1}},
      // Out of order: each still finds its own.
      {{piece("b", "b"), piece("a", "a")}, {ha, hb}, {1, 0}},
      // An unknown header takes the next free position after the previous receiver.
      {{piece("a", "a"), piece("zz", "zz"), piece("c", "c")}, {ha, hb, hc}, {0, 1, 2}},
      // A second piece for a served header goes by position; none free behind: dropped.
      {{piece("b", "b"), piece("b", "b")}, {ha, hb}, {std::nullopt, 0}},
      {{piece("a", "a"), piece("a", "a")}, {ha, hb}, {0, 1}},
      // A rename's header names the old path first.
      {{piece("old", "new")}, {"diff --git a/old b/new"}, {0}},
  };
  for (const auto& c : cases) {
    std::string text = "leading noise\n";
    for (const auto& p : c.out) text += p;
    const auto pieces = git::internal::cut_pieces(text, false);
    ASSERT_EQ(pieces.size(), c.out.size()) << text;
    EXPECT_EQ(git::internal::hand_out(pieces, c.expected), c.got) << text;
  }
  // A cut run loses its last piece; a "\r" before the line feed is not part of the header.
  const std::string cut = piece("a", "a") + piece("b", "b");
  EXPECT_EQ(git::internal::cut_pieces(cut, true).size(), 1u);
  const std::vector<std::string_view> crlf{"diff --git a/a b/a\r\nbody"};
  EXPECT_EQ(git::internal::hand_out(crlf, {hb, ha}), (std::vector<std::optional<std::size_t>>{std::nullopt, 0}));
}

TEST(DiffListing, RerunDropsBigChangesThenHalves) {
  struct Case {
    std::vector<std::uint32_t> changed;
    int reruns;
    std::vector<std::size_t> drops;
  };
  const Case cases[] = {
      {{5, 2500, 10, 2000}, 0, {1, 3}},  // every entry with 2000 or more, most first
      {{5, 1999, 10, 7}, 0, {1, 2}},     // none that big: the larger half
      {{5, 1999, 10, 7, 1}, 1, {1, 2}},  // after one rerun always the half, remainder dropped
      {{3000}, 1, {0}},                  // at least one
      {{4, 4, 4}, 1, {0}},               // equal values keep pending order
  };
  for (const auto& c : cases) EXPECT_EQ(git::internal::rerun_drops(c.changed, c.reruns), c.drops);
}

// A fake batched run: prints a piece per pathspec pair, cut when the text passes `cut_at`.
struct FakeGit {
  std::size_t cut_at = SIZE_MAX;
  int runs = 0;
  std::vector<std::size_t> caps;
  base::Result<git::GitRun> operator()(std::vector<std::string> args, std::size_t cap) {
    ++runs;
    caps.push_back(cap);
    std::string text;
    const auto dash = std::find(args.begin(), args.end(), "--");
    for (auto it = dash + 1; it != args.end(); ++it) {
      const std::string p = it->substr(std::string(":(top,literal)").size());
      text += piece(p, p, std::string(100, 'x') + "\n");
    }
    git::GitRun r;
    r.code = 0;
    if (text.size() > cut_at) {
      text.resize(cut_at);
      text += "\n" + std::string(git::kCutMarker);
      r.truncated = true;
    }
    r.stdout_text = text;
    return r;
  }
};

TEST(DiffListing, CutBatchIsRerunAtMostTwice) {
  std::vector<GitBranchDiffFile> files{entry("big1", 2500), entry("big2", 3000), entry("small", 3)};
  FakeGit fake{.cut_at = 150};  // any two pieces are too many
  const git::internal::PatchRun run = [&](std::vector<std::string> a, std::size_t cap) { return fake(a, cap); };
  ASSERT_TRUE(git::internal::attach_tracked_patches_with(run, {"HEAD"}, files));
  EXPECT_EQ(fake.runs, 2);
  EXPECT_TRUE(files[0].too_large && files[1].too_large);
  EXPECT_FALSE(files[0].patch || files[1].patch);
  ASSERT_TRUE(files[2].patch);
  EXPECT_EQ(*files[2].patch, piece("small", "small", std::string(100, 'x') + "\n"));

  // Cut every time: the big ones go, then half of the rest, then no further rerun.
  std::vector<GitBranchDiffFile> many{entry("a", 2000), entry("b", 1), entry("c", 5), entry("d", 2), entry("e", 9)};
  FakeGit tiny{.cut_at = 10};
  const git::internal::PatchRun run2 = [&](std::vector<std::string> a, std::size_t cap) { return tiny(a, cap); };
  ASSERT_TRUE(git::internal::attach_tracked_patches_with(run2, {"HEAD"}, many));
  EXPECT_EQ(tiny.runs, 3);
  for (const auto& f : many) {
    EXPECT_TRUE(f.too_large) << f.path;
    EXPECT_FALSE(f.patch) << f.path;
  }
}

TEST(DiffListing, UncutRunWithoutPieceGivesEmptyPatchAndCapsShrink) {
  std::vector<GitBranchDiffFile> files;
  // Long names so that the 5000-byte command line splits them into several batches.
  for (int i = 0; i < 30; ++i)
    files.push_back(entry(std::string(300, static_cast<char>('a' + i % 26)) + std::to_string(i)));
  FakeGit fake;
  const git::internal::PatchRun run = [&](std::vector<std::string> a, std::size_t cap) { return fake(a, cap); };
  ASSERT_TRUE(git::internal::attach_tracked_patches_with(run, {"HEAD"}, files));
  ASSERT_GT(fake.runs, 1);
  EXPECT_EQ(fake.caps.front(), git::kPatchBudget);
  EXPECT_LT(fake.caps.back(), git::kPatchBudget);
  for (const auto& f : files) EXPECT_TRUE(f.patch && f.patch->starts_with("diff --git a/" + f.path));

  std::vector<GitBranchDiffFile> silent{entry("quiet")};
  const git::internal::PatchRun none = [](std::vector<std::string>, std::size_t) -> base::Result<git::GitRun> {
    return git::GitRun{.code = 0};
  };
  ASSERT_TRUE(git::internal::attach_tracked_patches_with(none, {"HEAD"}, silent));
  EXPECT_EQ(silent[0].patch, std::string());
  EXPECT_FALSE(silent[0].too_large);
}

TEST(DiffListing, BatchesKeepTheCommandLineShort) {
  const std::vector<std::string> fixed{"diff", "--"};  // 7 + 5 = 12 bytes
  std::vector<GitBranchDiffFile> files{entry(std::string(2000, 'a')), entry(std::string(2000, 'b')),
                                       entry(std::string(6000, 'c')), entry("d")};
  // ":(top,literal)" is 14 bytes, +3 per argument.
  const auto batches = git::internal::tracked_batches(fixed, files, {0, 1, 2, 3});
  EXPECT_EQ(batches, (std::vector<std::vector<std::size_t>>{{0, 1}, {2}, {3}}));
}

TEST(DiffListing, UntrackedPatchText) {
  struct Case {
    std::string bytes;
    std::string patch_tail;  // after the two header lines
    std::uint32_t additions;
    bool binary;
  };
  const Case cases[] = {
      {"", "", 0, false},
      {"x\ny", "--- /dev/null\n+++ b/p\n@@ -0,0 +1,2 @@\n+x\n+y\n\\ No newline at end of file\n", 2, false},
      {"a\r\nb\n", "--- /dev/null\n+++ b/p\n@@ -0,0 +1,2 @@\n+a\r\n+b\n", 2, false},
      {"a\0b"s, "Binary files /dev/null and b/p differ\n", 0, true},
      {"\xff\n", "--- /dev/null\n+++ b/p\n@@ -0,0 +1,1 @@\n+\xef\xbf\xbd\n", 1, false},
      {std::string(8192, 'a') + "\0"s, "", 1, false},  // a zero byte past the probe stays text
  };
  for (const auto& c : cases) {
    const auto p = git::untracked_patch("p", c.bytes);
    EXPECT_EQ(p.additions, c.additions);
    EXPECT_EQ(p.binary, c.binary);
    const std::string head = "diff --git a/p b/p\nnew file mode 100644\n";
    ASSERT_TRUE(p.patch.starts_with(head));
    if (c.bytes.size() < 8192) {
      EXPECT_EQ(p.patch.substr(head.size()), c.patch_tail);
    }
  }
}

TEST(DiffListing, FinalPassDropsExactlyTheLongest) {
  std::vector<GitBranchDiffFile> files{entry("a"), entry("b"), entry("c"), entry("d")};
  files[0].patch = std::string(2'000'000, 'a');
  files[1].patch = std::string(3'242'880, 'b');
  files[2].patch = std::string(1, 'c');  // 5,242,881 in all
  git::enforce_patch_budget(files);
  EXPECT_TRUE(files[0].patch && files[2].patch);
  EXPECT_FALSE(files[1].patch);
  EXPECT_TRUE(files[1].too_large);
  EXPECT_FALSE(files[0].too_large || files[2].too_large || files[3].too_large);
  // Within the budget nothing changes.
  git::enforce_patch_budget(files);
  EXPECT_TRUE(files[0].patch && files[2].patch);
}

TEST(DiffListing, RecordJsonKeepsEveryKeyInOrder) {
  git::GitBranchDiff d;
  d.target = "abc";
  d.files.push_back(entry("a"));
  std::vector<GitBranchDiffFile> rest{entry("x", UINT32_MAX), entry("y", 5)};
  d.overflow = git::overflow_of(rest);
  EXPECT_EQ(git::diff_record_json(d).dump(),
            R"({"baseRef":null,"target":"abc","baseUnknown":false,"files":[{"path":"a","oldPath":null,"status":"M",)"
            R"("additions":0,"deletions":0,"binary":false,"patch":null,"tooLarge":false}],)"
            R"("overflow":{"files":2,"additions":4294967295,"deletions":0},"listingTruncated":false})");
}

TEST(DiffListing, UntrackedFilesAreReadBeneathTheTopWithoutLinks) {
  namespace fs = std::filesystem;
  const base::TempDir tmp;
  const fs::path top = fs::canonical(tmp.path()) / "top";
  const fs::path outside = fs::canonical(tmp.path()) / "outside";
  fs::create_directories(top / "real");
  fs::create_directories(outside);
  test_support::write_file(outside / "secret.txt", "SECRET\n");
  test_support::write_file(top / "real" / "f.txt", "x\n");
  fs::create_directory_symlink(outside, top / "lnk");
  std::vector<GitBranchDiffFile> files(2);
  files[0].path = "lnk/secret.txt";
  files[1].path = "real/f.txt";
  for (auto& f : files) f.status = "U";
  git::attach_untracked_patches(top, files);
  // The folder on the way is a link: the file is not read, only its header is shown.
  EXPECT_EQ(files[0].patch, git::untracked_header("lnk/secret.txt"));
  EXPECT_EQ(files[0].additions, 0u);
  EXPECT_EQ(files[1].patch, git::untracked_patch("real/f.txt", "x\n").patch);
}

}  // namespace

// One diff run printing its raw listing, its numstat and its patch text together is taken apart
// into what the name-status and numstat runs print, byte for byte, and its patch pieces; output
// that reads otherwise, or was cut before the patch text, gives nothing.
TEST(DiffListing, CombinedDiffSplitsIntoTheListingRuns) {
  const std::string raw = ":100644 100644 1 2 M\0a\0:100644 100644 3 3 R100\0old\0new\0:000000 100644 0 4 A\0n\0"s;
  const std::string numstat =
      "1\t1\ta\0"
      "0\t0\t\0old\0new\0"
      "-\t-\tn\0"s;
  const std::string patch = piece("a", "a") + piece("old", "new", "similarity index 100%\n") + piece("n", "n");
  const std::string whole = raw + numstat + "\0"s + patch;
  const auto parts = git::internal::split_combined_diff(whole, false);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->name_status, "M\0a\0R100\0old\0new\0A\0n\0"s);
  EXPECT_EQ(parts->numstat, numstat);
  EXPECT_EQ(parts->patch, patch);
  ASSERT_EQ(parts->records.size(), 3u);
  EXPECT_EQ(parts->records[1].status, 'R');
  EXPECT_EQ(parts->records[1].old_path, "old");
  EXPECT_EQ(parts->records[1].path, "new");
  // No patch asked for, or nothing changed.
  const std::string listings = raw + numstat;
  const auto bare = git::internal::split_combined_diff(listings, false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->patch, std::nullopt);
  EXPECT_EQ(bare->numstat, numstat);
  const auto none = git::internal::split_combined_diff("", false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->records.empty());
  // Cut inside the patch text: the listings stand, the patch text does not.
  const std::string cut_text = whole.substr(0, whole.size() - patch.size() + 10);
  const auto cut = git::internal::split_combined_diff(cut_text, true);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->patch, std::nullopt);
  EXPECT_EQ(cut->numstat, numstat);

  struct Case {
    const char* what;
    std::string text;
    bool cut;
  };
  const Case refused[] = {
      {"cut inside the numstat records", raw + numstat.substr(0, 12), true},
      {"cut inside the raw records", raw.substr(0, 30), true},
      {"a raw record without its path", ":100644 100644 1 2 M\0"s, false},
      {"a rename with one path", ":100644 100644 3 3 R100\0old\0"s, false},
      {"a numstat record without its tabs", raw + "1 1 a\0"s, false},
      {"a rename's counts with one path", raw + "0\t0\t\0old\0"s, false},
      {"a replaced byte in a name", ":100644 100644 1 2 M\0\xEF\xBF\xBD\0"s + "1\t1\t\xEF\xBF\xBD\0"s, false},
  };
  for (const auto& c : refused)
    EXPECT_EQ(git::internal::split_combined_diff(c.text, c.cut).has_value(), false) << c.what;
}

// The patch text stands in for the batch runs only when it reads as one plain patch per record,
// and a batch gets exactly the pieces its literal pathspecs reach; a batch that would find its
// renames among other files than the whole diff did runs as it is.
TEST(DiffListing, WholeDiffPiecesStandInForBatchesOnlyWhenPlain) {
  const std::vector<git::internal::RawRecord> records{
      {.status = 'M', .path = "a"}, {.status = 'M', .path = "a b/c"}, {.status = 'M', .path = "ab"},
      {.status = 'M', .path = "d"}, {.status = 'M', .path = "d/x"},
  };
  const std::string body = "index 1..2 100644\n--- a/p\n+++ b/p\n@@ -1 +1 @@\n-x\n+y\n\\ No newline at end of file\n";
  const std::string plain = piece("a", "a", body) + piece("a b/c", "a b/c", "old mode 100644\nnew mode 100755\n") +
                            piece("ab", "ab", "Binary files a/ab and b/ab differ\n") + piece("d", "d", body) +
                            piece("d/x", "d/x", body);
  const auto pieces = git::internal::whole_diff_pieces(plain, records);
  ASSERT_TRUE(pieces);
  ASSERT_EQ(pieces->size(), 5u);
  EXPECT_EQ((*pieces)[1].path, "a b/c");
  const auto batch_of = [](const std::vector<git::internal::WholeDiffPiece>& of, std::vector<std::string> specs) {
    std::vector<std::string> args{"diff", "HEAD", "--"};
    for (auto& s : specs) args.push_back(":(top,literal)" + s);
    return git::internal::batch_output(of, args);
  };
  const auto batch = [&](std::vector<std::string> specs) { return batch_of(*pieces, std::move(specs)); };
  EXPECT_EQ(batch({"a"}), piece("a", "a", body));
  EXPECT_EQ(batch({"ab", "a"}), piece("a", "a", body) + piece("ab", "ab", "Binary files a/ab and b/ab differ\n"));
  EXPECT_EQ(batch({"d"}), piece("d", "d", body) + piece("d/x", "d/x", body));
  EXPECT_EQ(batch({"d/x"}), piece("d/x", "d/x", body));
  EXPECT_EQ(git::internal::batch_output(*pieces, {"diff", "HEAD", "--", ":(glob)a*"}), std::nullopt);

  struct Case {
    const char* what;
    std::string text;
  };
  const Case refused[] = {
      {"an unmerged path", "* Unmerged path a\n" + plain},
      {"a submodule log line", plain + "Submodule d 1..2:\n"},
      {"a piece under other names",
       piece("a", "a", body) + piece("x", "a b/c") + piece("ab", "ab") + piece("d", "d") + piece("d/x", "d/x")},
      {"a quoted name", plain + "diff --git \"a/t\\tb\" \"b/t\\tb\"\n"},
      {"a record without its piece", piece("a", "a") + piece("ab", "ab") + piece("d", "d") + piece("d/x", "d/x")},
      {"a piece of no record", plain + piece("zz", "zz")},
      {"one record twice", plain + piece("d", "d")},
      {"a replaced byte", plain.substr(0, plain.size() - 1) + "\xEF\xBF\xBD\n"},
  };
  for (const auto& c : refused) EXPECT_EQ(git::internal::whole_diff_pieces(c.text, records), std::nullopt) << c.what;
  // A type change prints two pieces for one record.
  const std::vector<git::internal::RawRecord> typed{{.status = 'T', .path = "t"}};
  EXPECT_EQ(git::internal::whole_diff_pieces(piece("t", "t") + piece("t", "t"), typed), std::nullopt);
  EXPECT_EQ(git::internal::whole_diff_pieces(piece("t", "t"), typed), std::nullopt);

  // With a rename, a deletion and an addition: a batch reaches all of them or none, else git
  // could pair them otherwise within it.
  const std::vector<git::internal::RawRecord> moved{
      {.status = 'R', .path = "new", .old_path = "old"},
      {.status = 'D', .path = "gone"},
      {.status = 'M', .path = "m"},
      {.status = 'A', .path = "made"},
  };
  const std::string ren = piece("old", "new", "similarity index 90%\nrename from old\nrename to new\n");
  const std::string moved_text = ren + piece("gone", "gone") + piece("m", "m") + piece("made", "made");
  const auto moved_pieces = git::internal::whole_diff_pieces(moved_text, moved);
  ASSERT_TRUE(moved_pieces);
  struct Batch {
    std::vector<std::string> specs;
    std::optional<std::string> out;
  };
  const Batch batches[] = {
      {{"m"}, piece("m", "m")},
      {{"old", "new", "gone", "m", "made"}, ren + piece("gone", "gone") + piece("m", "m") + piece("made", "made")},
      {{"old", "new"}, std::nullopt},
      {{"gone", "made"}, std::nullopt},
      {{"made"}, std::nullopt},
      {{"new"}, std::nullopt},
      {{"old", "new", "gone"}, std::nullopt},
  };
  for (const auto& b : batches) {
    std::string label;
    for (const auto& spec : b.specs) label += spec + " ";
    EXPECT_EQ(batch_of(*moved_pieces, b.specs), b.out) << label;
  }
}
