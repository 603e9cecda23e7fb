// Adapters of the session-metadata commands and the background-task output reader, each a
// blocking body.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_cli/session_store.h"
#include "agent_cli/task_output.h"
#include "agent_cli/vizari_cli.h"
#include "framework/app.h"
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "framework/typed_args.h"
#include "ipc/agent_cli.h"

namespace ipc {
namespace {

// Reads and writes stored session records and reads the output of background tasks, with the file
// work done in pool bodies. Both lookups go through look_up and differ only in how much of the
// found record they return. A store first turns its arguments into a checked StoreRequest, so a
// malformed one is rejected before a body exists.
enum class Lookup { SessionId, Row };

// Finds one record by a list of keys and answers with JSON text. The keys are moved into the body,
// which therefore does not depend on the caller's arguments.
framework::Task look_up(framework::IpcInvocation inv, Lookup what, std::vector<std::string> keys) {
  auto* registry = framework::managed_state<agent_cli::VizariCliState>(inv, "cliState");
  if (!registry) co_return;
  framework::App* app = inv.app;
  framework::PoolBody body = [app, registry, what, keys = std::move(keys)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto path, agent_cli::session_store_path(*app));
    // Held until the body returns, because row points into rows and both the read and the
    // conversion happen under it.
    auto lock = registry->lock_store();
    const auto rows = agent_cli::read_session_store(path);
    const auto* row = agent_cli::find_session(rows, keys);
    // No match is a normal answer, the JSON text null, and not an error.
    if (!row) return std::string("null");
    if (what == Lookup::Row) return agent_cli::to_json(*row);
    // Dumped through the JSON library so that the id is quoted and escaped: abc becomes "abc" with
    // its quotes.
    return nlohmann::json(row->sessionId).dump();
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

// What a store needs once parsed; meta stays empty when the caller sent none.
struct StoreRequest {
  std::vector<std::string> keys;
  std::string session_id;
  std::optional<agent_cli::SessionMeta> meta;
};

// The arguments of a store, checked before any file is touched. Held by pointer: g++ 12 reports a
// false mismatched new/delete for a coroutine frame that holds the optional record inline.
base::Result<std::unique_ptr<StoreRequest>> read_store_request(const framework::IpcInvocation& inv,
                                                               args::VizariCliStoreSession&& args) {
  auto owned = std::make_unique<StoreRequest>();
  StoreRequest& request = *owned;
  request.keys = std::move(args.keys);
  request.session_id = std::move(args.session_id);
  if (args.meta) {
    auto meta = agent_cli::read_session_meta(*args.meta);
    // Malformed metadata is reported against the argument name meta, whereas the check of the
    // whole request below passes its own error on unchanged.
    if (!meta) return base::fail(framework::invalid_args(inv.name, "meta", meta.error()));
    request.meta = *std::move(meta);
  }
  // Runs after parsing because it looks at the id, the keys and the metadata together.
  auto checked = agent_cli::check_store_request(request.session_id, request.keys, request.meta);
  if (!checked) return std::unexpected(checked.error());
  return owned;
}

}  // namespace

framework::Task vizari_cli_store_session(framework::IpcInvocation inv, args::VizariCliStoreSession args) {
  auto request = read_store_request(inv, std::move(args));
  if (!request) co_return inv.resolver.reject(request.error());
  auto* registry = framework::managed_state<agent_cli::VizariCliState>(inv, "cliState");
  if (!registry) co_return;
  framework::App* app = inv.app;
  // The unique pointer becomes a shared one here because a lambda that captures a unique_ptr
  // cannot be copied. The body then shares ownership of the request and keeps it alive until it
  // has run.
  framework::PoolBody body =
      [app, registry, request = std::shared_ptr<StoreRequest>(*std::move(request))]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto path, agent_cli::session_store_path(*app));
    auto stored = agent_cli::store_session(*registry, path, request->keys, request->session_id, request->meta);
    if (!stored) return std::unexpected(stored.error());
    // A store has nothing to report, so success is the JSON text null.
    return std::string("null");
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task vizari_cli_stored_session(framework::IpcInvocation inv, args::VizariCliStoredSession args) {
  return look_up(std::move(inv), Lookup::SessionId, std::move(args.keys));
}

framework::Task vizari_cli_session_meta(framework::IpcInvocation inv, args::VizariCliSessionMeta args) {
  return look_up(std::move(inv), Lookup::Row, std::move(args.keys));
}

// Needs only the path from the arguments, so neither the registry nor its store lock is involved.
framework::Task vizari_cli_task_output(framework::IpcInvocation inv, args::VizariCliTaskOutput args) {
  framework::PoolBody body = [path = std::move(args.path)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto output, agent_cli::read_task_output(path));
    return agent_cli::to_json(output);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

}  // namespace ipc
