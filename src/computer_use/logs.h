#pragma once
// The two logs of computer use: the activity log, one JSON line per tool request of the agent,
// which the front end reads and clears, and the diagnostic log of the indicator, pointer,
// watcher and permissions, which nothing reads back. Both are private to the user (0600 in
// 0700 folders) and rotate once above 2 MiB. Logging never fails its caller.
//
// Thread-safety: any thread; every call opens, appends and closes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace framework {
class App;
}

namespace computer_use {

struct ToolInput;

inline constexpr std::uintmax_t kLogRotateBytes = 2'097'152;

// The application-data folder, created (0700) when missing.
[[nodiscard]] base::Result<std::filesystem::path> app_data_dir(framework::App& app);
// "<data>/computer-use/activity.jsonl", its folder created; none when that fails.
[[nodiscard]] std::optional<std::filesystem::path> activity_path(framework::App& app);

// One activity line for a finished request: `error` set when it failed.
void log_activity(framework::App& app, std::string_view conversation_id, std::string_view product,
                  std::string_view tool, const ToolInput& input, const std::optional<std::string>& error);
// One diagnostic line: the wall-clock ms, a blank and the text.
void cu_log(framework::App& app, std::string_view text);

// The newest `limit` entries (200 when none, at most 1000), newest first.
[[nodiscard]] nlohmann::ordered_json cu_activity(framework::App& app, std::optional<std::uint64_t> limit);
void cu_clear_activity(framework::App& app);

}  // namespace computer_use
