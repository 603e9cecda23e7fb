#pragma once
// The subscription's usage in its five-hour and seven-day windows, read from the rate-limit headers
// of the smallest message request; the answer's body is never read. Stateless.
//
// Thread-safety: pure functions; probe blocks on the network (blocking pool only).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "framework/plugins/http_client.h"

namespace model_access {

struct VizariUsageWindow {
  double utilization = 0;
  std::int64_t resets_at = 0;
};

struct VizariSubscriptionUsage {
  std::optional<VizariUsageWindow> session;
  std::optional<VizariUsageWindow> week;
  std::optional<std::string> status;
};

struct VizariUsageError {
  std::string kind;  // "invalid_token" or "unavailable"
  std::string message;
};

// The compact request body, keys in alphabetical order.
std::string request_body();
// One window ("5h" or "7d") from the answer's headers, or nothing.
std::optional<VizariUsageWindow> read_window(const framework::net::Headers& headers, std::string_view window);
// The record or the error from an answer's status and headers.
std::expected<VizariSubscriptionUsage, VizariUsageError> read_usage(long status,
                                                                    const framework::net::Headers& headers);
std::expected<VizariSubscriptionUsage, VizariUsageError> probe(std::string_view token);

std::string to_json(const VizariSubscriptionUsage& usage);
std::string to_json(const VizariUsageError& error);

}  // namespace model_access
