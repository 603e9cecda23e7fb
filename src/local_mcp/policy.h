#pragma once
// The organisation's settings: the on/off switch, the allow or block list with the one refusal
// test every start path applies, the private-only rule for HTTP servers, and the threads that
// carry a change through to the running servers. Also the servers declared in files that lost
// their right to run (stopped on every list).
//
// Thread-safety: safe from any thread. The switches are atomics changed by one swap; the list
// lives under its own lock, held for a whole test or replacement.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "local_mcp/internal/registry.h"
#include "local_mcp/state.h"

namespace framework {
class App;
}

namespace local_mcp {

inline constexpr std::string_view kOrgRefusal =
    "Deine Organisation erlaubt diesen MCP-Server nicht. Wende dich an deine Administration.";
inline constexpr std::string_view kSwitchedOff = "Lokale MCP-Server sind von deiner Organisation deaktiviert.";

// None when the server may run, else kOrgRefusal.
[[nodiscard]] std::optional<std::string> org_refusal_at(LocalMcpState& state, std::string_view name,
                                                        std::string_view command,
                                                        const std::optional<std::string>& url);
// The "policy" argument: {"mode":"allow"|"block","servers":[…]}; missing field, duplicate field,
// and the type texts of the argument reader.
[[nodiscard]] base::Result<OrgServerList> org_list_from_json(std::string_view text);

// local_mcp_set_allowed: on → off stops every server (and waits) before it returns and clears
// every entry; off → on starts the remembered servers.
void set_allowed(framework::App& app, LocalMcpState& state, bool allowed);
// local_mcp_set_org_policy.
void local_mcp_set_org_policy(framework::App& app, LocalMcpState& state, std::optional<OrgServerList> policy,
                              std::optional<bool> private_only);

// Stops the running declared servers that are gone, not approved or changed since their start.
void stop_orphaned_file_servers(LocalMcpState& state, const std::vector<ServerConfig>& servers);
// load_all, then stop_orphaned_file_servers; nothing when the state is not registered.
void reconcile_file_servers(framework::App& app);

// Another desktop assistant's MCP configuration for import:
// $XDG_CONFIG_HOME/Vizari/vizari_desktop_config.json (HOME/.config when unset); none when there
// is no such file (or no HOME). Opened non-blocking: a non-regular file fails at once.
[[nodiscard]] base::Result<std::optional<std::string>> local_mcp_read_vizari_desktop_config();

}  // namespace local_mcp
