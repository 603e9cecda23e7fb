#pragma once
// Handing files and URLs to other programs through GIO: the default handler of a URI's type,
// a program started through its desktop file, and showing an item in the file manager
// (org.freedesktop.FileManager1.ShowItems, else its parent folder opened). Launched programs
// are not our children to wait for: they outlive us.
//
// Thread-safety: every function may be called from any thread; each blocks until the launch
// was handed to the system (ShowItems waits at most 2 s).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform::opener {

// A local path becomes its file URI; anything else is taken as a URI.
[[nodiscard]] base::Status open_with_default(std::string_view path_or_uri);
// Starts the program of `desktop_file` with the one path or URI.
[[nodiscard]] base::Status open_with_desktop_file(const std::filesystem::path& desktop_file,
                                                  std::string_view path_or_uri);
[[nodiscard]] base::Status reveal(const std::filesystem::path& item);

// The folders desktop files are looked up in: $XDG_DATA_HOME/applications (else
// ~/.local/share/applications), then each $XDG_DATA_DIRS entry's applications folder (else
// /usr/local/share and /usr/share).
[[nodiscard]] std::vector<std::filesystem::path> application_folders();
// The first "<id>.desktop" of `ids` found in application_folders(), in folder order.
[[nodiscard]] std::optional<std::filesystem::path> find_desktop_file(const std::vector<std::string>& ids);

}  // namespace platform::opener
