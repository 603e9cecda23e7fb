#include "framework/pool_answer.h"

#include <utility>

#include "framework/app.h"
#include "framework/args.h"
#include "framework/run_blocking.h"
#include "framework/typed_args.h"

namespace framework {
namespace {

// Arguments are read outside the coroutine: g++ 12 reports a false mismatched new/delete for
// coroutine frames that hold the readers' results.
base::Result<PoolBody> make_body(IpcInvocation& inv, PoolBodyMaker make) {
  const ArgReader args(inv);
  return make(args, *inv.app);
}

}  // namespace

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

Task answer_from_pool(IpcInvocation inv, PoolBodyMaker make) {
  PoolBody body;
  if (auto made = make_body(inv, make)) {
    body = *std::move(made);
  } else {
    co_return inv.resolver.reject(made.error());
  }
  co_await answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace framework
