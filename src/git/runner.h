#pragma once
// The one way the program runs git: posture check, the repository's configuration inspected
// and neutralised or refused (config_guards.h), a fixed block of quiet, side-effect-free
// settings, hooks off in folders not marked trusted, no prompts of any kind, a time limit and an
// output cap. git inherits this program's environment with only the runner's changes and the
// caller's pairs.
//
// Thread-safety: no state between calls; each call blocks its thread for up to four git runs in
// sequence (configuration inspection, work-tree check, SSH command read, the run itself).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "git/captured_run.h"
#include "git/internal/config_guards.h"
#include "git/internal/posture.h"

namespace git {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

enum class Trust { Untrusted, Trusted };

// One reading of a folder's filter settings for the runs of one operation that would each read
// them (a snapshot's add and then its write-tree): the first such run that passes reads them,
// the later ones take the overrides it found. Not thread-safe: its runs come one by one.
class FilterCheck {
 public:
  FilterCheck() = default;
  FilterCheck(const FilterCheck&) = delete;
  FilterCheck& operator=(const FilterCheck&) = delete;

 private:
  friend base::Result<GitRun> run_git_with_env(const std::filesystem::path&, GitPosture, std::vector<std::string>,
                                               std::uint64_t, std::size_t, Trust, const EnvPairs&,
                                               std::optional<std::string>, FilterCheck*);
  std::optional<std::vector<std::string>> found_;  // the filter overrides
};

[[nodiscard]] base::Result<GitRun> run_git_with_env(const std::filesystem::path& cwd, GitPosture posture,
                                                    std::vector<std::string> args, std::uint64_t time_limit_secs,
                                                    std::size_t stdout_cap, Trust trust, const EnvPairs& env = {},
                                                    std::optional<std::string> stdin_bytes = std::nullopt,
                                                    FilterCheck* filters = nullptr);

// Whether a run sees its folder pinned (git/internal/folder_pin.h says which runs are).
enum class Pinning { Folder, None };

[[nodiscard]] std::vector<std::string> hardened_argv(std::span<const std::string> args, const RepoOverrides& overrides,
                                                     Trust trust);

// Prepares the child (program from the imported PATH, environment, the pinned folder unless the
// environment names the repository or work tree) and runs it as "Git"; what it prints names the
// folder's real path.
[[nodiscard]] base::Result<GitRun> spawn_git(const std::filesystem::path& cwd, std::vector<std::string> argv,
                                             const std::optional<std::string>& ssh_command, bool clear_git_proxy,
                                             std::uint64_t time_limit_secs, std::size_t stdout_cap, const EnvPairs& env,
                                             std::optional<std::string> stdin_bytes, Pinning pinning = Pinning::Folder);

// A configuration read of exactly five arguments, checked in posture read and hardened as for an
// untrusted folder with no overrides.
[[nodiscard]] base::Result<GitRun> read_config(const std::filesystem::path& cwd, std::vector<std::string> args);

// The work tree's top-level folder ("rev-parse --show-toplevel"), or the failure's text.
[[nodiscard]] base::Result<std::filesystem::path> show_toplevel(const std::filesystem::path& cwd);

namespace internal {
// Sees every call of run_git_with_env before it runs: its arguments, time limit and trust (tests
// only, so that time limits are checked without waiting for them). Null removes it.
struct RunSeen {
  GitPosture posture;
  std::vector<std::string> args;
  std::uint64_t time_limit_secs;
  Trust trust;
};
void observe_runs_for_testing(std::function<void(const RunSeen&)> observer);
}  // namespace internal

}  // namespace git
