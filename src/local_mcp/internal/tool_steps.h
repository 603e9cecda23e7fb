#pragma once
// The steps of listing and calling tools that hold no connection: the tools/list paging over
// any page source, and the time limit of one tool call.
//
// Thread-safety: pure apart from the page source and base::clock().

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "local_mcp/state.h"

namespace local_mcp {

// One tools/list request: the result, or the request's error text.
using PageRequest =
    std::function<base::Result<nlohmann::json>(const nlohmann::json& params, std::chrono::milliseconds limit)>;

struct Listing {
  std::vector<McpTool> tools;
  // "[Ambrel] tools/list stopped early (…); keeping N tools." when a cap ended the listing.
  std::optional<std::string> note;
};

// The paging of list_tools.
[[nodiscard]] base::Result<Listing> list_tool_pages(const PageRequest& request, std::string_view server_name);

// The call's own time-out, else the server's, within 1 s … 10 min.
[[nodiscard]] std::chrono::milliseconds call_timeout(std::optional<double> timeout_ms, std::uint64_t server_ms);

}  // namespace local_mcp
