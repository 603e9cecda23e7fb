// Adapters of the agent-session commands: starting a session, killing and evicting one.
#include <atomic>
#include <memory>

#include "model_access/access_env.h"
#include "agent_cli/vizari_cli.h"
#include "agent_cli/vizari_cli_spawn.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "framework/typed_args.h"
#include "ipc/agent_cli.h"
#include "workspace_access/access_state.h"

namespace ipc {
namespace {

// Starts agent sessions and stops them. A start checks its options, then goes to the blocking pool
// twice, first for the access environment and then for the spawn itself, and answers with the
// session's JSON. Kill and evict share one helper that differs only in the function it is given,
// and they answer null at once.
void stop_session(framework::IpcInvocation& inv, const std::string& id,
                  void (*stop)(agent_cli::VizariCliState&, std::string_view)) {
  auto* registry = framework::managed_state<agent_cli::VizariCliState>(inv, "cliState");
  if (!registry) return;
  stop(*registry, id);
  inv.resolver.resolve_null();
}

}  // namespace

framework::Task vizari_cli_spawn(framework::IpcInvocation inv, args::VizariCliSpawn args) {
  // Parsed before anything else, so bad options are rejected before an access environment with its
  // credential files is asked for.
  auto options = agent_cli::read_spawn_options(args.options);
  if (!options) co_return inv.resolver.reject(framework::invalid_args(inv.name, "options", options.error()));
  auto* workspace = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!workspace) co_return;
  auto* registry = framework::managed_state<agent_cli::VizariCliState>(inv, "cliState");
  if (!registry) co_return;
  framework::App* app = inv.app;

  // Copied out on its own because the options are moved into the spawn body later.
  const auto kind = options->access;
  auto access_body = [app, kind]() -> base::Result<model_access::AccessEnv> {
    return model_access::access_env(*app, kind);
  };
  auto access = co_await framework::run_blocking<model_access::AccessEnv>(std::move(access_body));
  if (!access) co_return inv.resolver.reject(access.error());

  // The credential files are deleted here when the start fails, also when its task never ran.
  const std::vector<std::filesystem::path> credential_files = access->files;
  // Shared by pointer, since the body is moved into run_blocking while this coroutine still has to
  // read the flag afterwards.
  auto cleaned = std::make_shared<std::atomic<bool>>(false);
  auto spawn_body = [app, workspace, registry, cleaned, options = *std::move(options),
                     access = *std::move(access)]() -> base::Result<std::string> {
    // When the spawn succeeds the credential files are left in place by this command; only the
    // failure paths remove them.
    auto info = agent_cli::spawn_inner(*app, *workspace, *registry, options, access);
    if (!info) {
      model_access::remove_secret_files(access.files);
      cleaned->store(true);
      return base::fail(info.error());
    }
    return agent_cli::to_json(*info);
  };
  auto answer = co_await framework::run_blocking<std::string>(std::move(spawn_body));
  if (!answer) {
    // An error with the flag still false means the body did not get as far as its own removal, so
    // the list copied earlier is used, access itself having been moved into the body.
    if (!cleaned->load()) model_access::remove_secret_files(credential_files);
    co_return inv.resolver.reject(answer.error());
  }
  inv.resolver.resolve_json(*std::move(answer));
}

void vizari_cli_kill(framework::IpcInvocation&& inv, args::VizariCliKill args) {
  stop_session(inv, args.id, &agent_cli::vizari_cli_kill);
}

void vizari_cli_evict(framework::IpcInvocation&& inv, args::VizariCliEvict args) {
  stop_session(inv, args.id, &agent_cli::vizari_cli_evict);
}

}  // namespace ipc
