// Adapters of the zorivu_memory_ commands: arguments in the command list's order, then the base
// folder and the scope id (their failures end the command before any disk work), then the store
// operation on the blocking pool.
#include <optional>

#include <nlohmann/json.hpp>

#include "assistant_memory/zorivu_memory.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "ipc/assistant_memory.h"
#include "workspace_access/file_write_locks.h"

namespace ipc {
namespace {

namespace fs = std::filesystem;
namespace zm = assistant_memory;
using OrderedJson = nlohmann::ordered_json;
using Body = std::function<base::Result<std::string>()>;

template <class T>
base::Result<std::string> encoded(std::expected<T, std::string> r) {
  if (!r) return base::fail(r.error());
  if constexpr (std::is_same_v<T, void>) {
    return std::string("null");
  } else {
    return OrderedJson(*r).dump();
  }
}

template <class T>
base::Result<std::string> encoded(std::expected<std::optional<T>, std::string> r) {
  if (!r) return base::fail(r.error());
  return *r ? OrderedJson(**r).dump() : std::string("null");
}

framework::Task serve(framework::IpcInvocation inv, base::Result<Body> body) {
  if (!body) co_return inv.resolver.reject(body.error());
  auto answer = co_await framework::run_blocking<std::string>(*std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

base::Result<bool> git_scope_of(const framework::ArgReader& args) {
  ASSIGN_OR_RETURN(auto flag, args.opt_bool("gitScope"));
  return flag.value_or(false);
}

// A folder command: the base folder first, then resolution and `op` on the blocking pool.
template <class Op>
framework::Task folder_command(framework::IpcInvocation inv, base::Result<std::vector<std::string>> folders,
                               base::Result<bool> git_scope, Op op) {
  auto body = [&]() -> base::Result<Body> {
    if (!folders) return base::fail(folders.error());
    if (!git_scope) return base::fail(git_scope.error());
    ASSIGN_OR_RETURN(fs::path base, zm::base_dir(*inv.app));
    return Body([base, folders = *folders, git = *git_scope, op]() -> base::Result<std::string> {
      auto dir = zm::dir_for_folders(base, folders, git);
      if (!dir) return base::fail(dir.error());
      return op(*dir);
    });
  }();
  return serve(std::move(inv), std::move(body));
}

// A scope command: the base folder and the scope id checked, then `op` on the blocking pool.
template <class Op>
framework::Task scope_command(framework::IpcInvocation inv, base::Result<std::string> scope, Op op) {
  auto body = [&]() -> base::Result<Body> {
    if (!scope) return base::fail(scope.error());
    ASSIGN_OR_RETURN(fs::path base, zm::base_dir(*inv.app));
    if (!zm::valid_scope_id(*scope)) return base::fail("Ungültiger Speicherbereich.");
    return Body([dir = base / *scope, op] { return op(dir); });
  }();
  return serve(std::move(inv), std::move(body));
}

// A folder command on one file: `folders`, `file`, `gitScope` read in that order.
template <class Op>
framework::Task folder_file_command(framework::IpcInvocation inv, Op op) {
  const framework::ArgReader args(inv);
  auto folders = args.strings("folders");
  base::Result<std::string> file = folders ? args.string("file") : base::Result<std::string>("");
  auto git = folders && file ? git_scope_of(args) : base::Result<bool>(false);
  if (folders && !file) folders = base::fail(file.error());
  return folder_command(std::move(inv), std::move(folders), git,
                        [file = file.value_or(""), op](const zm::ScopeDir& d) { return op(d, file); });
}

}  // namespace

framework::Task zorivu_memory_scope(framework::IpcInvocation inv) {
  const framework::ArgReader args(inv);
  auto folders = args.strings("folders");
  auto git_scope = folders ? git_scope_of(args) : base::Result<bool>(false);
  auto body = [&]() -> base::Result<Body> {
    if (!folders) return base::fail(folders.error());
    if (!git_scope) return base::fail(git_scope.error());
    return Body([folders = *folders, git = *git_scope]() -> base::Result<std::string> {
      auto checked = zm::scope_folders(folders, git);
      if (!checked) return base::fail(checked.error());
      return OrderedJson(zm::scope_for(*checked)).dump();
    });
  }();
  return serve(std::move(inv), std::move(body));
}

framework::Task zorivu_memory_index(framework::IpcInvocation inv) {
  const framework::ArgReader args(inv);
  auto folders = args.strings("folders");
  auto git = folders ? git_scope_of(args) : base::Result<bool>(false);
  return folder_command(std::move(inv), std::move(folders), git,
                        [](const zm::ScopeDir& d) { return encoded(zm::read_in(d.dir, zm::kIndexFile)); });
}

framework::Task zorivu_memory_list(framework::IpcInvocation inv) {
  const framework::ArgReader args(inv);
  auto folders = args.strings("folders");
  auto git = folders ? git_scope_of(args) : base::Result<bool>(false);
  return folder_command(std::move(inv), std::move(folders), git,
                        [](const zm::ScopeDir& d) { return base::Result<std::string>(zm::memory_files_json(d.dir)); });
}

framework::Task zorivu_memory_read(framework::IpcInvocation inv) {
  return folder_file_command(
      std::move(inv), [](const zm::ScopeDir& d, const std::string& file) { return encoded(zm::read_in(d.dir, file)); });
}

framework::Task zorivu_memory_write(framework::IpcInvocation inv) {
  const framework::ArgReader args(inv);
  auto folders = args.strings("folders");
  base::Result<std::string> file = folders ? args.string("file") : base::Result<std::string>("");
  base::Result<std::string> content = folders && file ? args.string("content") : base::Result<std::string>("");
  auto git = folders && file && content ? git_scope_of(args) : base::Result<bool>(false);
  if (folders && !file) folders = base::fail(file.error());
  if (folders && !content) folders = base::fail(content.error());
  // Taken once the arguments passed, so that their errors come first.
  std::optional<workspace_access::FileWriteLocks> locks;
  if (folders && git) {
    const auto* managed = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
    if (!managed) co_return;
    locks = *managed;
  }
  // A named local: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto op = [locks, file = file.value_or(""), content = content.value_or("")](const zm::ScopeDir& d) {
    const auto held = locks->acquire(d.dir / file);
    return encoded(zm::write_in(d.dir, d.folders, file, content));
  };
  co_await folder_command(std::move(inv), std::move(folders), git, std::move(op));
}

framework::Task zorivu_memory_delete(framework::IpcInvocation inv) {
  return folder_file_command(std::move(inv), [](const zm::ScopeDir& d, const std::string& file) {
    return encoded(zm::delete_in(d.dir, file));
  });
}

framework::Task zorivu_memory_scopes(framework::IpcInvocation inv) {
  auto body = [&]() -> base::Result<Body> {
    ASSIGN_OR_RETURN(fs::path base, zm::base_dir(*inv.app));
    return Body([base]() -> base::Result<std::string> { return zm::scopes_json(base); });
  }();
  return serve(std::move(inv), std::move(body));
}

framework::Task zorivu_memory_read_file(framework::IpcInvocation inv) {
  const framework::ArgReader args(inv);
  auto scope = args.string("scope");
  base::Result<std::string> file = scope ? args.string("file") : base::Result<std::string>("");
  if (scope && !file) scope = base::fail(file.error());
  return scope_command(std::move(inv), std::move(scope),
                       [file = file.value_or("")](const fs::path& dir) { return encoded(zm::read_in(dir, file)); });
}

framework::Task zorivu_memory_write_file(framework::IpcInvocation inv) {
  const framework::ArgReader args(inv);
  auto scope = args.string("scope");
  base::Result<std::string> file = scope ? args.string("file") : base::Result<std::string>("");
  base::Result<std::string> content = scope && file ? args.string("content") : base::Result<std::string>("");
  if (scope && !file) scope = base::fail(file.error());
  if (scope && !content) scope = base::fail(content.error());
  // Taken once the arguments passed, so that their errors come first.
  std::optional<workspace_access::FileWriteLocks> locks;
  if (scope) {
    const auto* managed = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
    if (!managed) co_return;
    locks = *managed;
  }
  auto op = [locks, file = file.value_or(""), content = content.value_or("")](const fs::path& dir) {
    const auto held = locks->acquire(dir / file);
    return encoded(zm::write_existing_in(dir, file, content));
  };
  co_await scope_command(std::move(inv), std::move(scope), std::move(op));
}

framework::Task zorivu_memory_delete_file(framework::IpcInvocation inv) {
  const framework::ArgReader args(inv);
  auto scope = args.string("scope");
  base::Result<std::string> file = scope ? args.string("file") : base::Result<std::string>("");
  if (scope && !file) scope = base::fail(file.error());
  return scope_command(std::move(inv), std::move(scope),
                       [file = file.value_or("")](const fs::path& dir) { return encoded(zm::delete_in(dir, file)); });
}

framework::Task zorivu_memory_clear(framework::IpcInvocation inv) {
  const framework::ArgReader args(inv);
  return scope_command(std::move(inv), args.string("scope"),
                       [](const fs::path& dir) { return encoded(zm::clear_in(dir)); });
}

}  // namespace ipc
