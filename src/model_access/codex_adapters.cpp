// Adapter of codex_auth_read: the login is read on the blocking pool.
#include "framework/app.h"
#include "framework/run_blocking.h"
#include "ipc/model_access.h"
#include "model_access/codex_auth.h"

namespace ipc {

framework::Task codex_auth_read(framework::IpcInvocation inv) {
  auto body = [app = inv.app]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto auth, codex_auth::read_inner(*app));
    return codex_auth::to_json(auth);
  };
  auto answer = co_await code_process::run_blocking<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*answer);
}

}  // namespace ipc
