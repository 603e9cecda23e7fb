// Adapters of the zorivu_memory_ commands: the base folder and the scope id first (their failures
// end the command before any disk work), then the store operation on the blocking pool.
#include <optional>

#include <nlohmann/json.hpp>

#include "assistant_memory/zorivu_memory.h"
#include "framework/app.h"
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

// Turns a store result into the JSON text of the answer: an error is passed on, a result without a
// value becomes `null`, and other values are serialised. `if constexpr` is needed because
// dereferencing a void result as a value would not compile.
template <class T>
base::Result<std::string> encoded(std::expected<T, std::string> r) {
  if (!r) return base::fail(r.error());
  if constexpr (std::is_same_v<T, void>) {
    return std::string("null");
  } else {
    return OrderedJson(*r).dump();
  }
}

// Overload resolution prefers this more specialised form for optional values, so an absent one is
// answered with `null` and not treated as an error.
template <class T>
base::Result<std::string> encoded(std::expected<std::optional<T>, std::string> r) {
  if (!r) return base::fail(r.error());
  return *r ? OrderedJson(**r).dump() : std::string("null");
}

// Shared end of the commands here. A body that could not be built is rejected without using the
// pool; otherwise the pool's result decides between reject and resolve, so each path answers once.
// The invocation and body are taken by value because the coroutine may outlive its caller's
// locals.
framework::Task serve(framework::IpcInvocation inv, base::Result<Body> body) {
  if (!body) co_return inv.resolver.reject(body.error());
  auto answer = co_await framework::run_blocking<std::string>(*std::move(body));
  if (!answer) co_return inv.resolver.reject(answer.error());
  inv.resolver.resolve_json(*std::move(answer));
}

// A folder command: the base folder first, then resolution and `op` on the blocking pool.
template <class Op>
framework::Task folder_command(framework::IpcInvocation inv, std::vector<std::string> folders,
                               std::optional<bool> git_scope, Op op) {
  // This lambda runs at once, while `inv` is still intact, which is why capturing by reference is
  // fine. The inner `Body` runs later on another thread and therefore owns its base path, folders
  // and operation.
  auto body = [&]() -> base::Result<Body> {
    ASSIGN_OR_RETURN(fs::path base, zm::base_dir(*inv.app));
    return Body(
        [base, folders = std::move(folders), git = git_scope.value_or(false), op]() -> base::Result<std::string> {
          // Resolving the folders waits for the pool; a failure here skips `op` and reaches the
          // caller as a rejection.
          auto dir = zm::dir_for_folders(base, folders, git);
          if (!dir) return base::fail(dir.error());
          return op(*dir);
        });
  }();
  return serve(std::move(inv), std::move(body));
}

// A scope command: the base folder and the scope id checked, then `op` on the blocking pool.
template <class Op>
framework::Task scope_command(framework::IpcInvocation inv, const std::string& scope, Op op) {
  // As in `folder_command`, the outer lambda finishes before `inv` is moved. This function is no
  // coroutine, so the `scope` reference only has to last for the call itself.
  auto body = [&]() -> base::Result<Body> {
    ASSIGN_OR_RETURN(fs::path base, zm::base_dir(*inv.app));
    // The check must come before the join below: joining an absolute path onto `base` would
    // replace `base` altogether.
    if (!zm::valid_scope_id(scope)) return base::fail("Ungültiger Speicherbereich.");
    return Body([dir = base / scope, op] { return op(dir); });
  }();
  return serve(std::move(inv), std::move(body));
}

}  // namespace

framework::Task zorivu_memory_scope(framework::IpcInvocation inv, args::ZorivuMemoryScope args) {
  // Needs no base folder, so the body is always present and the only failure comes from checking
  // the folders, inside the pool.
  base::Result<Body> body =
      Body([folders = std::move(args.folders), git = args.git_scope.value_or(false)]() -> base::Result<std::string> {
        auto checked = zm::scope_folders(folders, git);
        if (!checked) return base::fail(checked.error());
        return OrderedJson(zm::scope_for(*checked)).dump();
      });
  return serve(std::move(inv), std::move(body));
}

// The file name is fixed to the index constant, so the caller chooses only the folders; otherwise
// it follows the same path as a read.
framework::Task zorivu_memory_index(framework::IpcInvocation inv, args::ZorivuMemoryIndex args) {
  return folder_command(std::move(inv), std::move(args.folders), args.git_scope,
                        [](const zm::ScopeDir& d) { return encoded(zm::read_in(d.dir, zm::kIndexFile)); });
}

framework::Task zorivu_memory_list(framework::IpcInvocation inv, args::ZorivuMemoryList args) {
  // The listing already arrives as JSON text; passing it through `encoded` would wrap it in quotes
  // as a string.
  return folder_command(std::move(inv), std::move(args.folders), args.git_scope,
                        [](const zm::ScopeDir& d) { return base::Result<std::string>(zm::memory_files_json(d.dir)); });
}

framework::Task zorivu_memory_read(framework::IpcInvocation inv, args::ZorivuMemoryRead args) {
  // The file name is moved into the operation because `args` is gone by the time the pool runs it.
  return folder_command(
      std::move(inv), std::move(args.folders), args.git_scope,
      [file = std::move(args.file)](const zm::ScopeDir& d) { return encoded(zm::read_in(d.dir, file)); });
}

framework::Task zorivu_memory_write(framework::IpcInvocation inv, args::ZorivuMemoryWrite args) {
  const auto* managed = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  // Without the lock state the command ends here, before the base folder is looked up or anything
  // is written.
  if (!managed) co_return;
  // A named local: g++ 12 mishandles a lambda temporary inside a co_await expression.
  auto op = [locks = *managed, file = std::move(args.file), content = std::move(args.content)](const zm::ScopeDir& d) {
    // The lock is keyed by the full path of the file and is held until the result has been built,
    // so writers that take the same lock for one file run one after another. The lambda carries
    // its own copy of the lock object, as it runs on the pool.
    const auto held = locks.acquire(d.dir / file);
    return encoded(zm::write_in(d.dir, d.folders, file, content));
  };
  // Awaited and not returned, because the early `co_return` above makes this function a coroutine.
  co_await folder_command(std::move(inv), std::move(args.folders), args.git_scope, std::move(op));
}

framework::Task zorivu_memory_delete(framework::IpcInvocation inv, args::ZorivuMemoryDelete args) {
  return folder_command(
      std::move(inv), std::move(args.folders), args.git_scope,
      [file = std::move(args.file)](const zm::ScopeDir& d) { return encoded(zm::delete_in(d.dir, file)); });
}

framework::Task zorivu_memory_scopes(framework::IpcInvocation inv) {
  auto body = [&]() -> base::Result<Body> {
    ASSIGN_OR_RETURN(fs::path base, zm::base_dir(*inv.app));
    // Works across the base folder, so there is neither a folder list nor a scope id to check, and
    // the store's JSON text is passed on as it is.
    return Body([base]() -> base::Result<std::string> { return zm::scopes_json(base); });
  }();
  return serve(std::move(inv), std::move(body));
}

// Addresses the memory by scope id, so no project folders have to be resolved; the store read is
// the same one the folder command uses.
framework::Task zorivu_memory_read_file(framework::IpcInvocation inv, args::ZorivuMemoryReadFile args) {
  return scope_command(std::move(inv), args.scope,
                       [file = std::move(args.file)](const fs::path& dir) { return encoded(zm::read_in(dir, file)); });
}

framework::Task zorivu_memory_write_file(framework::IpcInvocation inv, args::ZorivuMemoryWriteFile args) {
  const auto* managed = framework::managed_state<workspace_access::FileWriteLocks>(inv, "locks");
  if (!managed) co_return;
  // Uses the same lock key form as the folder write, directory joined with file name, so both
  // commands exclude each other when they reach the same path. A scope id brings no folder list,
  // hence the store's separate call for existing scopes.
  auto op = [locks = *managed, file = std::move(args.file), content = std::move(args.content)](const fs::path& dir) {
    const auto held = locks.acquire(dir / file);
    return encoded(zm::write_existing_in(dir, file, content));
  };
  co_await scope_command(std::move(inv), args.scope, std::move(op));
}

framework::Task zorivu_memory_delete_file(framework::IpcInvocation inv, args::ZorivuMemoryDeleteFile args) {
  return scope_command(std::move(inv), args.scope, [file = std::move(args.file)](const fs::path& dir) {
    return encoded(zm::delete_in(dir, file));
  });
}

framework::Task zorivu_memory_clear(framework::IpcInvocation inv, args::ZorivuMemoryClear args) {
  // Acts on the whole scope directory, so unlike the single-file commands it captures nothing.
  return scope_command(std::move(inv), args.scope, [](const fs::path& dir) { return encoded(zm::clear_in(dir)); });
}

}  // namespace ipc
