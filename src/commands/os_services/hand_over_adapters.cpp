// Adapters of the hand-over commands: what was dropped or pasted, read back by path.
#include <sys/stat.h>

#include <future>

#include <nlohmann/json.hpp>

#include "base/component_path.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/run_blocking.h"
#include "ipc/os_services.h"
#include "platform/clipboard/clipboard.h"
#include "workspace_core/hand_over.h"

namespace ipc {

void inspect_paths(framework::IpcInvocation&& inv, args::InspectPaths args) {
  const auto& paths = args.paths;
  const auto* dropped = inv.app ? inv.app->state<DroppedPaths>() : nullptr;
  const auto* pasted = inv.app ? inv.app->state<PastedPaths>() : nullptr;
  std::vector<std::string> kept;
  for (const auto& p : paths)
    if (workspace_core::handed_over(dropped, pasted, p)) kept.push_back(p);
  if (kept.empty() && !paths.empty()) return inv.resolver.reject(workspace_core::kNoneHandedOver);
  auto out = nlohmann::ordered_json::array();
  for (const auto& p : kept) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    nlohmann::ordered_json info;
    info["path"] = base::utf8_lossy(p);
    info["name"] = base::utf8_lossy(base::last_name(p).value_or(""));
    info["isDir"] = S_ISDIR(st.st_mode);
    info["size"] = static_cast<std::uint64_t>(st.st_size);
    out.push_back(std::move(info));
  }
  inv.resolver.resolve_json(out.dump());
}

framework::Task read_dropped_file(framework::IpcInvocation inv, args::ReadDroppedFile args) {
  std::string path = std::move(args.path);
  const auto* dropped = inv.app ? inv.app->state<DroppedPaths>() : nullptr;
  const auto* pasted = inv.app ? inv.app->state<PastedPaths>() : nullptr;
  if (!workspace_core::handed_over(dropped, pasted, path))
    co_return inv.resolver.reject(workspace_core::kNotHandedOver);
  auto body = [path = std::move(path), dropped, pasted]() -> base::Result<std::vector<std::uint8_t>> {
    return workspace_core::read_handed_over_file(
        path, [&](const std::filesystem::path& real) { return workspace_core::handed_over(dropped, pasted, real); });
  };
  auto bytes = co_await framework::run_blocking<std::vector<std::uint8_t>>(std::move(body));
  if (!bytes) co_return inv.resolver.reject(bytes.error());
  inv.resolver.resolve_bytes(std::move(*bytes));
}

framework::Task clipboard_file_paths(framework::IpcInvocation inv) {
  framework::App* app = inv.app;
  if (!app) co_return inv.resolver.resolve_json("[]");
  // The clipboard answers on the main thread; this task waits for it on the blocking pool.
  auto body = [app]() -> base::Result<std::vector<std::string>> {
    auto slot = std::make_shared<std::promise<std::vector<std::string>>>();
    auto answer = slot->get_future();
    auto posted = app->post_main([slot] {
      try {
        platform::clipboard::request_file_paths(
            [slot](std::vector<std::string> paths) { slot->set_value(std::move(paths)); });
      } catch (...) {
        slot->set_value({});
      }
    });
    if (!posted) return std::unexpected(posted.error());
    slot.reset();
    std::vector<std::string> paths;
    try {
      paths = answer.get();
    } catch (const std::future_error&) {}
    if (auto* pasted = app->state<PastedPaths>()) pasted->record(paths);
    for (auto& p : paths) p = base::utf8_lossy(p);
    return paths;
  };
  auto paths = co_await framework::run_blocking<std::vector<std::string>>(std::move(body));
  if (!paths) co_return inv.resolver.reject(paths.error());
  inv.resolver.resolve_json(nlohmann::json(*paths).dump());
}

}  // namespace ipc
