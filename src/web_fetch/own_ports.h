#pragma once
// The application's own loopback ports: the preview file server's port and, per running preview
// proxy, its front port (page) and its inner server's port (inner). One registry per process, so
// that nothing fetches, probes or reuses a port the app itself serves on.
//
// Thread-safety: every call takes the registry's one lock for that call only; safe from any thread.
// Callers may hold their own locks (a proxies lock) while calling, never the reverse.

#include <cstdint>

namespace web_fetch {

enum class PortRole {
  page,   // the preview file server's port or a proxy's front port
  inner,  // a proxy's inner server port
};

// Appends (port, role); a port may be recorded more than once.
void add_own_port(std::uint16_t port, PortRole role);
// Appends (port, page).
void register_own_port(std::uint16_t port);
// Takes out the first record of this port and role; without one, nothing changes.
void remove_own_port(std::uint16_t port, PortRole role);

// A record of either role exists for the port.
[[nodiscard]] bool is_own_port(std::uint16_t port);
// A (port, page) record exists.
[[nodiscard]] bool is_preview_page_port(std::uint16_t port);

}  // namespace web_fetch
