#pragma once
// Agent worktrees: git worktrees of a granted repository on a "zorv/<name>" branch inside its
// ".ambrel/worktrees" folder, one per conversation or sub-agent task. The registry file
// worktrees.json in the application-data folder records them; this facility reads and writes
// it, creates worktrees (copying the repository's ignored local configuration in), reports how
// far one has moved, takes its commits over into the repository's own checkout, and removes,
// releases, sweeps and lists them. Every git call runs through the hardened runner as for an
// untrusted folder.
//
// Thread-safety: the registry lock serialises every read-modify-write of the file and guards
// the reserved folders; it is never held while git runs. All blocking calls are for
// blocking-pool threads; init runs once on the main thread at start-up.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "workspace_access/worktree_index.h"

namespace framework {
class App;
}
namespace workspace_access {
class ZorivuState;
}

namespace checkpoints {

struct WorktreeOwner {
  std::string conversation_id;
  std::optional<std::string> task_id;
};

struct WorktreeEntry {
  std::string id;
  std::string name;
  std::string repo_root;
  std::string path;
  std::string branch;
  std::string base_ref;
  std::string base_sha;
  WorktreeOwner owner;
  std::uint64_t created_at = 0;
  std::uint64_t last_used_at = 0;
};

struct Registry {
  std::uint32_t schema_version = 1;
  std::vector<WorktreeEntry> worktrees;
};

struct OverlayReport {
  std::vector<std::string> copied;
  std::optional<std::string> incomplete;
};

struct CreatedWorktree {
  WorktreeEntry entry;
  std::string shared_subdir;
  OverlayReport overlay;
};

struct WorktreeStatus {
  std::string path;
  std::string branch;
  std::string base_sha;
  bool dirty = false;
  std::uint32_t commits = 0;
  std::uint32_t files_changed = 0;
  std::uint32_t insertions = 0;
  std::uint32_t deletions = 0;
};

enum class IntegrateMode { Merge, Squash, CherryPick };

struct IntegrateOutcome {
  bool integrated = false;
  std::vector<std::string> conflicts;
  bool removed = false;
  bool uncommitted_left = false;
};

struct ReleaseFailure {
  std::string path;
  std::string error;
};

struct ReleaseOutcome {
  std::vector<std::string> removed;
  std::vector<WorktreeStatus> kept;
  std::vector<ReleaseFailure> failed;
};

enum class Force { No, Yes };

// ---- Registry ----

inline constexpr std::string_view kBadName = "Der Name des Worktrees ist ungültig.";

// "<app data>/worktrees.json", or "App-Datenverzeichnis nicht gefunden: …". The first success
// fixes the application's registry path: only its reads and saves update the index.
[[nodiscard]] base::Result<std::filesystem::path> registry_path(const framework::App& app);
// The same for a known application-data folder (empty: unknown).
[[nodiscard]] base::Result<std::filesystem::path> registry_path_in(const std::filesystem::path& data_dir);
// Fixes the registry path and fills the index; nothing when the data folder is unknown.
void init(framework::App& app);

// The registry as the file holds it: all or nothing, a member twice is a fault, unknown members
// skipped; registry, entry and owner also as arrays of their values. Any fault: an error text.
[[nodiscard]] base::Result<Registry> parse_registry(std::string_view text);
// The pretty form of the file (two blanks per level, no final line feed).
[[nodiscard]] std::string registry_text(const Registry& registry);
// Never fails: unreadable, faulty or another version reads as empty; invalid entries are dropped.
[[nodiscard]] Registry load_registry(const std::filesystem::path& path);
[[nodiscard]] base::Status save_registry(const std::filesystem::path& path, const Registry& registry);
[[nodiscard]] base::Status add_entry(const std::filesystem::path& registry, const WorktreeEntry& entry);
[[nodiscard]] base::Status forget_entry(const std::filesystem::path& registry, std::string_view id);
// load_registry under the registry lock.
[[nodiscard]] Registry load_locked(const std::filesystem::path& registry);

// A claimed worktree folder, released when the holder lets go of it.
class Reservation {
 public:
  explicit Reservation(std::filesystem::path path) : path_(std::move(path)) {}
  Reservation(Reservation&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  Reservation& operator=(Reservation&&) = delete;
  Reservation(const Reservation&) = delete;
  ~Reservation();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;  // empty once moved from
};
[[nodiscard]] std::optional<Reservation> reserve(const std::filesystem::path& registry,
                                                 const std::filesystem::path& folder);

[[nodiscard]] base::Result<WorktreeEntry> entry_in_scope(const workspace_access::ZorivuState& state,
                                                         const std::filesystem::path& registry,
                                                         const std::filesystem::path& folder);
[[nodiscard]] bool repo_in_scope(const workspace_access::ZorivuState& state, const std::filesystem::path& repo);
[[nodiscard]] bool entry_is_valid(const WorktreeEntry& entry);
[[nodiscard]] base::Status validate_name(std::string_view name);
[[nodiscard]] std::filesystem::path worktrees_root(const std::filesystem::path& repo);
[[nodiscard]] std::filesystem::path canonical(const std::filesystem::path& path);
[[nodiscard]] std::uint64_t now_ms();
[[nodiscard]] std::string path_string(const std::filesystem::path& path);

// ---- Creation ----

// The name itself, then the 49 numbered forms, each at most 64 bytes.
[[nodiscard]] std::vector<std::string> candidate_names(std::string_view name);
// A base that may reach git's command line.
[[nodiscard]] base::Status validate_base(std::string_view base);
[[nodiscard]] base::Result<std::filesystem::path> toplevel_of(const std::filesystem::path& folder);
[[nodiscard]] base::Result<std::string> relative_subdir(const std::filesystem::path& top,
                                                        const std::filesystem::path& shared);
[[nodiscard]] std::optional<std::string> commit_of(const std::filesystem::path& repo, std::string_view revision);
[[nodiscard]] bool branch_exists(const std::filesystem::path& repo, std::string_view branch);
// `content` with the worktrees' exclude lines added, or nothing when a line already names them.
[[nodiscard]] std::optional<std::string> with_exclude_entry(std::string_view content);
[[nodiscard]] base::Result<WorktreeEntry> create_inner(const std::filesystem::path& top, std::string_view name,
                                                       const std::optional<std::string>& base,
                                                       const WorktreeOwner& owner,
                                                       const std::filesystem::path& registry);
void discard_created(const std::filesystem::path& top, const std::string& folder, const std::string& branch);
// The whole command body after the arguments were read.
[[nodiscard]] base::Result<CreatedWorktree> create_worktree(const workspace_access::ZorivuState& state,
                                                            std::string_view repo_root, std::string_view name,
                                                            const std::optional<std::string>& base,
                                                            const WorktreeOwner& owner,
                                                            const std::filesystem::path& registry);

// ---- Configuration overlay ----

struct FileLook {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  std::uint64_t size = 0;
};
[[nodiscard]] OverlayReport overlay_config(const std::filesystem::path& repo, const std::filesystem::path& worktree);
[[nodiscard]] bool overlay_candidate(std::string_view path);
[[nodiscard]] std::optional<FileLook> regular_file_below(const std::filesystem::path& root, std::string_view path);
[[nodiscard]] std::string timeout_note(const std::vector<std::string>& notes);
// The patterns of a .worktreeinclude text.
[[nodiscard]] std::vector<std::string> include_patterns(std::string_view text);

// ---- Status and integration ----

[[nodiscard]] bool porcelain_blocks_merge(std::string_view text);
[[nodiscard]] std::vector<std::string> conflicted_paths(std::string_view text);
[[nodiscard]] std::string squash_message(std::string_view branch, std::string_view log_output);
// filesChanged, insertions, deletions of a "diff --shortstat" line into `status`.
void read_shortstat(std::string_view text, WorktreeStatus& status);
[[nodiscard]] base::Result<WorktreeStatus> status_inner(const WorktreeEntry& entry);
[[nodiscard]] base::Status undo_failed_integration(const std::filesystem::path& repo);
[[nodiscard]] bool remove_after_takeover(const WorktreeEntry& entry, const std::string& tip,
                                         const std::filesystem::path& registry);
[[nodiscard]] base::Result<IntegrateOutcome> integrate_inner(const WorktreeEntry& entry, IntegrateMode mode,
                                                             const std::filesystem::path& registry);

// ---- Removal, release, sweep, listing ----

[[nodiscard]] base::Status remove_inner(const WorktreeEntry& entry, Force force, const std::filesystem::path& registry);
[[nodiscard]] ReleaseOutcome release_conversation_inner(std::string_view conversation_id, Force force,
                                                        const std::filesystem::path& registry);
[[nodiscard]] std::uint64_t sweep_inner(const std::filesystem::path& registry);
[[nodiscard]] base::Result<std::vector<WorktreeEntry>> list_inner(const workspace_access::ZorivuState& state,
                                                                  const std::optional<std::string>& repo_root,
                                                                  const std::filesystem::path& registry);

// ---- Answers (compact JSON, keys in declaration order) ----

[[nodiscard]] std::string entry_json(const WorktreeEntry& entry);
[[nodiscard]] std::string entries_json(const std::vector<WorktreeEntry>& entries);
[[nodiscard]] std::string created_json(const CreatedWorktree& created);
[[nodiscard]] std::string status_json(const WorktreeStatus& status);
[[nodiscard]] std::string outcome_json(const IntegrateOutcome& outcome);
[[nodiscard]] std::string release_json(const ReleaseOutcome& outcome);
// The "owner" argument: an object or an array of one or two values; errors in the argument
// readers' words ("missing field `conversationId`", "duplicate field `taskId`").
[[nodiscard]] base::Result<WorktreeOwner> parse_owner(std::string_view json_text);

}  // namespace checkpoints
