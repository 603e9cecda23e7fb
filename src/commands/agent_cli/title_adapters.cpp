// The adapter of vizari_cli_title: the request checked on the worker, the access environment and
// the run on the blocking pool, the run's credential files removed whatever its outcome.
#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_access/access_env.h"
#include "agent_cli/session_title.h"
#include "framework/app.h"
#include "framework/run_blocking.h"
#include "framework/typed_args.h"
#include "ipc/agent_cli.h"

namespace ipc {

framework::Task vizari_cli_title(framework::IpcInvocation inv, args::VizariCliTitle args) {
  // Held by pointer: g++ 12 reports a false mismatched new/delete for coroutine frames that hold
  // a result of the record inline.
  auto request = std::make_shared<agent_cli::TitleRequest>();
  {
    auto read = agent_cli::read_title_request(args.request);
    if (!read) co_return inv.resolver.reject(framework::invalid_args(inv.name, "request", read.error()));
    *request = *std::move(read);
  }
  if (auto checked = agent_cli::validate_title_request(*request); !checked)
    co_return inv.resolver.reject(checked.error());
  framework::App* app = inv.app;

  const auto kind = request->access;
  auto access_body = [app, kind]() -> base::Result<model_access::AccessEnv> {
    return model_access::access_env(*app, kind);
  };
  auto access = co_await framework::run_blocking<model_access::AccessEnv>(std::move(access_body));
  if (!access) co_return inv.resolver.reject(access.error());

  // The body removes the files as it ends, also by a throw; here only when it never ran.
  const std::vector<std::filesystem::path> credential_files = access->files;
  auto cleaned = std::make_shared<std::atomic<bool>>(false);
  auto title_body = [app, request, cleaned, access = *std::move(access)]() -> base::Result<std::string> {
    struct Cleanup {
      const std::vector<std::filesystem::path>& files;
      std::atomic<bool>& done;
      ~Cleanup() {
        model_access::remove_secret_files(files);
        done.store(true);
      }
    } cleanup{access.files, *cleaned};
    ASSIGN_OR_RETURN(auto title, agent_cli::generate_title(*app, request->system_prompt, request->prompt, access));
    return nlohmann::json(title).dump();
  };
  auto answer = co_await framework::run_blocking<std::string>(std::move(title_body));
  if (!cleaned->load()) model_access::remove_secret_files(credential_files);
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

}  // namespace ipc
