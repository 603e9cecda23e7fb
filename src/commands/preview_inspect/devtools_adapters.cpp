// Adapter of the inspector-window command: the checks and the host page on the runtime, the
// window on the main thread.
#include <string>

#include "framework/app.h"
#include "framework/run_blocking.h"
#include "ipc/preview_inspect.h"
#include "preview_inspect/preview_devtools.h"

namespace ipc {

framework::Task code_preview_open_devtools(framework::IpcInvocation inv, args::CodePreviewOpenDevtools args) {
  framework::App* app = inv.app;
  if (!app) co_return inv.resolver.reject("no application");
  auto body = [app, url = std::move(args.url), title = std::move(args.title)]() {
    return preview_inspect::plan_inspect_window(*app, url, title);
  };
  auto planned = co_await framework::run_blocking<preview_inspect::InspectWindow>(std::move(body));
  if (!planned) co_return inv.resolver.reject(planned.error());
  auto posted = app->post_main([app, window = std::move(*planned), resolver = inv.resolver] {
    if (auto shown = preview_inspect::show_inspect_window(*app, window); !shown) return resolver.reject(shown.error());
    resolver.resolve_null();
  });
  if (!posted) inv.resolver.reject(posted.error());
}

}  // namespace ipc
