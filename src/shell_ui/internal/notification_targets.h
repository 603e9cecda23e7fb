#pragma once
// The click targets of the notifications this process posted, by the service's id, at most
// `kMaxKeptTargets` (the oldest go first).
//
// Thread-safety: none; its owner guards it.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "shell_ui/clickable_notifications.h"

namespace shell_ui::internal {

struct Targets {
  std::map<std::uint32_t, std::string> by_id;
  std::deque<std::uint32_t> order;  // oldest first

  void add(std::uint32_t id, std::string target) {
    if (!by_id.contains(id)) order.push_back(id);
    by_id[id] = std::move(target);
    while (by_id.size() > kMaxKeptTargets) {
      by_id.erase(order.front());
      order.pop_front();
    }
  }
  std::optional<std::string> take(std::uint32_t id) {
    auto node = by_id.extract(id);
    if (node.empty()) return std::nullopt;
    std::erase(order, id);
    return std::move(node.mapped());
  }
};

}  // namespace shell_ui::internal
