// The IPC adapters of computer use: arguments read by their keys, the state looked up, the
// answer sent. Tool requests and the permission request run on the blocking pool.
#include <nlohmann/json.hpp>

#include "computer_use/computer_use.h"
#include "computer_use/indicator.h"
#include "computer_use/logs.h"
#include "computer_use/pipeline.h"
#include "framework/app.h"
#include "framework/args.h"
#include "framework/ipc.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "ipc/computer_use.h"
#include "platform/accessibility/accessibility.h"

namespace ipc {
namespace {

namespace cu = computer_use;
using Json = nlohmann::ordered_json;

std::string text_of(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void answer(framework::IpcInvocation& inv, const base::Status& st) {
  if (!st) return inv.resolver.reject(st.error());
  inv.resolver.resolve_null();
}

void answer(framework::IpcInvocation& inv, const base::Result<Json>& r) {
  if (!r) return inv.resolver.reject(r.error());
  inv.resolver.resolve_json(text_of(*r));
}

void answer_bool(framework::IpcInvocation& inv, bool value) { inv.resolver.resolve_json(value ? "true" : "false"); }

// The commands that act on a plain string argument and answer null.
template <class F>
void with_string(framework::IpcInvocation& inv, std::string_view key, F body) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto value = args.string(key);
  if (!value) return inv.resolver.reject(value.error());
  answer(inv, body(*state, *value));
}

template <class F>
void with_bool(framework::IpcInvocation& inv, std::string_view key, F body) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto value = args.boolean(key);
  if (!value) return inv.resolver.reject(value.error());
  answer(inv, body(*state, *value));
}

bool known_kind(std::string_view kind) { return kind == "accessibility" || kind == "screenRecording"; }

}  // namespace

void cu_status(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  answer(inv, cu::cu_status(*inv.app, *state));
}

void cu_set_allowed(framework::IpcInvocation&& inv) {
  with_bool(inv, "allowed", [&](auto& s, bool v) { return cu::cu_set_allowed(*inv.app, s, v); });
}

void cu_set_user_enabled(framework::IpcInvocation&& inv) {
  with_bool(inv, "enabled", [&](auto& s, bool v) { return cu::cu_set_user_enabled(*inv.app, s, v); });
}

void cu_set_paused(framework::IpcInvocation&& inv) {
  with_bool(inv, "paused", [&](auto& s, bool v) { return cu::cu_set_paused(*inv.app, s, v); });
}

void cu_grant_conversation(framework::IpcInvocation&& inv) {
  with_string(inv, "conversationId",
              [&](auto& s, const std::string& id) { return cu::cu_grant_conversation(*inv.app, s, id); });
}

void cu_revoke(framework::IpcInvocation&& inv) {
  with_string(inv, "conversationId", [&](auto& s, const std::string& id) { return cu::cu_revoke(s, id); });
}

void cu_end_session(framework::IpcInvocation&& inv) {
  with_string(inv, "conversationId",
              [&](auto& s, const std::string& id) { return cu::cu_end_session(*inv.app, s, id); });
}

void cu_remove_user_denied(framework::IpcInvocation&& inv) {
  with_string(inv, "bundleId",
              [&](auto& s, const std::string& id) { return cu::cu_remove_user_denied(*inv.app, s, id); });
}

void cu_add_user_denied(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto id = args.string("bundleId");
  if (!id) return inv.resolver.reject(id.error());
  auto name = args.opt_string("name");
  if (!name) return inv.resolver.reject(name.error());
  answer(inv, cu::cu_add_user_denied(*inv.app, *state, *id, *name));
}

void cu_grant(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto conversation = args.string("conversationId");
  if (!conversation) return inv.resolver.reject(conversation.error());
  auto apps = args.strings("apps");
  if (!apps) return inv.resolver.reject(apps.error());
  answer(inv, cu::cu_grant(*inv.app, *state, *conversation, *apps));
}

void cu_running_apps(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  answer(inv, cu::cu_running_apps(*inv.app, *state));
}

void cu_deny_list(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  answer(inv, cu::cu_deny_list(*inv.app, *state));
}

void cu_stop(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  cu::cu_stop(*inv.app, *state);
  inv.resolver.resolve_null();
}

void cu_reveal_app(framework::IpcInvocation&& inv) { answer(inv, cu::cu_reveal_app()); }

void cu_activity(framework::IpcInvocation&& inv) {
  const framework::ArgReader args(inv);
  auto limit = args.opt_u64("limit");
  if (!limit) return inv.resolver.reject(limit.error());
  inv.resolver.resolve_json(text_of(cu::cu_activity(*inv.app, *limit)));
}

void cu_clear_activity(framework::IpcInvocation&& inv) {
  cu::cu_clear_activity(*inv.app);
  inv.resolver.resolve_null();
}

void cu_open_permission_settings(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  const framework::ArgReader args(inv);
  auto kind = args.string("kind");
  if (!kind) return inv.resolver.reject(kind.error());
  if (!known_kind(*kind)) return inv.resolver.reject("Unbekannte Berechtigung: " + *kind);
  answer(inv, state->desktop().open_settings(*kind));
}

void screen_capture_permission_status(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  answer_bool(inv, state->desktop().permissions().screen_recording);
}

// Asks nothing: the desktop has no screen-recording prompt, so it answers as the status does.
framework::Task request_screen_capture_permission(framework::IpcInvocation inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  auto body = [state]() -> base::Result<bool> { return state->desktop().permissions().screen_recording; };
  auto granted = co_await framework::run_blocking<bool>(std::move(body));
  if (!granted) co_return inv.resolver.reject(granted.error());
  answer_bool(inv, *granted);
}

framework::Task cu_request_permission(framework::IpcInvocation inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  const framework::ArgReader args(inv);
  auto kind = args.string("kind");
  if (!kind) co_return inv.resolver.reject(kind.error());
  if (!known_kind(*kind)) co_return inv.resolver.reject("Unbekannte Berechtigung: " + *kind);
  auto body = [app = inv.app, state, kind = *kind]() -> base::Result<bool> {
    auto& desktop = state->desktop();
    if (kind == "accessibility") {
      cu::cu_log(*app, "accessibility: request");
      // Switches the bus's support on; the desktop shows no dialog of its own.
      (void)platform::accessibility::probe(platform::accessibility::Enable::kYes);
      return desktop.permissions().accessibility;
    }
    cu::cu_log(*app, "screenRecording: request started");
    const bool granted = desktop.permissions().screen_recording;
    cu::cu_log(*app, std::string("screenRecording: request -> ") + (granted ? "true" : "false"));
    cu::cu_log(*app, "screenRecording: capture attempt: " + desktop.attempt_screen_capture());
    cu::cu_log(*app, std::string("screenRecording: preflight now ") +
                         (desktop.permissions().screen_recording ? "true" : "false"));
    if (!granted) (void)desktop.open_settings(kind);
    return granted;
  };
  auto granted = co_await framework::run_blocking<bool>(std::move(body));
  if (!granted) co_return inv.resolver.reject(granted.error());
  answer_bool(inv, *granted);
}

framework::Task cu_run(framework::IpcInvocation inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  const framework::ArgReader args(inv);
  auto conversation = args.string("conversationId");
  if (!conversation) co_return inv.resolver.reject(conversation.error());
  auto product = args.string("product");
  if (!product) co_return inv.resolver.reject(product.error());
  auto tool = args.string("tool");
  if (!tool) co_return inv.resolver.reject(tool.error());
  auto input = args.json("input");
  if (!input) co_return inv.resolver.reject(input.error());
  auto confirmed = args.opt_bool("confirmed");
  if (!confirmed) co_return inv.resolver.reject(confirmed.error());
  auto body = [app = inv.app, state, conversation = *conversation, product = *product, tool = *tool, input = *input,
               confirmed = confirmed->value_or(false)]() -> base::Result<Json> {
    return cu::cu_run(*app, *state, conversation, product, tool, input, confirmed);
  };
  auto result = co_await framework::run_blocking<Json>(std::move(body));
  answer(inv, result);
}

framework::Task cu_preflight(framework::IpcInvocation inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  const framework::ArgReader args(inv);
  auto conversation = args.string("conversationId");
  if (!conversation) co_return inv.resolver.reject(conversation.error());
  auto tool = args.string("tool");
  if (!tool) co_return inv.resolver.reject(tool.error());
  auto input = args.json("input");
  if (!input) co_return inv.resolver.reject(input.error());
  auto body = [app = inv.app, state, conversation = *conversation, tool = *tool,
               input = *input]() -> base::Result<Json> {
    return cu::cu_preflight(*app, *state, conversation, tool, input);
  };
  auto result = co_await framework::run_blocking<Json>(std::move(body));
  answer(inv, result);
}

framework::Task cu_test_indicator(framework::IpcInvocation inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  const framework::ArgReader args(inv);
  auto tour = args.opt_bool("tour");
  if (!tour) co_return inv.resolver.reject(tour.error());
  auto body = [app = inv.app, state, tour = tour->value_or(false)]() -> base::Result<bool> {
    if (auto shown = cu::cu_test_indicator(*app, *state, tour); !shown) return std::unexpected(shown.error());
    return true;
  };
  auto done = co_await framework::run_blocking<bool>(std::move(body));
  if (!done) co_return inv.resolver.reject(done.error());
  inv.resolver.resolve_null();
}

}  // namespace ipc
