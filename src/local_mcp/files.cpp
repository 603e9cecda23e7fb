#include "local_mcp/files.h"

namespace local_mcp::files {
const char* origin_text(Origin o) { return o == Origin::Workspace ? "workspace" : o == Origin::Global ? "global" : "plugin"; }
nlohmann::ordered_json config_file_json(const ConfigFileView&) { return nlohmann::ordered_json::object(); }
}  // namespace local_mcp::files
