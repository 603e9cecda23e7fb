#pragma once
// The folder for the program's short-lived private files (a run's working-folder note, a
// fallback start-up folder): the application's runtime folder, made 0700 and kept only when it
// is a real folder of this user's; the temporary folder otherwise.
//
// Thread-safety: safe from any thread; each call checks the folder afresh.

#include <filesystem>

namespace framework {

struct AppPaths;

[[nodiscard]] std::filesystem::path private_temp_dir(const AppPaths& paths);

}  // namespace framework
