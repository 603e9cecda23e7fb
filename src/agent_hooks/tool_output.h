#pragma once
// The tool-output store's folders as the workspace rules need them: the store's base folder in
// the application-data folder, and a conversation's read-only folder inside it. Read-only: these
// create nothing.
//
// Thread-safety: pure functions over the file system; safe from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/component_path.h"
#include "base/result.h"
#include "framework/app.h"
#include "workspace_access/scope.h"

namespace tool_output {

// "<app data>/tool-output".
[[nodiscard]] inline base::Result<std::filesystem::path> base_dir(const framework::App& app) {
  const auto& data = app.paths().data_dir;
  if (data.empty()) return base::fail("App-Datenverzeichnis nicht gefunden: unknown path");
  return data / "tool-output";
}

// The canonical folder base/<scope>/<conversation id>, the id being the ledger key's text before
// its first ":"; only when it is a real folder (not a link) inside the canonical base.
[[nodiscard]] inline std::optional<std::filesystem::path> read_only_conversation_root(
    const std::filesystem::path& base, zorivu::Scope scope, std::string_view ledger_key) {
  namespace fs = std::filesystem;
  if (ledger_key.empty()) return std::nullopt;
  std::string_view id = ledger_key.substr(0, ledger_key.find(':'));
  if (id.empty() || id.size() > 128) return std::nullopt;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  fs::path folder = base / std::string(zorivu::wire_name(scope)) / std::string(id);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return std::nullopt;
  auto canonical_base = base::canonicalize(base);
  auto canonical_folder = base::canonicalize(folder);
  if (!canonical_base || !canonical_folder) return std::nullopt;
  if (!base::has_component_prefix(*canonical_folder, *canonical_base)) return std::nullopt;
  return *std::move(canonical_folder);
}

}  // namespace tool_output
