#pragma once
// One-off command runs of the coding workspace: the assistant's shell scripts, argv commands
// and the user's own scripts. Each run waits in the foreground for a grace period; a run that
// outlives it is handed to the background registry (code_process.h). Each stream is kept as a
// bounded head and tail; the assistant's scripts also stream every byte into a tool-output
// entry so the full output stays readable.
//
// Thread-safety: the run functions block (meant for the blocking pool) and share no state of
// their own; each capture keeps its bytes behind its own lock (processes/captured_output.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_hooks/shell_snapshot.h"
#include "base/guarded.h"
#include "base/result.h"
#include "platform/process/spawn.h"
#include "processes/captured_output.h"
#include "processes/code_process.h"
#include "workspace_core/scope.h"

namespace framework {
class App;
}
namespace workspace_access {
class ScopedRoots;
class ZorivuState;
}  // namespace workspace_access

namespace terminals {

inline constexpr std::size_t kSpillHead = 10'000;
inline constexpr std::size_t kSpillTail = 20'000;
inline constexpr std::size_t kPlainHead = 8'192;
inline constexpr std::size_t kPlainTail = 12'288;

struct CodeCommandResult {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int> exit_code;
  bool truncated = false;
  std::optional<std::string> process_id;
  bool running = false;
  std::optional<std::string> cwd_after;
  std::optional<std::string> output_id;
  std::optional<std::uint64_t> output_bytes;
};
[[nodiscard]] std::string to_json(const CodeCommandResult& result);

enum class SpillCapture { Off, On };
enum class Messages { German, Model };

// One run: the prepared command (program, arguments, folder, environment) and what comes with it.
struct RunRequest {
  workspace_core::Scope scope = workspace_core::Scope::Code;
  platform::process::SpawnOptions command;
  std::string display_name;  // the program as error texts name it
  std::string command_line;
  std::string cwd;
  std::uint64_t grace_secs = 0;
  processes::BackgroundExtras extras;
  SpillCapture spill_capture = SpillCapture::Off;
  Messages messages = Messages::German;
};

// Starts the command and waits up to grace_secs for it, on its pidfd and its pipes; a run still
// going then is handed to the registry.
[[nodiscard]] base::Result<CodeCommandResult> run_with_grace(framework::App& app, processes::CodeProcState& registry,
                                                             RunRequest request);

using processes::sh_quote;

struct AgentShell {
  std::string path;
  bool user_shell = false;
  agent_hooks::ShellKind kind = agent_hooks::ShellKind::Bash;
};
[[nodiscard]] AgentShell agent_shell();

[[nodiscard]] std::vector<std::string> argv_lane_args(std::string_view program, std::vector<std::string> args);
[[nodiscard]] std::string command_line(std::string_view program, const std::vector<std::string>& args);

// The user's shell's arguments for a script: /C, the PowerShell set, or a login shell.
[[nodiscard]] std::vector<std::string> user_shell_args(std::string_view shell, std::string script);

// cwd_after spelled through the given cwd (or its nearest ancestor) when it lies inside.
[[nodiscard]] std::string relative_to_given(std::string_view given_cwd, const std::string& cwd_after);

[[nodiscard]] base::Result<CodeCommandResult> run_script_inner(framework::App& app,
                                                               const workspace_access::ScopedRoots& roots,
                                                               processes::CodeProcState& registry,
                                                               workspace_core::Scope scope, std::string conversation_id,
                                                               std::string cwd, std::string script,
                                                               std::uint64_t grace_secs);
[[nodiscard]] base::Result<CodeCommandResult> run_command_inner(
    framework::App& app, const workspace_access::ScopedRoots& roots, processes::CodeProcState& registry,
    workspace_core::Scope scope, std::string cwd, std::string command, std::optional<std::vector<std::string>> args,
    std::uint64_t grace_secs);
[[nodiscard]] base::Result<CodeCommandResult> run_user_script_inner(framework::App& app,
                                                                    const workspace_access::ZorivuState& state,
                                                                    processes::CodeProcState& registry, std::string cwd,
                                                                    std::string script);

// Grace periods from the IPC arguments.
[[nodiscard]] std::uint64_t script_grace(std::optional<std::uint64_t> timeout_secs, bool run_in_background,
                                         bool block_until_done);
[[nodiscard]] std::uint64_t command_grace(std::optional<std::uint64_t> timeout_secs, bool run_in_background);

inline constexpr std::chrono::seconds kScriptRuntimeLimit{7'200};

}  // namespace terminals
