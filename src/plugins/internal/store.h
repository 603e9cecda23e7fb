#pragma once
// The plugin store's places and its two files: installed_plugins.json in ~/.ambrel/plugins and
// plugin-approvals.json in the application-data folder, each a JSON object keyed by
// "<name>@local". Files are read strictly (typed fields, a field twice in a record refused,
// nothing after the object) and never repaired; they are written whole in the two-space layout,
// owner-only, through a unique temporary sibling that is synced and renamed over the file.
//
// Thread-safety: no state and no lock here; whoever changes a file holds `lock_state()`
// (state.h) from the read to the end of the write. Readers need no lock: a file is only ever
// replaced whole.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace framework {
class App;
}

namespace plugins {

inline constexpr std::string_view kInstalledFile = "installed_plugins.json";
inline constexpr std::string_view kApprovalsFile = "plugin-approvals.json";
inline constexpr std::string_view kDataFolder = "plugin-data";

struct Paths {
  std::filesystem::path root;      // <home>/.ambrel/plugins
  std::filesystem::path app_data;  // the application-data folder

  // Computed afresh, nothing created: home from HOME, else the account entry. "unknown path"
  // without a home or an application-data folder.
  [[nodiscard]] static base::Result<Paths> of(const framework::App& app);
  [[nodiscard]] static Paths at(const std::filesystem::path& home, const std::filesystem::path& app_data);

  [[nodiscard]] std::filesystem::path plugin_cache(std::string_view name) const;  // root/cache/local/<name>
  [[nodiscard]] std::filesystem::path install_dir(std::string_view name, std::string_view version) const;
  [[nodiscard]] std::filesystem::path data_dir(std::string_view name) const;  // app_data/plugin-data/<name>
  [[nodiscard]] std::filesystem::path installed_file() const;
  [[nodiscard]] std::filesystem::path approvals_file() const;
};

// "<name>@local".
[[nodiscard]] std::string entry_key(std::string_view name);

struct InstalledEntry {
  std::string version;
  std::string sha256;
  std::string scope;
  bool enabled = true;
  std::optional<std::string> install_path;
  std::optional<std::uint64_t> installed_at;
  friend bool operator==(const InstalledEntry&, const InstalledEntry&) = default;
};

struct ApprovalRecord {
  std::string hash;
  std::string content_sha256;
  std::string version;
  std::optional<std::uint64_t> approved_at;
  bool enabled = true;  // absent on reading: true
  friend bool operator==(const ApprovalRecord&, const ApprovalRecord&) = default;
};

// Keys in byte order, the order of a written file.
using InstalledMap = std::map<std::string, InstalledEntry>;
using ApprovalMap = std::map<std::string, ApprovalRecord>;

// A missing, empty or blank file is an empty map; another read failure its error text; content
// that is no store "<path> ist beschädigt: <reason> at line L column C". The file is left as it is.
// Defined for InstalledEntry and ApprovalRecord.
template <class Record>
[[nodiscard]] base::Result<std::map<std::string, Record>> read_map(const std::filesystem::path& path);

// The file's bytes: two-space layout, "{}" for an empty map, no final line feed.
[[nodiscard]] std::string map_text(const InstalledMap& map);
[[nodiscard]] std::string map_text(const ApprovalMap& map);

// Creates the parent folders, then replaces the file whole (0600, synced).
[[nodiscard]] base::Status write_map(const std::filesystem::path& path, const InstalledMap& map);
[[nodiscard]] base::Status write_map(const std::filesystem::path& path, const ApprovalMap& map);

// Whole seconds since 1970 on base::clock(); 0 before it.
[[nodiscard]] std::uint64_t now_secs();

}  // namespace plugins
