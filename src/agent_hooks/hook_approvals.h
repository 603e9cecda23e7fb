#pragma once
// What opens the gates of a settings file's hooks: the approvals by hash in the application's
// hook-approvals.json, the folders the front end trusts, and the organisation's two switches.
// Hook runs, the approval commands and the settings commands read and record through here.
//
// Thread-safety: every function may be called from any thread. Changes of the approvals file
// are serialised by one process-wide lock; readers need none, since the file is only ever
// replaced whole by a rename. The switches and the trusted folders are the application's
// `HookPolicy` (a managed state): the folders have a lock of their own, the switches are
// atomics. None of the state is persisted except the approvals file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_settings/settings_files.h"
#include "hook_policy/hook_policy.h"
#include "base/guarded.h"
#include "base/result.h"
#include "framework/app_data_files.h"

namespace framework {
class App;
}

namespace agent_hooks {

struct HookApproval {
  std::string hash;
  std::uint64_t approved_at = 0;  // milliseconds since the Unix epoch
  bool operator==(const HookApproval&) const = default;
};

struct HookApprovals {
  std::map<std::string, HookApproval> files;  // key: the settings file's path as the approver gave it
  [[nodiscard]] std::optional<std::string> hash_for(std::string_view path) const;
};

// <app data>/hook-approvals.json, the application-data folder created first.
[[nodiscard]] base::Result<std::filesystem::path> approvals_path(const framework::App& app);
[[nodiscard]] base::Result<std::filesystem::path> approvals_path_in(const std::filesystem::path& data_dir);

// Never fails: a missing, unreadable or damaged file reads as no approvals.
[[nodiscard]] HookApprovals read_approvals(const std::filesystem::path& path);
// Whether the file exists but reads as no approvals because it is damaged or unreadable.
[[nodiscard]] bool approvals_damaged(const std::filesystem::path& path);
// The two-space text of the file, members of a record in the order hash, approvedAt.
[[nodiscard]] std::string approvals_text(const HookApprovals& approvals);
// Writes the file privately (0600) and atomically.
[[nodiscard]] base::Status write_approvals(const std::filesystem::path& path, const HookApprovals& approvals);

struct RecordApproval {
  std::string path;
  std::string hash;
};
struct RemoveApproval {
  std::string path;
};
// One read-modify-write under the process-wide lock. A damaged file is first kept beside as
// hook-approvals.json.damaged (one "[hooks]" line says so), so nothing in it is lost.
[[nodiscard]] base::Status update_approvals(const std::filesystem::path& path, const RecordApproval& change);
[[nodiscard]] base::Status update_approvals(const std::filesystem::path& path, const RemoveApproval& change);

using agent_settings::SettingsSource;
using agent_settings::source_name;

struct KnownSettingsFile {
  SettingsSource source;
  std::filesystem::path folder;  // the fence: the home's .ambrel folder, or the project root
};
// The user's file (home/.ambrel/settings.json) or a project's settings.json/settings.local.json,
// compared by components; nothing for any other path.
[[nodiscard]] std::optional<KnownSettingsFile> settings_file_of(const std::filesystem::path& path,
                                                                const std::vector<std::filesystem::path>& roots,
                                                                const std::optional<std::filesystem::path>& home);

// The file's current hooks hash over the path as given; nothing when the file is missing or has
// no hooks; the reader's text when it is refused or no JSON object.
[[nodiscard]] base::Result<std::optional<std::string>> current_hooks_hash(const std::filesystem::path& path,
                                                                          const std::filesystem::path& folder);

// Records the file's current hooks hash as approved and gives it; nothing (and nothing recorded)
// when the file is missing or has no hooks.
[[nodiscard]] base::Result<std::optional<std::string>> approve_current_hooks(const std::filesystem::path& approvals,
                                                                             const std::filesystem::path& path,
                                                                             const std::filesystem::path& folder);

// The body of hooks_approve: records `hash` for `path` only while it is the file's current one.
[[nodiscard]] base::Status approve(const std::filesystem::path& approvals, const std::string& path,
                                   const std::string& hash, const std::vector<std::filesystem::path>& roots,
                                   const std::optional<std::filesystem::path>& home);

}  // namespace agent_hooks
