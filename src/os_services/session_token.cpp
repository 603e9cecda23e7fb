/*
 * Keeps the cached token and the keyring in step through a generation counter. A store replaces
 * the cached value and hands out a new generation, which its caller passes on to persist_in_order.
 * current_token compares generations around its keyring read to notice a store that happened
 * meanwhile.
 */
#include "os_services/session_token.h"

#include "framework/app.h"
#include "os_services/keychain.h"

namespace os_services {

StoreOutcome SessionToken::store(std::optional<std::string> token) {
  return cache.with_lock([&](Cache& held) {
    // Not loaded counts as a change: the panels must not outlive a sign-in they never saw.
    const bool changed = !held.token || *held.token != token;
    held.token = std::move(token);
    // Raised even for an unchanged token. After stores 4 and 5, a late persist for 4 finds 5 and
    // leaves the keyring alone.
    ++held.generation;
    return StoreOutcome{held.generation, changed};
  });
}

bool is_panel_window(std::string_view label) { return label.size() >= 6 && label.starts_with("panel-"); }

bool is_session_window(std::string_view label) { return label == "main" || is_panel_window(label); }

base::Status validate_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return base::fail(std::string(kInvalidLength));
  for (char c : token) {
    auto byte = static_cast<unsigned char>(c);
    // The range is printable ASCII without the space, so blanks, line breaks, control bytes and
    // bytes of multi-byte UTF-8 characters are refused.
    if (byte < 0x21 || byte > 0x7e) return base::fail(std::string(kInvalidCharacters));
  }
  return {};
}

base::Status persist_in_order(framework::App& app, std::uint64_t generation, std::optional<std::string_view> token) {
  if (auto* state = app.state<SessionToken>()) {
    if (state->cache.with_lock([&](const Cache& held) { return held.generation != generation; })) return {};
  }
  return token ? os_services::write_stored_token(app, *token) : os_services::delete_stored_token(app);
}

void close_panel_windows(framework::App& app) {
  // gtk_widget_destroy, not a close request: a page cannot veto it.
  (void)app.post_main([&app] {
    for (const auto& window : app.windows()) {
      if (is_panel_window(window.label)) (void)app.destroy_window(window.label);
    }
  });
}

framework::Awaitable<base::Result<std::optional<std::string>>> current_token(framework::App& app, SessionToken& state) {
  std::uint64_t generation = 0;
  auto cached = state.cache.with_lock([&](const Cache& held) {
    // Must be read under the same lock as the token: a generation fetched later could already
    // belong to a newer store.
    generation = held.generation;
    return held.token;
  });
  // A known absence returns here too: the outer optional is set and the inner one empty, so the
  // keyring is not asked.
  if (cached) co_return *cached;
  std::function<base::Result<std::optional<std::string>>(framework::App&)> op = os_services::read_stored_token;
  auto read = co_await os_services::run_keychain_op<std::optional<std::string>>(app, std::move(op));
  if (!read) co_return std::unexpected(read.error());
  co_return state.cache.with_lock([&](Cache& held) -> std::optional<std::string> {
    if (held.generation == generation) {
      held.token = *read;
      return *read;
    }
    // A store happened during the read: it wins over the older keyring value.
    if (held.token) return *held.token;
    return *read;
  });
}

}  // namespace os_services
