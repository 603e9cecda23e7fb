/*
 * Fills the patch, counts and too_large mark of diff entries that are already listed. Untracked
 * entries (status "U") are read from disk and formatted here; the others go through `git diff` in
 * batches, whose output is cut at header lines and matched back to the entries. The two ways count
 * against kPatchBudget separately, so together they can exceed it until enforce_patch_budget has
 * run over the whole list.
 */
#include "git/internal/patches.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "base/utf8.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"
#include "git/runner.h"
#include "git/status.h"
#include "workspace_access/confined_open.h"

namespace git {
namespace {

constexpr std::uint64_t kUntrackedFileMax = 1'048'576;
// A NUL byte among this many leading bytes makes an untracked file binary; one further on does
// not.
constexpr std::size_t kBinaryProbe = 8192;
constexpr std::size_t kLineBudget = 5000;
constexpr std::uint32_t kBigChange = 2000;
constexpr int kMaxReruns = 2;
constexpr std::string_view kDiffLine = "diff --git ";

// Adds three bytes to the text of each argument, so "--" counts as 5.
std::size_t arg_len(const std::string& a) { return a.size() + 3; }

// A rename needs both names: git narrows to the pathspecs before it pairs files, so with the new
// name alone "-M" would show an added file. "top" resolves the path from the top-level folder even
// when the run starts below it, and "literal" keeps "*" or "[" in a name from matching other
// files.
std::vector<std::string> pathspecs(const GitBranchDiffFile& f) {
  std::vector<std::string> specs;
  if (f.old_path) specs.push_back(":(top,literal)" + *f.old_path);
  specs.push_back(":(top,literal)" + f.path);
  return specs;
}

// Has to agree with the prefixes set in fixed_args. Git still quotes names with a tab, a quote or
// a backslash, so their headers differ from this one and hand_out places them by order.
std::string expected_header(const GitBranchDiffFile& f) {
  return fmt::format("diff --git a/{} b/{}", f.old_path.value_or(f.path), f.path);
}

// The explicit prefixes and "--no-color" keep the user's diff settings from changing the header
// lines that cut_pieces and hand_out compare. The "-c" pair is the one setting ensure_posture lets
// through, and the closing "--" keeps the pathspecs added later from being read as revisions.
std::vector<std::string> fixed_args(const std::vector<std::string>& revs) {
  std::vector<std::string> a{"-c",         "core.quotepath=false", "diff",           "-M",
                             "--no-color", "--src-prefix=a/",      "--dst-prefix=b/"};
  a.insert(a.end(), revs.begin(), revs.end());
  a.push_back("--");
  return a;
}

std::string_view header_line(std::string_view piece) {
  std::string_view line = piece.substr(0, piece.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// The mode is fixed, not read from disk, so an executable file shows 100644 too.
std::string untracked_header(std::string_view path) {
  return fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\n", path);
}

// Empty content yields the header alone, and binary content the header and one note; both leave
// additions at 0. The text "a\nb" yields the lines "+a" and "+b", then the "No newline" note.
UntrackedPatch untracked_patch(std::string_view path, std::string_view bytes) {
  UntrackedPatch out;
  out.patch = untracked_header(path);
  if (bytes.substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
    out.patch += fmt::format("Binary files /dev/null and b/{} differ\n", path);
    out.binary = true;
    return out;
  }
  const std::string text = base::utf8_lossy(bytes);
  const std::vector<std::string_view> lines = text_lines(text);
  if (lines.empty()) return out;
  out.additions = static_cast<std::uint32_t>(std::min<std::size_t>(lines.size(), UINT32_MAX));
  out.patch += fmt::format("--- /dev/null\n+++ b/{}\n@@ -0,0 +1,{} @@\n", path, lines.size());
  // Each line as the text has it: text_lines drops a "\r" before "\n", so cut here instead.
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = text.find('\n', at);
    const std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    out.patch += '+';
    out.patch.append(text, at, end - at);
    at = end;
  }
  if (!text.ends_with('\n')) out.patch += "\n\\ No newline at end of file\n";
  return out;
}

// Copies the untracked paths into GitFile records, has them counted, and writes the counts back by
// path. Entries whose path was not counted keep the additions they had.
void count_overflow_untracked(const std::filesystem::path& top, std::vector<GitBranchDiffFile>& overflow) {
  std::vector<GitFile> records;
  for (const auto& f : overflow)
    if (f.status == "U") records.push_back(GitFile{.path = f.path, .status = "U"});
  count_untracked_lines(top, records);
  std::unordered_map<std::string, std::uint32_t> counted;
  for (const auto& r : records) counted.emplace(r.path, r.additions);
  for (auto& f : overflow) {
    if (auto it = counted.find(f.path); it != counted.end()) f.additions = it->second;
  }
}

// The items point into `entries`, so the vector must not grow or be reordered before the loop
// ends; only the items are sorted.
void attach_untracked_patches(const std::filesystem::path& top, std::vector<GitBranchDiffFile>& entries) {
  struct Item {
    GitBranchDiffFile* entry;
    bool regular;
    std::uint64_t size;
  };
  std::vector<Item> items;
  for (auto& f : entries) {
    if (f.status != "U") continue;
    struct stat st {};
    const std::filesystem::path p = top / f.path;
    // lstat does not follow links, so a symlink is not regular here and gets the header alone.
    const bool regular = ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    items.push_back({&f, regular, regular ? static_cast<std::uint64_t>(st.st_size) : 0});
  }
  // Smallest first lets as many files as possible into the budget; files of equal size keep the
  // order of the listing.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.size < b.size; });
  std::uint64_t total = 0;
  for (const Item& it : items) {
    GitBranchDiffFile& f = *it.entry;
    // Resets the count and the binary mark as well, so that they agree with a patch that has no
    // lines.
    const auto header_only = [&] {
      f.patch = untracked_header(f.path);
      f.additions = 0;
      f.binary = false;
    };
    if (!it.regular) {
      header_only();
      continue;
    }
    // The file's size is what counts, not the longer patch made from it. Five files of exactly
    // 1,048,576 bytes fill the budget to the byte; a sixth is marked too_large.
    if (it.size > kUntrackedFileMax || total + it.size > kPatchBudget) {
      f.too_large = true;
      continue;
    }
    // Charged before the open, so a file that then cannot be read still uses up its size.
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the file's place.
    total += it.size;
    // Opened beneath the top folder without following any link: a file swapped for a link
    // since the lstat above is not read.
    auto fd =
        workspace_access::open_confined(workspace_access::ResolvedPath{top / f.path, top},
                                        O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0, workspace_access::MissingFolders::Refuse);
    std::optional<std::string> bytes;
    if (fd) bytes = read_regular(fd->get(), kUntrackedFileMax);
    if (!bytes) {
      header_only();
      continue;
    }
    UntrackedPatch p = untracked_patch(f.path, *bytes);
    f.patch = std::move(p.patch);
    f.additions = p.additions;
    f.binary = p.binary;
  }
}

namespace internal {

// Each batch starts at the length of the fixed arguments, since every run repeats them. Without
// revisions they count 94; an entry with an 83-byte path adds 14 + 83 + 3 = 100, so 49 such
// entries make 4994 and the 50th opens a new batch. Both names of a rename stay in one batch.
std::vector<std::vector<std::size_t>> tracked_batches(const std::vector<std::string>& fixed,
                                                      const std::vector<GitBranchDiffFile>& entries,
                                                      const std::vector<std::size_t>& tracked) {
  std::size_t base = 0;
  for (const auto& a : fixed) base += arg_len(a);
  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::size_t> batch;
  std::size_t len = base;
  for (std::size_t i : tracked) {
    std::size_t add = 0;
    for (const auto& s : pathspecs(entries[i])) add += arg_len(s);
    // The check for an empty batch gives an entry that is over the limit by itself a batch of its
    // own.
    if (!batch.empty() && len + add > kLineBudget) {
      batches.push_back(std::move(batch));
      // A moved-from vector has no guaranteed content, so it is emptied before reuse.
      batch.clear();
      len = base;
    }
    batch.push_back(i);
    len += add;
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

// Looks for headers at line starts only; content lines in a patch begin with "+", "-", a blank or
// a backslash and so cannot pass for one. The pieces are views, so `text` must outlive them. When
// the output was cut, nothing tells whether the last piece is complete, so it goes.
std::vector<std::string_view> cut_pieces(std::string_view text, bool cut) {
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.substr(at).starts_with(kDiffLine)) starts.push_back(at);
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  std::vector<std::string_view> pieces;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    pieces.push_back(text.substr(starts[k], end - starts[k]));
  }
  if (cut && !pieces.empty()) pieces.pop_back();
  return pieces;
}

// A piece goes to the entry whose header it carries, if that entry is still free, and otherwise to
// the first free entry from `next` on. With entries A, B, C and pieces A, a quoted name, C, the
// quoted one lands on B. A piece that finds no free entry is left out.
std::vector<std::optional<std::size_t>> hand_out(const std::vector<std::string_view>& pieces,
                                                 const std::vector<std::string>& expected) {
  std::vector<std::optional<std::size_t>> got(expected.size());
  std::size_t next = 0;  // just behind the entry that received the previous piece
  for (std::size_t p = 0; p < pieces.size(); ++p) {
    const std::string_view header = header_line(pieces[p]);
    std::optional<std::size_t> to;
    const auto named = std::find(expected.begin(), expected.end(), header);
    if (named != expected.end() && !got[static_cast<std::size_t>(named - expected.begin())])
      to = static_cast<std::size_t>(named - expected.begin());
    for (std::size_t e = next; !to && e < expected.size(); ++e)
      if (!got[e]) to = e;
    if (!to) continue;
    got[*to] = p;
    next = *to + 1;
  }
  return got;
}

// The first rerun drops every file with at least kBigChange changed lines; if there is none, and
// on later reruns, the larger half goes, at least one file. For {10, 2500, 300} the first call
// drops position 1; for the remaining {10, 300} the second drops 300. As something goes each time,
// the next run is smaller.
std::vector<std::size_t> rerun_drops(const std::vector<std::uint32_t>& changed, int reruns) {
  std::vector<std::size_t> order(changed.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return changed[a] > changed[b]; });
  std::vector<std::size_t> drops;
  if (reruns == 0)
    for (std::size_t i : order)
      if (changed[i] >= kBigChange) drops.push_back(i);
  if (drops.empty()) {
    const std::size_t half = std::max<std::size_t>(changed.size() / 2, 1);
    drops.assign(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(half, order.size())));
  }
  return drops;
}

base::Status attach_tracked_patches_with(const PatchRun& run, const std::vector<std::string>& revs,
                                         std::vector<GitBranchDiffFile>& entries) {
  std::vector<std::size_t> tracked;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].status != "U") tracked.push_back(i);
  const std::vector<std::string> fixed = fixed_args(revs);
  const auto batches = tracked_batches(fixed, entries, tracked);
  std::size_t taken = 0;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    // With the budget used up, git is not started again; the entries of all remaining batches are
    // only marked.
    if (taken >= kPatchBudget) {
      for (std::size_t rest = b; rest < batches.size(); ++rest)
        for (std::size_t i : batches[rest]) entries[i].too_large = true;
      break;
    }
    // A batch may use what the earlier ones left: after 4,194,304 bytes the next run is capped at
    // 1,048,576.
    const std::size_t cap = kPatchBudget - taken;
    std::vector<std::size_t> pending = batches[b];
    int reruns = 0;
    while (!pending.empty()) {
      std::vector<std::string> args = fixed;
      for (std::size_t i : pending)
        for (auto& s : pathspecs(entries[i])) args.push_back(std::move(s));
      ASSIGN_OR_RETURN(GitRun r, run(std::move(args), cap));
      // `git diff` without "--exit-code" ends with 0 whether or not there are differences, so
      // another code is a real error. Patches from earlier batches stay in the entries.
      if (r.code != 0) return base::fail(git_error_message(r));
      const auto pieces = cut_pieces(raw_stdout(r), r.truncated);
      std::vector<std::string> expected;
      for (std::size_t i : pending) expected.push_back(expected_header(entries[i]));
      const auto got = hand_out(pieces, expected);
      // Nothing from a cut run is used while reruns remain. After the second rerun, the complete
      // pieces of a cut run are kept.
      if (r.truncated && reruns < kMaxReruns) {
        std::vector<std::uint32_t> changed;
        for (std::size_t i : pending) changed.push_back(saturating_add(entries[i].additions, entries[i].deletions));
        std::vector<bool> drop(pending.size(), false);
        for (std::size_t k : rerun_drops(changed, reruns)) drop[k] = true;
        std::vector<std::size_t> keep;
        for (std::size_t k = 0; k < pending.size(); ++k) {
          if (drop[k])
            entries[pending[k]].too_large = true;
          else
            keep.push_back(pending[k]);
        }
        pending = std::move(keep);
        ++reruns;
        continue;
      }
      // An entry without a piece is too_large if the output was cut. In a complete run it had no
      // text to show and gets an empty patch, which is not the same as no patch.
      for (std::size_t k = 0; k < pending.size(); ++k) {
        GitBranchDiffFile& f = entries[pending[k]];
        if (got[k])
          f.patch = std::string(pieces[*got[k]]);
        else if (r.truncated)
          f.too_large = true;
        else
          f.patch = std::string();
      }
      break;
    }
    for (std::size_t i : batches[b])
      if (entries[i].patch) taken += entries[i].patch->size();
  }
  return {};
}

}  // namespace internal

base::Status attach_tracked_patches(const std::filesystem::path& dir, const std::vector<std::string>& revs,
                                    std::vector<GitBranchDiffFile>& entries) {
  // Captures `dir` by reference, which holds because the function object is used only within this
  // call.
  const internal::PatchRun run = [&dir](std::vector<std::string> args, std::size_t cap) {
    return run_git_with_env(dir, GitPosture::Read, std::move(args), kLocalSecs, cap, Trust::Untrusted);
  };
  return internal::attach_tracked_patches_with(run, revs, entries);
}

// Sorts indexes, not entries, so the listing keeps its order. Patches of 3, 2 and 1 MiB make 6
// MiB: dropping the longest leaves 3 MiB and the loop stops. A dropped entry keeps its line
// counts.
void enforce_patch_budget(std::vector<GitBranchDiffFile>& entries) {
  std::size_t sum = 0;
  std::vector<std::size_t> with;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].patch) continue;
    sum += entries[i].patch->size();
    with.push_back(i);
  }
  if (sum <= kPatchBudget) return;
  std::stable_sort(with.begin(), with.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].patch->size() > entries[b].patch->size(); });
  for (std::size_t i : with) {
    if (sum <= kPatchBudget) break;
    sum -= entries[i].patch->size();
    entries[i].patch.reset();
    entries[i].too_large = true;
  }
}

}  // namespace git
