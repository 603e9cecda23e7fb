// Adapters of the plugin commands: the arguments are read on the runtime, the body runs on the
// blocking pool and its value is answered as JSON.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "framework/args.h"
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

using BodyMaker = base::Result<framework::PoolBody> (*)(const framework::ArgReader& args, framework::App& app);

// Arguments are read outside the coroutine: g++ 12 reports a false mismatched new/delete for
// coroutine frames that hold the readers' results.
base::Result<framework::PoolBody> make_body(framework::IpcInvocation& inv, BodyMaker make) {
  const framework::ArgReader args(inv);
  return make(args, *inv.app);
}

framework::Task answer(framework::IpcInvocation inv, BodyMaker make) {
  framework::PoolBody body;
  if (auto made = make_body(inv, make)) {
    body = *std::move(made);
  } else {
    co_return inv.resolver.reject(made.error());
  }
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

base::Result<framework::PoolBody> approve_body(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto name, args.string("name"));
  ASSIGN_OR_RETURN(auto hash, args.string("hash"));
  return [&app, name = std::move(name), hash = std::move(hash)] {
    return view_text(plugins::approve_inner(app, name, hash));
  };
}

base::Result<framework::PoolBody> install_body(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto path, args.string("path"));
  return [&app, path = std::move(path)] { return view_text(plugins::install_inner(app, path)); };
}

base::Result<framework::PoolBody> list_body(const framework::ArgReader&, framework::App& app) {
  return [&app] { return view_text(plugins::list_inner(app)); };
}

base::Result<framework::PoolBody> remove_body(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto name, args.string("name"));
  ASSIGN_OR_RETURN(auto keep, args.opt_bool("keepData"));
  return [&app, name = std::move(name), keep = keep.value_or(false)]() -> base::Result<std::string> {
    TRY(plugins::remove_inner(app, name, keep));
    return std::string("null");
  };
}

base::Result<framework::PoolBody> revoke_body(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto name, args.string("name"));
  return [&app, name = std::move(name)] { return view_text(plugins::revoke_inner(app, name)); };
}

base::Result<framework::PoolBody> set_enabled_body(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto name, args.string("name"));
  ASSIGN_OR_RETURN(bool enabled, args.boolean("enabled"));
  return [&app, name = std::move(name), enabled] { return view_text(plugins::set_enabled_inner(app, name, enabled)); };
}

base::Result<framework::PoolBody> skill_read_body(const framework::ArgReader& args, framework::App& app) {
  ASSIGN_OR_RETURN(auto name, args.string("name"));
  ASSIGN_OR_RETURN(auto rel, args.string("relPath"));
  return [&app, name = std::move(name), rel = std::move(rel)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto text, plugins::skill_read_inner(app, name, rel));
    return json_text(nlohmann::json(std::move(text)));
  };
}

}  // namespace

framework::Task plugins_approve(framework::IpcInvocation inv) { return answer(std::move(inv), approve_body); }
framework::Task plugins_install_from_folder(framework::IpcInvocation inv) {
  return answer(std::move(inv), install_body);
}
framework::Task plugins_list(framework::IpcInvocation inv) { return answer(std::move(inv), list_body); }
framework::Task plugins_remove(framework::IpcInvocation inv) { return answer(std::move(inv), remove_body); }
framework::Task plugins_revoke(framework::IpcInvocation inv) { return answer(std::move(inv), revoke_body); }
framework::Task plugins_set_enabled(framework::IpcInvocation inv) { return answer(std::move(inv), set_enabled_body); }
framework::Task plugins_skill_read(framework::IpcInvocation inv) { return answer(std::move(inv), skill_read_body); }

}  // namespace ipc
