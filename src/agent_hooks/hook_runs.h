#pragma once
// Hook runs: the handlers of one agent event re-read from their settings files (or plugins),
// passed through the gates (policy, trust, approval by hash, shape, protected locations),
// merged into jobs by command, run in parallel in the user's shell with the event's payload on
// standard input, and answered with one outcome per job or refused handler. The application's
// run registry lets hooks_cancel stop every run of a name, also one that has not started yet.
//
// Thread-safety: every function may be called from any thread. The registry has one lock, held
// only for its map operations. run_plan blocks until all jobs ended: call it from the blocking
// pool. Each job owns its child and its three helper threads and joins them before it answers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_hooks/hook_approvals.h"
#include "agent_hooks/shell_snapshot.h"
#include "base/result.h"
#include "base/wake_fd.h"

namespace framework {
class App;
}
namespace workspace_access {
class ProtectedLocations;
}

namespace agent_hooks {

inline constexpr std::size_t kMaxHandlers = 64;
inline constexpr std::size_t kMaxPayloadBytes = 8'388'608;
inline constexpr std::size_t kCaptureBytes = 40'064;
inline constexpr std::size_t kCaptureChars = 10'000;
// A cancel nobody claimed is forgotten after this long.
inline constexpr std::chrono::seconds kUnclaimedCancelLifetime{299};

// ---- Request ------------------------------------------------------------------------------

struct PluginRef {
  std::string name;
  std::string hash;
};

struct HookHandlerRef {
  std::string path;
  std::string hooks_hash;
  std::string event;
  std::uint64_t group_index = 0;
  std::uint64_t handler_index = 0;
  std::optional<PluginRef> plugin;
};

// The `handlers` argument, with the framework's argument texts for what does not fit.
[[nodiscard]] base::Result<std::vector<HookHandlerRef>> handler_refs_from(const nlohmann::json& value);

[[nodiscard]] bool is_hook_event(std::string_view event);

// ---- Outcomes and jobs --------------------------------------------------------------------

struct HookOutcome {
  std::vector<std::uint64_t> ref_indices;
  std::string command;
  std::string source;
  std::optional<std::string> refused;
  std::optional<int> exit_code;
  bool timed_out = false;
  bool cancelled = false;
  std::string stdout_text;
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::uint64_t duration_ms = 0;

  [[nodiscard]] static HookOutcome refused_with(std::uint64_t index, std::string source, std::string text);
};

// The outcomes as the JSON array hooks_run answers, keys in their fixed order.
[[nodiscard]] std::string outcomes_json(const std::vector<HookOutcome>& outcomes);

struct HookJob {
  std::string command;
  std::string source;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::uint64_t> ref_indices;
  std::uint32_t timeout_secs = 60;
};

// ---- Planning -----------------------------------------------------------------------------

// 60 unless a positive finite number, then rounded up and kept within 1 to 600.
[[nodiscard]] std::uint32_t timeout_secs(const nlohmann::json* value);

struct ResolvedHandler {
  std::string command;
  std::uint32_t timeout_secs = 60;
};
// The handler at that place of a hooks value; the error is the refusal text.
[[nodiscard]] base::Result<ResolvedHandler> handler_at(const nlohmann::json& hooks, std::string_view event,
                                                       std::uint64_t group, std::uint64_t handler);

struct FileState {
  std::optional<std::string> refusal;
  nlohmann::json hooks;
  std::string source = "project";
};
[[nodiscard]] FileState file_state(const std::string& path, const std::string& hash,
                                   const std::vector<std::filesystem::path>& candidates,
                                   const std::optional<std::filesystem::path>& home, const HookApprovals& approvals,
                                   const hook_policy::HookPolicy& policy);

struct Plan {
  std::vector<HookJob> jobs;
  std::vector<HookOutcome> refusals;
};
struct PlanInput {
  const framework::App* app = nullptr;  // for its hook policy (every gate closed without) and plugin look-ups
  std::string event;
  std::filesystem::path root;
  bool root_is_project = false;
  std::optional<std::filesystem::path> home;
};
[[nodiscard]] Plan plan_jobs(const std::vector<HookHandlerRef>& refs, const PlanInput& input,
                             const HookApprovals& approvals);

struct Partition {
  std::vector<HookJob> runnable;
  std::vector<HookJob> refused;
};
// Without protected locations every job may run; with them, each command line is checked with
// the root as its working folder.
[[nodiscard]] Partition partition_hook_jobs(std::vector<HookJob> jobs,
                                            const workspace_access::ProtectedLocations* locations,
                                            const std::filesystem::path& root);

// ---- Running ------------------------------------------------------------------------------

struct RunContext {
  std::string shell;
  agent_hooks::ShellKind kind = agent_hooks::ShellKind::Bash;
  std::optional<std::filesystem::path> snapshot;
  std::filesystem::path zdotdir;
  std::filesystem::path root;
  std::vector<std::pair<std::string, std::string>> base_env;
  std::string payload;  // compact JSON
  std::shared_ptr<base::CancelFlag> cancelled;
};

// ZORV_PROJECT_DIR, VIZARI_PROJECT_DIR and, when given, non-empty and free of NUL, ZORV_FILE.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> base_env(const std::filesystem::path& root,
                                                                        const std::optional<std::string>& file);

// The text the shell runs: alias expansion for bash, the snapshot sourced quietly, the command.
[[nodiscard]] std::string script_text(const RunContext& context, std::string_view command);

[[nodiscard]] HookOutcome run_job(const RunContext& context, const HookJob& job);
// Every job on a thread of its own at once; the outcomes in job order. Fails only when a
// thread cannot be started (after the started ones ended).
[[nodiscard]] base::Result<std::vector<HookOutcome>> run_plan(const RunContext& context,
                                                              const std::vector<HookJob>& jobs);

// ---- Run registry -------------------------------------------------------------------------

struct RunTable;

// The application's runs by name (a managed state).
class HookRuns {
 public:
  HookRuns();

 private:
  friend class RunRegistration;
  friend void hooks_cancel(HookRuns& runs, const std::string& run_id);
  friend std::optional<unsigned> registered_runs(HookRuns& runs, const std::string& run_id);
  // Shared with every registration, which may end after the application let go of its state.
  std::shared_ptr<RunTable> table_;
};

// What a run holds from its start to its end: the cancel flag it shares with every run of its
// name. Ending it (destruction) drops the name's entry with its last run.
class RunRegistration {
 public:
  [[nodiscard]] static RunRegistration start(HookRuns& runs, std::optional<std::string> name);
  RunRegistration(RunRegistration&& other) noexcept;
  RunRegistration& operator=(RunRegistration&&) = delete;
  RunRegistration(const RunRegistration&) = delete;
  ~RunRegistration();

  [[nodiscard]] const std::shared_ptr<base::CancelFlag>& flag() const { return flag_; }

 private:
  RunRegistration(std::shared_ptr<RunTable> table, std::optional<std::string> name,
                  std::shared_ptr<base::CancelFlag> flag);
  std::shared_ptr<RunTable> table_;
  std::optional<std::string> name_;
  std::shared_ptr<base::CancelFlag> flag_;
};

// Sets the flag of every run of that name, and of the runs that start under it while the entry
// lasts (until its last run ends, or kUnclaimedCancelLifetime when none comes).
void hooks_cancel(HookRuns& runs, const std::string& run_id);
// How many runs are registered under the name; nothing when it has no entry.
[[nodiscard]] std::optional<unsigned> registered_runs(HookRuns& runs, const std::string& run_id);

}  // namespace agent_hooks
