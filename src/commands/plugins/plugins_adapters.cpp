// Adapters of the plugin commands: the body runs on the blocking pool and its value is answered
// as JSON.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/pool_answer.h"
#include "ipc/plugins.h"
#include "plugins/commands.h"
#include "plugins/install.h"
#include "plugins/skill_read.h"

namespace ipc {
namespace {

// Paths and file names may carry invalid UTF-8: it is replaced rather than failing the answer.
template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
base::Result<std::string> view_text(base::Result<T> value) {
  if (!value) return std::unexpected(std::move(value).error());
  return json_text(plugins::to_json(*value));
}

}  // namespace

framework::Task plugins_approve(framework::IpcInvocation inv, args::PluginsApprove args) {
  framework::PoolBody body = [app = inv.app, a = std::move(args)] {
    return view_text(plugins::approve_inner(*app, a.name, a.hash));
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task plugins_install_from_folder(framework::IpcInvocation inv, args::PluginsInstallFromFolder args) {
  framework::PoolBody body = [app = inv.app, path = std::move(args.path)] {
    return view_text(plugins::install_inner(*app, path));
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task plugins_list(framework::IpcInvocation inv) {
  framework::PoolBody body = [app = inv.app] { return view_text(plugins::list_inner(*app)); };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task plugins_remove(framework::IpcInvocation inv, args::PluginsRemove args) {
  framework::PoolBody body = [app = inv.app, name = std::move(args.name),
                              keep = args.keep_data.value_or(false)]() -> base::Result<std::string> {
    TRY(plugins::remove_inner(*app, name, keep));
    return std::string("null");
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task plugins_revoke(framework::IpcInvocation inv, args::PluginsRevoke args) {
  framework::PoolBody body = [app = inv.app, name = std::move(args.name)] {
    return view_text(plugins::revoke_inner(*app, name));
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task plugins_set_enabled(framework::IpcInvocation inv, args::PluginsSetEnabled args) {
  framework::PoolBody body = [app = inv.app, a = std::move(args)] {
    return view_text(plugins::set_enabled_inner(*app, a.name, a.enabled));
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task plugins_skill_read(framework::IpcInvocation inv, args::PluginsSkillRead args) {
  framework::PoolBody body = [app = inv.app, a = std::move(args)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto text, plugins::skill_read_inner(*app, a.name, a.rel_path));
    return json_text(nlohmann::json(std::move(text)));
  };
  return framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc
