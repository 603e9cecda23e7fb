// Adapters of the secret and session-token commands.
#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "ipc/os_services.h"
#include "os_services/keychain.h"
#include "os_services/session_token.h"

namespace ipc {
namespace {

using Json = nlohmann::ordered_json;

void answer_status(const framework::IpcResolver& resolver, const base::Status& status) {
  if (!status) return resolver.reject(status.error());
  resolver.resolve_null();
}

std::string text_json(const std::optional<std::string>& text) {
  return text ? Json(*text).dump(-1, ' ', false, Json::error_handler_t::replace) : "null";
}

// Stores the token (or none), closes the panels on a change and persists in generation order.
framework::Task store_token(framework::IpcInvocation inv, std::optional<std::string> token) {
  auto& app = *inv.app;
  auto* state = app.state<os_services::SessionToken>();
  if (!state) co_return inv.resolver.reject("state not managed: SessionToken");
  auto outcome = state->store(token);
  if (outcome.changed) os_services::close_panel_windows(app);
  std::function<base::Status(framework::App&)> op = [generation = outcome.generation,
                                                     token = std::move(token)](framework::App& on_worker) {
    return os_services::persist_in_order(on_worker, generation,
                                         token ? std::optional<std::string_view>(*token) : std::nullopt);
  };
  auto persisted = co_await os_services::run_keychain_op<void>(app, std::move(op));
  answer_status(inv.resolver, persisted);
}

framework::Awaitable<base::Result<std::optional<std::string>>> token_for(framework::IpcInvocation& inv) {
  auto* state = inv.app->state<os_services::SessionToken>();
  if (!state) co_return std::unexpected(std::string("state not managed: SessionToken"));
  co_return co_await os_services::current_token(*inv.app, *state);
}

}  // namespace

framework::Task keychain_get_secret(framework::IpcInvocation inv, args::KeychainGetSecret args) {
  std::function<base::Result<std::optional<std::string>>(framework::App&)> op =
      [key = std::move(args.key)](framework::App& app) { return os_services::keychain_get_secret_blocking(app, key); };
  auto value = co_await os_services::run_keychain_op<std::optional<std::string>>(*inv.app, std::move(op));
  if (!value) co_return inv.resolver.reject(value.error());
  inv.resolver.resolve_json(text_json(*value));
}

framework::Task keychain_set_secret(framework::IpcInvocation inv, args::KeychainSetSecret args) {
  std::function<base::Status(framework::App&)> op = [key = std::move(args.key),
                                                     value = std::move(args.value)](framework::App& app) {
    return os_services::keychain_set_secret_blocking(app, key, value);
  };
  answer_status(inv.resolver, co_await os_services::run_keychain_op<void>(*inv.app, std::move(op)));
}

framework::Task keychain_delete_secret(framework::IpcInvocation inv, args::KeychainDeleteSecret args) {
  std::function<base::Status(framework::App&)> op = [key = std::move(args.key)](framework::App& app) {
    return os_services::keychain_delete_secret_blocking(app, key);
  };
  answer_status(inv.resolver, co_await os_services::run_keychain_op<void>(*inv.app, std::move(op)));
}

framework::Task keychain_set_token(framework::IpcInvocation inv, args::KeychainSetToken args) {
  std::string token = std::move(args.token);
  if (!os_services::is_session_window(inv.caller.webview_label))
    co_return inv.resolver.reject(os_services::kWindowRefused);
  if (auto valid = os_services::validate_token(token); !valid) co_return inv.resolver.reject(valid.error());
  co_await store_token(std::move(inv), std::move(token));
}

framework::Task keychain_delete_token(framework::IpcInvocation inv) {
  if (!os_services::is_session_window(inv.caller.webview_label))
    co_return inv.resolver.reject(os_services::kWindowRefused);
  co_await store_token(std::move(inv), std::nullopt);
}

framework::Task keychain_has_token(framework::IpcInvocation inv) {
  if (!os_services::is_session_window(inv.caller.webview_label))
    co_return inv.resolver.reject(os_services::kWindowRefused);
  auto token = co_await token_for(inv);
  if (!token) co_return inv.resolver.reject(token.error());
  inv.resolver.resolve_json(token->has_value() ? "true" : "false");
}

framework::Task keychain_get_stream_token(framework::IpcInvocation inv) {
  if (inv.caller.webview_label != "main") co_return inv.resolver.reject(os_services::kWindowRefused);
  auto token = co_await token_for(inv);
  if (!token) co_return inv.resolver.reject(token.error());
  inv.resolver.resolve_json(text_json(*token));
}

}  // namespace ipc
