// Adapters of the local MCP commands. The asynchronous ones run their blocking body on the
// blocking pool (a tool call, handed there by the thread that dispatched it, is then answered by
// the thread that has the server's answer); the switch, the organisation's settings and the
// import reader are synchronous.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/managed_state.h"
#include "base/panic_barrier.h"
#include "framework/pool_answer.h"
#include "framework/runtime.h"
#include "framework/typed_args.h"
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

// Runs on the blocking pool the body `make` makes with the servers' state; a missing state or
// the making's error answers the call at once.
template <class Make>
framework::Task answer(framework::IpcInvocation inv, Make make) {
  auto* state = framework::managed_state<LocalMcpState>(inv);
  if (!state) co_return;
  framework::PoolBody body;
  if (auto made = make(inv, *state)) {
    body = *std::move(made);
  } else {
    co_return inv.resolver.reject(made.error());
  }
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

// The body made of a command's arguments, for `answer`.
template <class Args>
auto with_args(base::Result<framework::PoolBody> (*make)(Args, const framework::IpcInvocation&, LocalMcpState&),
               Args args) {
  return std::bind_front(make, std::move(args));
}

// A JSON text argument read by its facility's own reader, its error worded as the argument
// reader's.
template <class T, class Reader>
base::Result<T> read_with(const framework::IpcInvocation& inv, std::string_view key, const std::string& text,
                          Reader&& reader) {
  auto value = reader(text);
  if (!value) return std::unexpected(framework::invalid_args(inv.name, key, value.error()));
  return std::move(*value);
}

// The blocking part of a call (finding its tool, writing its request) is handed on from the
// dispatching thread; a server that has to start first is waited for on the blocking pool. The
// answer then comes from whichever thread has it, with no thread held waiting for the server.
// Every failure of the call itself is an outcome with isError; only the pool's failure rejects.
void start_call(framework::IpcInvocation& inv, LocalMcpState& state, args::LocalMcpCall args) {
  auto panicked = [](const framework::IpcResolver& resolver) {
    resolver.reject(framework::task_panicked_text(base::panic_message(std::current_exception())));
  };
  auto job = [app = inv.app, &state, args = std::move(args), resolver = inv.resolver, panicked]() mutable {
    try {
      auto left = local_mcp::call_if_running(*app, state, args.exposed_name, args.arguments.value, args.timeout_ms,
                                             [resolver](local_mcp::CallOutcome outcome) {
                                               resolver.resolve_json(json_text(local_mcp::call_outcome_json(outcome)));
                                             });
      if (!left) return;
      (void)framework::runtime().blocking().submit([app, &state, args = std::move(args), resolver, panicked,
                                                    done = *std::move(left)]() mutable {
        try {
          local_mcp::call_async(*app, state, args.exposed_name, args.arguments.value, args.timeout_ms, std::move(done));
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

base::Result<framework::PoolBody> remove_body(args::LocalMcpRemove args, const framework::IpcInvocation& inv,
                                              LocalMcpState& state) {
  return [&app = *inv.app, &state, id = std::move(args.server_id)]() -> base::Result<std::string> {
    TRY(local_mcp::remove_inner(app, state, id));
    return std::string("null");
  };
}

base::Result<framework::PoolBody> start_body(args::LocalMcpStart args, const framework::IpcInvocation& inv,
                                             LocalMcpState& state) {
  return [&app = *inv.app, &state, id = std::move(args.server_id)]() -> base::Result<std::string> {
    return local_mcp::start_inner(app, state, id);
  };
}

base::Result<framework::PoolBody> stop_body(args::LocalMcpStop args, const framework::IpcInvocation& inv,
                                            LocalMcpState& state) {
  return [&app = *inv.app, &state, id = std::move(args.server_id),
          keep = args.keep_auto_start.value_or(false)]() -> base::Result<std::string> {
    TRY(local_mcp::stop_inner(app, state, id, keep));
    return std::string("null");
  };
}

base::Result<framework::PoolBody> test_body(args::LocalMcpTest args, const framework::IpcInvocation& inv,
                                            LocalMcpState& state) {
  ASSIGN_OR_RETURN(auto input,
                   read_with<local_mcp::TestInput>(inv, "input", args.input, local_mcp::test_input_from_json));
  return [&app = *inv.app, &state, input = std::move(input)]() -> base::Result<std::string> {
    return json_text(local_mcp::test_outcome_json(local_mcp::test_inner(app, state, input)));
  };
}

base::Result<framework::PoolBody> upsert_body(args::LocalMcpUpsert args, const framework::IpcInvocation& inv,
                                              LocalMcpState& state) {
  ASSIGN_OR_RETURN(auto input,
                   read_with<local_mcp::UpsertInput>(inv, "input", args.input, local_mcp::upsert_input_from_json));
  return [&app = *inv.app, &state, input = std::move(input)]() -> base::Result<std::string> {
    return local_mcp::upsert_inner(app, state, input);
  };
}

base::Result<framework::PoolBody> list_body(const framework::IpcInvocation& inv, LocalMcpState& state) {
  return [&app = *inv.app, &state]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto view, local_mcp::list_inner(app, state));
    return json_text(view);
  };
}

}  // namespace

// Started where the call is dispatched: it only hands the call to the pool.
void local_mcp_call(framework::IpcInvocation&& inv, args::LocalMcpCall args) {
  if (auto* state = framework::managed_state<LocalMcpState>(inv)) start_call(inv, *state, std::move(args));
}
framework::Task local_mcp_list(framework::IpcInvocation inv) { return answer(std::move(inv), list_body); }
framework::Task local_mcp_remove(framework::IpcInvocation inv, args::LocalMcpRemove args) {
  return answer(std::move(inv), with_args(remove_body, std::move(args)));
}
framework::Task local_mcp_start(framework::IpcInvocation inv, args::LocalMcpStart args) {
  return answer(std::move(inv), with_args(start_body, std::move(args)));
}
framework::Task local_mcp_stop(framework::IpcInvocation inv, args::LocalMcpStop args) {
  return answer(std::move(inv), with_args(stop_body, std::move(args)));
}
framework::Task local_mcp_test(framework::IpcInvocation inv, args::LocalMcpTest args) {
  return answer(std::move(inv), with_args(test_body, std::move(args)));
}
framework::Task local_mcp_upsert(framework::IpcInvocation inv, args::LocalMcpUpsert args) {
  return answer(std::move(inv), with_args(upsert_body, std::move(args)));
}

// Synchronous on the thread the framework runs synchronous commands on: switching off answers
// only once every server process has ended, so the caller is held until then by design.
void local_mcp_set_allowed(framework::IpcInvocation&& inv, args::LocalMcpSetAllowed args) {
  auto* state = framework::managed_state<LocalMcpState>(inv);
  if (!state) return;
  local_mcp::set_allowed(*inv.app, *state, args.allowed);
  inv.resolver.resolve_null();
}

void local_mcp_set_org_policy(framework::IpcInvocation&& inv, args::LocalMcpSetOrgPolicy args) {
  auto* state = framework::managed_state<LocalMcpState>(inv);
  if (!state) return;
  std::optional<local_mcp::OrgServerList> policy;
  if (args.policy) {
    auto list = local_mcp::org_list_from_json(*args.policy);
    if (!list) return inv.resolver.reject(framework::invalid_args(inv.name, "policy", list.error()));
    policy = *std::move(list);
  }
  local_mcp::local_mcp_set_org_policy(*inv.app, *state, std::move(policy), args.private_only);
  inv.resolver.resolve_null();
}

void local_mcp_read_vizari_desktop_config(framework::IpcInvocation&& inv) {
  auto text = local_mcp::local_mcp_read_vizari_desktop_config();
  if (!text) return inv.resolver.reject(text.error());
  inv.resolver.resolve_json(*text ? framework::json_string(**text) : std::string("null"));
}

}  // namespace ipc
