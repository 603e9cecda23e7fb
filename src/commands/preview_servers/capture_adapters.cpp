// Adapters of the two screenshot commands: the rectangle is checked before any snapshot, then
// the capture, crop and encoding run as one blocking body.
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/args.h"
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

base::Result<framework::PoolBody> preview_body(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(double x, args.f64("x"));
  ASSIGN_OR_RETURN(double y, args.f64("y"));
  ASSIGN_OR_RETURN(double width, args.f64("width"));
  ASSIGN_OR_RETURN(double height, args.f64("height"));
  ASSIGN_OR_RETURN(double viewport_width, args.f64("viewportWidth"));
  ASSIGN_OR_RETURN(double viewport_height, args.f64("viewportHeight"));
  ASSIGN_OR_RETURN(std::optional<std::uint32_t> max_width, args.opt_u32("maxWidth"));
  ASSIGN_OR_RETURN(auto rect, preview_capture::Rect::make(x, y, width, height, viewport_width, viewport_height));
  const std::uint32_t limit = preview_capture::width_limit(max_width);
  return framework::PoolBody([&app, rect, limit]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto image, preview_capture::capture_blocking(app));
    ASSIGN_OR_RETURN(auto shot, preview_capture::crop_and_encode(image, rect, limit));
    return preview_capture::to_json(shot);
  });
}

// Arguments are read outside the coroutine (see answer_from_pool).
base::Result<framework::PoolBody> read_preview_body(const framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  return preview_body(args, *inv.app);
}

}  // namespace

framework::Task code_preview_screenshot(framework::IpcInvocation inv) {
  auto body = read_preview_body(inv);
  if (!body) co_return inv.resolver.reject(body.error());
  co_await framework::answer_from_pool(std::move(inv), *std::move(body), capture_failure());
}

framework::Task app_window_screenshot(framework::IpcInvocation inv) {
  framework::App* app = inv.app;
  framework::PoolBody body = [app]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto image, preview_capture::capture_blocking(*app));
    ASSIGN_OR_RETURN(auto shot, preview_capture::encode_window_shot(image));
    return preview_capture::to_json(shot);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body), capture_failure());
}

}  // namespace ipc
