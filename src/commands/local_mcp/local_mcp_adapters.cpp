// Adapters of the local MCP commands. The asynchronous ones run their blocking body on the
// blocking pool (a tool call, handed there by the thread that dispatched it, is then answered by
// the thread that has the server's answer); the switch, the organisation's settings and the
// import reader are synchronous.
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/args.h"
#include "framework/managed_state.h"
#include "base/panic_barrier.h"
#include "framework/pool_answer.h"
#include "framework/runtime.h"
#include "ipc/local_mcp.h"
#include "local_mcp/editing.h"
#include "local_mcp/lifecycle.h"
#include "local_mcp/policy.h"
#include "local_mcp/state.h"
#include "local_mcp/tools.h"

namespace ipc {
namespace {

using local_mcp::LocalMcpState;

// Server texts may carry invalid UTF-8: it is replaced rather than failing the answer.
template <class Json>
std::string json_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A keyed argument that a facility's own reader takes as JSON text, its error wrapped as the
// argument reader words it.
template <class T, class Reader>
base::Result<T> read_with(const framework::ArgReader& args, std::string_view key, Reader&& reader) {
  ASSIGN_OR_RETURN(auto text, args.raw(key, false));
  auto value = reader(*text);
  if (!value) return std::unexpected(args.wrap(key, value.error()));
  return std::move(*value);
}

// The body of an asynchronous command, made from its arguments, or the argument's error.
using BodyMaker = base::Result<framework::PoolBody> (*)(const framework::ArgReader& args, framework::App& app,
                                                        LocalMcpState& state);

// Arguments are read outside the coroutine: g++ 12 reports a false mismatched new/delete for
// coroutine frames that hold the readers' results.
base::Result<framework::PoolBody> make_body(framework::IpcInvocation& inv, LocalMcpState& state, BodyMaker make) {
  const framework::ArgReader args(inv);
  return make(args, *inv.app, state);
}

framework::Task answer(framework::IpcInvocation inv, BodyMaker make) {
  auto* state = framework::managed_state<LocalMcpState>(inv);
  if (!state) co_return;
  framework::PoolBody body;
  if (auto made = make_body(inv, *state, make)) {
    body = *std::move(made);
  } else {
    co_return inv.resolver.reject(made.error());
  }
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

// What a call needs, read from its arguments.
struct CallArgs {
  std::string name;
  nlohmann::json arguments;
  std::optional<double> timeout;
};

base::Result<CallArgs> call_args(framework::IpcInvocation& inv) {
  const framework::ArgReader args(inv);
  ASSIGN_OR_RETURN(auto name, args.string("exposedName"));
  ASSIGN_OR_RETURN(auto arguments, args.json("arguments"));
  ASSIGN_OR_RETURN(auto timeout, args.opt_f64("timeoutMs"));
  return CallArgs{.name = std::move(name), .arguments = std::move(arguments), .timeout = timeout};
}

// The blocking part of a call (finding its tool, writing its request) is handed on from the
// dispatching thread; a server that has to start first is waited for on the blocking pool. The
// answer then comes from whichever thread has it, with no thread held waiting for the server.
// Every failure of the call itself is an outcome with isError; only the pool's failure rejects.
void start_call(framework::IpcInvocation& inv, LocalMcpState& state) {
  auto args = call_args(inv);
  if (!args) return inv.resolver.reject(args.error());
  auto panicked = [](const framework::IpcResolver& resolver) {
    resolver.reject(framework::task_panicked_text(base::panic_message(std::current_exception())));
  };
  auto job = [app = inv.app, &state, args = *std::move(args), resolver = inv.resolver, panicked]() mutable {
    try {
      auto left = local_mcp::call_if_running(*app, state, args.name, args.arguments, args.timeout,
                                             [resolver](local_mcp::CallOutcome outcome) {
                                               resolver.resolve_json(json_text(local_mcp::call_outcome_json(outcome)));
                                             });
      if (!left) return;
      (void)framework::runtime().blocking().submit(
          [app, &state, args = std::move(args), resolver, panicked, done = *std::move(left)]() mutable {
            try {
              local_mcp::call_async(*app, state, args.name, args.arguments, args.timeout, std::move(done));
            } catch (...) {
              panicked(resolver);
            }
          });
    } catch (...) {
      panicked(resolver);
    }
  };
  // A job dropped unstarted drops its resolver, which answers the runtime's cancellation text.
  (void)framework::submit_after_dispatch(std::move(job));
}

base::Result<framework::PoolBody> list_body(const framework::ArgReader&, framework::App& app, LocalMcpState& state) {
  return [&app, &state]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto view, local_mcp::list_inner(app, state));
    return json_text(view);
  };
}

base::Result<framework::PoolBody> remove_body(const framework::ArgReader& args, framework::App& app,
                                              LocalMcpState& state) {
  ASSIGN_OR_RETURN(auto id, args.string("serverId"));
  return [&app, &state, id = std::move(id)]() -> base::Result<std::string> {
    TRY(local_mcp::remove_inner(app, state, id));
    return std::string("null");
  };
}

base::Result<framework::PoolBody> start_body(const framework::ArgReader& args, framework::App& app,
                                             LocalMcpState& state) {
  ASSIGN_OR_RETURN(auto id, args.string("serverId"));
  return [&app, &state, id = std::move(id)]() -> base::Result<std::string> {
    return local_mcp::start_inner(app, state, id);
  };
}

base::Result<framework::PoolBody> stop_body(const framework::ArgReader& args, framework::App& app,
                                            LocalMcpState& state) {
  ASSIGN_OR_RETURN(auto id, args.string("serverId"));
  ASSIGN_OR_RETURN(auto keep, args.opt_bool("keepAutoStart"));
  return [&app, &state, id = std::move(id), keep = keep.value_or(false)]() -> base::Result<std::string> {
    TRY(local_mcp::stop_inner(app, state, id, keep));
    return std::string("null");
  };
}

base::Result<framework::PoolBody> test_body(const framework::ArgReader& args, framework::App& app,
                                            LocalMcpState& state) {
  ASSIGN_OR_RETURN(auto input, read_with<local_mcp::TestInput>(args, "input", local_mcp::test_input_from_json));
  return [&app, &state, input = std::move(input)]() -> base::Result<std::string> {
    return json_text(local_mcp::test_outcome_json(local_mcp::test_inner(app, state, input)));
  };
}

base::Result<framework::PoolBody> upsert_body(const framework::ArgReader& args, framework::App& app,
                                              LocalMcpState& state) {
  ASSIGN_OR_RETURN(auto input, read_with<local_mcp::UpsertInput>(args, "input", local_mcp::upsert_input_from_json));
  return [&app, &state, input = std::move(input)]() -> base::Result<std::string> {
    return local_mcp::upsert_inner(app, state, input);
  };
}

}  // namespace

// Started where the call is dispatched: it only reads its arguments and hands the call to the pool.
void local_mcp_call(framework::IpcInvocation&& inv) {
  if (auto* state = framework::managed_state<LocalMcpState>(inv)) start_call(inv, *state);
}
framework::Task local_mcp_list(framework::IpcInvocation inv) { return answer(std::move(inv), list_body); }
framework::Task local_mcp_remove(framework::IpcInvocation inv) { return answer(std::move(inv), remove_body); }
framework::Task local_mcp_start(framework::IpcInvocation inv) { return answer(std::move(inv), start_body); }
framework::Task local_mcp_stop(framework::IpcInvocation inv) { return answer(std::move(inv), stop_body); }
framework::Task local_mcp_test(framework::IpcInvocation inv) { return answer(std::move(inv), test_body); }
framework::Task local_mcp_upsert(framework::IpcInvocation inv) { return answer(std::move(inv), upsert_body); }

// Synchronous on the thread the framework runs synchronous commands on: switching off answers
// only once every server process has ended, so the caller is held until then by design.
void local_mcp_set_allowed(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<LocalMcpState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto allowed = args.boolean("allowed");
  if (!allowed) return inv.resolver.reject(allowed.error());
  local_mcp::set_allowed(*inv.app, *state, *allowed);
  inv.resolver.resolve_null();
}

void local_mcp_set_org_policy(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<LocalMcpState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto text = args.raw("policy", true);
  if (!text) return inv.resolver.reject(text.error());
  std::optional<local_mcp::OrgServerList> policy;
  if (*text) {
    auto list = local_mcp::org_list_from_json(**text);
    if (!list) return inv.resolver.reject(args.wrap("policy", list.error()));
    policy = *std::move(list);
  }
  auto private_only = args.opt_bool("privateOnly");
  if (!private_only) return inv.resolver.reject(private_only.error());
  local_mcp::local_mcp_set_org_policy(*inv.app, *state, std::move(policy), *private_only);
  inv.resolver.resolve_null();
}

void local_mcp_read_vizari_desktop_config(framework::IpcInvocation&& inv) {
  auto text = local_mcp::local_mcp_read_vizari_desktop_config();
  if (!text) return inv.resolver.reject(text.error());
  inv.resolver.resolve_json(*text ? framework::json_string(**text) : std::string("null"));
}

}  // namespace ipc
