#pragma once
// Where a server's diagnostic lines go: the error tail of its runtime entry, its own log file
// "mcp-server-<name>.log" and the lifecycle log "mcp.log" in the MCP log folder; and the
// redaction of secret values from every such line.
//
// Thread-safety: safe from any thread; push_stderr takes the runtime table's lock briefly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace framework {
class App;
}

namespace local_mcp {

class LocalMcpState;

inline constexpr std::uintmax_t kLogRotateBytes = 5 * 1024 * 1024;

// The text with every occurrence of each value longer than 3 bytes replaced by "***". Where
// occurrences of two values overlap (one containing the other, or sharing a stretch) the whole
// stretch becomes one "***", so no value shows in part whatever the list's order.
[[nodiscard]] std::string redact(std::string_view text, const std::vector<std::string>& secrets);
// The application's log folder joined with "mcp", created with its parents (0700, as the program's
// other log folders; folders that exist keep their modes); none when unavailable.
[[nodiscard]] std::optional<std::filesystem::path> log_dir(framework::App& app);
// The home folder, or none.
[[nodiscard]] std::optional<std::filesystem::path> home_dir(framework::App& app);
// "mcp-server-<name>.log" in log_dir; none without it, or for a name holding "/" or NUL.
[[nodiscard]] std::optional<std::filesystem::path> server_log_path(framework::App& app, std::string_view name);
// Appends the line and a line feed; a file above 5 MiB moves to "<name>.1" first. Failures ignored.
void append_log(const std::filesystem::path& path, std::string_view line);
// "<seconds> [<name>] <text>" to mcp.log; nothing without a log folder.
void lifecycle_log(framework::App& app, std::string_view name, std::string_view text);
// Appends to the id's error tail, dropping the oldest line at kStderrTailLines.
void push_stderr(LocalMcpState& state, const std::string& id, std::string line);
// The last `n` lines of the id's tail, oldest first (the entry is made when missing).
[[nodiscard]] std::vector<std::string> stderr_tail(LocalMcpState& state, const std::string& id, std::size_t n);

// The handling of one diagnostic line of a server: redact, log file, error tail.
struct LineTarget {
  LocalMcpState* state = nullptr;
  std::string id;
  std::vector<std::string> secrets;
  std::optional<std::filesystem::path> log_path;
  void operator()(std::string_view line) const;
};

}  // namespace local_mcp
