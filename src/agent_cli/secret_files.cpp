// Stand-in until the credential files land.
#include "agent_cli/secret_files.h"

namespace vizari_cli_access {

std::optional<std::filesystem::path> secret_file_dir(const framework::App&) { return std::nullopt; }
std::optional<std::filesystem::path> located_secret_file_dir() { return std::nullopt; }

}  // namespace vizari_cli_access
