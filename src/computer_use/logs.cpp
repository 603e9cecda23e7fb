/*
 * Appends single lines to two private log files and hands one of them, the activity log, back as
 * JSON. Writes go through append_line, which rotates, opens, narrows the rights and writes, and
 * gives up silently when the file cannot be opened. log_activity and cu_activity meet only in the
 * file named by activity_path: one adds an object per line, the other reads the lines from the
 * end. Nothing is kept in memory between calls.
 */
#include "computer_use/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/io_error.h"
#include "base/log_rotation.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "computer_use/computer_use.h"
#include "computer_use/pipeline.h"
#include "framework/app.h"
#include "framework/app_data_files.h"

namespace computer_use {
namespace {

// Appends in place to a file only this user may read; failures are swallowed.
template <class MakeLine>
void append_line(const std::filesystem::path& path, MakeLine make_line) {
  // Rotation has to come before the open, so that the descriptor belongs to the file that is
  // current afterwards.
  base::rotate_log_past(path, kLogRotateBytes);
  // The mode 0600 counts only when this call creates the file; an existing one keeps its rights
  // until narrow_to_owner. O_NOFOLLOW makes the open fail when the path itself is a symbolic link.
  const base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  (void)base::narrow_to_owner(fd.get());
  (void)base::write_all(fd.get(), make_line());
}

}  // namespace

base::Result<std::filesystem::path> app_data_dir(framework::App& app) {
  const auto& dir = app.paths().data_dir;
  if (dir.empty()) return base::fail("App-Datenverzeichnis nicht gefunden: unknown path");
  if (auto made = base::make_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::optional<std::filesystem::path> activity_path(framework::App& app) {
  auto data = app_data_dir(app);
  if (!data) return std::nullopt;
  const auto dir = *data / framework::app_data::kComputerUse;
  if (!base::make_private_dir(dir)) return std::nullopt;
  return dir / "activity.jsonl";
}

// The typed text, the coordinate and the scroll distances stay out of the line; of what was
// entered, only `keys` is recorded.
void log_activity(framework::App& app, std::string_view conversation_id, std::string_view product,
                  std::string_view tool, const ToolInput& input, const std::optional<std::string>& error) {
  if (tool == "computerListApps") return;
  const auto path = activity_path(app);
  if (!path) return;
  append_line(*path, [&] {
    nlohmann::json line = nlohmann::json::object();
    if (input.app) {
      line["app"] = *input.app;
    } else if (input.apps) {
      std::string joined;
      for (const auto& a : *input.apps) joined += (joined.empty() ? "" : ", ") + a;
      line["app"] = joined;
    } else {
      line["app"] = nullptr;
    }
    line["at"] = now_ms();
    line["conversationId"] = conversation_id;
    line["element"] = input.element ? nlohmann::json(*input.element) : nlohmann::json(nullptr);
    line["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
    line["keys"] = input.keys ? nlohmann::json(*input.keys) : nlohmann::json(nullptr);
    line["outcome"] = error ? "error" : "success";
    line["product"] = product;
    line["tool"] = tool;
    // nlohmann's object keeps its keys sorted, the order the line is read in.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  });
}

void cu_log(framework::App& app, std::string_view text) {
  const auto& dir = app.paths().log_dir;
  if (dir.empty() || !base::make_private_dir(dir)) return;
  append_line(dir / "computer-use.log", [&] { return std::to_string(now_ms()) + " " + std::string(text) + "\n"; });
}

nlohmann::ordered_json cu_activity(framework::App& app, std::optional<std::uint64_t> limit) {
  // No limit gives 200 and 5000 is cut to 1000; 0 stays 0 and yields an empty array.
  const std::uint64_t take = std::min<std::uint64_t>(limit.value_or(200), 1000);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  const auto path = activity_path(app);
  if (!path) return out;
  auto text = base::read_file(*path);
  // The text is checked as a whole, so one invalid byte anywhere gives an empty list.
  if (!text || !base::is_valid_utf8(*text)) return out;
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // The views in `lines` point into `text`, which must outlive them. A final newline adds no empty
  // line.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::uint64_t taken = 0;
  // A line counts toward the limit whether or not it parses.
  for (auto it = lines.rbegin(); it != lines.rend() && taken < take; ++it, ++taken) {
    auto parsed = nlohmann::ordered_json::parse(*it, nullptr, false);
    if (!parsed.is_discarded()) out.push_back(std::move(parsed));
  }
  return out;
}

void cu_clear_activity(framework::App& app) {
  const auto path = activity_path(app);
  if (!path) return;
  // With an error code, remove does not throw when a file is missing.
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  std::filesystem::remove(path->string() + ".1", ec);
}

}  // namespace computer_use
