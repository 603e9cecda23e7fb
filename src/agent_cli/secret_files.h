#pragma once
// What one agent run gets from its model access: environment variables and owner-only credential
// files in a private folder of the cache folder. Subscription access needs nothing; the
// organisation kinds are served here by a stand-in until the model-access subsystem keeps the
// real credentials: their variables and the service-account file are fixed test values that
// grant nothing ("org_api_key": ZIRURUDEZ_API_KEY; "org_cloud": the Vertex variables and a
// "vertex.json" key file named by GOOGLE_APPLICATION_CREDENTIALS). No real secret is read.
//
// Thread-safety: any thread; blocking file work (call from the blocking pool).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace framework {
class App;
}

namespace vizari_cli_access {

enum class AccessKind { Subscription, OrgApiKey, OrgCloud };

// "subscription", "org_api_key", "org_cloud"; nothing for any other text.
[[nodiscard]] std::optional<AccessKind> access_kind_from(std::string_view text);
[[nodiscard]] std::string_view access_kind_name(AccessKind kind);

struct AccessEnv {
  std::vector<std::pair<std::string, std::string>> set;  // in order
  std::vector<std::filesystem::path> files;              // the caller deletes them
  AccessKind kind = AccessKind::Subscription;
};

// The environment of one run, or an error text beginning with a model-access code.
[[nodiscard]] base::Result<AccessEnv> access_env(const framework::App& app, AccessKind kind);

// "<cache>/vizari-cli-credentials"; its first call in a run empties it. Nothing when there is no
// cache folder. Remembered for the rest of the run.
[[nodiscard]] std::optional<std::filesystem::path> secret_file_dir(const framework::App& app);
// The folder, when a call above located it during this run.
[[nodiscard]] std::optional<std::filesystem::path> located_secret_file_dir();

// A new file "<pid>-<counter>.<name>" (0600, created exclusively) in the 0700 folder, or
// "Die Zugangsdaten konnten nicht abgelegt werden: {}".
[[nodiscard]] base::Result<std::filesystem::path> write_secret_file(const framework::App& app, std::string_view name,
                                                                    std::string_view content);
// Deletes each file; failures are ignored.
void remove_secret_files(const std::vector<std::filesystem::path>& paths);

}  // namespace vizari_cli_access
