// Adapters of the terminal-tab, dev-server, diagnostics and open-folder commands.
#include <nlohmann/json.hpp>

#include "base/json_arguments.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/terminals.h"
#include "terminals/devserver.h"
#include "terminals/diagnostics.h"
#include "terminals/open_folder.h"
#include "terminals/pty.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace ipc {
namespace {

base::Result<std::uint16_t> read_u16(const framework::ArgReader& args, std::string_view key) {
  return args.with<std::uint16_t>(key, [](const nlohmann::json& v) -> base::Result<std::uint16_t> {
    ASSIGN_OR_RETURN(auto n, base::to_u64(v));
    if (n > 65535) return base::fail(base::invalid_value(v, "u16"));
    return std::uint16_t(n);
  });
}

void answer_status(framework::IpcInvocation& inv, const base::Status& st) {
  if (!st) return inv.resolver.reject(st.error());
  inv.resolver.resolve_null();
}

}  // namespace

framework::Task code_pty_spawn(framework::IpcInvocation inv) {
  auto* access = framework::managed_state<zorivu::ZorivuState>(inv, "state");
  if (!access) co_return;
  auto* tabs = framework::managed_state<pty::PtyState>(inv, "ptyState");
  if (!tabs) co_return;
  framework::ArgReader args(inv);
  auto cwd = args.string("cwd");
  if (!cwd) co_return inv.resolver.reject(cwd.error());
  auto rows = read_u16(args, "rows");
  if (!rows) co_return inv.resolver.reject(rows.error());
  auto cols = read_u16(args, "cols");
  if (!cols) co_return inv.resolver.reject(cols.error());
  auto title = args.opt_string("title");
  if (!title) co_return inv.resolver.reject(title.error());
  framework::PoolBody body = [access, tabs, cwd = *std::move(cwd), rows = *rows, cols = *cols,
                              title = *std::move(title)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto id, pty::spawn_inner(*tabs, *access, cwd, rows, cols, title));
    nlohmann::ordered_json j;
    j["id"] = id;
    return j.dump();
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

void code_pty_write(framework::IpcInvocation&& inv) {
  auto* tabs = framework::managed_state<pty::PtyState>(inv, "ptyState");
  if (!tabs) return;
  framework::ArgReader args(inv);
  auto id = args.string("id");
  if (!id) return inv.resolver.reject(id.error());
  auto data = args.string("data");
  if (!data) return inv.resolver.reject(data.error());
  answer_status(inv, pty::code_pty_write(*tabs, *id, *std::move(data)));
}

void code_pty_resize(framework::IpcInvocation&& inv) {
  auto* tabs = framework::managed_state<pty::PtyState>(inv, "ptyState");
  if (!tabs) return;
  framework::ArgReader args(inv);
  auto id = args.string("id");
  if (!id) return inv.resolver.reject(id.error());
  auto rows = read_u16(args, "rows");
  if (!rows) return inv.resolver.reject(rows.error());
  auto cols = read_u16(args, "cols");
  if (!cols) return inv.resolver.reject(cols.error());
  answer_status(inv, pty::code_pty_resize(*tabs, *id, *rows, *cols));
}

void code_pty_kill(framework::IpcInvocation&& inv) {
  auto* tabs = framework::managed_state<pty::PtyState>(inv, "ptyState");
  if (!tabs) return;
  framework::ArgReader args(inv);
  auto id = args.string("id");
  if (!id) return inv.resolver.reject(id.error());
  pty::code_pty_kill(*tabs, *id);
  inv.resolver.resolve_null();
}

framework::Task code_pty_list(framework::IpcInvocation inv) {
  auto* tabs = framework::managed_state<pty::PtyState>(inv, "ptyState");
  if (!tabs) co_return;
  framework::PoolBody body = [tabs]() -> base::Result<std::string> { return pty::to_json(pty::list_tabs(*tabs)); };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task code_pty_read(framework::IpcInvocation inv) {
  auto* tabs = framework::managed_state<pty::PtyState>(inv, "ptyState");
  if (!tabs) co_return;
  framework::ArgReader args(inv);
  auto tab_id = args.opt_string("tabId");
  if (!tab_id) co_return inv.resolver.reject(tab_id.error());
  auto lines = args.opt_u32("lines");
  if (!lines) co_return inv.resolver.reject(lines.error());
  auto grep = args.opt_string("grep");
  if (!grep) co_return inv.resolver.reject(grep.error());
  framework::PoolBody body = [tabs, tab_id = *std::move(tab_id), lines = *lines, grep = *std::move(grep)]() {
    return pty::read_tab(*tabs, tab_id, lines, grep);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task code_dev_start(framework::IpcInvocation inv) {
  auto* access = framework::managed_state<zorivu::ZorivuState>(inv, "state");
  if (!access) co_return;
  auto* servers = framework::managed_state<devserver::DevServerState>(inv, "devState");
  if (!servers) co_return;
  framework::ArgReader args(inv);
  auto cwd = args.string("cwd");
  if (!cwd) co_return inv.resolver.reject(cwd.error());
  auto command = args.string("command");
  if (!command) co_return inv.resolver.reject(command.error());
  auto list = args.opt_strings("args");
  if (!list) co_return inv.resolver.reject(list.error());
  framework::PoolBody body =
      [access, servers, cwd = *std::move(cwd), command = *std::move(command),
       list = std::move(list)->value_or(std::vector<std::string>{})]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto info, devserver::start_inner(*servers, *access, cwd, command, list));
    nlohmann::ordered_json j;
    j["id"] = info.id;
    j["cwd"] = info.cwd;
    j["command"] = info.command;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

void code_dev_status(framework::IpcInvocation&& inv) {
  auto* servers = framework::managed_state<devserver::DevServerState>(inv, "devState");
  if (!servers) return;
  auto list = nlohmann::ordered_json::array();
  for (const auto& info : devserver::code_dev_status(*servers)) {
    nlohmann::ordered_json j;
    j["id"] = info.id;
    j["cwd"] = info.cwd;
    j["command"] = info.command;
    list.push_back(std::move(j));
  }
  inv.resolver.resolve_json(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void code_dev_stop(framework::IpcInvocation&& inv) {
  auto* servers = framework::managed_state<devserver::DevServerState>(inv, "devState");
  if (!servers) return;
  framework::ArgReader args(inv);
  auto id = args.string("id");
  if (!id) return inv.resolver.reject(id.error());
  answer_status(inv, devserver::code_dev_stop(*servers, *id));
}

void code_dev_stop_all(framework::IpcInvocation&& inv) {
  auto* servers = framework::managed_state<devserver::DevServerState>(inv, "devState");
  if (!servers) return;
  devserver::stop_all_processes(*servers);
  inv.resolver.resolve_null();
}

void code_open_folder_in(framework::IpcInvocation&& inv) {
  auto* access = framework::managed_state<zorivu::ZorivuState>(inv, "state");
  if (!access) return;
  framework::ArgReader args(inv);
  auto scope = zorivu::read_scope_argument(args);
  if (!scope) return inv.resolver.reject(scope.error());
  auto path = args.string("path");
  if (!path) return inv.resolver.reject(path.error());
  auto target = args.string("target");
  if (!target) return inv.resolver.reject(target.error());
  answer_status(inv, code::code_open_folder_in(*access, *scope, *path, *target));
}

framework::Task code_post_edit_diagnostics(framework::IpcInvocation inv) {
  auto* access = framework::managed_state<zorivu::ZorivuState>(inv, "state");
  if (!access) co_return;
  framework::ArgReader args(inv);
  auto path = args.string("path");
  if (!path) co_return inv.resolver.reject(path.error());
  auto allow = args.boolean("allowProjectTools");
  if (!allow) co_return inv.resolver.reject(allow.error());
  auto trusted = args.boolean("folderTrusted");
  if (!trusted) co_return inv.resolver.reject(trusted.error());
  auto worktree = args.opt_string("isolatedWorktree");
  if (!worktree) co_return inv.resolver.reject(worktree.error());
  auto skip = args.opt_strings("skipTools");
  if (!skip) co_return inv.resolver.reject(skip.error());
  framework::PoolBody body =
      [access, path = *std::move(path), allow = *allow, trusted = *trusted, worktree = *std::move(worktree),
       skip = std::move(skip)->value_or(std::vector<std::string>{})]() -> base::Result<std::string> {
    zorivu::ScopedRoots view = access->scoped(zorivu::Scope::Code);
    view.with_isolated_worktree(worktree);
    return edit_diagnostics::to_json(edit_diagnostics::diagnose(view, path, allow, trusted, skip));
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc
