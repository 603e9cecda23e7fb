#pragma once
// The folder of the agent program's credential files.
//
// Thread-safety: any thread.

#include <filesystem>

namespace vizari_cli_access {
// Its first call empties the folder; this build writes no credential files yet, so there is
// no folder.
inline std::filesystem::path secret_file_dir() { return {}; }
}  // namespace vizari_cli_access
