// Adapters of the deep-link, blob, open-with and keep-awake commands.
#include "framework/app.h"
#include "framework/args.h"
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

struct BlobArgs {
  std::string file_name;
  std::vector<std::uint8_t> data;
};

base::Result<BlobArgs> blob_args(const framework::IpcInvocation& inv) {
  framework::ArgReader args(inv);
  BlobArgs out;
  ASSIGN_OR_RETURN(out.file_name, args.string("fileName"));
  ASSIGN_OR_RETURN(out.data, args.bytes("data"));
  return out;
}

std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

struct PathInScope {
  std::string path;
  workspace_core::Scope scope;
};

base::Result<PathInScope> path_in_scope(const framework::ArgReader& args) {
  PathInScope out{};
  ASSIGN_OR_RETURN(out.path, args.string("path"));
  ASSIGN_OR_RETURN(out.scope, workspace_core::read_scope_argument(args));
  return out;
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

void code_open_path(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto target = path_in_scope(args);
  if (!target) return inv.resolver.reject(target.error());
  auto with = args.opt_string("with");
  if (!with) return inv.resolver.reject(with.error());
  answer_status(inv.resolver, os_services::code_open_path(*inv.app, target->path, target->scope, *with));
}

void code_reveal_path(framework::IpcInvocation&& inv) {
  auto target = path_in_scope(framework::ArgReader(inv));
  if (!target) return inv.resolver.reject(target.error());
  answer_status(inv.resolver, os_services::code_reveal_path(*inv.app, target->path, target->scope));
}

void code_set_keep_awake(framework::IpcInvocation&& inv) {
  framework::ArgReader args(inv);
  auto enabled = args.boolean("enabled");
  if (!enabled) return inv.resolver.reject(enabled.error());
  auto allow = args.opt_bool("allowOnBattery");
  if (!allow) return inv.resolver.reject(allow.error());
  answer_status(inv.resolver, os_services::code_set_keep_awake(*enabled, allow->value_or(false)));
}

framework::Task save_blob_to_file(framework::IpcInvocation inv) {
  auto blob = blob_args(inv);
  if (!blob) co_return inv.resolver.reject(blob.error());
  inv.payload = framework::IpcPayload();  // the argument text is several times the bytes' size
  auto chosen = co_await os_services::pick_save_path(*inv.app, blob->file_name);
  if (!chosen) co_return inv.resolver.reject(chosen.error());
  if (!*chosen) co_return inv.resolver.resolve_null();
  auto body = [app = inv.app, target = std::move(**chosen), data = std::move(blob->data)]() -> base::Status {
    return os_services::write_chosen_file(*app, target, as_text(data));
  };
  answer_status(inv.resolver, co_await framework::run_blocking<void>(std::move(body)));
}

framework::Task open_blob_with_default_app(framework::IpcInvocation inv) {
  auto blob = blob_args(inv);
  if (!blob) co_return inv.resolver.reject(blob.error());
  inv.payload = framework::IpcPayload();
  auto body = [app = inv.app, blob = std::move(*blob)]() -> base::Status {
    return os_services::open_blob(*app, blob.file_name, as_text(blob.data));
  };
  answer_status(inv.resolver, co_await framework::run_blocking<void>(std::move(body)));
}

}  // namespace ipc
