#pragma once
// Sharing folders with a workspace: the one registration step every road ends in (chooser,
// drop, confirmed question, start-up restore), the protected-location refusal, the folder
// chooser, the native two-button question and the shared-root tests of the file tools.
//
// Thread-safety: register_root takes the roots lock only while adding the folder and starts the
// watch on a detached thread; pick_folder_dialog and ask_native wait for the main thread, so they
// must run on the blocking pool, never on the main thread.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/dialogs/dialogs.h"
#include "workspace_access/access_state.h"
#include "workspace_access/watcher_state.h"

namespace framework {
class App;
}

namespace workspace_access {

struct ZorivuFolder {
  std::filesystem::path path;
  std::string name;
  bool is_network = false;

  [[nodiscard]] static ZorivuFolder of(const std::filesystem::path& canonical);
  // {"path":…,"name":…,"isNetwork":…}
  [[nodiscard]] std::string to_json() const;
};
[[nodiscard]] std::string folders_json(const std::vector<ZorivuFolder>& folders);

inline constexpr std::string_view kFolderDoesNotExist = "Der gewählte Ordner existiert nicht.";

// Canonical path, directory, protection, then the root; a new root gets its stale temporaries
// swept and its watch started.
[[nodiscard]] base::Result<ZorivuFolder> register_root(const ScopedRoots& view, ZorivuWatcher* watcher,
                                                       const std::filesystem::path& folder);
[[nodiscard]] base::Status reject_protected_share(const ScopedRoots& view, const std::filesystem::path& canonical);

// Removes ".zorivu-tmp-" files (never folders or links) directly in `folder` that were last
// modified more than a day before `now`.
void remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);

// The first existing folder of `start_at` and its ancestors; none for a relative path.
[[nodiscard]] std::optional<std::filesystem::path> chooser_start(const std::optional<std::string>& start_at);
[[nodiscard]] base::Result<platform::dialogs::FolderAnswer> pick_folder_dialog(
    framework::App& app, const std::optional<std::filesystem::path>& start);

[[nodiscard]] bool is_shared_root(const ScopedRoots& view, const std::filesystem::path& path);
[[nodiscard]] bool contains_shared_root(const ScopedRoots& view, const std::filesystem::path& folder);

// The native question; true only for the confirm button. Never call it on the main thread.
[[nodiscard]] bool ask_native(framework::App& app, const platform::dialogs::Question& question);
[[nodiscard]] bool main_window_visible(const framework::App& app);

// The dialogs pick_folder_dialog and ask_native show, handed over by the application at start-up;
// until then (and with nullptr) every dialog is cancelled.
void use_dialogs(std::shared_ptr<platform::dialogs::DialogService> service);

}  // namespace workspace_access
