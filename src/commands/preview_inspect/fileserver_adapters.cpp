// Adapter of the file-URL command: a granted file's loopback URL with its preview key.
#include <string>
#include <string_view>

#include "base/json_string.h"
#include "framework/app.h"
#include "framework/args.h"
#include "ipc/preview_inspect.h"
#include "preview_inspect/fileserver.h"
#include "preview_inspect/preview_console.h"
#include "workspace_access/access_state.h"

namespace ipc {

void code_preview_file_url(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  constexpr std::string_view kLanes[] = {"preview", "editor"};
  auto lane = args.opt_variant("lane", kLanes);
  if (!lane) return inv.resolver.reject(lane.error());
  auto path = args.string("path");
  if (!path) return inv.resolver.reject(path.error());
  auto scope = workspace_core::read_scope_argument(args);
  if (!scope) return inv.resolver.reject(scope.error());
  auto key = args.opt_string("previewKey");
  if (!key) return inv.resolver.reject(key.error());
  auto* access = inv.app->state<workspace_access::ZorivuState>();
  auto* files = inv.app->state<preview_inspect::FileServerState>();
  if (!access || !files) return inv.resolver.reject("state not managed: FileServerState");
  const auto chosen = *lane == "editor" ? preview_inspect::FileLane::editor : preview_inspect::FileLane::preview;
  auto url = preview_inspect::file_loopback_url(*inv.app, *access, *files, *scope, chosen, *path);
  if (!url) return inv.resolver.reject(url.error());
  inv.resolver.resolve_json(
      base::json_string(*url + "?__zorv_preview=" + preview_inspect::normalize_preview_key(*key)));
}

}  // namespace ipc
