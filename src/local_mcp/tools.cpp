// Stand-in until built.
#include "local_mcp/tools.h"

namespace local_mcp {
std::string hex_prefix(std::string_view, std::size_t) { return {}; }
std::string exposed_tool_name(std::string_view, std::string_view) { return {}; }
std::optional<McpTool> tool_from_listing(std::string_view, const nlohmann::json&) { return std::nullopt; }
std::vector<McpTool> carry_over(const std::vector<McpTool>& tools, std::string_view) { return tools; }
base::Result<std::vector<McpTool>> list_tools(Connection&, std::string_view, LocalMcpState&, const std::string&) { return base::fail("not built yet"); }
base::Status store_tools(framework::App&, LocalMcpState&, const std::string&, const std::vector<McpTool>&, const std::string&) { return base::fail("not built yet"); }
nlohmann::ordered_json view_of(LocalMcpState&, const ServerConfig&) { return nlohmann::ordered_json::object(); }
base::Result<nlohmann::ordered_json> list_inner(framework::App&, LocalMcpState&) { return base::fail("not built yet"); }
nlohmann::ordered_json call_outcome_json(const CallOutcome&) { return nlohmann::ordered_json::object(); }
CallOutcome error_outcome(std::string) { return {}; }
CallOutcome shape_result(const nlohmann::json&) { return {}; }
CallOutcome call_inner(framework::App&, LocalMcpState&, const std::string&, const nlohmann::json&, std::optional<double>) { return {}; }
base::Result<TestInput> test_input_from_json(std::string_view) { return base::fail("not built yet"); }
nlohmann::ordered_json test_outcome_json(const TestOutcome&) { return nlohmann::ordered_json::object(); }
TestOutcome test_inner(framework::App&, LocalMcpState&, const TestInput&) { return {}; }
}  // namespace local_mcp
