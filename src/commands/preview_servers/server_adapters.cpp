// Adapters of the preview-server commands: start, stop, logs and log-since.
#include "framework/app.h"
#include "framework/pool_answer.h"
#include "ipc/preview_servers.h"
#include "preview_servers/start.h"
#include "preview_servers/stop_and_logs.h"
#include "workspace_access/access_state.h"

namespace ipc {
namespace {

template <class T>
base::Result<T*> state_of(framework::App& app, std::string_view field) {
  T* state = app.state<T>();
  if (!state) return base::fail("state not managed for field `" + std::string(field) + "`");
  return state;
}

// The states and the two arguments every preview-server command reads.
struct Common {
  workspace_access::ZorivuState* access = nullptr;
  preview_servers::PreviewServerState* previews = nullptr;
  std::string name;
  std::optional<std::string> folder;

  [[nodiscard]] workspace_access::ScopedRoots code_roots() const { return access->scoped(workspace_core::Scope::Code); }
  [[nodiscard]] base::Result<preview_servers::ServerQuery> query() const {
    return preview_servers::server_query(code_roots(), name, folder);
  }
};

template <class Args>
base::Result<Common> common(Args& args, framework::App& app) {
  Common c;
  ASSIGN_OR_RETURN(c.access, state_of<workspace_access::ZorivuState>(app, "state"));
  ASSIGN_OR_RETURN(c.previews, state_of<preview_servers::PreviewServerState>(app, "previewState"));
  c.name = std::move(args.name);
  c.folder = std::move(args.folder);
  return c;
}

base::Result<framework::PoolBody> make_start(args::CodePreviewServerStart args, framework::App& app) {
  ASSIGN_OR_RETURN(auto c, common(args, app));
  ASSIGN_OR_RETURN(auto* dev, state_of<terminals::DevServerState>(app, "devState"));
  auto roots = c.code_roots();
  roots.with_isolated_worktree(std::move(args.isolated_worktree));
  return framework::PoolBody([c = std::move(c), dev, roots = std::move(roots)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto result, preview_servers::start_blocking(roots, *dev, *c.previews, c.name, c.folder));
    return result.to_json();
  });
}

base::Result<framework::PoolBody> make_stop(args::CodePreviewServerStop args, framework::App& app) {
  ASSIGN_OR_RETURN(auto c, common(args, app));
  ASSIGN_OR_RETURN(auto* dev, state_of<terminals::DevServerState>(app, "devState"));
  return framework::PoolBody([c = std::move(c), dev]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto query, c.query());
    return preview_servers::stop_blocking(*c.previews, *dev, query);
  });
}

base::Result<framework::PoolBody> make_logs(args::CodePreviewServerLogs args, framework::App& app) {
  ASSIGN_OR_RETURN(auto c, common(args, app));
  return framework::PoolBody(
      [c = std::move(c), lines = args.lines, grep = std::move(args.grep)]() -> base::Result<std::string> {
        ASSIGN_OR_RETURN(auto query, c.query());
        return preview_servers::read_logs(*c.previews, query, lines, grep);
      });
}

base::Result<framework::PoolBody> make_log_since(args::CodePreviewServerLogSince args, framework::App& app) {
  ASSIGN_OR_RETURN(auto c, common(args, app));
  return framework::PoolBody([c = std::move(c), cursor = args.cursor]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto query, c.query());
    return preview_servers::read_log_slice(*c.previews, query, cursor);
  });
}

// The body made from the arguments, on the blocking pool; the making's error rejects the call.
template <class Args>
framework::Task answer_made(framework::IpcInvocation inv,
                            base::Result<framework::PoolBody> (*make)(Args, framework::App&), Args args) {
  auto body = make(std::move(args), *inv.app);
  return framework::answer_or_reject(std::move(inv), std::move(body));
}

}  // namespace

framework::Task code_preview_server_start(framework::IpcInvocation inv, args::CodePreviewServerStart args) {
  return answer_made(std::move(inv), &make_start, std::move(args));
}

framework::Task code_preview_server_stop(framework::IpcInvocation inv, args::CodePreviewServerStop args) {
  return answer_made(std::move(inv), &make_stop, std::move(args));
}

framework::Task code_preview_server_logs(framework::IpcInvocation inv, args::CodePreviewServerLogs args) {
  return answer_made(std::move(inv), &make_logs, std::move(args));
}

framework::Task code_preview_server_log_since(framework::IpcInvocation inv, args::CodePreviewServerLogSince args) {
  return answer_made(std::move(inv), &make_log_since, std::move(args));
}

}  // namespace ipc
