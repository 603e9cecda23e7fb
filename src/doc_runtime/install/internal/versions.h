#pragma once
// A component's version folders below the runtime root: the ".installed" marker of a staged
// version, its activation (staging folder renamed into place, then current.json replaced in one
// atomic step, so readers see the old or the new version, never a half-filled one), the removal
// of every other version, and the small folder operations with their German error texts.
//
// Thread-safety: stateless; one install per component works on its folder at a time.

#include <atomic>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "doc_runtime/blocking.h"
#include "base/wake_fd.h"
#include "doc_runtime/internal/error.h"
#include "doc_runtime/install/install.h"
#include "doc_runtime/protocol/internal/manifest.h"

namespace doc_runtime::install {

// io_error "{context}: {error}".
[[nodiscard]] DocRuntimeError io_error(std::string_view context, std::string_view error);
// Creates the folder with its parents (0777 before the umask); io_error "Ordner konnte nicht
// angelegt werden: …".
[[nodiscard]] DocResult<std::filesystem::path> ensure_dir(const std::filesystem::path& dir);
// Removes the folder tree, never through a link; absent is success; io_error "Ordner konnte nicht
// gelöscht werden: …".
[[nodiscard]] DocResult<void> remove_dir_if_exists(const std::filesystem::path& dir);

// The marker's pretty JSON (two-space indentation, keys version, files, entry, kernelCmdline,
// protocolVersion, sizeBytes).
[[nodiscard]] std::string marker_json(const Marker& marker);
// Written to <staging>/.installed; io_error "Installationsvermerk konnte nicht geschrieben werden: …".
[[nodiscard]] DocResult<void> write_marker(const std::filesystem::path& staging, const Marker& marker);

class Reporter;

// Unpacks the downloaded files (paired with the platform's files in order) into `staging`,
// publishing extract progress, then writes the marker: sizeBytes is the sum of rawSize for the
// vm, the platform's installedSize for local; protocolVersion is always 1.
[[nodiscard]] DocResult<void> unpack_all(const std::filesystem::path& staging,
                                         std::span<const std::filesystem::path> downloads,
                                         const doc_runtime::protocol::manifest::PlatformEntry& platform, bool is_vm,
                                         std::string_view version, const base::CancelFlag& cancel, Reporter& reporter);
// The marker unpack_all writes.
[[nodiscard]] Marker marker_for(const doc_runtime::protocol::manifest::PlatformEntry& platform, bool is_vm,
                                std::string_view version);

// Keep leaves the other versions for the caller to remove once the new one proved itself.
enum class OldVersions { Remove, Keep };

// Moves <component dir>/<version>.staging to <component dir>/<version>, names it in current.json,
// discards the partial downloads and (Remove) every other version. A set cancel flag before the
// move removes the staging folder and fails with cancelled.
[[nodiscard]] DocResult<void> activate(const std::filesystem::path& component_dir, std::string_view version,
                                       const base::CancelFlag& cancel, std::span<const std::filesystem::path> partials,
                                       OldVersions old_versions);

// Every folder of the component folder other than `keep` goes (links are not followed); files such
// as current.json stay. Never fails.
void remove_old_versions(const std::filesystem::path& component_dir, std::string_view keep);

// current.json's compact text {"version":"…"}.
[[nodiscard]] std::string current_json(std::string_view version);
// Writes current.json; io_error "current.json konnte nicht geschrieben werden: …".
[[nodiscard]] DocResult<void> write_current(const std::filesystem::path& component_dir, std::string_view version);

}  // namespace doc_runtime::install
