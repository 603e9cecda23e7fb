#pragma once
// The desktop's accessibility bus (AT-SPI), which input tools need: reachable means the
// session bus's org.a11y.Bus gives an address and that bus takes a connection.
//
// Thread-safety: any thread. Every call waits on the session bus (5 s at most per call), so
// call them off the main thread.

#include <optional>
#include <string>

namespace platform::accessibility {

enum class Enable { kNo, kYes };

// Whether the accessibility bus is reachable; with Enable::kYes a reachable one is also told
// to switch assistive technology support on (org.a11y.Status IsEnabled).
[[nodiscard]] bool probe(Enable enable);
// The accessibility bus's address, as the session bus's org.a11y.Bus gives it; none without one.
[[nodiscard]] std::optional<std::string> bus_address();

}  // namespace platform::accessibility
