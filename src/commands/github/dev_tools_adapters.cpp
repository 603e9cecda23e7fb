// The tool inventory's adapter: the lookups run on the blocking pool.
#include <utility>

#include "framework/pool_answer.h"
#include "github/dev_tools.h"
#include "ipc/github.h"

namespace ipc {

framework::Task code_dev_tools(framework::IpcInvocation inv, args::CodeDevTools args) {
  framework::PoolBody body = [names = std::move(args.names)]() -> base::Result<std::string> {
    return github::dev_tools_json(github::dev_tools(names));
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc
