#pragma once
// XI2 raw events on the root window: they reach us whatever has the focus and take nothing
// from anyone. Shared by the input watcher and the modifier-key listener.
//
// Thread-safety: as the connection.

#include <cstdint>

#include "base/result.h"
#include "platform/xcb/internal/xcb_connection.h"

namespace platform::xcb {

// Selects the raw events of `mask` (XCB_INPUT_XI_EVENT_MASK_RAW_…) from all master devices and
// answers the extension's opcode; fails without XInput 2.
[[nodiscard]] base::Result<std::uint8_t> select_raw_events(Connection& x, std::uint32_t mask, const char* what);

}  // namespace platform::xcb
