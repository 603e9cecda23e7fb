// Adapters of the loopback probe and the page fetch: the address is checked on the runtime, the
// network is waited for on the blocking pool.
#include <string>
#include <utility>

#include "framework/pool_answer.h"
#include "ipc/preview_servers.h"
#include "preview_servers/http_probe.h"
#include "web_fetch/web_fetch.h"

namespace ipc {
namespace {

base::Result<framework::PoolBody> probe_body(const args::CodeHttpProbe& args) {
  ASSIGN_OR_RETURN(base::Url url, preview_servers::loopback_http_url(args.url));
  return [url = std::move(url)]() -> base::Result<std::string> {
    return preview_servers::probe_result_json(preview_servers::probe_http(url));
  };
}

framework::PoolBody fetch_body(args::AgentFetchUrl args) {
  return [url = std::move(args.url),
          limit = web_fetch::effective_max_chars(args.max_chars)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(const auto outcome, web_fetch::fetch_blocking(url, limit));
    return web_fetch::outcome_json(outcome);
  };
}

}  // namespace

framework::Task code_http_probe(framework::IpcInvocation inv, args::CodeHttpProbe args) {
  auto body = probe_body(args);
  return framework::answer_or_reject(std::move(inv), std::move(body));
}

framework::Task agent_fetch_url(framework::IpcInvocation inv, args::AgentFetchUrl args) {
  return framework::answer_from_pool(std::move(inv), fetch_body(std::move(args)));
}

}  // namespace ipc
