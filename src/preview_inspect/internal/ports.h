#pragma once
// The tainted-port avoidance with the binding step passed in, so a test can offer tainted ports.

#include <expected>
#include <functional>

#include "base/io_error.h"
#include "preview_inspect/inspect_proxy.h"

namespace preview_inspect::internal {

using BindOnce = std::function<std::expected<BoundListener, base::IoError>()>;
[[nodiscard]] std::expected<BoundListener, base::IoError> bind_avoiding_tainted(const BindOnce& bind_once);

// Forgets every tainted port and the file, for tests that start over.
void reset_tainted_ports();

}  // namespace preview_inspect::internal
