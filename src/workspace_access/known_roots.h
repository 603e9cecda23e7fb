#pragma once
// The folders the user approved per scope (and the zorivu folders held back at start-up), loaded
// at set-up from the application-data folder and rewritten on every change, so grants survive a
// restart. Rewrites go through the serial state-file writer: a change returns once its snapshot
// (or a newer one) is on disk, so an answered share survives a kill; the newest snapshot is the
// one that stays, and queued writes finish before the state is destroyed.
//
// Thread-safety: all members are thread-safe. Each of the seven parts has its own lock
// (base::Guarded); only the restore question holds one (its flag's) while it takes others.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "framework/app_data_files.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace workspace_access {

inline constexpr std::string_view kApprovedRootsFile = framework::app_data::kApprovedRoots;
inline constexpr std::string_view kHeldBackRootsFile = framework::app_data::kHeldBackRoots;

class ZorivuKnownRoots {
 public:
  // A whole copy of the approved folders, labelled with the generation it was taken at.
  struct ApprovedCopy {
    std::map<workspace_core::Scope, std::vector<std::string>> folders;
    std::uint64_t generation = 0;
  };

  ZorivuKnownRoots() = default;
  ~ZorivuKnownRoots();
  ZorivuKnownRoots(const ZorivuKnownRoots&) = delete;
  ZorivuKnownRoots& operator=(const ZorivuKnownRoots&) = delete;

  // Loads both files; an approved file that cannot be read as either form is first kept as
  // "zorivu-approved-roots.json.unreadable".
  void init(const std::filesystem::path& app_data_dir);

  // Both block until the approved file holds the change; call them on the blocking pool.
  void approve(workspace_core::Scope scope, const std::filesystem::path& folder);
  void revoke(workspace_core::Scope scope, const std::filesystem::path& folder);
  // Revokes each folder without blocking: `done` runs once the approved file holds the change
  // (on the writing thread), or at once when nothing changed.
  void revoke_then(workspace_core::Scope scope, const std::vector<std::filesystem::path>& folders,
                   std::function<void()> done);
  [[nodiscard]] bool contains(workspace_core::Scope scope, const std::filesystem::path& folder) const;
  // The approved file's folder joined with `name`; absent before init.
  [[nodiscard]] std::optional<std::filesystem::path> sibling_path(std::string_view name) const;
  // Writes the copy and waits for it (or a newer copy) to be on disk; `done` instead of waiting
  // when given.
  void persist(ApprovedCopy copy, std::function<void()> done = {}) const;

  [[nodiscard]] std::map<workspace_core::Scope, std::vector<std::filesystem::path>> approved_snapshot() const;
  [[nodiscard]] std::vector<std::filesystem::path> held_back_snapshot() const;

  // Held-back folders: each change rewrites "zorivu-held-back-roots.json" (when init gave it).
  void hold_back(const std::filesystem::path& folder);
  void release_held_back(const std::vector<std::filesystem::path>& folders);

  // The zorivu folders held back at this start, taken once by the front end.
  void add_dropped_protected(const std::vector<std::filesystem::path>& folders);
  [[nodiscard]] std::vector<std::filesystem::path> take_dropped_protected();

  // The one-time restore question: fn(bool& restored) runs under the flag's lock, so the flag is
  // read and set by one question at a time.
  template <class F>
  decltype(auto) with_restore_flag(F&& fn) {
    return dropped_roots_restored_.with_lock(std::forward<F>(fn));
  }

  // When the user last declined to share each folder, for the question's memory of a refusal.
  using DeclinedAt = std::map<std::filesystem::path, std::chrono::steady_clock::time_point>;
  [[nodiscard]] base::Guarded<DeclinedAt>& declined() { return declined_; }

 private:
  static ApprovedCopy copy_of(const std::map<workspace_core::Scope, PathSet>& approved);
  void write_held_back(const std::vector<std::string>& folders) const;
  [[nodiscard]] std::optional<std::filesystem::path> approved_file() const;

  mutable base::Guarded<std::map<workspace_core::Scope, PathSet>> approved_;
  mutable base::Guarded<PathSet> held_back_;
  base::Guarded<bool> dropped_roots_restored_{false};
  mutable base::Guarded<std::optional<std::filesystem::path>> approved_file_;
  base::Guarded<std::vector<std::filesystem::path>> dropped_protected_;
  mutable base::Guarded<std::optional<std::filesystem::path>> held_back_file_;
  base::Guarded<DeclinedAt> declined_;
};

}  // namespace workspace_access
