#pragma once
// Who may touch what: the managed ZorivuState holds per scope the granted folders (live roots)
// and the unrestricted-access switch, the conversations' scratch folders and the protected
// locations. ScopedRoots is a short-lived view of it for one scope, built per command, with the
// conversation's read-only tool-output folder or an isolated agent worktree added where a
// command asks for them.
//
// Thread-safety: every operation takes one of the state's locks, copies or changes what it needs
// and releases it before taking another; no two are held at once and none across file-system
// calls. A read of the roots may wait, at most kRestoreWait, for the start-up restore.
// Copying a ZorivuState copies references to the same parts.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/component_path.h"
#include "base/guarded.h"
#include "base/result.h"
#include "workspace_access/protected_locations.h"
#include "workspace_core/scope.h"

namespace framework {
class App;
}

namespace workspace_access {

// How long reads of the roots wait at most for the start-up restore: a folder on a mount that
// no longer answers holds back no command for longer.
inline constexpr std::chrono::seconds kRestoreWait{10};

using PathSet = std::unordered_set<std::filesystem::path, base::ComponentHash, base::ComponentEqual>;

class ScopedRoots;

class ZorivuState {
 public:
  ZorivuState();
  // Writes still queued for the switch file are finished first.
  ~ZorivuState();
  ZorivuState(const ZorivuState&) = default;
  ZorivuState& operator=(const ZorivuState&) = default;

  [[nodiscard]] ScopedRoots scoped(workspace_core::Scope scope) const;

  // Roots: the canonical granted folders of a scope.
  [[nodiscard]] std::vector<std::filesystem::path> roots_snapshot(workspace_core::Scope scope) const;
  [[nodiscard]] bool is_root(workspace_core::Scope scope, const std::filesystem::path& path) const;
  // The primitive of folder registration; true when the folder was new. Never waits for the
  // start-up restore, which registers through it.
  bool insert_root(workspace_core::Scope scope, std::filesystem::path path);
  // The start-up restore registers `count` folders on other threads: until each has called
  // restored_one(), or kRestoreWait has passed, every read of the roots waits, so a command sent
  // right after start finds the folders granted before it.
  void begin_restore(std::size_t count);
  void restored_one();
  void remove_root(workspace_core::Scope scope, const std::filesystem::path& path);

  [[nodiscard]] std::vector<std::filesystem::path> scratch_roots() const;
  void register_scratch(std::filesystem::path path);
  void forget_scratch(const std::filesystem::path& path);
  // The path lies inside or equals a scratch folder (exact components).
  [[nodiscard]] bool inside_scratch(const std::filesystem::path& path) const;

  [[nodiscard]] bool is_unrestricted(workspace_core::Scope scope) const;
  // Sets the switch and rewrites the switch file (when set-up gave it a path): returns once the
  // file holds the change, or its write failed; with `done`, returns at once and `done` runs
  // then (on the writing thread).
  void set_unrestricted_access(workspace_core::Scope scope, bool enabled, std::function<void()> done = {});

  // An immutable copy.
  [[nodiscard]] std::shared_ptr<const ProtectedLocations> protected_locations() const;
  // blocks_access, tested under the protected-locations lock.
  [[nodiscard]] bool blocks_access(const std::filesystem::path& path) const;

  [[nodiscard]] std::vector<std::filesystem::path> project_config_roots() const;
  [[nodiscard]] bool watched_by_other_scope(workspace_core::Scope scope, const std::filesystem::path& path) const;

  void init_protected_locations(const std::optional<std::filesystem::path>& home, const std::filesystem::path& app_data,
                                const std::vector<std::filesystem::path>& linux_places);
  void init_unrestricted_access(const std::filesystem::path& app_data_dir);

 private:
  struct Unrestricted {
    base::Guarded<std::map<workspace_core::Scope, bool>> switches;  // per scope: unrestricted access on or off
    base::Guarded<std::optional<std::filesystem::path>> file;       // set once by init_unrestricted_access
  };
  struct RestoreGate;
  void await_restore() const;

  std::shared_ptr<base::Guarded<std::map<workspace_core::Scope, PathSet>>> roots_;  // the granted folders per scope
  std::shared_ptr<RestoreGate> restore_;
  std::shared_ptr<Unrestricted> unrestricted_;
  std::shared_ptr<base::Guarded<PathSet>> scratch_;  // the conversations' scratch folders
  // Replaced whole, never changed in place.
  std::shared_ptr<base::Guarded<std::shared_ptr<const ProtectedLocations>>> protected_;
};

// A predicate over paths shared by a walk's filters for the whole walk.
using WalkExclusion = std::shared_ptr<const std::function<bool(const std::filesystem::path&)>>;

class ScopedRoots {
 public:
  ScopedRoots(ZorivuState state, workspace_core::Scope scope) : state_(std::move(state)), scope_(scope) {}

  workspace_core::Scope scope() const { return scope_; }
  const ZorivuState& state() const { return state_; }
  const std::optional<std::filesystem::path>& tool_output_root() const { return tool_output_root_; }
  const std::optional<std::string>& isolated_worktree() const { return isolated_worktree_; }
  ScopedRoots& with_tool_output_root(std::optional<std::filesystem::path> root) {
    tool_output_root_ = std::move(root);
    return *this;
  }
  ScopedRoots& with_isolated_worktree(std::optional<std::string> worktree) {
    isolated_worktree_ = std::move(worktree);
    return *this;
  }

  [[nodiscard]] std::vector<std::filesystem::path> snapshot() const { return state_.roots_snapshot(scope_); }
  [[nodiscard]] bool is_root(const std::filesystem::path& path) const { return state_.is_root(scope_, path); }
  void remove(const std::filesystem::path& path) { state_.remove_root(scope_, path); }

  [[nodiscard]] bool is_in_scratch(const std::filesystem::path& path) const;
  [[nodiscard]] std::vector<std::filesystem::path> app_owned_roots() const;
  [[nodiscard]] bool hides(const std::filesystem::path& path) const;
  [[nodiscard]] std::optional<WalkExclusion> walk_exclusion() const;
  [[nodiscard]] base::Status reject_containing_protected(const std::filesystem::path& path) const;
  [[nodiscard]] base::Status confine_to_isolated_worktree(const std::filesystem::path& path) const;

 private:
  std::optional<std::filesystem::path> tool_output_root_;
  std::optional<std::string> isolated_worktree_;
  ZorivuState state_;
  workspace_core::Scope scope_;
};

// The folders that count as granted: the scope's roots, and in the code scope each root that
// lies in a repository mirrored into every agent worktree of that repository.
[[nodiscard]] std::vector<std::filesystem::path> scope_roots(const ScopedRoots& view);

// The conversation's tool-output folder for a reading command.
[[nodiscard]] std::optional<std::filesystem::path> tool_output_root(const framework::App& app,
                                                                    workspace_core::Scope scope,
                                                                    const std::optional<std::string>& ledger_key);

// Case-insensitive containment that also requires the same file (device and inode) for the
// prefix, so on a case-sensitive file system it admits only the exact folder.
[[nodiscard]] bool within_root_ignoring_case(const std::filesystem::path& path, const std::filesystem::path& root);

// The root test of path resolution: exact component prefix, or within_root_ignoring_case.
[[nodiscard]] bool root_admits(const std::filesystem::path& root, const std::filesystem::path& path);

inline constexpr std::string_view kProtectedFolderOpMessage =
    "This folder contains a protected location, so it can't be moved, copied or deleted as a whole.";

}  // namespace workspace_access
