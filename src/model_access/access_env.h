#pragma once
// What one agent run gets from its model access: environment variables built from the stored
// organisation credentials, and owner-only credential files in the private folder
// "<cache>/vizari-cli-credentials". The folder is emptied at the application's first use (the
// set-up step makes that use; the application's `SecretFileDir` remembers it), each run's files
// are removed by their caller, and the folder is removed at exit. Links are never followed into
// or out of the folder.
//
// Thread-safety: any thread; every call blocks on the keyring or the disk (blocking pool only).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/result.h"
#include "model_access/access_credentials.h"

namespace framework {
class App;
}

namespace model_access {

struct AccessEnv {
  std::vector<std::pair<std::string, std::string>> set;  // the variables, in order
  std::vector<std::filesystem::path> files;              // the caller deletes them
  AccessKind kind = AccessKind::Subscription;
};

// The environment of one run, or an error text beginning with a model-access code. The
// organisation kinds read the keyring while holding the process-wide keychain lock;
// "subscription" touches neither the keyring nor the lock.
[[nodiscard]] base::Result<AccessEnv> access_env(const framework::App& app, AccessKind kind);
// The same on a given store; the caller holds the keychain lock.
[[nodiscard]] base::Result<AccessEnv> access_env_blocking(const framework::App& app, AccessKind kind,
                                                          SecretStore& store);

// The application's credential folder once located (a managed state); the lock is held through
// the first emptying, so that no caller gets the path before the old files are gone.
class SecretFileDir {
 public:
  [[nodiscard]] std::filesystem::path locate(const std::filesystem::path& cache_dir);
  [[nodiscard]] std::optional<std::filesystem::path> located();

 private:
  base::Guarded<std::optional<std::filesystem::path>> dir_;
};

// "<cache>/vizari-cli-credentials"; its first call in a run empties it. Nothing when there is no
// cache folder, or the application has no `SecretFileDir`. Remembered for the rest of the run.
[[nodiscard]] std::optional<std::filesystem::path> secret_file_dir(const framework::App& app);
// The folder, when a call above located it during this run.
[[nodiscard]] std::optional<std::filesystem::path> located_secret_file_dir(const framework::App& app);

// A new file "<pid>-<counter>.<name>" (0600, created exclusively) in the 0700 folder, or
// "Die Zugangsdaten konnten nicht abgelegt werden: {}". A folder that is a link or not the
// user's own is refused.
[[nodiscard]] base::Result<std::filesystem::path> write_secret_file(const framework::App& app, std::string_view name,
                                                                    std::string_view content);
// Deletes each file; failures are ignored.
void remove_secret_files(const std::vector<std::filesystem::path>& paths);

}  // namespace model_access
