#pragma once
// The files a self-update keeps in the application-data folder: the staged package and its
// record (folder "staged-update"), the install report and the quit marker; and the version
// comparison that decides what counts as newer.
//
// Everything is opened relative to the application-data folder without following links: the
// staged folder is 0700 and every file in it and every report is 0600, written to a unique
// temporary sibling and renamed, so a reader sees the old file or the new one.
//
// Thread-safety: stateless functions; AutoUpdateState's flags keep writers apart.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/result.h"
#include "base/unique_fd.h"

namespace framework {
class App;
}

namespace update_and_reporting {

struct StagedMeta {
  std::string version;
  std::string signature;
  std::uint64_t size = 0;
  std::uint32_t attempts = 0;
};

struct InstallAttempt {
  std::string trigger;  // "startup" or "quit"
  std::string from_version;
  std::string to_version;
  std::uint32_t attempt = 0;
  std::optional<std::string> error;
};

struct QuitMarker {
  std::string version;
  std::uint64_t written_at = 0;  // seconds since the epoch
};

using VersionCore = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
[[nodiscard]] std::optional<VersionCore> version_core(std::string_view text);
// True only when both have a core and the candidate's is greater.
[[nodiscard]] bool is_newer(std::string_view candidate, std::string_view current);

// The application's own version, e.g. "0.16.5".
const std::string& running_version();

// The application-data folder, or nothing when it is unknown.
std::optional<std::filesystem::path> data_dir(const framework::App& app);

// Record texts (compact, keys in the record's order) and their readers; a reader answers
// nothing for a text that does not parse, lacks a required key or has a wrong type.
std::string meta_json(const StagedMeta& meta);
std::optional<StagedMeta> parse_meta(std::string_view text);
std::string report_json(const InstallAttempt& report);
std::optional<InstallAttempt> parse_report(std::string_view text);
std::optional<QuitMarker> parse_quit_marker(std::string_view text);

// The staged folder under `data_dir`, opened (and with Create made 0700) without following a
// link; nothing when it is missing or is not a real folder of this user.
enum class CreateStage { No, Yes };
[[nodiscard]] base::Result<base::UniqueFd> open_stage(const std::filesystem::path& data_dir, CreateStage create);
// The same for any private folder `name` of this program under `parent_dir`.
[[nodiscard]] base::Result<base::UniqueFd> open_own_folder(const std::filesystem::path& parent_dir,
                                                           std::string_view name, CreateStage create);

// A whole file relative to `dir_fd`, not through a link, at most `limit` bytes.
[[nodiscard]] base::Result<std::string> read_file_at(int dir_fd, std::string_view name, std::uint64_t limit = 1u << 20);
// `bytes` as `name` in `dir_fd`: 0600, a unique temporary sibling, flushed, renamed over.
[[nodiscard]] base::Status write_atomic_at(int dir_fd, std::string_view name, std::string_view bytes);

std::optional<StagedMeta> read_meta(int stage_fd);
[[nodiscard]] base::Status write_meta(int stage_fd, const StagedMeta& meta);
// True when "update.bin" is there and exactly `meta.size` bytes long.
bool bytes_complete(int stage_fd, const StagedMeta& meta);

// Removes the staged folder (errors ignored).
void remove_stage(const std::filesystem::path& data_dir);

// The report and quit marker beside the staged folder.
void write_report(const framework::App& app, const InstallAttempt& report);
std::optional<InstallAttempt> read_report(const std::filesystem::path& data_dir);

}  // namespace update_and_reporting
