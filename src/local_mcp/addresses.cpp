// Stand-in until built.
#include "local_mcp/addresses.h"

namespace local_mcp::http {
base::Result<base::Url> parse_server_url(std::string_view) { return base::fail("not built yet"); }
std::optional<std::string> host_of(std::string_view) { return std::nullopt; }
bool is_loopback_host(std::string_view) { return false; }
bool is_valid_header_name(std::string_view) { return false; }
bool is_valid_header_value(std::string_view) { return false; }
}  // namespace local_mcp::http
namespace local_mcp {
base::Status validate_headers(const HeaderInput&) { return base::fail("not built yet"); }
}  // namespace local_mcp
