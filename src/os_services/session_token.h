#pragma once
// The signed-in user's bearer token, kept in the keyring and mirrored in memory so the keyring is
// read at most once per run (again only after a failed read). Every store bumps a generation;
// a persist writes only while its generation is the newest, so the keyring ends up with the
// newest store whatever order the blocking tasks run in. The token is a secret: nothing here
// logs it.
//
// Thread-safety: SessionToken's cache sits behind its own lock, held only for the short cache
// steps, never across a keyring call, an await or a window operation. persist_in_order takes it
// while KEYCHAIN_LOCK is held; nothing takes the two the other way round.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.h"
#include "base/result.h"
#include "framework/task.h"

namespace framework {
class App;
}

namespace os_services {

inline constexpr std::string_view kWindowRefused = "This window may not access the session.";
inline constexpr std::string_view kInvalidLength = "The session token has an invalid length.";
inline constexpr std::string_view kInvalidCharacters = "The session token contains invalid characters.";
inline constexpr std::size_t kMaxTokenBytes = 8192;

struct Cache {
  // nullopt: not loaded yet; an empty inner optional: known to be absent.
  std::optional<std::optional<std::string>> token;
  std::uint64_t generation = 0;
};

struct StoreOutcome {
  std::uint64_t generation = 0;
  bool changed = false;
};

struct SessionToken {
  base::Guarded<Cache> cache;

  StoreOutcome store(std::optional<std::string> token);
};

// "main", or at least 6 bytes beginning "panel-"; byte for byte.
bool is_session_window(std::string_view label);
bool is_panel_window(std::string_view label);

[[nodiscard]] base::Status validate_token(std::string_view token);

// On the blocking pool with KEYCHAIN_LOCK held: writes (or, without a token, deletes) the item
// only when `generation` is still the newest; an outdated persist succeeds untouched.
[[nodiscard]] base::Status persist_in_order(framework::App& app, std::uint64_t generation,
                                            std::optional<std::string_view> token);

// Destroys every "panel-*" window on the main thread, without a close request.
void close_panel_windows(framework::App& app);

// The token from the cache, or read once from the keyring.
framework::Awaitable<base::Result<std::optional<std::string>>> current_token(framework::App& app, SessionToken& state);

}  // namespace os_services
