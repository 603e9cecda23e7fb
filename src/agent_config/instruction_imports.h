#pragma once
// The user's decisions on instruction files that a project imports from outside the workspace, in
// "instruction-imports.json" of the application-data folder: per project key (opaque to us) and
// expanded path, whether it was allowed and the SHA-256 of the file then. An allowed file is given
// only while its bytes still have that digest; a file in a protected location never is.
//
// Thread-safety: decisions are recorded under one process-wide lock around load, change and save;
// reads take no lock (the store is replaced by a rename).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace framework {
class App;
}

namespace agent_config::instruction_imports {

inline constexpr std::size_t kMaxProjectKeyBytes = 16'384;
inline constexpr std::size_t kMaxRawPathBytes = 4'096;
inline constexpr std::size_t kMaxImportsPerCall = 100;
inline constexpr std::size_t kMaxPathsPerProject = 500;
inline constexpr std::uint64_t kMaxFileBytes = 524'288;
inline constexpr std::string_view kInvalidProjectKey = "Invalid project key.";

enum class ImportStatus { Allowed, Declined, Pending, Missing, Refused };
[[nodiscard]] std::string_view wire_name(ImportStatus status);

struct ExternalImport {
  std::string path;
  ImportStatus status = ImportStatus::Pending;
  std::optional<std::string> hash, content;
};
[[nodiscard]] std::string to_json(const ExternalImport& import);

struct Decision {
  std::string hash;
  bool allowed = false;
};

struct Store {
  std::uint32_t schema_version = 0;
  std::map<std::string, std::map<std::string, Decision>> projects;
};

struct LoadedStore {
  Store store;
  bool damaged = false;  // a file was there but could not be read as a store
};

// True for a path that lies in a protected location.
using ProtectedTest = std::function<bool(const std::filesystem::path&)>;

[[nodiscard]] base::Status check_project_key(std::string_view key);
[[nodiscard]] base::Result<std::filesystem::path> store_path(const framework::App& app);
[[nodiscard]] base::Result<std::filesystem::path> home_dir(const framework::App& app);
// The protected-location test of the application's access state; nothing is protected without one.
[[nodiscard]] ProtectedTest protected_test(const framework::App& app);

[[nodiscard]] LoadedStore load_store(const std::filesystem::path& path);
[[nodiscard]] std::string serialise(const Store& store);
[[nodiscard]] base::Status save_store(const std::filesystem::path& path, const Store& store);

[[nodiscard]] std::optional<std::filesystem::path> expand_import_path(std::string_view raw,
                                                                      const std::filesystem::path& home);

struct ReadText {
  ImportStatus status = ImportStatus::Refused;  // Allowed when the text was read
  std::string text, hash;
};
[[nodiscard]] ReadText read_text(const std::filesystem::path& file);

[[nodiscard]] ExternalImport read_import(const Store& store, std::string_view project_key, std::string_view raw_path,
                                         const std::filesystem::path& home, const ProtectedTest& is_protected);
void record_decisions(Store& store, std::string_view project_key,
                      const std::vector<std::pair<std::string, Decision>>& entries);

// Decodes the `imports` argument: {"path": "…"} records or one-text arrays.
[[nodiscard]] base::Result<std::vector<std::string>> import_paths_from_json(std::string_view json_text);

// Records the user's decision on a project's imports: each path expanded (a protected one is never
// recorded as allowed, an allowed one pinned by its content's hash), then the project's entries
// updated in the store under the store lock (a damaged store is set aside first).
[[nodiscard]] base::Status decide(const std::filesystem::path& store_file, std::string_view project_key,
                                  const std::vector<std::string>& raw_paths, bool allow,
                                  const std::filesystem::path& home, const ProtectedTest& is_protected);

}  // namespace agent_config::instruction_imports
