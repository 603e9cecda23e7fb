// Adapters of the two screenshot commands: the rectangle is checked before any snapshot, then
// the capture, crop and encoding run as one blocking body.
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/pool_answer.h"
#include "ipc/preview_servers.h"
#include "preview_servers/capture.h"

namespace ipc {
namespace {

framework::PoolAnswer capture_failure() {
  framework::PoolAnswer how;
  how.failure_text = [](std::string_view failure) {
    return "Der Bildschirmabgriff konnte nicht ausgeführt werden: " + framework::task_failure_reason(failure);
  };
  return how;
}

base::Result<framework::PoolBody> preview_body(const args::CodePreviewScreenshot& a, framework::App& app) {
  ASSIGN_OR_RETURN(auto rect,
                   preview_servers::Rect::make(a.x, a.y, a.width, a.height, a.viewport_width, a.viewport_height));
  const std::uint32_t limit = preview_servers::width_limit(a.max_width);
  return framework::PoolBody([&app, rect, limit]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto image, preview_servers::capture_blocking(app));
    ASSIGN_OR_RETURN(auto shot, preview_servers::crop_and_encode(image, rect, limit));
    return preview_servers::to_json(shot);
  });
}

}  // namespace

framework::Task code_preview_screenshot(framework::IpcInvocation inv, args::CodePreviewScreenshot args) {
  auto body = preview_body(args, *inv.app);
  return framework::answer_or_reject(std::move(inv), std::move(body), capture_failure());
}

framework::Task app_window_screenshot(framework::IpcInvocation inv) {
  framework::App* app = inv.app;
  framework::PoolBody body = [app]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto image, preview_servers::capture_blocking(*app));
    ASSIGN_OR_RETURN(auto shot, preview_servers::encode_window_shot(image));
    return preview_servers::to_json(shot);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body), capture_failure());
}

}  // namespace ipc
