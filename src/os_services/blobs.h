#pragma once
// Saving bytes of the front end where the user chooses, and opening them with the default
// program of their type. Opened blobs go to a private folder of ours (never the shared /tmp):
// $XDG_RUNTIME_DIR/dev.ambrel.desktop/ambrel-preview, else "ambrel-preview-<uid>" in the
// temporary folder; it must be a real folder owned by us with mode 0700. Each request gets a
// fresh folder "<pid>-<n>"; folders older than a day are swept on a later open.
//
// Thread-safety: pick_save_path is awaited from a task; the rest blocks and runs on the blocking
// pool. The request counter is atomic; write_chosen_file waits for the file's other writers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/task.h"

namespace framework {
class App;
}

namespace os_services {

inline constexpr std::string_view kNotOpenable =
    "Dieser Dateityp kann nicht direkt geöffnet werden. Bitte zuerst speichern und dann selbst öffnen.";
inline constexpr std::string_view kUrlPath = "URL-Pfade werden nicht unterstützt";

// The lower-cased extension after the last dot of the final component; none when the only dot
// is the first character.
std::optional<std::string> save_extension(std::string_view name);

// Shows the save dialog on the main thread; the chosen path, or nullopt when cancelled.
framework::Awaitable<base::Result<std::optional<std::filesystem::path>>> pick_save_path(framework::App& app,
                                                                                        std::string suggested);

// The blocking write of bytes to a path the save dialog chose: whole or not at all, and under the
// file's write lock (the application's), so it never lands inside another write of that file.
[[nodiscard]] base::Status write_chosen_file(const framework::App& app, const std::filesystem::path& target,
                                             std::string_view bytes);

[[nodiscard]] base::Status ensure_openable_extension(std::string_view name);
// The final component of `file_name`, or "download".
std::string blob_name(std::string_view file_name);

// The private base folder, created when missing; refused unless it is ours and 0700.
[[nodiscard]] base::Result<std::filesystem::path> preview_base(const framework::App& app);
// Removes entries modified more than 24 h before `now`, never following a link; silent.
void sweep_stale_preview_dirs(const std::filesystem::path& folder, std::int64_t now_seconds);
std::string next_preview_dir_name();

// The blocking body of open_blob_with_default_app.
[[nodiscard]] base::Status open_blob(const framework::App& app, std::string_view file_name, std::string_view bytes);

}  // namespace os_services
