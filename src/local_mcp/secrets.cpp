// Stand-in until built.
#include "local_mcp/secrets.h"

namespace local_mcp {
base::Result<std::optional<std::string>> secret_get(std::string_view, std::string_view) { return base::fail("not built yet"); }
base::Status secret_set(std::string_view, std::string_view, std::string_view) { return base::fail("not built yet"); }
base::Status secret_delete(std::string_view, std::string_view) { return base::fail("not built yet"); }
}  // namespace local_mcp
