// Adapters of the command-run and background-command commands.
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/terminals.h"
#include "processes/code_process.h"
#include "terminals/command_runs.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

struct RunArgs {
  zorivu::Scope scope = zorivu::Scope::Code;
  std::string conversation_id, cwd, script, command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::uint64_t> timeout_secs;
  bool run_in_background = false, block_until_done = false;
  std::optional<std::string> isolated_worktree;
};

enum class Family { Script, Command, UserScript };

base::Result<RunArgs> read_run_args(const framework::IpcInvocation& inv, Family family) {
  framework::ArgReader args(inv);
  RunArgs a;
  if (family != Family::UserScript) {
    ASSIGN_OR_RETURN(a.scope, zorivu::read_scope_argument(args));
  }
  if (family == Family::Script) {
    ASSIGN_OR_RETURN(a.conversation_id, args.string("conversationId"));
  }
  ASSIGN_OR_RETURN(a.cwd, args.string("cwd"));
  if (family == Family::Command) {
    ASSIGN_OR_RETURN(a.command, args.string("command"));
    ASSIGN_OR_RETURN(a.args, args.opt_strings("args"));
  } else {
    ASSIGN_OR_RETURN(a.script, args.string("script"));
  }
  if (family != Family::UserScript) {
    ASSIGN_OR_RETURN(a.timeout_secs, args.opt_u64("timeoutSecs"));
    ASSIGN_OR_RETURN(auto background, args.opt_bool("runInBackground"));
    a.run_in_background = background.value_or(false);
    if (family == Family::Script) {
      ASSIGN_OR_RETURN(auto block, args.opt_bool("blockUntilDone"));
      a.block_until_done = block.value_or(false);
    }
    ASSIGN_OR_RETURN(a.isolated_worktree, args.opt_string("isolatedWorktree"));
  }
  return a;
}

struct RunStates {
  zorivu::ZorivuState* access;
  code_process::CodeProcState* registry;
};

std::optional<RunStates> run_states(framework::IpcInvocation& inv) {
  auto* access = framework::managed_state<zorivu::ZorivuState>(inv, "state");
  if (!access) return std::nullopt;
  auto* registry = framework::managed_state<code_process::CodeProcState>(inv, "procState");
  if (!registry) return std::nullopt;
  return RunStates{access, registry};
}

framework::Task run_family(framework::IpcInvocation inv, Family family) {
  auto a = read_run_args(inv, family);
  if (!a) co_return inv.resolver.reject(a.error());
  auto states = run_states(inv);
  if (!states) co_return;
  framework::App* app = inv.app;
  framework::PoolBody body = [app, states = *states, family, a = *std::move(a)]() mutable -> base::Result<std::string> {
    zorivu::ScopedRoots roots = states.access->scoped(a.scope);
    roots.with_isolated_worktree(a.isolated_worktree);
    base::Result<code::CodeCommandResult> r;
    switch (family) {
      case Family::Script:
        r = code::run_script_inner(*app, roots, *states.registry, a.scope, std::move(a.conversation_id),
                                   std::move(a.cwd), std::move(a.script),
                                   code::script_grace(a.timeout_secs, a.run_in_background, a.block_until_done));
        break;
      case Family::Command:
        r = code::run_command_inner(*app, roots, *states.registry, a.scope, std::move(a.cwd), std::move(a.command),
                                    std::move(a.args), code::command_grace(a.timeout_secs, a.run_in_background));
        break;
      case Family::UserScript:
        r = code::run_user_script_inner(*app, *states.access, *states.registry, std::move(a.cwd), std::move(a.script));
        break;
    }
    if (!r) return base::fail(r.error());
    return code::to_json(*r);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

struct BackgroundArgs {
  zorivu::Scope scope = zorivu::Scope::Code;
  std::string process_id;
};

base::Result<BackgroundArgs> read_background_args(const framework::IpcInvocation& inv, bool with_id) {
  framework::ArgReader args(inv);
  BackgroundArgs a;
  ASSIGN_OR_RETURN(a.scope, zorivu::read_scope_argument(args));
  if (with_id) {
    ASSIGN_OR_RETURN(a.process_id, args.string("processId"));
  }
  return a;
}

}  // namespace

framework::Task code_run_script(framework::IpcInvocation inv) { return run_family(std::move(inv), Family::Script); }
framework::Task code_run_command(framework::IpcInvocation inv) { return run_family(std::move(inv), Family::Command); }
framework::Task code_run_user_script(framework::IpcInvocation inv) {
  return run_family(std::move(inv), Family::UserScript);
}

void code_command_list(framework::IpcInvocation&& inv) {
  auto a = read_background_args(inv, false);
  if (!a) return inv.resolver.reject(a.error());
  auto* registry = framework::managed_state<code_process::CodeProcState>(inv, "procState");
  if (!registry) return;
  auto list = nlohmann::ordered_json::array();
  for (const auto& info : registry->list(a->scope)) {
    nlohmann::ordered_json j;
    j["processId"] = info.process_id;
    j["commandLine"] = info.command_line;
    j["cwd"] = info.cwd;
    list.push_back(std::move(j));
  }
  inv.resolver.resolve_json(list.dump());
}

void code_command_output(framework::IpcInvocation&& inv) {
  auto a = read_background_args(inv, true);
  if (!a) return inv.resolver.reject(a.error());
  auto* registry = framework::managed_state<code_process::CodeProcState>(inv, "procState");
  if (!registry) return;
  auto out = registry->output(a->scope, a->process_id);
  if (!out) return inv.resolver.reject(out.error());
  nlohmann::ordered_json j;
  j["stdout"] = out->stdout_text;
  j["stderr"] = out->stderr_text;
  j["truncated"] = out->truncated;
  j["running"] = true;
  inv.resolver.resolve_json(j.dump());
}

void code_command_kill(framework::IpcInvocation&& inv) {
  auto a = read_background_args(inv, true);
  if (!a) return inv.resolver.reject(a.error());
  auto* registry = framework::managed_state<code_process::CodeProcState>(inv, "procState");
  if (!registry) return;
  inv.resolver.resolve_json(registry->kill(a->scope, a->process_id) ? "true" : "false");
}

}  // namespace ipc
