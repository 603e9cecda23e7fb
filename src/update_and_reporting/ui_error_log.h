#pragma once
// The front end's two logs in the application's log folder: its error-boundary records, one
// JSON line each, in "ui-errors.log" (moved aside to "ui-errors.log.1" once it passes 1 MiB),
// and its frame lines in "frames.log" (moved aside to "frames.log.1" once it passes 8 MiB). The
// folder is 0700 and the files 0600: what a page logs is the user's own.
//
// Thread-safety: appends are serialised by one lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace framework {
class App;
}

namespace update_and_reporting {

inline constexpr std::uintmax_t kRotateBytes = 8u * 1024 * 1024;
inline constexpr std::uintmax_t kUiErrorRotateBytes = 1024 * 1024;
inline constexpr std::size_t kMaxLineChars = 16000;
inline constexpr std::size_t kMaxFieldChars = 8000;
inline constexpr std::size_t kMaxLines = 2000;

// Each answers the path of the current log file.
base::Result<std::filesystem::path> log_frames(framework::App& app, const std::vector<std::string>& lines);
// The same into an explicit folder (tests).
base::Result<std::filesystem::path> log_frames_in(const std::filesystem::path& log_dir,
                                                  const std::vector<std::string>& lines);

struct UiError {
  std::string boundary;
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> component_stack;
};
base::Result<std::filesystem::path> log_ui_error(framework::App& app, const UiError& error);
base::Result<std::filesystem::path> log_ui_error_in(const std::filesystem::path& log_dir, const UiError& error,
                                                    std::string_view version, std::int64_t at_ms);

// The first `max_chars` characters (Unicode scalar values) of `line`.
std::string cut_to_chars(const std::string& line, std::size_t max_chars);

}  // namespace update_and_reporting
