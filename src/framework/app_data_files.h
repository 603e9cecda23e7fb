#pragma once
// The program's own files and folders in the application-data folder, named once. Each owner
// takes its name from here, and the store plugin refuses every one of them: a page could
// otherwise rewrite the program's grants or markers through a store of the same name. A new
// file or folder of the program in that folder is added here.
//
// Thread-safety: constants and pure functions.

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace framework::app_data {

// Window placements (window-state plugin) and the copy of an unreadable one.
inline constexpr std::string_view kWindowState = ".window-state.json";
inline constexpr std::string_view kWindowStateUnreadable = ".window-state.json.unreadable";
// Folders approved per scope, the copy of an unreadable list, the folders held back at start-up.
inline constexpr std::string_view kApprovedRoots = "zorivu-approved-roots.json";
inline constexpr std::string_view kApprovedRootsUnreadable = "zorivu-approved-roots.json.unreadable";
inline constexpr std::string_view kHeldBackRoots = "zorivu-held-back-roots.json";
inline constexpr std::string_view kUnrestrictedAccess = "zorivu-unrestricted-access.json";
// Set once the one-time question about restoring dropped folders was asked.
inline constexpr std::string_view kDroppedRootsRestored = "zorivu-dropped-roots-restored";
// Recorded tool output, one file per id.
inline constexpr std::string_view kToolOutput = "tool-output";
// The empty start-up folder for the agent's zsh.
inline constexpr std::string_view kAgentZdotdir = "agent-zdotdir";
// This run's snapshot of the user's login shell, for agent shells to source.
inline constexpr std::string_view kShellSnapshot = "shell-snapshot";
// Exit telemetry: the instance markers and the legacy clean-exit marker.
inline constexpr std::string_view kCleanExitMarker = "telemetry-clean-exit-default";
inline constexpr std::string_view kPanicMarker = "telemetry-panic-default";
inline constexpr std::string_view kAliveMarker = "telemetry-alive-default";
inline constexpr std::string_view kLegacyCleanExitMarker = "telemetry-clean-exit";
// The professional-secrecy marker: this prefix and the environment's name.
inline constexpr std::string_view kSecrecyMarkerPrefix = "sentry-secrecy-";
// Memory scopes, conversation scratchpads, a staged update and its reports.
inline constexpr std::string_view kMemory = "zorivu-memory";
inline constexpr std::string_view kScratchpad = "scratchpad";
inline constexpr std::string_view kStagedUpdate = "staged-update";
inline constexpr std::string_view kUpdateReport = "update-report.json";
inline constexpr std::string_view kQuitInstall = "quit-install.json";
// Agent session ids per conversation, sub-agent transcripts, file history's store.
inline constexpr std::string_view kAgentSessions = "vizari-cli-sessions.json";
inline constexpr std::string_view kSubagents = "subagents";
inline constexpr std::string_view kFileHistory = "file-history";
// Approved hooks by hash, and a damaged copy kept beside instead of being overwritten.
inline constexpr std::string_view kHookApprovals = "hook-approvals.json";
inline constexpr std::string_view kHookApprovalsDamaged = "hook-approvals.json.damaged";
// Decisions on instruction files imported from outside a project, and the copy of a damaged one.
inline constexpr std::string_view kInstructionImports = "instruction-imports.json";
inline constexpr std::string_view kInstructionImportsDamaged = "instruction-imports.json.damaged";
// Read-only local copies of skills.
inline constexpr std::string_view kSkillCache = "skill-cache";
// The registry of agent worktrees.
inline constexpr std::string_view kWorktrees = "worktrees.json";
// The registry of local MCP servers: a page that could write it could add a server that then runs.
inline constexpr std::string_view kLocalMcpServers = "local-mcp-servers.json";
// The plugin approvals and the plugins' own data folders: a page that could write the approvals
// could let a plugin's hooks and servers run.
inline constexpr std::string_view kPluginApprovals = "plugin-approvals.json";
inline constexpr std::string_view kPluginData = "plugin-data";
// The document runtime's root: sessions, the skills store, QA ledgers, installed components.
inline constexpr std::string_view kDocRuntime = "doc-runtime";
// Computer use: the user's switch, the user's deny list, and the folder of the activity log.
inline constexpr std::string_view kComputerUseSettings = "computer-use-settings.json";
inline constexpr std::string_view kComputerUseDenied = "computer-use-denied.json";
inline constexpr std::string_view kComputerUse = "computer-use";

inline constexpr std::string_view kOwnNames[] = {
    kWindowState,
    kWindowStateUnreadable,
    kApprovedRoots,
    kApprovedRootsUnreadable,
    kHeldBackRoots,
    kUnrestrictedAccess,
    kDroppedRootsRestored,
    kToolOutput,
    kAgentZdotdir,
    kShellSnapshot,
    kCleanExitMarker,
    kPanicMarker,
    kAliveMarker,
    kLegacyCleanExitMarker,
    kMemory,
    kScratchpad,
    kStagedUpdate,
    kUpdateReport,
    kQuitInstall,
    kAgentSessions,
    kSubagents,
    kFileHistory,
    kHookApprovals,
    kHookApprovalsDamaged,
    kInstructionImports,
    kInstructionImportsDamaged,
    kSkillCache,
    kWorktrees,
    kLocalMcpServers,
    kPluginApprovals,
    kPluginData,
    kDocRuntime,
    kComputerUseSettings,
    kComputerUseDenied,
    kComputerUse,
};
inline constexpr std::string_view kOwnPrefixes[] = {kSecrecyMarkerPrefix};

// Whether `component`, one name directly in the application-data folder, is one of the
// program's own. ASCII case is ignored: on a case-insensitive file system such a name reaches
// the same file.
[[nodiscard]] bool is_own_name(std::string_view component);

// "<data_dir>/<name>", or the stores' text for an application-data folder that is not known.
[[nodiscard]] inline base::Result<std::filesystem::path> own_path(const std::filesystem::path& data_dir,
                                                                  std::string_view name) {
  if (data_dir.empty()) return base::fail("App-Datenverzeichnis nicht gefunden: unknown path");
  return data_dir / name;
}

}  // namespace framework::app_data
