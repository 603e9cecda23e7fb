#pragma once
// Turn checkpoints in the user's git repositories: parentless commits of the working folder at
// the start and end of an agent turn, reachable only from refs under "refs/zorv/checkpoints";
// the turn diff, discard and pruning, and the rewind that brings changed files back. The user's
// index, HEAD, branches, reflogs and stash are never written: snapshots go through temporary
// index files, and only refs under the namespace are created or deleted.
//
// Thread-safety: every operation is a blocking body for a blocking-pool thread and keeps no
// state between calls; the only shared value is the counter behind `next_temp_number`.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "git/captured_run.h"
#include "git/diff_record.h"
#include "git/runner.h"
#include "workspace_access/access_state.h"
#include "workspace_access/file_write_locks.h"

namespace checkpoints {

inline constexpr std::string_view kNamespace = "refs/zorv/checkpoints";
inline constexpr std::string_view kAuthorEmail = "checkpoints@ambrel.invalid";
inline constexpr std::size_t kSmallCap = 262'144;
inline constexpr std::size_t kLargeCap = 4'194'304;
inline constexpr std::uint64_t kUntrackedLimit = 104'857'600;

struct Repo {
  std::filesystem::path root;
  std::filesystem::path cwd;
  std::string prefix;
  std::filesystem::path index;
};

struct CheckpointInfo {
  std::string commit;
  bool created = false;
};

struct TurnDiff {
  std::string root;
  std::uint32_t files = 0;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
  git::GitBranchDiff diff;
};

struct CheckpointRewindFile {
  std::string path;
  std::string name;
  std::string action;
  std::optional<std::string> conflict;
  bool restored = false;
  std::optional<std::string> error;
};

struct TurnRange {
  std::string start;
  std::string end;
  bool ended = false;
};

struct RawChange {
  std::string old_mode;
  std::string new_mode;
  char status = 'M';
};
using RawDiff = std::map<std::string, RawChange>;

struct Snapshot {
  std::string tree;
  bool partial = false;
};

// A number no other temporary name of this process has taken. Process-wide, as the pid beside
// it in the names: two applications of one process must not pick the same temporary index.
[[nodiscard]] std::uint64_t next_temp_number();

// Owns one temporary index path: the file and its ".lock" sibling go when it goes.
class TempIndex {
 public:
  explicit TempIndex(const Repo& repo);
  ~TempIndex();
  TempIndex(const TempIndex&) = delete;
  TempIndex& operator=(const TempIndex&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] git::EnvPairs env() const { return {{"GIT_INDEX_FILE", path_.string()}}; }

 private:
  std::filesystem::path path_;
};

// One git run in the checkpoint posture: 120 s, hooks off, never trusted.
[[nodiscard]] base::Result<git::GitRun> run(const std::filesystem::path& dir, std::vector<std::string> args,
                                            std::size_t cap = kSmallCap, const git::EnvPairs& env = {},
                                            std::optional<std::string> input = std::nullopt,
                                            git::FilterCheck* filters = nullptr);
[[nodiscard]] base::Result<std::string> checked(base::Result<git::GitRun> run);
[[nodiscard]] base::Result<std::string> git(const std::filesystem::path& dir, std::vector<std::string> args);

[[nodiscard]] base::Result<std::string> ref_component(std::string_view id);
[[nodiscard]] std::string workspace_component(std::string_view root, std::string_view prefix);
[[nodiscard]] base::Result<std::string> session_prefix(std::string_view session);
[[nodiscard]] base::Result<std::string> turn_ref(std::string_view session, std::string_view turn, const Repo& repo,
                                                 std::string_view phase);

[[nodiscard]] base::Result<std::optional<Repo>> open_repo(const workspace_access::ZorivuState& state,
                                                          std::string_view cwd);
[[nodiscard]] std::optional<std::string> resolve_commit(const std::filesystem::path& dir, std::string_view rev);
struct TurnCommits {
  std::optional<std::string> start;
  std::optional<std::string> end;
};
// Each phase's commit of the first listed session that has one in this workspace.
[[nodiscard]] base::Result<TurnCommits> find_turn_commits(const Repo& repo, const std::vector<std::string>& sessions,
                                                          std::string_view turn);
[[nodiscard]] std::unordered_map<std::string, std::int64_t> checkpoint_times(const std::filesystem::path& dir,
                                                                             const std::vector<std::string>& sessions);
// A ref listing's complete lines: a cut listing loses its marker and the line before it.
[[nodiscard]] std::vector<std::string_view> listing_lines(const git::GitRun& run);
[[nodiscard]] std::optional<std::int64_t> parse_time(std::string_view text);

// Removes temporary indexes left by processes that are gone.
void remove_stale_temp_indexes(const std::filesystem::path& index_dir);
[[nodiscard]] base::Result<Snapshot> snapshot_with(const Repo& repo, bool fresh);
// The same, with the temporary index left in `index` for the caller to remove.
[[nodiscard]] base::Result<Snapshot> snapshot_into(const Repo& repo, bool fresh, std::optional<TempIndex>& index);
[[nodiscard]] base::Result<std::string> commit_tree(const std::filesystem::path& dir, const std::string& tree,
                                                    const std::string& message);
[[nodiscard]] base::Status move_turn_refs(const Repo& repo, std::string_view from, std::string_view to,
                                          std::string_view turn);
[[nodiscard]] base::Result<std::optional<CheckpointInfo>> create_inner(const workspace_access::ZorivuState& state,
                                                                       std::string_view cwd, std::string_view session,
                                                                       std::string_view turn, std::string_view phase,
                                                                       const std::optional<std::string>& alias);

[[nodiscard]] base::Result<std::optional<TurnDiff>> diff_inner(const workspace_access::ZorivuState& state,
                                                               std::string_view cwd,
                                                               const std::vector<std::string>& sessions,
                                                               std::string_view turn, bool patches);

[[nodiscard]] base::Status discard_inner(const workspace_access::ZorivuState& state, std::string_view cwd,
                                         std::string_view session, std::string_view turn);
// Over the lines of one listing of all checkpoint refs: the session down to its 50 newest turns;
// other sessions' refs older than 30 days, at most 100 a call.
[[nodiscard]] base::Status prune_session(const std::filesystem::path& dir, std::string_view session,
                                         const std::vector<std::string_view>& lines);
[[nodiscard]] base::Status prune_stale_sessions(const std::filesystem::path& dir, std::string_view session,
                                                const std::vector<std::string_view>& lines);
struct PruneOutcome {
  base::Status session;
  base::Status stale;
};
// True when a listing of all checkpoint refs taken before this start's ref was made shows that
// pruning after it would remove nothing: the session stays below 50 turns with this one (one to
// spare for a start made meanwhile) and no other session's ref is older than 30 days.
[[nodiscard]] bool nothing_to_prune(const git::GitRun* before, std::string_view session, std::string_view turn);
[[nodiscard]] PruneOutcome prune_after_start(const std::filesystem::path& dir, std::string_view session);

[[nodiscard]] base::Result<RawDiff> raw_diff(const Repo& repo, const std::string& from, const std::string& to);
[[nodiscard]] RawDiff parse_raw_diff(std::string_view text);
[[nodiscard]] bool plain_relative_path(std::string_view path);
[[nodiscard]] std::set<std::string> filtered_paths(const std::filesystem::path& root,
                                                   const std::vector<std::string>& paths);
[[nodiscard]] std::set<std::string> check_ignore(const std::filesystem::path& dir, const git::EnvPairs& env,
                                                 const std::vector<std::string>& paths);
struct WorkItem {
  std::string path;
  std::string start;
};
void hold_ignore_artifacts(const Repo& repo, const std::vector<std::string>& sessions,
                           const std::vector<TurnRange>& ranges, std::vector<CheckpointRewindFile>& files,
                           const std::vector<WorkItem>& work);
[[nodiscard]] base::Status delete_path(const Repo& repo, const std::string& path, const RawDiff& start_diff);
[[nodiscard]] base::Status blocked_target(const Repo& repo, const std::string& path);
// Checks the index's entries for `paths` out below `stage` (a folder of ours), not in the work tree.
[[nodiscard]] base::Status checkout_index(const std::filesystem::path& root, const TempIndex& index,
                                          const std::vector<std::string>& paths, const std::filesystem::path& stage);
// Puts the copy of `path` checked out below `stage` at its place in the work tree in one rename,
// beneath root and through no link, making missing folders: a reader, or a stop between two
// steps, finds the file as it was or whole as the checkpoint holds it.
[[nodiscard]] base::Status place_staged(const Repo& repo, const std::filesystem::path& stage, const std::string& path);
// With `locks`, each file is rewound under its write lock (none: the engine's own tests).
[[nodiscard]] base::Result<std::vector<CheckpointRewindFile>> rewind_inner(
    const workspace_access::ZorivuState& state, std::string_view cwd, const std::vector<std::string>& sessions,
    const std::vector<std::string>& turns, bool dry_run, const std::vector<std::string>& force_paths,
    const workspace_access::FileWriteLocks* locks = nullptr);

}  // namespace checkpoints
