// Adapter of code_gh_link_preview: a malformed reference rejects the call before anything runs;
// the gh run is on the blocking pool and always answers a record.
#include "framework/pool_answer.h"
#include "framework/typed_args.h"
#include "github/link_preview.h"
#include "ipc/github.h"

namespace ipc {

framework::Task code_gh_link_preview(framework::IpcInvocation inv, args::CodeGhLinkPreview args) {
  auto endpoint = github::link_preview_endpoint(args.owner, args.repo, args.kind, args.number);
  if (!endpoint) return framework::rejected(inv.resolver, std::move(endpoint).error());
  framework::PoolBody body = [endpoint = *std::move(endpoint)]() -> base::Result<std::string> {
    return github::link_preview_json(github::link_preview_inner(endpoint));
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc
