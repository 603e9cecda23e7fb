#pragma once
// Stand-in for the page-script injection: the page goes out as stored until the scripts are
// inserted here.

#include <string>
#include <string_view>

namespace fileserver::internal {

[[nodiscard]] inline std::string inject_preview_scripts(std::string_view page, std::string_view /*console_endpoint*/,
                                                        bool /*restrict_host_origins*/, bool /*network_shims*/) {
  return std::string(page);
}

}  // namespace fileserver::internal
