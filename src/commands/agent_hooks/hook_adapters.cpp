// Adapters of the hook commands: runs and their cancelling, approvals, trusted folders and policy.
#include <nlohmann/json.hpp>

#include "agent_hooks/hook_approvals.h"
#include "agent_hooks/hook_runs.h"
#include "agent_hooks/shell_snapshot.h"
#include "agent_settings/settings_files.h"
#include "base/component_path.h"
#include "base/json_arguments.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "framework/typed_args.h"
#include "ipc/agent_hooks.h"
#include "plugins/plugin_hooks.h"
#include "terminals/command_runs.h"
#include "workspace_access/access_state.h"
#include "workspace_access/protected_command.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

namespace fs = std::filesystem;

// Turns the empty path that stands for "no home" into an empty optional, so that callers cannot
// take it for a real folder.
std::optional<fs::path> home_of(const framework::App& app) {
  if (app.paths().home.empty()) return std::nullopt;
  return app.paths().home;
}

// Tests whole paths for equality, component by component, not containment: with /w/a in the list,
// /w/a/sub gives false. An empty list gives false.
bool equals_one_of(const std::vector<fs::path>& folders, const fs::path& folder) {
  return std::ranges::any_of(folders, [&](const fs::path& f) { return base::components_equal(f, folder); });
}

// Gathers what the jobs of one run share: shell, environment, root, payload and cancel flag. The
// payload is moved in, and the flag is shared with the run's registration, so both look at the
// same flag.
agent_hooks::RunContext run_context(const framework::App& app, const fs::path& root,
                                    const std::optional<std::string>& file, std::string payload,
                                    std::shared_ptr<base::CancelFlag> cancelled) {
  const terminals::AgentShell shell = terminals::agent_shell();
  agent_hooks::RunContext context;
  context.shell = shell.path;
  context.kind = shell.kind;
  // A snapshot is taken only for the user's own shell and only if it is Zsh or Bash. Otherwise the
  // field keeps its default, while zdotdir is set for every shell.
  if (shell.user_shell && (shell.kind == agent_hooks::ShellKind::Zsh || shell.kind == agent_hooks::ShellKind::Bash))
    context.snapshot = agent_hooks::snapshot_for(app, shell.path);
  context.zdotdir = agent_hooks::empty_zdotdir(app);
  context.root = root;
  context.base_env = agent_hooks::base_env(root, file);
  context.payload = std::move(payload);
  context.cancelled = std::move(cancelled);
  return context;
}

// Neither switch has a default: a missing key is an error, just as a value that is not a bool. A
// caller that sends half a policy is told so.
base::Result<bool> to_policy_flag(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return base::fail(base::missing_field(key));
  return base::to_bool(*it);
}

// The two switches of a policy: project hooks, plugin executables.
base::Result<std::pair<bool, bool>> policy_switches(const nlohmann::json& v) {
  // Tested first because find on a JSON value that is not an object yields end(), which would be
  // reported as a missing field and not as a wrong type.
  if (!v.is_object()) return base::fail(base::invalid_type(v, "struct HookPolicy"));
  // With both keys missing, the error names allowProjectHooks, since the first failure returns.
  ASSIGN_OR_RETURN(bool project, to_policy_flag(v, "allowProjectHooks"));
  ASSIGN_OR_RETURN(bool plugin, to_policy_flag(v, "allowPluginExecutables"));
  return std::pair{project, plugin};
}

}  // namespace

namespace {

// All that a run needs once inv is gone. It is filled by prepare_run, held by a shared pointer and
// used up by run_body, which moves the payload out, so one PreparedRun serves one run.
struct PreparedRun {
  framework::App* app = nullptr;
  agent_hooks::PlanInput input;
  // Null outside the Didazo scope, where no locations are handed to the partition.
  std::shared_ptr<const workspace_access::ProtectedLocations> locations;
  // Stands for the run in HookRuns; hooks_run drops it as soon as the body has its answer.
  std::shared_ptr<agent_hooks::RunRegistration> registration;
  std::vector<agent_hooks::HookHandlerRef> handlers;
  std::optional<std::string> file;
  std::string payload;
};

// The checks that run before the blocking body, in their order; nothing when the state is gone.
std::optional<base::Result<std::shared_ptr<PreparedRun>>> prepare_run(framework::IpcInvocation& inv,
                                                                      args::HooksRun& a) {
  using Answer = base::Result<std::shared_ptr<PreparedRun>>;
  // Malformed handlers are reported under the argument's name before any state is asked for.
  auto handlers = agent_hooks::handler_refs_from(a.handlers.value);
  if (!handlers) return Answer(base::fail(framework::invalid_args(inv.name, "handlers", handlers.error())));
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) return std::nullopt;
  auto* runs = framework::managed_state<agent_hooks::HookRuns>(inv, "runs");
  if (!runs) return std::nullopt;
  if (!agent_hooks::is_hook_event(a.event)) return Answer(base::fail("Unbekanntes Hook-Ereignis: " + a.event));
  // Exactly kMaxHandlers is still accepted; one more refuses the whole run, and the list is not
  // cut short.
  if (handlers->size() > agent_hooks::kMaxHandlers) return Answer(base::fail("Zu viele Hooks für ein Ereignis."));
  const fs::path root = a.root;
  // The root must itself be one of the scope's folders; a folder below one of them is refused.
  if (!equals_one_of(state->scoped(a.scope).snapshot(), root))
    return Answer(base::fail("Der Ordner ist nicht freigegeben."));
  auto run = std::make_shared<PreparedRun>();
  // The size is measured on the canonical text, the one the hook receives, not on what the caller
  // sent. It counts bytes, so an "ä" in UTF-8 counts as two.
  run->payload = agent_settings::canonical_json(a.payload.value);
  if (run->payload.size() > agent_hooks::kMaxPayloadBytes)
    return Answer(base::fail("Die Eingabe für den Hook ist zu groß."));
  run->app = inv.app;
  run->input.app = inv.app;
  run->input.event = a.event;
  run->input.root = root;
  // A second, separate test: a folder can be open in this scope without being a project config
  // root, and the planner is told which case it is.
  run->input.root_is_project = equals_one_of(state->project_config_roots(), root);
  run->input.home = home_of(*inv.app);
  if (a.scope == workspace_core::Scope::Didazo) run->locations = state->protected_locations();
  // Started only after the last check that can refuse, so a refused call leaves no run registered
  // under its id.
  run->registration =
      std::make_shared<agent_hooks::RunRegistration>(agent_hooks::RunRegistration::start(*runs, a.run_id));
  run->handlers = *std::move(handlers);
  run->file = std::move(a.file);
  return Answer(std::move(run));
}

// Plans the jobs, takes out those that touch protected locations and runs the rest. The answer
// lists the plan's refusals first, then the protected ones, then the outcomes of the run, so its
// order need not follow the handlers' order.
base::Result<std::string> run_body(PreparedRun& run) {
  ASSIGN_OR_RETURN(auto approvals_file, agent_hooks::approvals_path(*run.app));
  const agent_hooks::HookApprovals approvals = agent_hooks::read_approvals(approvals_file);
  agent_hooks::Plan plan = agent_hooks::plan_jobs(run.handlers, run.input, approvals);
  agent_hooks::Partition parts =
      agent_hooks::partition_hook_jobs(std::move(plan.jobs), run.locations.get(), run.input.root);
  std::vector<agent_hooks::HookOutcome> answer = std::move(plan.refusals);
  const std::string protected_text = std::string(workspace_core::kFsErrorMarker) +
                                     ":protectedLocation:" + std::string(workspace_access::kProtectedMessage);
  // One job can stand for several handlers, and each of them needs its own outcome: a refused job
  // with the indices 0 and 2 adds two entries.
  for (const auto& job : parts.refused)
    for (auto index : job.ref_indices)
      answer.push_back(agent_hooks::HookOutcome::refused_with(index, job.source, protected_text));
  // With nothing left to run, no context is built, which spares the shell snapshot, and the
  // refusals alone are the answer.
  if (!parts.runnable.empty()) {
    const auto context =
        run_context(*run.app, run.input.root, run.file, std::move(run.payload), run.registration->flag());
    // If running the plan fails as a whole, that error is the answer and the refusals gathered so
    // far are dropped.
    ASSIGN_OR_RETURN(auto outcomes, agent_hooks::run_plan(context, parts.runnable));
    for (auto& o : outcomes) answer.push_back(std::move(o));
  }
  return agent_hooks::outcomes_json(answer);
}

}  // namespace

framework::Task hooks_run(framework::IpcInvocation inv, args::HooksRun args) {
  auto prepared = prepare_run(inv, args);
  // There are two layers: an empty optional means that a state was missing and nothing more is
  // done here; a failed result inside it carries the text for the caller.
  if (!prepared) co_return;
  if (!*prepared) co_return inv.resolver.reject(prepared->error());
  // The shared pointer lets a const closure change the run: run_body moves the payload out and the
  // registration is reset, while the captured pointer itself stays the same.
  framework::PoolBody body = [run = **prepared]() -> base::Result<std::string> {
    auto answer = run_body(*run);
    run->registration.reset();  // the run ends with its body
    return answer;
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task hooks_approve(framework::IpcInvocation inv, args::HooksApprove args) {
  auto* state = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!state) co_return;
  framework::App* app = inv.app;
  // The project roots and home are taken as they stand at the call. The body checks the path
  // against this copy, even if the grants change while it waits for the pool.
  framework::PoolBody body = [app, roots = state->project_config_roots(), home = home_of(*inv.app),
                              path = std::move(args.path), hash = std::move(args.hash)]() -> base::Result<std::string> {
    // Comes before the approvals file is located, so a path that is no settings file of these
    // folders never leads to a write.
    if (!agent_hooks::settings_file_of(path, roots, home))
      return base::fail("Das ist keine Einstellungsdatei eines freigegebenen Ordners.");
    ASSIGN_OR_RETURN(auto approvals_file, agent_hooks::approvals_path(*app));
    TRY(agent_hooks::approve(approvals_file, path, hash, roots, home));
    return std::string("null");
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

// Removes the approval stored under the path. The path is not compared with the granted folders,
// so an approval can still be taken back after its folder is no longer granted.
framework::Task hooks_revoke(framework::IpcInvocation inv, args::HooksRevoke args) {
  framework::App* app = inv.app;
  framework::PoolBody body = [app, path = std::move(args.path)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto approvals_file, agent_hooks::approvals_path(*app));
    TRY(agent_hooks::update_approvals(approvals_file, agent_hooks::RemoveApproval{path}));
    return std::string("null");
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

// Answers one row per approved file, in the order the approvals hold them, or [] if there are
// none. The approvals are read inside the body, so the list is as fresh as the file.
framework::Task hooks_list_approvals(framework::IpcInvocation inv) {
  framework::App* app = inv.app;
  framework::PoolBody body = [app]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto approvals_file, agent_hooks::approvals_path(*app));
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const auto& [path, approval] : agent_hooks::read_approvals(approvals_file).files) {
      nlohmann::ordered_json row;
      row["path"] = path;
      row["hash"] = approval.hash;
      row["approvedAt"] = approval.approved_at;
      rows.push_back(std::move(row));
    }
    return rows.dump();
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

// Answers directly, without the pool, so that a cancel need not queue behind the runs it is meant
// to stop. The null answer does not tell whether a run had this id.
void hooks_cancel(framework::IpcInvocation&& inv, args::HooksCancel args) {
  auto* runs = framework::managed_state<agent_hooks::HookRuns>(inv, "runs");
  if (!runs) return;
  agent_hooks::hooks_cancel(*runs, args.run_id);
  inv.resolver.resolve_null();
}

void hooks_set_trusted_roots(framework::IpcInvocation&& inv, args::HooksSetTrustedRoots args) {
  auto* policy = framework::managed_state<hook_policy::HookPolicy>(inv, "policy");
  if (!policy) return;
  // The whole list is handed over in one call; an empty args.roots passes an empty list.
  policy->set_trusted_roots(std::vector<fs::path>(args.roots.begin(), args.roots.end()));
  inv.resolver.resolve_null();
}

void hooks_set_policy(framework::IpcInvocation&& inv, args::HooksSetPolicy args) {
  // Both switches are read before the state is touched, so a policy with one bad field changes
  // neither of them.
  auto policy = policy_switches(args.policy.value);
  if (!policy) return inv.resolver.reject(framework::invalid_args(inv.name, "policy", policy.error()));
  auto* state = framework::managed_state<hook_policy::HookPolicy>(inv, "policy");
  if (!state) return;
  state->set_switches(policy->first, policy->second);
  // Told after the switches are set, so plugin code that looks at the policy from here already
  // finds the new values.
  plugins::on_executables_policy(*inv.app, policy->second);
  inv.resolver.resolve_null();
}

}  // namespace ipc
