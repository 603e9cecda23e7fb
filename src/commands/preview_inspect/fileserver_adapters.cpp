// Adapter of the file-URL command: a granted file's loopback URL with its preview key.
#include <string>
#include <string_view>

#include "base/json_string.h"
#include "framework/app.h"
#include "ipc/preview_inspect.h"
#include "preview_inspect/fileserver.h"
#include "preview_inspect/preview_console.h"
#include "workspace_access/access_state.h"

namespace ipc {

void code_preview_file_url(framework::IpcInvocation&& inv, args::CodePreviewFileUrl args) {
  auto* access = inv.app->state<workspace_access::ZorivuState>();
  auto* files = inv.app->state<preview_inspect::FileServerState>();
  if (!access || !files) return inv.resolver.reject("state not managed: FileServerState");
  const auto chosen = args.lane == "editor" ? preview_inspect::FileLane::editor : preview_inspect::FileLane::preview;
  auto url = preview_inspect::file_loopback_url(*inv.app, *access, *files, args.scope, chosen, args.path);
  if (!url) return inv.resolver.reject(url.error());
  inv.resolver.resolve_json(
      base::json_string(*url + "?__zorv_preview=" + preview_inspect::normalize_preview_key(args.preview_key)));
}

}  // namespace ipc
