// Adapters of the preview-server commands: start, stop, logs and log-since.
#include "framework/app.h"
#include "framework/args.h"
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
  zorivu::ZorivuState* access = nullptr;
  preview_servers::PreviewServerState* previews = nullptr;
  std::string name;
  std::optional<std::string> folder;

  [[nodiscard]] zorivu::ScopedRoots code_roots() const { return access->scoped(zorivu::Scope::Code); }
  [[nodiscard]] base::Result<preview_servers::ServerQuery> query() const {
    return preview_servers::server_query(code_roots(), name, folder);
  }
};

base::Result<Common> read_common(const framework::ArgReader& args, framework::App& app) {
  Common c;
  ASSIGN_OR_RETURN(c.access, state_of<zorivu::ZorivuState>(app, "state"));
  ASSIGN_OR_RETURN(c.previews, state_of<preview_servers::PreviewServerState>(app, "previewState"));
  ASSIGN_OR_RETURN(c.name, args.string("name"));
  ASSIGN_OR_RETURN(c.folder, args.opt_string("folder"));
  return c;
}

base::Result<framework::PoolBody> make_start(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto c, read_common(args, app));
  ASSIGN_OR_RETURN(auto* dev, state_of<devserver::DevServerState>(app, "devState"));
  ASSIGN_OR_RETURN(auto worktree, args.opt_string("isolatedWorktree"));
  auto roots = c.code_roots();
  roots.with_isolated_worktree(std::move(worktree));
  return framework::PoolBody([c = std::move(c), dev, roots = std::move(roots)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto result, preview_servers::start_blocking(roots, *dev, *c.previews, c.name, c.folder));
    return result.to_json();
  });
}

base::Result<framework::PoolBody> make_stop(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto c, read_common(args, app));
  ASSIGN_OR_RETURN(auto* dev, state_of<devserver::DevServerState>(app, "devState"));
  return framework::PoolBody([c = std::move(c), dev]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto query, c.query());
    return preview_servers::stop_blocking(*c.previews, *dev, query);
  });
}

base::Result<framework::PoolBody> make_logs(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto c, read_common(args, app));
  ASSIGN_OR_RETURN(auto lines, args.opt_u32("lines"));
  ASSIGN_OR_RETURN(auto grep, args.opt_string("grep"));
  return framework::PoolBody([c = std::move(c), lines, grep = std::move(grep)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto query, c.query());
    return preview_servers::read_logs(*c.previews, query, lines, grep);
  });
}

base::Result<framework::PoolBody> make_log_since(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto c, read_common(args, app));
  ASSIGN_OR_RETURN(auto cursor, args.opt_u64("cursor"));
  return framework::PoolBody([c = std::move(c), cursor]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto query, c.query());
    return preview_servers::read_log_slice(*c.previews, query, cursor);
  });
}

}  // namespace

framework::Task code_preview_server_start(framework::IpcInvocation inv) {
  return framework::answer_from_pool(std::move(inv), &make_start);
}

framework::Task code_preview_server_stop(framework::IpcInvocation inv) {
  return framework::answer_from_pool(std::move(inv), &make_stop);
}

framework::Task code_preview_server_logs(framework::IpcInvocation inv) {
  return framework::answer_from_pool(std::move(inv), &make_logs);
}

framework::Task code_preview_server_log_since(framework::IpcInvocation inv) {
  return framework::answer_from_pool(std::move(inv), &make_log_since);
}

}  // namespace ipc
