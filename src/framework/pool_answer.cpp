#include "framework/pool_answer.h"

#include <utility>

#include "framework/run_blocking.h"
#include "framework/typed_args.h"

namespace framework {

Task answer_from_pool(IpcInvocation inv, PoolBody body, PoolAnswer how) {
  // The body's own errors pass inside, so only a failure of the pool job is the pool's text.
  auto job = [body = std::move(body)]() -> base::Result<base::Result<std::string>> { return body(); };
  auto outcome = co_await framework::run_blocking<base::Result<std::string>>(std::move(job));
  if (!outcome) co_return inv.resolver.reject(how.failure_text ? how.failure_text(outcome.error()) : outcome.error());
  if (how.on_done) how.on_done(*outcome);
  if (!*outcome) co_return inv.resolver.reject(outcome->error());
  inv.resolver.resolve_json(**std::move(outcome));
}

Task answer_or_reject(IpcInvocation inv, base::Result<PoolBody> body, PoolAnswer how) {
  if (!body) return rejected(inv.resolver, std::move(body).error());
  return answer_from_pool(std::move(inv), *std::move(body), std::move(how));
}

}  // namespace framework
