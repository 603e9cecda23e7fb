#pragma once
// The front end's frame log: lines appended to "frames.log" in the application's log
// folder, which is moved aside to "frames.log.1" once it passes 8 MiB. The folder is 0700 and
// the file 0600.
//
// Thread-safety: appends are serialised by one lock.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace framework {
class App;
}

namespace ui_error_log {

inline constexpr std::uintmax_t kRotateBytes = 8u * 1024 * 1024;
inline constexpr std::size_t kMaxLineChars = 16000;

base::Status log_frames(framework::App& app, const std::vector<std::string>& lines);
// The same into an explicit folder (tests).
base::Status log_frames_in(const std::filesystem::path& log_dir, const std::vector<std::string>& lines);

// The first `max_chars` characters (Unicode scalar values) of `line`.
std::string cut_to_chars(const std::string& line, std::size_t max_chars);

}  // namespace ui_error_log
