#pragma once
// The secret values of app-managed servers (environment variables, HTTP headers) in the
// keyring: one item per value, service "dev.ambrel.desktop.local-mcp", account "<id>/<key>"
// with key the variable name or "header:" + the header name. Values are never logged.
//
// Thread-safety: blocking keyring calls, each under os_services::keychain_lock().

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace local_mcp {

inline constexpr std::string_view kSecretService = "dev.ambrel.desktop.local-mcp";
inline constexpr std::string_view kHeaderKeyPrefix = "header:";

// The value, or none when there is no item.
[[nodiscard]] base::Result<std::optional<std::string>> secret_get(std::string_view id, std::string_view key);
// Creates the item or replaces its value.
[[nodiscard]] base::Status secret_set(std::string_view id, std::string_view key, std::string_view value);
// Removes the item; a missing one counts as removed.
[[nodiscard]] base::Status secret_delete(std::string_view id, std::string_view key);

}  // namespace local_mcp
