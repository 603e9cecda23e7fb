// Adapters of the terminal-tab, dev-server, diagnostics and open-folder commands.
#include <nlohmann/json.hpp>

#include "framework/app.h"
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

// Turns page calls into calls on the terminal, dev-server, diagnostics and open-folder functions
// and sends their outcome back through the invocation's resolver. Each handler first fetches the
// state it works on and leaves at once when a lookup gives null. Short commands then run in place,
// with answer_status mapping a failed status to a rejection and a good one to null. The coroutine
// commands pack their work into a PoolBody that returns JSON text or an error, and give it to
// answer_from_pool together with the invocation. The bodies hold plain pointers to the states,
// which must therefore outlive the pooled work.
void answer_status(framework::IpcInvocation& inv, const base::Status& st) {
  if (!st) return inv.resolver.reject(st.error());
  inv.resolver.resolve_null();
}

}  // namespace

// The invocation comes by value, unlike in the plain handlers: a coroutine can suspend and go on
// after its caller has returned, when a reference parameter could dangle.
framework::Task code_pty_spawn(framework::IpcInvocation inv, args::CodePtySpawn args) {
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!access) co_return;
  auto* tabs = framework::managed_state<terminals::PtyState>(inv, "ptyState");
  if (!tabs) co_return;
  // The arguments move into the closure, so the worker owns the strings it reads. The closure is
  // not mutable, so spawn_inner sees them as const.
  framework::PoolBody body = [access, tabs, a = std::move(args)]() -> base::Result<std::string> {
    // On an error the macro leaves the body here with that error, and no JSON is built.
    ASSIGN_OR_RETURN(auto id, terminals::spawn_inner(*tabs, *access, a.cwd, a.rows, a.cols, a.title));
    nlohmann::ordered_json j;
    j["id"] = id;
    return j.dump();
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

void code_pty_write(framework::IpcInvocation&& inv, args::CodePtyWrite args) {
  auto* tabs = framework::managed_state<terminals::PtyState>(inv, "ptyState");
  if (!tabs) return;
  // The data is moved because nothing reads it afterwards. The write runs on the calling thread,
  // so the answer goes out after the write call has returned.
  answer_status(inv, terminals::code_pty_write(*tabs, args.id, std::move(args.data)));
}

void code_pty_resize(framework::IpcInvocation&& inv, args::CodePtyResize args) {
  auto* tabs = framework::managed_state<terminals::PtyState>(inv, "ptyState");
  if (!tabs) return;
  answer_status(inv, terminals::code_pty_resize(*tabs, args.id, args.rows, args.cols));
}

void code_pty_kill(framework::IpcInvocation&& inv, args::CodePtyKill args) {
  auto* tabs = framework::managed_state<terminals::PtyState>(inv, "ptyState");
  if (!tabs) return;
  // Nothing the kill returns is looked at: the page gets null, and the answer does not tell it
  // whether a tab had this id.
  terminals::code_pty_kill(*tabs, args.id);
  inv.resolver.resolve_null();
}

framework::Task code_pty_list(framework::IpcInvocation inv) {
  auto* tabs = framework::managed_state<terminals::PtyState>(inv, "ptyState");
  if (!tabs) co_return;
  // The tabs are listed when the body runs, not when the call arrives, so a tab opened or closed
  // in between shows in the result.
  framework::PoolBody body = [tabs]() -> base::Result<std::string> {
    return terminals::to_json(terminals::list_tabs(*tabs));
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task code_pty_read(framework::IpcInvocation inv, args::CodePtyRead args) {
  auto* tabs = framework::managed_state<terminals::PtyState>(inv, "ptyState");
  if (!tabs) co_return;
  // No return type is spelled out: the body passes on what read_tab returns, errors included, and
  // that type has to convert to the result type of PoolBody.
  framework::PoolBody body = [tabs, a = std::move(args)]() {
    return terminals::read_tab(*tabs, a.tab_id, a.lines, a.grep);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task code_dev_start(framework::IpcInvocation inv, args::CodeDevStart args) {
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!access) co_return;
  auto* servers = framework::managed_state<terminals::DevServerState>(inv, "devState");
  if (!servers) co_return;
  // A missing argument list becomes an empty vector, so start_inner gets a real list in either
  // case. The members are moved out one by one, so args must not be read after this statement.
  framework::PoolBody body =
      [access, servers, cwd = std::move(args.cwd), command = std::move(args.command),
       list = std::move(args.args).value_or(std::vector<std::string>{})]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto info, terminals::start_inner(*servers, *access, cwd, command, list));
    nlohmann::ordered_json j;
    j["id"] = info.id;
    j["cwd"] = info.cwd;
    j["command"] = info.command;
    // Folder and command are free text and may hold bytes that are not valid UTF-8. The default
    // handler of dump would throw on them; with replace, a stray 0xFF byte goes out as U+FFFD.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

void code_dev_status(framework::IpcInvocation&& inv) {
  auto* servers = framework::managed_state<terminals::DevServerState>(inv, "devState");
  if (!servers) return;
  // Created as an array, so that with no server running the page gets [] and not null, which an
  // untouched JSON value would print.
  auto list = nlohmann::ordered_json::array();
  for (const auto& info : terminals::code_dev_status(*servers)) {
    // The same three keys in the same order as in the answer of code_dev_start; change both
    // together.
    nlohmann::ordered_json j;
    j["id"] = info.id;
    j["cwd"] = info.cwd;
    j["command"] = info.command;
    list.push_back(std::move(j));
  }
  inv.resolver.resolve_json(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void code_dev_stop(framework::IpcInvocation&& inv, args::CodeDevStop args) {
  auto* servers = framework::managed_state<terminals::DevServerState>(inv, "devState");
  if (!servers) return;
  answer_status(inv, terminals::code_dev_stop(*servers, args.id));
}

void code_dev_stop_all(framework::IpcInvocation&& inv) {
  auto* servers = framework::managed_state<terminals::DevServerState>(inv, "devState");
  if (!servers) return;
  // Runs on the calling thread, so null goes out only after the call to stop them all has
  // returned.
  terminals::stop_all_processes(*servers);
  inv.resolver.resolve_null();
}

void code_open_folder_in(framework::IpcInvocation&& inv, args::CodeOpenFolderIn args) {
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!access) return;
  answer_status(inv, terminals::code_open_folder_in(*access, args.scope, args.path, args.target));
}

framework::Task code_post_edit_diagnostics(framework::IpcInvocation inv, args::CodePostEditDiagnostics args) {
  auto* access = framework::managed_state<workspace_access::ZorivuState>(inv, "state");
  if (!access) co_return;
  framework::PoolBody body =
      [access, path = std::move(args.path), allow = args.allow_project_tools, trusted = args.folder_trusted,
       worktree = std::move(args.isolated_worktree),
       skip = std::move(args.skip_tools).value_or(std::vector<std::string>{})]() -> base::Result<std::string> {
    // The scope is fixed to Code and not taken from the arguments. The view is local to the body,
    // so it is built on the worker for this one run.
    workspace_access::ScopedRoots view = access->scoped(workspace_core::Scope::Code);
    // This has to come before diagnose, which gets the view as it stands at that moment.
    view.with_isolated_worktree(worktree);
    return terminals::to_json(terminals::diagnose(view, path, allow, trusted, skip));
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc
