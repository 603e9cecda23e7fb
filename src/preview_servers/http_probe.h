#pragma once
// Whether something answers HTTP at an address on this machine: one request, no redirects
// followed, any certificate accepted, never an address off this machine.
//
// Thread-safety: pure, no shared state; probe_http blocks up to about 5 s (the blocking pool).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace preview_servers {

// Exactly one of the two is set.
struct HttpProbeResult {
  std::optional<std::uint16_t> status;
  std::optional<std::string> error;
};

// An http(s) URL whose host is localhost, 127.x.y.z or ::1.
[[nodiscard]] base::Result<base::Url> loopback_http_url(std::string_view text);
[[nodiscard]] HttpProbeResult probe_http(const base::Url& url);
[[nodiscard]] std::string probe_result_json(const HttpProbeResult& result);

}  // namespace preview_servers
