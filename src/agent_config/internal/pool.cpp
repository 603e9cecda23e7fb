/*
 * Runs a body through the framework's pool and, given a failure prefix, rewords task failures on
 * the way back.
 */
#include "agent_config/pool.h"

#include <exception>
#include <utility>

#include "framework/pool_answer.h"

namespace agent_config::internal {

std::string with_failure_prefix(std::string_view prefix, std::string_view error) {
  // Other errors pass unchanged; just those worded as task failures swap that wording for the
  // prefix.
  if (prefix.empty() || !error.starts_with(framework::task_failure_text(""))) return std::string(error);
  return std::string(prefix) + framework::task_failure_reason(error);
}

framework::Task answer_from_pool(framework::IpcInvocation inv, BodyPtr body, std::string_view failure_prefix) {
  if (!body) co_return;
  framework::PoolAnswer how;
  if (!failure_prefix.empty()) {
    // The lambda owns its copy of the prefix.
    how.failure_text = [prefix = std::string(failure_prefix)](std::string_view error) {
      return with_failure_prefix(prefix, error);
    };
  }
  co_await framework::answer_from_pool(std::move(inv), std::move(*body), std::move(how));
}

}  // namespace agent_config::internal
