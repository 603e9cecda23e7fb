#include "agent_config/internal/pool.h"

#include <exception>
#include <utility>

#include "base/panic_barrier.h"
#include "framework/run_blocking.h"

namespace agent_config::internal {

std::string with_failure_prefix(std::string_view prefix, std::string_view error) {
  if (prefix.empty() || !error.starts_with(framework::task_failure_text(""))) return std::string(error);
  return std::string(prefix) + framework::task_failure_reason(error);
}

framework::Task answer_from_pool(framework::IpcInvocation inv, BodyPtr body, std::string_view failure_prefix) {
  if (!body) co_return;
  // The body's own errors pass inside; only a failure of the pool job itself is renamed.
  auto job = [body = std::move(body)]() -> base::Result<base::Result<std::string>> { return (*body)(); };
  auto answer = co_await code_process::run_blocking<base::Result<std::string>>(std::move(job));
  if (!answer) co_return inv.resolver.reject(with_failure_prefix(failure_prefix, answer.error()));
  if (!*answer) co_return inv.resolver.reject(answer->error());
  inv.resolver.resolve_json(**std::move(answer));
}

}  // namespace agent_config::internal
