#pragma once
// Approving, revoking and switching the servers declared in files: the user approves exactly
// the launch hash that will run, so an edit of the declaration needs a new approval. A plugin's
// servers are approved with their plugin; here they can only be switched on or off.
//
// Thread-safety: blocking; the registry is read and written under LocalMcpState::config_lock(),
// which is not held while a server is stopped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local_mcp/state.h"

namespace framework {
class App;
}

namespace local_mcp {

inline constexpr std::string_view kNotDeclared = "Das ist kein Server aus einer mcp.json.";
inline constexpr std::string_view kPluginServer =
    "Dieser Server gehört zu einem Plugin. Gib das Plugin in den Einstellungen unter „Plugins“ frei oder schalte "
    "es dort aus.";
inline constexpr std::string_view kDeclarationChanged =
    "Die mcp.json hat sich gerade geändert. Prüfe den Befehl noch einmal und gib ihn dann frei.";

// The "patch" argument of local_mcp_update_file_server.
struct FileServerPatch {
  std::string server_id;
  std::optional<std::string> approve_hash;
  bool revoke = false;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> disabled_tools;
};
// serverId required; approveHash, enabled and disabledTools may be null; unknown keys pass, a
// repeated one fails. The texts are the argument reader's.
[[nodiscard]] base::Result<FileServerPatch> file_server_patch_from_json(std::string_view text);

// Applies the patch to the server's stored state (approve, revoke, enabled, disabledTools, in
// this order: a revoke wins over an approval), stops the server when it was revoked or switched
// off, and answers the server's fresh view as JSON text.
[[nodiscard]] base::Result<std::string> update_file_server_inner(framework::App& app, LocalMcpState& state,
                                                                 const FileServerPatch& patch);

}  // namespace local_mcp
