#pragma once
// The file paths on the desktop clipboard: the "text/uri-list" target, else the file manager's
// "x-special/gnome-copied-files"; only file: URIs count, percent-decoded. Without a display the
// clipboard holds nothing.
//
// Thread-safety: request_file_paths must be called on the main thread and answers there; the
// parsers are pure functions.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::clipboard {

// Answers `done` once, on the main thread, possibly after the call returned.
void request_file_paths(std::function<void(std::vector<std::string>)> done);

// Lines of a URI list ("#" comments and blank lines skipped) that are local file: URIs.
[[nodiscard]] std::vector<std::string> paths_from_uri_list(std::string_view text);
// "copy\nfile:///a\n…" or "cut\n…": the file: URIs after the first line.
[[nodiscard]] std::vector<std::string> paths_from_copied_files(std::string_view text);

}  // namespace platform::clipboard
