// Adapters of the command-run and background-command commands.
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/terminals.h"
#include "processes/code_process.h"
#include "terminals/command_runs.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

// What the three run commands share.
struct RunArgs {
  workspace_core::Scope scope = workspace_core::Scope::Code;
  std::string conversation_id;
  std::string cwd;
  std::string script;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::uint64_t> timeout_secs;
  bool run_in_background = false;
  bool block_until_done = false;
  std::optional<std::string> isolated_worktree;
};

enum class Family { Script, Command, UserScript };

RunArgs run_args(args::CodeRunScript&& a) {
  return {.scope = a.scope,
          .conversation_id = std::move(a.conversation_id),
          .cwd = std::move(a.cwd),
          .script = std::move(a.script),
          .timeout_secs = a.timeout_secs,
          .run_in_background = a.run_in_background.value_or(false),
          .block_until_done = a.block_until_done.value_or(false),
          .isolated_worktree = std::move(a.isolated_worktree)};
}

RunArgs run_args(args::CodeRunCommand&& a) {
  return {.scope = a.scope,
          .cwd = std::move(a.cwd),
          .command = std::move(a.command),
          .args = std::move(a.args),
          .timeout_secs = a.timeout_secs,
          .run_in_background = a.run_in_background.value_or(false),
          .isolated_worktree = std::move(a.isolated_worktree)};
}

RunArgs run_args(args::CodeRunUserScript&& a) { return {.cwd = std::move(a.cwd), .script = std::move(a.script)}; }

struct RunStates {
  workspace_access::ZorivuState* access;
  processes::CodeProcState* registry;
};

std::optional<RunStates> run_states(framework::IpcInvocation& inv) {
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!access) return std::nullopt;
  auto* registry = framework::managed_state<processes::CodeProcState>(inv, "procState");
  if (!registry) return std::nullopt;
  return RunStates{access, registry};
}

framework::Task run_family(framework::IpcInvocation inv, Family family, RunArgs a) {
  auto states = run_states(inv);
  if (!states) co_return;
  framework::App* app = inv.app;
  framework::PoolBody body = [app, states = *states, family, a = std::move(a)]() mutable -> base::Result<std::string> {
    workspace_access::ScopedRoots roots = states.access->scoped(a.scope);
    roots.with_isolated_worktree(a.isolated_worktree);
    base::Result<terminals::CodeCommandResult> r;
    switch (family) {
      case Family::Script:
        r = terminals::run_script_inner(
            *app, roots, *states.registry, a.scope, std::move(a.conversation_id), std::move(a.cwd), std::move(a.script),
            terminals::script_grace(a.timeout_secs, a.run_in_background, a.block_until_done));
        break;
      case Family::Command:
        r = terminals::run_command_inner(*app, roots, *states.registry, a.scope, std::move(a.cwd), std::move(a.command),
                                         std::move(a.args),
                                         terminals::command_grace(a.timeout_secs, a.run_in_background));
        break;
      case Family::UserScript:
        r = terminals::run_user_script_inner(*app, *states.access, *states.registry, std::move(a.cwd),
                                             std::move(a.script));
        break;
    }
    if (!r) return base::fail(r.error());
    return terminals::to_json(*r);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace

framework::Task code_run_script(framework::IpcInvocation inv, args::CodeRunScript args) {
  return run_family(std::move(inv), Family::Script, run_args(std::move(args)));
}
framework::Task code_run_command(framework::IpcInvocation inv, args::CodeRunCommand args) {
  return run_family(std::move(inv), Family::Command, run_args(std::move(args)));
}
framework::Task code_run_user_script(framework::IpcInvocation inv, args::CodeRunUserScript args) {
  return run_family(std::move(inv), Family::UserScript, run_args(std::move(args)));
}

void code_command_list(framework::IpcInvocation&& inv, args::CodeCommandList args) {
  auto* registry = framework::managed_state<processes::CodeProcState>(inv, "procState");
  if (!registry) return;
  auto list = nlohmann::ordered_json::array();
  for (const auto& info : registry->list(args.scope)) {
    nlohmann::ordered_json j;
    j["processId"] = info.process_id;
    j["commandLine"] = info.command_line;
    j["cwd"] = info.cwd;
    list.push_back(std::move(j));
  }
  inv.resolver.resolve_json(list.dump());
}

void code_command_output(framework::IpcInvocation&& inv, args::CodeCommandOutput args) {
  auto* registry = framework::managed_state<processes::CodeProcState>(inv, "procState");
  if (!registry) return;
  auto out = registry->output(args.scope, args.process_id);
  if (!out) return inv.resolver.reject(out.error());
  nlohmann::ordered_json j;
  j["stdout"] = out->stdout_text;
  j["stderr"] = out->stderr_text;
  j["truncated"] = out->truncated;
  j["running"] = true;
  inv.resolver.resolve_json(j.dump());
}

void code_command_kill(framework::IpcInvocation&& inv, args::CodeCommandKill args) {
  auto* registry = framework::managed_state<processes::CodeProcState>(inv, "procState");
  if (!registry) return;
  inv.resolver.resolve_json(registry->kill(args.scope, args.process_id) ? "true" : "false");
}

}  // namespace ipc
