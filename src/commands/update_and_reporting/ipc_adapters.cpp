// Adapters of the self-update commands: the blocking bodies run on the blocking pool.
#include "framework/managed_state.h"
#include "framework/pool_answer.h"
#include "ipc/update_and_reporting.h"
#include "update_and_reporting/auto_update.h"
#include "update_and_reporting/error_reporting.h"
#include "update_and_reporting/install_context.h"
#include "update_and_reporting/telemetry_exit.h"
#include "update_and_reporting/ui_error_log.h"

#include <nlohmann/json.hpp>

namespace ipc {

// Connects the page to self-update, install context, log files, exit reports and the user settings
// of error reporting. Staging and applying an update go to the pool through answer_from_pool, with
// the app pointer captured in the body; the other handlers work in place and answer directly. Both
// pooled commands and auto_update_disarm need AutoUpdateState and stop early without it. The
// resolver is given finished JSON text, so plain values such as paths and booleans are turned into
// JSON first.
framework::Task auto_update_stage(framework::IpcInvocation inv, args::AutoUpdateStage args) {
  if (!framework::managed_state<update_and_reporting::AutoUpdateState>(inv)) co_return;
  // The app pointer is copied out of the invocation here, because the invocation itself is moved
  // away in the last statement.
  framework::PoolBody body = [app = inv.app, ms = args.check_timeout_ms,
                              p = std::move(args.proxy)]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto result, update_and_reporting::stage(*app, ms, p));
    return update_and_reporting::to_json(result);
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

framework::Task auto_update_apply_staged(framework::IpcInvocation inv) {
  if (!framework::managed_state<update_and_reporting::AutoUpdateState>(inv)) co_return;
  framework::PoolBody body = [app = inv.app]() -> base::Result<std::string> {
    ASSIGN_OR_RETURN(auto applied, update_and_reporting::apply_staged(*app));
    // The two bare words are complete JSON values. False is still a successful answer; a failure
    // has already left through the macro above and carries an error.
    return std::string(applied ? "true" : "false");
  };
  co_await framework::answer_from_pool(std::move(inv), std::move(body));
}

void auto_update_disarm(framework::IpcInvocation&& inv) {
  auto* state = framework::managed_state<update_and_reporting::AutoUpdateState>(inv);
  if (!state) return;
  // The flag is only ever raised in this function, so calling it again changes nothing.
  state->disarmed.store(true);
  inv.resolver.resolve_null();
}

void auto_update_take_report(framework::IpcInvocation&& inv) {
  // The report goes to the page unchanged, so take_report has to return valid JSON text.
  inv.resolver.resolve_json(update_and_reporting::take_report(*inv.app));
}

void install_context(framework::IpcInvocation&& inv) {
  inv.resolver.resolve_json(update_and_reporting::to_json(update_and_reporting::install_context()));
}

namespace {

// Shared by both log commands. The path is sent as a JSON string, so a quote in a file name is
// escaped: a"b goes out as "a\"b". File names need not be valid UTF-8, and replace keeps dump from
// throwing on them.
void resolve_path(const framework::IpcInvocation& inv, const base::Result<std::filesystem::path>& path) {
  if (!path) return inv.resolver.reject(path.error());
  inv.resolver.resolve_json(
      nlohmann::json(path->string()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

void log_frames(framework::IpcInvocation&& inv, args::LogFrames args) {
  resolve_path(inv, update_and_reporting::log_frames(*inv.app, args.lines));
}

void log_ui_error(framework::IpcInvocation&& inv, args::LogUiError args) {
  // The fields are filled by position, so this order must follow the declaration of UiError;
  // swapped texts would end up under the wrong heading.
  const update_and_reporting::UiError error = {std::move(args.boundary), std::move(args.message), std::move(args.stack),
                                               std::move(args.component_stack)};
  resolve_path(inv, update_and_reporting::log_ui_error(*inv.app, error));
}

void take_exit_report(framework::IpcInvocation&& inv, args::TakeExitReport args) {
  // With no report to hand over, the page gets the JSON value null.
  inv.resolver.resolve_json(
      update_and_reporting::telemetry_exit::take_exit_report(args.include_legacy).value_or("null"));
}

}  // namespace ipc

namespace ipc {

void set_sentry_professional_secrecy(framework::IpcInvocation&& inv, args::SetSentryProfessionalSecrecy args) {
  update_and_reporting::set_sentry_professional_secrecy(args.subject);
  inv.resolver.resolve_null();
}

// The leading colons in the body pick the global function. Without them the name would find this
// handler first.
void sentry_set_user(framework::IpcInvocation&& inv, args::SentrySetUser args) {
  ::sentry_set_user(std::move(args.user_id));
  inv.resolver.resolve_null();
}

}  // namespace ipc
