#pragma once
// Saving a file from outside the granted folders (an output of the document runtime) into a granted
// folder of a scope, by the workspace's rules: the target resolved for writing, no link, no folder,
// no existing file unless overwriting, an allowed file type, at most 64 MB; the old file backed up
// to file history, the new one written through a temporary sibling and one rename. Each save
// reports itself with "zorivu-fs-event", failures too.
//
// Thread-safety: stateless; run on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "fs_records/file_record.h"
#include "workspace_access/access_state.h"
#include "workspace_core/scope.h"

namespace documents {

inline constexpr std::uint64_t kSaveLimit = 67'108'864;

// The extensions a download or a save may have: "Dieser Dateityp wird nicht gespeichert. Erlaubt sind: …."
[[nodiscard]] base::Status check_download_extension(const std::filesystem::path& target);

// The source is opened once, without following a link and without blocking, and must be a
// regular file; what is copied is what was checked, and never more than the limit.
[[nodiscard]] base::Result<fs_records::ZorivuFileInfo> save_local_file_into_scope(
    framework::App& app, const workspace_access::ScopedRoots& roots, workspace_core::Scope scope,
    const std::filesystem::path& source, std::string_view target, bool overwrite, std::string_view tool);

}  // namespace documents
