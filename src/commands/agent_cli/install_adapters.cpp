// Adapters of the pinned-program commands: status, probe and install, each a blocking body.
#include "agent_cli/vizari_cli_install.h"
#include "framework/app.h"
#include "framework/pool_answer.h"
#include "ipc/agent_cli.h"

namespace ipc {
namespace {

// Answers three commands about the pinned program through one shared coroutine, with an Answer
// value choosing the work. That work is wrapped in a pool body that yields JSON text or an error,
// and answer_from_pool receives it together with the invocation.
enum class Answer { Status, Probe, Ensure };

framework::Task answer_install(framework::IpcInvocation inv, Answer what) {
  // Taken out before inv is moved away below, so the body captures a plain pointer and nothing of
  // the invocation.
  framework::App* app = inv.app;
  framework::PoolBody body = [app, what]() -> base::Result<std::string> {
    switch (what) {
      case Answer::Status: return agent_cli::to_json(agent_cli::current_status(*app));
      case Answer::Probe: return agent_cli::probe_json(agent_cli::current_status(*app));
      case Answer::Ensure: {
        ASSIGN_OR_RETURN(auto status, agent_cli::ensure_installed(*app));
        return agent_cli::to_json(status);
      }
    }
    // Reached only by a value outside the three enumerators, as each case above returns.
    return base::fail("unknown answer");
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace

framework::Task vizari_cli_status(framework::IpcInvocation inv) {
  return answer_install(std::move(inv), Answer::Status);
}
framework::Task vizari_cli_probe(framework::IpcInvocation inv) { return answer_install(std::move(inv), Answer::Probe); }
framework::Task vizari_cli_ensure(framework::IpcInvocation inv) {
  return answer_install(std::move(inv), Answer::Ensure);
}

}  // namespace ipc
