#pragma once
// What child shells need of the user's shell environment: the kind of a shell program by its
// name, this run's snapshot of the user's login shell (functions, aliases and PATH, written by
// the user's own zsh or bash once per run, for wrapper scripts to source), and the private empty
// folder passed as ZDOTDIR so zsh reads no start-up files.
//
// Thread-safety: safe from any thread; all but shell_kind block (file work, and up to 10 s of
// waiting for the shell): call them from the blocking pool. snapshot_for serialises its callers
// on the run's snapshot state (the application's `SnapshotState`); empty_zdotdir takes no lock
// and checks the folder afresh at every call.

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/guarded.h"

namespace framework {
class App;
}

namespace agent_hooks {

enum class ShellKind { Zsh, Bash, PosixSh, Other };

// The application's one snapshot for its run, a managed state. Its lock is held through the
// whole shell run, so callers that arrive meanwhile wait for the outcome instead of starting a
// second shell.
class SnapshotState {
 private:
  friend std::optional<std::filesystem::path> snapshot_for(const framework::App& app, std::string_view shell);
  enum class Made { NotYet, WithoutFile, WithFile };
  struct Snapshot {
    Made made = Made::NotYet;
    std::filesystem::path file;
  };
  base::Guarded<Snapshot> state_;
};

// By the base name (after the last "/" or "\"), exact: zsh, bash, sh/dash, else Other.
[[nodiscard]] ShellKind shell_kind(std::string_view shell);

// This run's snapshot file for that shell program (a path, or a bare name looked up on PATH).
// The first call of a run decides for the whole run: it sweeps the snapshots of earlier runs
// and runs the shell as a login shell; a shell other than zsh or bash, a failed or hung shell
// or no usable application-data folder means no snapshot until the next run; so does an
// application without the state.
[[nodiscard]] std::optional<std::filesystem::path> snapshot_for(const framework::App& app, std::string_view shell);

// "<app data>/agent-zdotdir/empty": owned by us, 0700, empty (re-created when it is not); a
// random "empty-<hex>" beside it when that cannot be had. Without a usable application-data
// folder the same under the private temporary folder as "zorv-zdotdir-<pid>". Always a path;
// at worst one that does not exist, which still gives zsh no start-up file.
[[nodiscard]] std::filesystem::path empty_zdotdir(const framework::App& app);

// The building blocks of the two above.
// A folder `name` in the application-data folder, made when missing or not a folder; nothing
// when the application-data folder is missing, cannot be made or is a symbolic link.
[[nodiscard]] std::optional<std::filesystem::path> app_data_subdir(const framework::App& app, std::string_view name);
// base/name as an empty private folder of ours, after sweeping base of every entry that
// begins with `prefix`; a fresh base/<prefix><32 hex> when base/name cannot be had.
[[nodiscard]] std::filesystem::path empty_zdotdir_in(const std::filesystem::path& base, std::string_view name,
                                                     std::string_view prefix);
// One folder level (an existing one is fine), narrowed to 0700 when it is a folder. False only
// when it could not be made; callers look at the result again.
[[nodiscard]] bool create_private_dir(const std::filesystem::path& path);
// True only when the folder can be listed and has no entry.
[[nodiscard]] bool is_empty_dir(const std::filesystem::path& path);

}  // namespace agent_hooks
