// Adapters of codex_auth_read, codex_auth_refresh and vizari_subscription_usage: each body runs on
// the blocking pool.
#include "framework/app.h"
#include "framework/pool_answer.h"
#include "framework/run_blocking.h"
#include "ipc/model_access.h"
#include "model_access/codex_auth.h"
#include "model_access/vizari_usage.h"

namespace ipc {

framework::Task codex_auth_read(framework::IpcInvocation inv) {
  framework::PoolBody body = [app = inv.app]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto auth, model_access::read_inner(*app));
    return model_access::to_json(auth);
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc

namespace ipc {

framework::Task codex_auth_refresh(framework::IpcInvocation inv, args::CodexAuthRefresh args) {
  using Outcome = std::expected<model_access::CodexRefreshedAuth, model_access::CodexAuthError>;
  auto body = [token = std::move(args.refresh_token)]() -> base::Result<Outcome> {
    return model_access::refresh_inner(token);
  };
  auto answer = co_await framework::run_blocking<Outcome>(std::move(body));
  if (!answer)
    co_return inv.resolver.reject_json(model_access::to_json(model_access::CodexAuthError::transient(answer.error())));
  if (!*answer) co_return inv.resolver.reject_json(model_access::to_json(answer->error()));
  inv.resolver.resolve_json(model_access::to_json(**answer));
}

framework::Task vizari_subscription_usage(framework::IpcInvocation inv, args::VizariSubscriptionUsage args) {
  using Outcome = std::expected<model_access::VizariSubscriptionUsage, model_access::VizariUsageError>;
  auto body = [token = std::move(args.token)]() -> base::Result<Outcome> { return model_access::probe(token); };
  auto answer = co_await framework::run_blocking<Outcome>(std::move(body));
  if (!answer)
    co_return inv.resolver.reject_json(model_access::to_json(model_access::VizariUsageError{
        "unavailable", "Abfrage fehlgeschlagen: " + framework::task_failure_reason(answer.error())}));
  if (!*answer) co_return inv.resolver.reject_json(model_access::to_json(answer->error()));
  inv.resolver.resolve_json(model_access::to_json(**answer));
}

}  // namespace ipc
