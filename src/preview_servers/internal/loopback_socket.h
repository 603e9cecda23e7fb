#pragma once
// Short-lived loopback connections for the preview servers: the fixed-port test and the
// readiness probe connect with a bound wait (a poll on the connecting socket, never a sleep);
// the free-port pick binds 127.0.0.1:0 and lets go of it at once.
//
// Thread-safety: pure; each call owns its sockets.

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "base/unique_fd.h"

namespace preview_servers::internal {

enum class Loopback { V4, V6 };

// A blocking stream connected to 127.0.0.1 or [::1] on `port` within `timeout`; nothing otherwise.
[[nodiscard]] std::optional<base::UniqueFd> connect_loopback(Loopback family, std::uint16_t port,
                                                             std::chrono::milliseconds timeout);
// The port the system gave a listener on 127.0.0.1:0; the system error's text when it gave none.
[[nodiscard]] base::Result<std::uint16_t> free_loopback_port();

}  // namespace preview_servers::internal
