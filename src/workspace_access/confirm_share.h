#pragma once
// The third road to a share: a folder that is neither approved nor a root is put to the user in
// a native two-button question. One question at a time in the whole process (the lock is tried,
// never waited for), a refusal is remembered for 60 s by the application's known roots on the
// injectable monotonic clock, and a folder swapped for another while the question was open is
// not shared. Also the restore of folders that were shared before an update, asked once per
// installation.
//
// Thread-safety: everything here may block on a dialog; call it on the blocking pool.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/dialogs/dialogs.h"
#include "workspace_access/known_roots.h"
#include "workspace_access/sharing.h"

namespace workspace_access {

using Asker = std::function<bool(const std::filesystem::path& canonical)>;

[[nodiscard]] base::Result<ZorivuFolder> confirm_share_folder(const ScopedRoots& view, ZorivuWatcher* watcher,
                                                              ZorivuKnownRoots& known, const std::string& path,
                                                              const Asker& ask);
[[nodiscard]] std::optional<ZorivuFolder> share_confirmed_root(const ScopedRoots& view, ZorivuWatcher* watcher,
                                                               ZorivuKnownRoots& known,
                                                               const std::filesystem::path& canonical);

// The path as text with control and bidirectional-formatting characters replaced by "?".
[[nodiscard]] std::string dialog_safe_text(const std::filesystem::path& path);
// The question of a share in the language ("de" exactly is German).
[[nodiscard]] platform::dialogs::Question share_question(workspace_core::Scope scope,
                                                         const std::filesystem::path& folder,
                                                         std::string_view language);

// Start-up: registers the approved folders (each on its own thread), moves zorivu folders that
// became protected to the held-back list and releases held-back ones that no longer are.
void restore_known_roots(const ZorivuState& state, ZorivuWatcher* watcher, ZorivuKnownRoots& known);

[[nodiscard]] std::vector<std::filesystem::path> restorable_dropped_roots(const ScopedRoots& view,
                                                                          const ZorivuKnownRoots& known,
                                                                          const std::vector<std::string>& candidates);
[[nodiscard]] std::string restore_dialog_line(const std::filesystem::path& folder,
                                              const std::optional<std::filesystem::path>& home, bool german);
[[nodiscard]] platform::dialogs::Question restore_question(const std::vector<std::filesystem::path>& folders,
                                                           const std::optional<std::filesystem::path>& home,
                                                           std::string_view language);
// The one-time question; `ask` shows it. Records the answer in the flag and the marker file.
[[nodiscard]] std::vector<ZorivuFolder> restore_dropped_roots(
    const ScopedRoots& view, ZorivuWatcher* watcher, ZorivuKnownRoots& known,
    const std::vector<std::string>& candidates, const std::function<bool(const platform::dialogs::Question&)>& ask,
    const std::optional<std::filesystem::path>& home, std::string_view language);

inline constexpr std::string_view kRestoreMarkerFile = framework::app_data::kDroppedRootsRestored;

}  // namespace workspace_access
