// Adapters of the deep-link, blob, open-with and keep-awake commands.
#include "framework/app.h"
#include "framework/run_blocking.h"
#include "ipc/os_services.h"
#include "os_services/blobs.h"
#include "os_services/deep_links.h"
#include "os_services/keep_awake.h"
#include "os_services/open_with.h"
#include "workspace_core/scope.h"

#include <nlohmann/json.hpp>

namespace ipc {
namespace {

void answer_status(const framework::IpcResolver& resolver, const base::Status& status) {
  if (!status) return resolver.reject(status.error());
  resolver.resolve_null();
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void take_pending_deep_links(framework::IpcInvocation&& inv) {
  auto* pending = inv.app->state<PendingDeepLinks>();
  std::vector<std::string> urls = pending ? ::take_pending_deep_links(*pending) : std::vector<std::string>{};
  inv.resolver.resolve_json(nlohmann::json(urls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void code_list_browsers(framework::IpcInvocation&& inv) {
  inv.resolver.resolve_json(os_services::to_json(os_services::code_list_browsers()));
}

void code_open_path(framework::IpcInvocation&& inv, args::CodeOpenPath args) {
  answer_status(inv.resolver, os_services::code_open_path(*inv.app, args.path, args.scope, args.with));
}

void code_reveal_path(framework::IpcInvocation&& inv, args::CodeRevealPath args) {
  answer_status(inv.resolver, os_services::code_reveal_path(*inv.app, args.path, args.scope));
}

void code_set_keep_awake(framework::IpcInvocation&& inv, args::CodeSetKeepAwake args) {
  answer_status(inv.resolver, os_services::code_set_keep_awake(args.enabled, args.allow_on_battery.value_or(false)));
}

framework::Task save_blob_to_file(framework::IpcInvocation inv, args::SaveBlobToFile args) {
  auto chosen = co_await os_services::pick_save_path(*inv.app, args.file_name);
  if (!chosen) co_return inv.resolver.reject(chosen.error());
  if (!*chosen) co_return inv.resolver.resolve_null();
  auto body = [app = inv.app, target = std::move(**chosen), data = std::move(args.data)]() -> base::Status {
    return os_services::write_chosen_file(*app, target, as_text(data));
  };
  answer_status(inv.resolver, co_await framework::run_blocking<void>(std::move(body)));
}

framework::Task open_blob_with_default_app(framework::IpcInvocation inv, args::OpenBlobWithDefaultApp args) {
  auto body = [app = inv.app, blob = std::move(args)]() -> base::Status {
    return os_services::open_blob(*app, blob.file_name, as_text(blob.data));
  };
  answer_status(inv.resolver, co_await framework::run_blocking<void>(std::move(body)));
}

}  // namespace ipc
