// Stand-in until built.
#include "local_mcp/logs.h"

namespace local_mcp {
std::string redact(std::string_view text, const std::vector<std::string>&) { return std::string(text); }
std::optional<std::filesystem::path> log_dir(framework::App&) { return std::nullopt; }
std::optional<std::filesystem::path> home_dir(framework::App&) { return std::nullopt; }
std::optional<std::filesystem::path> server_log_path(framework::App&, std::string_view) { return std::nullopt; }
void append_log(const std::filesystem::path&, std::string_view) {}
void lifecycle_log(framework::App&, std::string_view, std::string_view) {}
void push_stderr(LocalMcpState&, const std::string&, std::string) {}
std::vector<std::string> stderr_tail(LocalMcpState&, const std::string&, std::size_t) { return {}; }
void LineTarget::operator()(std::string_view) const {}
}  // namespace local_mcp
