// Adapter of code_gh_link_preview: a malformed reference rejects the call before anything runs;
// the gh run is on the blocking pool and always answers a record.
#include "framework/args.h"
#include "framework/pool_answer.h"
#include "github/link_preview.h"
#include "ipc/github.h"

namespace ipc {
namespace {

base::Result<framework::PoolBody> link_preview_body(const framework::ArgReader& args, framework::App&) {
  ASSIGN_OR_RETURN(auto owner, args.string("owner"));
  ASSIGN_OR_RETURN(auto repo, args.string("repo"));
  ASSIGN_OR_RETURN(auto kind, args.string("kind"));
  ASSIGN_OR_RETURN(auto number, args.u64("number"));
  ASSIGN_OR_RETURN(auto endpoint, gh::link_preview_endpoint(owner, repo, kind, number));
  return framework::PoolBody([endpoint = std::move(endpoint)]() -> base::Result<std::string> {
    return gh::link_preview_json(gh::link_preview_inner(endpoint));
  });
}

}  // namespace

framework::Task code_gh_link_preview(framework::IpcInvocation inv) {
  return framework::answer_from_pool(std::move(inv), &link_preview_body);
}

}  // namespace ipc
