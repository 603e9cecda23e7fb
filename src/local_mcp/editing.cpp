// Stand-in until built.
#include "local_mcp/editing.h"

namespace local_mcp {
std::optional<std::string> UpsertInput::trimmed_url() const { return std::nullopt; }
base::Result<UpsertInput> upsert_input_from_json(std::string_view) { return base::fail("not built yet"); }
base::Result<std::string> upsert_inner(framework::App&, LocalMcpState&, const UpsertInput&) { return base::fail("not built yet"); }
}  // namespace local_mcp
