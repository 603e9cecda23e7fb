// How far a worktree has moved from its base, and taking its commits over into the repository's
// own checkout by merge, squash or cherry-pick; a failed attempt is undone before answering.
#include <fmt/format.h>

#include "base/component_path.h"
#include "checkpoints/internal/worktree_shared.h"
#include "checkpoints/worktree.h"
#include "git/call_helpers.h"
#include "git/captured_run.h"
#include "git/runner.h"
#include "git/status.h"

namespace checkpoints {
namespace fs = std::filesystem;

namespace {

// Time limit in seconds for merge, cherry-pick, commit, undo and worktree removal; calls through
// checked get git::kLocalSecs unless told otherwise.
constexpr std::uint64_t kLongSecs = 300;

base::Result<git::GitRun> run(const fs::path& dir, git::GitPosture posture, std::vector<std::string> args,
                              std::uint64_t secs) {
  return internal::git_run(dir, posture, std::move(args), secs);
}

base::Result<std::string> checked(const fs::path& dir, git::GitPosture posture, std::vector<std::string> args,
                                  std::uint64_t secs = git::kLocalSecs) {
  return git::git_checked_limited(dir, posture, std::move(args), secs, git::kReadCap);
}

// With all_untracked the flag overrides a user setting that hides untracked files; without it that
// setting applies. Turning quotepath off keeps non-ASCII path bytes literal, so the paths can be
// shown as they are.
base::Result<std::string> porcelain(const fs::path& dir, bool all_untracked) {
  std::vector<std::string> args{"-c", "core.quotepath=false", "status", "--porcelain=v2"};
  if (all_untracked) args.push_back("--untracked-files=all");
  return checked(dir, git::GitPosture::Read, std::move(args));
}

// Lines starting with '#' are headers. Everything else counts, including "? name" for an untracked
// file, so a new file alone makes the worktree dirty.
bool is_dirty(std::string_view text) {
  for (auto line : git::text_lines(text)) {
    if (!line.empty() && !line.starts_with('#')) return true;
  }
  return false;
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    const auto start = at;
    while (at < text.size() && !(text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

// The length test stands before std::stoull in the && chain: at most ten digits reach it, so it
// cannot throw, and the last comparison then limits the value to 32 bits.
bool is_number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  return !word.empty() && word.size() <= 10 &&
         std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoull(std::string(word)) <= UINT32_MAX;
}

}  // namespace

// In porcelain v2, "u " marks an unmerged path, and "1 " or "2 " a changed one, followed by the
// index and worktree columns. Only the index column counts: "1 M. ..." blocks, while "1 .M ..."
// (changed but not staged) and untracked files do not.
bool porcelain_blocks_merge(std::string_view text) {
  for (auto line : git::text_lines(text)) {
    if (line.size() < 2) continue;
    if (line.starts_with("u ")) return true;
    if (line.size() > 2 && (line.starts_with("1 ") || line.starts_with("2 ")) && line[2] != '.') return true;
  }
  return false;
}

std::vector<std::string> conflicted_paths(std::string_view text) {
  std::vector<std::string> out;
  for (auto line : git::text_lines(text)) {
    if (line.size() >= 2 && line.starts_with("u ")) {
      if (auto path = git::unmerged_path(line)) out.push_back(*std::move(path));
    }
  }
  return out;
}

// Builds a heading and one bullet per non-blank log line: branch "x" with "Fix a\n\nAdd b\n" gives
// "Squashed x", a blank line, "- Fix a" and "- Add b". An empty log leaves just the heading.
std::string squash_message(std::string_view branch, std::string_view log_output) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= log_output.size()) {
    const auto nl = log_output.find('\n', at);
    const auto piece =
        git::trim_ws(log_output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (!piece.empty()) lines.push_back(fmt::format("- {}", piece));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (lines.empty()) return fmt::format("Squashed {}", branch);
  return fmt::format("Squashed {}\n\n{}", branch, fmt::join(lines, "\n"));
}

// Git leaves out the parts that are zero, so a field that is not mentioned keeps the value it had.
// "3 files changed, 1 insertion(+)" sets files_changed to 3 and insertions to 1; matching by
// prefix covers singular and plural.
void read_shortstat(std::string_view text, WorktreeStatus& status) {
  text = git::trim_ws(text);
  std::size_t at = 0;
  while (at <= text.size()) {
    const auto comma = text.find(',', at);
    const auto piece = text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const auto w = words(piece);
    if (w.size() >= 2 && is_number(w[0])) {
      const std::uint32_t n = git::parse_u32(w[0]);
      if (w[1].starts_with("file"))
        status.files_changed = n;
      else if (w[1].starts_with("insertion"))
        status.insertions = n;
      else if (w[1].starts_with("deletion"))
        status.deletions = n;
    }
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
}

base::Result<WorktreeStatus> status_inner(const WorktreeEntry& entry) {
  const fs::path dir = entry.path;
  WorktreeStatus s;
  s.path = entry.path;
  s.branch = entry.branch;
  s.base_sha = entry.base_sha;
  ASSIGN_OR_RETURN(std::string st, porcelain(dir, true));
  s.dirty = is_dirty(st);
  ASSIGN_OR_RETURN(std::string count,
                   checked(dir, git::GitPosture::Read, {"rev-list", "--count", entry.base_sha + "..HEAD"}));
  s.commits = git::parse_u32(git::trim_ws(count));
  // Compares two commits, so uncommitted work does not show in these numbers; it is visible
  // through dirty alone.
  ASSIGN_OR_RETURN(std::string stat,
                   checked(dir, git::GitPosture::Read, {"diff", "--shortstat", entry.base_sha, "HEAD"}));
  read_shortstat(stat, s);
  return s;
}

// Finds out from the repository's state, not from the mode, which operation is half done, and
// undoes the first one that matches. Nothing to undo counts as success.
base::Status undo_failed_integration(const fs::path& repo) {
  auto abort_with = [&](std::vector<std::string> args, git::GitPosture posture) -> base::Status {
    ASSIGN_OR_RETURN(std::string out, checked(repo, posture, std::move(args), kLongSecs));
    (void)out;
    return {};
  };
  if (commit_of(repo, "MERGE_HEAD")) return abort_with({"merge", "--abort"}, git::GitPosture::Merge);
  if (commit_of(repo, "CHERRY_PICK_HEAD")) return abort_with({"cherry-pick", "--abort"}, git::GitPosture::Merge);
  // A cherry-pick of several commits keeps its progress in the sequencer folder, which can remain
  // when CHERRY_PICK_HEAD is already gone.
  if (auto seq = checked(repo, git::GitPosture::Read, {"rev-parse", "--git-path", "sequencer"})) {
    fs::path folder(std::string(git::trim_ws(*seq)));
    // Git may answer relative to the folder it ran in; without the join the path would be looked
    // up below this process's working directory.
    if (folder.is_relative()) folder = repo / folder;
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(folder, ec))
      return abort_with({"cherry-pick", "--abort"}, git::GitPosture::Merge);
  }
  // A squash merge leaves no MERGE_HEAD, so staged or unmerged entries are its only trace.
  // integrate_inner refuses to start when such entries exist, which is why they can be put down to
  // the failed attempt here.
  ASSIGN_OR_RETURN(std::string st, porcelain(repo, false));
  if (porcelain_blocks_merge(st)) return abort_with({"reset", "--merge"}, git::GitPosture::Checkout);
  return {};
}

// Looks at everything afresh, because the worktree may have changed while the takeover ran. False
// means the worktree is kept; the takeover itself still stands.
bool remove_after_takeover(const WorktreeEntry& entry, const std::string& tip, const fs::path& registry) {
  auto again = status_inner(entry);
  if (!again || again->dirty) return false;
  const fs::path repo = entry.repo_root;
  // A commit added to the branch since the takeover began is not in the repository's checkout, and
  // deleting the branch would lose it.
  auto now = commit_of(repo, "refs/heads/" + entry.branch);
  if (!now || *now != tip) return false;
  // Without --force, git itself also refuses to remove a worktree with modified or untracked
  // files.
  auto removed = run(repo, git::GitPosture::Admin, {"worktree", "remove", entry.path}, kLongSecs);
  // From here on the folder is gone, so the results of the two clean-up calls are ignored. Passing
  // tip to update-ref deletes the branch only if it still points there.
  if (!removed || removed->code != 0) return false;
  (void)run(repo, git::GitPosture::Admin, {"update-ref", "-d", "refs/heads/" + entry.branch, tip}, git::kLocalSecs);
  (void)forget_entry(registry, entry.id);
  return true;
}

base::Result<IntegrateOutcome> integrate_inner(const WorktreeEntry& entry, IntegrateMode mode,
                                               const fs::path& registry) {
  ASSIGN_OR_RETURN(WorktreeStatus before, status_inner(entry));
  if (before.commits == 0) return base::fail("Der Worktree hat keine Commits, die übernommen werden könnten.");
  const fs::path repo = entry.repo_root;
  ASSIGN_OR_RETURN(std::string st, porcelain(repo, false));
  if (porcelain_blocks_merge(st))
    return base::fail(
        "Im Original-Checkout liegen vorgemerkte oder ungelöste Änderungen. Committe sie oder nimm sie zurück, dann "
        "übernimm den Worktree erneut.");
  // Read before the merge, so that remove_after_takeover can compare the branch with what was
  // there at the start.
  const auto tip = commit_of(repo, "refs/heads/" + entry.branch);
  if (!tip) return base::fail("Den Branch des Worktrees gibt es nicht mehr.");

  const std::string& b = entry.branch;
  const std::string range = entry.base_sha + ".." + b;
  // Holds the git run whose exit code decides the outcome; each mode replaces this first value.
  base::Result<git::GitRun> decisive = base::fail(std::string());
  switch (mode) {
    case IntegrateMode::Merge:
      decisive = run(repo, git::GitPosture::Merge, {"merge", "--no-ff", "--no-edit", b}, kLongSecs);
      break;
    case IntegrateMode::CherryPick:
      decisive = run(repo, git::GitPosture::Merge, {"cherry-pick", range}, kLongSecs);
      break;
    case IntegrateMode::Squash: {
      // This only stages the combined change. The commit below is a second step, and its exit code
      // then becomes the decisive one.
      decisive = run(repo, git::GitPosture::Merge, {"merge", "--squash", b}, kLongSecs);
      if (decisive && decisive->code == 0) {
        // A failed log does not stop the takeover; the message is then just the heading.
        auto log = checked(repo, git::GitPosture::Read, {"log", "--format=%s", "--max-count=50", range});
        const std::string message = squash_message(b, log ? std::string_view(*log) : std::string_view());
        decisive = run(repo, git::GitPosture::Commit, {"commit", "-m", message}, kLongSecs);
      }
      break;
    }
  }
  if (!decisive) return base::fail(decisive.error());
  if (decisive->code == 0) {
    IntegrateOutcome out;
    out.integrated = true;
    // None of the modes carries over uncommitted changes, so a dirty worktree has to stay.
    if (before.dirty)
      out.uncommitted_left = true;
    else
      out.removed = remove_after_takeover(entry, *tip, registry);
    return out;
  }
  // Must be read before the undo, which clears the unmerged entries that name the conflicts.
  auto after = porcelain(repo, false);
  const auto conflicts = conflicted_paths(after ? std::string_view(*after) : std::string_view());
  if (auto undone = undo_failed_integration(repo); !undone)
    return base::fail(fmt::format("{}; Der Original-Checkout konnte nicht zurückgesetzt werden: {}",
                                  git::git_error_message(*decisive), undone.error()));
  // A failure without conflicts is an error; conflicts are a normal answer that lists the paths.
  if (conflicts.empty()) return base::fail(git::git_error_message(*decisive));
  IntegrateOutcome out;
  out.conflicts = conflicts;
  out.uncommitted_left = before.dirty;
  return out;
}

}  // namespace checkpoints
