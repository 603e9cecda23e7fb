#pragma once
// What an agent session is handed besides its arguments: the settings text for "--settings"
// (hooks and skill shell commands off, the tools that always ask, the deny rules of documents
// sessions, the provider block of organisation access), the prompt files, the configuration
// folder of documents sessions with organisation access, and the rules that clean and fill the
// program's environment.
//
// Thread-safety: any thread. The prompt and configuration folders are blocking file work (call
// from the blocking pool); the first prompt file of a run empties the prompt folder once, and
// concurrent first writers wait for that.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model_access/access_env.h"
#include "agent_cli/vizari_cli.h"
#include "base/result.h"
#include "platform/process/spawn.h"

namespace framework {
class App;
}

namespace agent_cli {

// The built-in settings, compact, keys in their own order.
inline constexpr std::string_view GATE_SETTINGS =
    R"({"disableAllHooks":true,"disableSkillShellExecution":true,"permissions":{"ask":["Read","Write","Edit",)"
    R"("NotebookEdit","Bash","Monitor","Grep","Glob","WebFetch","WebSearch","EnterPlanMode","ExitPlanMode",)"
    R"("mcp__zorv-browser","mcp__zorv-computer","mcp__zorv-lodestar","mcp__*"]}})";

// The 440 Read and Edit deny rules of documents sessions, in order.
[[nodiscard]] const std::vector<std::string>& protected_deny_rules();

// The "env" object of organisation access as name/value pairs: the 47 fixed entries, then each
// access variable over them by name (a new name is appended).
[[nodiscard]] std::vector<std::pair<std::string, std::string>> provider_block(
    const std::vector<std::pair<std::string, std::string>>& access_vars);

// The "--settings" text for the access and product. Never fails.
[[nodiscard]] std::string session_settings(const model_access::AccessEnv& access, Product product);

// Writes <cache>/vizari-cli-prompts/<name> (0600 when new), the text cut to 1 MiB at a UTF-8
// boundary with a marker; gives its path. The first write of the application's `state` empties
// the folder of what earlier runs left.
[[nodiscard]] base::Result<std::filesystem::path> write_prompt_file(VizariCliState& state, const framework::App& app,
                                                                    std::string_view name, std::string_view text);
// What write_prompt_file writes for `text`.
[[nodiscard]] std::string prompt_file_content(std::string_view text);

// <data>/vizari-zorivu-config, created and narrowed to 0700; kept across sessions and runs.
[[nodiscard]] base::Result<std::filesystem::path> zorivu_config_dir(const framework::App& app);

// Scrubs the command's environment (secret-looking and provider variables of this process),
// switches off the program's updater, telemetry and error reports, then sets the access
// variables in order.
void apply_child_env(platform::process::SpawnOptions& command,
                     const std::vector<std::pair<std::string, std::string>>& access_vars);

}  // namespace agent_cli
