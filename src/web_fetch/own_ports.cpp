/*
 * Keeps one list of (port, role) records for the process behind a single lock: adding appends,
 * removing erases one equal record, and the two queries scan the list by port alone or by port and
 * page role.
 */
#include "web_fetch/own_ports.h"

#include <algorithm>
#include <vector>

#include "base/guarded.h"

namespace web_fetch {

namespace {

struct OwnPort {
  std::uint16_t port;
  PortRole role;
  bool operator==(const OwnPort&) const = default;
};

// Function-local so that a port recorded from a static initialiser finds the registry built.
base::Guarded<std::vector<OwnPort>>& OWN_PORTS() {
  static base::Guarded<std::vector<OwnPort>> registry;
  return registry;
}

}  // namespace

void add_own_port(std::uint16_t port, PortRole role) {
  OWN_PORTS().with_lock([&](std::vector<OwnPort>& records) { records.push_back({port, role}); });
}

void register_own_port(std::uint16_t port) { add_own_port(port, PortRole::page); }

void remove_own_port(std::uint16_t port, PortRole role) {
  OWN_PORTS().with_lock([&](std::vector<OwnPort>& records) {
    // Erases one record only, so a port added twice with the same role needs two removals before
    // the queries stop finding it.
    if (auto it = std::ranges::find(records, OwnPort{port, role}); it != records.end()) records.erase(it);
  });
}

bool is_own_port(std::uint16_t port) {
  return OWN_PORTS().with_lock([&](const std::vector<OwnPort>& records) {
    // The role is ignored, so an inner port counts here but not in is_preview_page_port.
    return std::ranges::any_of(records, [&](const OwnPort& r) { return r.port == port; });
  });
}

bool is_preview_page_port(std::uint16_t port) {
  return OWN_PORTS().with_lock([&](const std::vector<OwnPort>& records) {
    return std::ranges::find(records, OwnPort{port, PortRole::page}) != records.end();
  });
}

}  // namespace web_fetch
