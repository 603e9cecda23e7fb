// Adapters of the read-ledger commands.
#include <nlohmann/json.hpp>

#include "base/panic_barrier.h"
#include "file_history/read_ledger.h"
#include "framework/app.h"
#include "framework/run_blocking.h"
#include "ipc/file_history.h"

namespace ipc {
namespace {

using Json = nlohmann::ordered_json;

// Takes the place of the framework's own cancellation text in on_blocking_pool.
constexpr std::string_view kTaskCancelled = "task was cancelled";

// The ledger with the call's key and paths; nullopt once the call was answered with the error.
struct LedgerCall {
  // Held as a copy so that the body can own it on another thread. forget and clear_snapshots also
  // act on this copy, so a copied ReadLedger has to refer to the same records as the managed one.
  file_history::ReadLedger ledger;
  std::string key;
  std::vector<std::string> paths;
};

// The commands that work on a whole key leave `paths` empty. On nullopt the caller must simply
// return, because a second answer would follow the first.
std::optional<LedgerCall> ledger_call(const framework::IpcInvocation& inv, std::string key,
                                      std::vector<std::string> paths = {}) {
  auto* ledger = inv.app->state<file_history::ReadLedger>();
  if (!ledger) {
    inv.resolver.reject("state not managed: ReadLedger");
    return std::nullopt;
  }
  return LedgerCall{*ledger, std::move(key), std::move(paths)};
}

// Runs `body` on the blocking pool; a failed task comes back in the runtime's own words,
// which the command prefixes with its name.
template <class T, class Body>
framework::Awaitable<base::Result<T>> on_blocking_pool(Body body) {
  // Catches whatever the body throws inside the task itself, so an exception comes back as an
  // ordinary error text. An exception saying "x" is answered in the end as
  // "read_ledger_check_changes failed: task panicked: x".
  auto guarded = [body = std::move(body)]() -> base::Result<T> {
    try {
      return body();
    } catch (...) {
      return std::unexpected("task panicked: " + base::panic_message(std::current_exception()));
    }
  };
  auto result = co_await framework::run_blocking<T>(std::move(guarded));
  // Only the exact cancellation text is exchanged; errors from the body and caught exceptions pass
  // through unchanged. The comparison is by text, so both sides must keep using
  // task_cancelled_text().
  if (!result && result.error() == framework::task_cancelled_text())
    co_return std::unexpected(std::string(kTaskCancelled));
  co_return result;
}

// A change without a diff gets an explicit null, so the four keys are present for each change.
Json change_json(const file_history::ExternalChange& change) {
  Json out = Json::object();
  out["path"] = change.path;
  out["kind"] = change.kind;
  out["diff"] = change.diff ? Json(*change.diff) : Json(nullptr);
  out["truncated"] = change.truncated;
  return out;
}

}  // namespace

framework::Task read_ledger_check_changes(framework::IpcInvocation inv, args::ReadLedgerCheckChanges args) {
  auto call = ledger_call(inv, std::move(args.key), std::move(args.paths));
  if (!call) co_return;
  auto body = [call = std::move(*call)]() -> base::Result<std::string> {
    // Starts as an array, so a ledger without changes is answered with [] and not with null.
    Json list = Json::array();
    for (const auto& change : call.ledger.check_changes(call.key, call.paths)) list.push_back(change_json(change));
    // Diffs and paths can hold invalid UTF-8, which is replaced here instead of making dump throw.
    return list.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  auto answer = co_await on_blocking_pool<std::string>(std::move(body));
  if (!answer) co_return inv.resolver.reject("read_ledger_check_changes failed: " + answer.error());
  inv.resolver.resolve_json(std::move(*answer));
}

framework::Task read_ledger_mark_partial(framework::IpcInvocation inv, args::ReadLedgerMarkPartial args) {
  auto call = ledger_call(inv, std::move(args.key), std::move(args.paths));
  if (!call) co_return;
  auto body = [call = std::move(*call)]() -> base::Result<std::size_t> {
    // The count that mark_partial returns is the whole answer, written as a bare JSON number.
    return call.ledger.mark_partial(call.key, call.paths);
  };
  auto reset = co_await on_blocking_pool<std::size_t>(std::move(body));
  if (!reset) co_return inv.resolver.reject("read_ledger_mark_partial failed: " + reset.error());
  inv.resolver.resolve_json(std::to_string(*reset));
}

// Runs directly on the calling thread, without the pool and without a failure prefix; the only
// error it can answer is that of the missing ledger.
void read_ledger_forget(framework::IpcInvocation&& inv, args::ReadLedgerForget args) {
  auto call = ledger_call(inv, std::move(args.key));
  if (!call) return;
  call->ledger.forget(call->key);
  inv.resolver.resolve_null();
}

// Same course as read_ledger_forget, but it calls clear_snapshots for the key. Both answer null,
// so the caller does not learn whether the key was known.
void read_ledger_clear_snapshots(framework::IpcInvocation&& inv, args::ReadLedgerClearSnapshots args) {
  auto call = ledger_call(inv, std::move(args.key));
  if (!call) return;
  call->ledger.clear_snapshots(call->key);
  inv.resolver.resolve_null();
}

}  // namespace ipc
