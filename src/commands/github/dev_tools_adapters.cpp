// The tool inventory's adapter: the names are read first, the lookups run on the blocking pool.
#include <utility>

#include "framework/args.h"
#include "framework/pool_answer.h"
#include "github/dev_tools.h"
#include "ipc/github.h"

namespace ipc {
namespace {

base::Result<framework::PoolBody> dev_tools_body(const framework::ArgReader& args, framework::App&) {
  ASSIGN_OR_RETURN(auto names, args.strings("names"));
  return [names = std::move(names)]() -> base::Result<std::string> { return gh::dev_tools_json(gh::dev_tools(names)); };
}

}  // namespace

framework::Task code_dev_tools(framework::IpcInvocation inv) {
  co_await framework::answer_from_pool(std::move(inv), dev_tools_body);
}

}  // namespace ipc
