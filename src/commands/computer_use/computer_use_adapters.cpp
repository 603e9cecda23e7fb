// The IPC adapters of computer use: the state looked up, the work handed on with the call's
// arguments, the answer sent. Tool requests and the permission request run on the blocking pool.
#include <nlohmann/json.hpp>

#include "computer_use/computer_use.h"
#include "computer_use/indicator.h"
#include "computer_use/logs.h"
#include "computer_use/pipeline.h"
#include "framework/app.h"
#include "framework/ipc.h"
#include "framework/managed_state.h"
#include "framework/run_blocking.h"
#include "ipc/computer_use.h"
#include "platform/accessibility/accessibility.h"

namespace ipc {
namespace {

namespace cu = computer_use;
using Json = nlohmann::ordered_json;

// Compact output with non-ASCII characters left unescaped. The replace handler swaps invalid UTF-8
// for the replacement character, where nlohmann's default strict handler would make dump throw on
// such bytes.
std::string text_of(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// For work that yields no value: an error rejects the call with its text, success resolves it with
// JSON null. The early return matters, since a call must get one answer and not both.
void answer(framework::IpcInvocation& inv, const base::Status& st) {
  if (!st) return inv.resolver.reject(st.error());
  inv.resolver.resolve_null();
}

// For work that yields JSON. The value is dereferenced after the error test, because an empty
// result has nothing to serialise.
void answer(framework::IpcInvocation& inv, const base::Result<Json>& r) {
  if (!r) return inv.resolver.reject(r.error());
  inv.resolver.resolve_json(text_of(*r));
}

// Sends the bare JSON literal, so the caller receives a boolean and not a string or an object.
void answer_bool(framework::IpcInvocation& inv, bool value) { inv.resolver.resolve_json(value ? "true" : "false"); }

// The commands that act on the state alone and answer what `body` gives.
template <class F>
void with_state(framework::IpcInvocation& inv, F body) {
  // On null the framework's own message has already answered the call, so the bare return must not
  // add a second answer.
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  // The body runs before this function returns, which is why the callers' lambdas may capture inv
  // and args by reference. Its return type picks the matching answer overload.
  answer(inv, body(*state));
}

// An exact, case-sensitive match: "screenRecording" passes, "screenrecording" does not.
bool known_kind(std::string_view kind) { return kind == "accessibility" || kind == "screenRecording"; }

}  // namespace

void cu_status(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  answer(inv, cu::cu_status(*inv.app, *state));
}

void cu_set_allowed(framework::IpcInvocation&& inv, args::CuSetAllowed args) {
  // The setting is changed on the calling thread, inside with_state, and an error from the work
  // becomes the rejection.
  with_state(inv, [&](auto& s) { return cu::cu_set_allowed(*inv.app, s, args.allowed); });
}

void cu_set_user_enabled(framework::IpcInvocation&& inv, args::CuSetUserEnabled args) {
  with_state(inv, [&](auto& s) { return cu::cu_set_user_enabled(*inv.app, s, args.enabled); });
}

void cu_set_paused(framework::IpcInvocation&& inv, args::CuSetPaused args) {
  with_state(inv, [&](auto& s) { return cu::cu_set_paused(*inv.app, s, args.paused); });
}

void cu_grant_conversation(framework::IpcInvocation&& inv, args::CuGrantConversation args) {
  with_state(inv, [&](auto& s) { return cu::cu_grant_conversation(*inv.app, s, args.conversation_id); });
}

void cu_revoke(framework::IpcInvocation&& inv, args::CuRevoke args) {
  // Unlike its neighbours, this one needs no app handle: the revocation is given the state and the
  // conversation id alone.
  with_state(inv, [&](auto& s) { return cu::cu_revoke(s, args.conversation_id); });
}

void cu_end_session(framework::IpcInvocation&& inv, args::CuEndSession args) {
  with_state(inv, [&](auto& s) { return cu::cu_end_session(*inv.app, s, args.conversation_id); });
}

void cu_remove_user_denied(framework::IpcInvocation&& inv, args::CuRemoveUserDenied args) {
  with_state(inv, [&](auto& s) { return cu::cu_remove_user_denied(*inv.app, s, args.bundle_id); });
}

void cu_add_user_denied(framework::IpcInvocation&& inv, args::CuAddUserDenied args) {
  // Passes the display name along with the bundle id; the removal command above identifies the
  // entry by bundle id alone.
  with_state(inv, [&](auto& s) { return cu::cu_add_user_denied(*inv.app, s, args.bundle_id, args.name); });
}

void cu_grant(framework::IpcInvocation&& inv, args::CuGrant args) {
  with_state(inv, [&](auto& s) { return cu::cu_grant(*inv.app, s, args.conversation_id, args.apps); });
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
  // No result is examined here, so once the state is found the caller gets null as soon as the
  // stop returns.
  cu::cu_stop(*inv.app, *state);
  inv.resolver.resolve_null();
}

// Needs neither arguments nor managed state, hence no lookup that could end the call early.
void cu_reveal_app(framework::IpcInvocation&& inv) { answer(inv, cu::cu_reveal_app()); }

void cu_activity(framework::IpcInvocation&& inv, args::CuActivity args) {
  // Works from the app handle without the managed state. The log comes back as JSON and not as a
  // result, so there is no rejection branch.
  inv.resolver.resolve_json(text_of(cu::cu_activity(*inv.app, args.limit)));
}

void cu_clear_activity(framework::IpcInvocation&& inv) {
  cu::cu_clear_activity(*inv.app);
  inv.resolver.resolve_null();
}

void cu_open_permission_settings(framework::IpcInvocation&& inv, args::CuOpenPermissionSettings args) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  // The kind is tested before the desktop is touched, so open_settings receives one of the two
  // known words. The state lookup comes first: if it fails, an unknown kind is not reported.
  if (!known_kind(args.kind)) return inv.resolver.reject("Unbekannte Berechtigung: " + args.kind);
  answer(inv, state->desktop().open_settings(args.kind));
}

void screen_capture_permission_status(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) return;
  // Reads the permission directly on the calling thread, whereas the request command below does
  // the same read on the blocking pool.
  answer_bool(inv, state->desktop().permissions().screen_recording);
}

// Asks nothing: the desktop has no screen-recording prompt, so it answers as the status does.
framework::Task request_screen_capture_permission(framework::IpcInvocation inv) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  // The body holds a raw pointer to the managed state, so that state has to stay in place until
  // the pool has finished with it.
  auto body = [state]() -> base::Result<bool> { return state->desktop().permissions().screen_recording; };
  auto granted = co_await framework::run_blocking<bool>(std::move(body));
  if (!granted) co_return inv.resolver.reject(granted.error());
  answer_bool(inv, *granted);
}

// The coroutine takes inv and args by value so that its frame owns them across the co_await; a
// reference could dangle once the caller has moved on.
framework::Task cu_request_permission(framework::IpcInvocation inv, args::CuRequestPermission args) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  if (!known_kind(args.kind)) co_return inv.resolver.reject("Unbekannte Berechtigung: " + args.kind);
  // The kind is moved into the closure, so nothing may read args.kind after this line. The app and
  // state are captured as pointers, leaving inv in the frame for the answer.
  auto body = [app = inv.app, state, kind = std::move(args.kind)]() -> base::Result<bool> {
    auto& desktop = state->desktop();
    if (kind == "accessibility") {
      cu::cu_log(*app, "accessibility: request");
      // Switches the bus's support on; the desktop shows no dialog of its own.
      (void)platform::accessibility::probe(platform::accessibility::Enable::kYes);
      return desktop.permissions().accessibility;
    }
    cu::cu_log(*app, "screenRecording: request started");
    // Read before the capture attempt, and this first reading is the one returned. If it is false
    // and the attempt changes the permission, the log below shows "true" while the caller still
    // gets false.
    const bool granted = desktop.permissions().screen_recording;
    cu::cu_log(*app, std::string("screenRecording: request -> ") + (granted ? "true" : "false"));
    cu::cu_log(*app, "screenRecording: capture attempt: " + desktop.attempt_screen_capture());
    cu::cu_log(*app, std::string("screenRecording: preflight now ") +
                         (desktop.permissions().screen_recording ? "true" : "false"));
    // Settings are opened when the first reading was false. Their outcome is discarded, so a
    // failure to open them does not reject the request.
    if (!granted) (void)desktop.open_settings(kind);
    return granted;
  };
  auto granted = co_await framework::run_blocking<bool>(std::move(body));
  if (!granted) co_return inv.resolver.reject(granted.error());
  answer_bool(inv, *granted);
}

framework::Task cu_run(framework::IpcInvocation inv, args::CuRun args) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  auto body = [app = inv.app, state, a = std::move(args)]() -> base::Result<Json> {
    // A missing confirmed counts as false, so a tool call is treated as confirmed just when the
    // caller says so explicitly.
    return cu::cu_run(*app, *state, a.conversation_id, a.product, a.tool, a.input.value, a.confirmed.value_or(false));
  };
  auto result = co_await framework::run_blocking<Json>(std::move(body));
  answer(inv, result);
}

framework::Task cu_preflight(framework::IpcInvocation inv, args::CuPreflight args) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  // Takes the same conversation, tool and input as a run, but no product and no confirmation. The
  // whole argument struct moves into the closure because the body runs on another thread.
  auto body = [app = inv.app, state, a = std::move(args)]() -> base::Result<Json> {
    return cu::cu_preflight(*app, *state, a.conversation_id, a.tool, a.input.value);
  };
  auto result = co_await framework::run_blocking<Json>(std::move(body));
  answer(inv, result);
}

framework::Task cu_test_indicator(framework::IpcInvocation inv, args::CuTestIndicator args) {
  auto* state = framework::managed_state<cu::ComputerUseState>(inv);
  if (!state) co_return;
  auto body = [app = inv.app, state, tour = args.tour.value_or(false)]() -> base::Result<bool> {
    if (auto shown = cu::cu_test_indicator(*app, *state, tour); !shown) return std::unexpected(shown.error());
    // The true merely fills the result type that run_blocking carries; the caller is sent null on
    // success, not this value.
    return true;
  };
  auto done = co_await framework::run_blocking<bool>(std::move(body));
  if (!done) co_return inv.resolver.reject(done.error());
  inv.resolver.resolve_null();
}

}  // namespace ipc
