#pragma once
// The quick check of one file after an edit: the project's own eslint for JavaScript and
// TypeScript, ruff for Python, gofmt for Go. Each runs with a 5 s limit in a process group of
// its own, with at most 4 MiB kept per output stream, and reports at most 40 lines of at most
// 300 characters. A check that cannot run reports "clean", never an error.
//
// Thread-safety: no state between calls; run_check blocks its caller (a blocking-pool thread)
// and owns the two reader threads it starts.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace workspace_access {
class ScopedRoots;
}

namespace terminals {

inline constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxReportLines = 40;
inline constexpr std::size_t kMaxReportBytes = 4095;
inline constexpr std::size_t kMaxLineChars = 300;

struct PostEditDiagnostics {
  std::string tool;
  std::string status;  // "issues", "clean" or "timedOut"
  std::string output;
  bool truncated = false;
};

[[nodiscard]] std::string to_json(const std::optional<PostEditDiagnostics>& result);

struct CheckCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
};

struct CheckOutcome {
  enum class Kind { Failed, TimedOut, Finished };
  Kind kind = Kind::Failed;
  std::string stdout_text;
  std::string stderr_text;
  bool exited_normally = false;
  int exit_code = 0;
  bool truncated = false;
};

[[nodiscard]] std::optional<PostEditDiagnostics> diagnose(const workspace_access::ScopedRoots& view,
                                                          std::string_view path, bool allow_project_tools,
                                                          bool folder_trusted,
                                                          const std::vector<std::string>& skip_tools);

[[nodiscard]] std::optional<PostEditDiagnostics> eslint(const std::filesystem::path& project_root,
                                                        const std::filesystem::path& file);
[[nodiscard]] std::optional<PostEditDiagnostics> ruff(const std::filesystem::path& file,
                                                      const std::filesystem::path& cwd);
[[nodiscard]] std::optional<PostEditDiagnostics> gofmt(const std::filesystem::path& file,
                                                       const std::filesystem::path& cwd);

// The time limit is a parameter only so tests need not wait 5 s.
[[nodiscard]] CheckOutcome run_check(const CheckCommand& command,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

[[nodiscard]] std::optional<PostEditDiagnostics> report_with_overflow(std::string_view tool,
                                                                      const std::vector<std::string>& raw_lines,
                                                                      bool truncated);
// Trailing white space trimmed, empty lines dropped, each clipped.
[[nodiscard]] std::vector<std::string> prepare_report_lines(const std::vector<std::string>& raw_lines);
// Line-feed separated (a CR before the LF dropped, no empty last line), path prefix removed.
[[nodiscard]] std::vector<std::string> split_report_lines(std::string_view text, const std::filesystem::path& file,
                                                          const std::filesystem::path& base);

[[nodiscard]] bool has_eslint_config(const std::filesystem::path& folder);
[[nodiscard]] std::optional<std::filesystem::path> eslint_binary(const std::filesystem::path& folder);
// The report lines of eslint's JSON output; nothing when it is not JSON.
[[nodiscard]] std::optional<std::vector<std::string>> eslint_report_lines(std::string_view stdout_text);

[[nodiscard]] std::string clip_line(std::string_view line);
[[nodiscard]] std::string without_path_prefix(std::string_view line, const std::filesystem::path& file,
                                              const std::filesystem::path& base);

}  // namespace terminals
