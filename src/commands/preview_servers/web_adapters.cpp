// Adapters of the loopback probe and the page fetch: the address is checked on the runtime, the
// network is waited for on the blocking pool.
#include <string>
#include <utility>

#include "framework/args.h"
#include "framework/pool_answer.h"
#include "ipc/preview_servers.h"
#include "preview_servers/http_probe.h"
#include "web_fetch/web_fetch.h"

namespace ipc {
namespace {

base::Result<framework::PoolBody> probe_body(const framework::ArgReader& args, framework::App& /*app*/) {
  ASSIGN_OR_RETURN(const std::string text, args.string("url"));
  ASSIGN_OR_RETURN(base::Url url, preview_servers::loopback_http_url(text));
  return [url = std::move(url)]() -> base::Result<std::string> {
    return preview_servers::probe_result_json(preview_servers::probe_http(url));
  };
}

base::Result<framework::PoolBody> fetch_body(const framework::ArgReader& args, framework::App& /*app*/) {
  ASSIGN_OR_RETURN(std::string url, args.string("url"));
  ASSIGN_OR_RETURN(const auto max_chars, args.opt_u32("maxChars"));
  return [url = std::move(url), limit = web_fetch::effective_max_chars(max_chars)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(const auto outcome, web_fetch::fetch_blocking(url, limit));
    return web_fetch::outcome_json(outcome);
  };
}

}  // namespace

framework::Task code_http_probe(framework::IpcInvocation inv) {
  co_await framework::answer_from_pool(std::move(inv), probe_body);
}

framework::Task agent_fetch_url(framework::IpcInvocation inv) {
  co_await framework::answer_from_pool(std::move(inv), fetch_body);
}

}  // namespace ipc
