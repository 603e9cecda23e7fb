#pragma once
// Starting one agent program session for a conversation: the spawn options the front end sends,
// their checks, the argument vector and environment, and spawn_inner, which resolves the folders,
// asks the crash guard, writes the session's files, starts the program in a session of its own
// and registers it with its threads.
//
// Thread-safety: the pure functions are safe from any thread. spawn_inner and admit_spawn block
// (files, the back-off sleep, the start): call them from the blocking pool; several starts may run
// at once.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "model_access/access_env.h"
#include "agent_cli/vizari_cli.h"
#include "base/guarded.h"
#include "base/result.h"
#include "platform/process/spawn.h"
#include "workspace_core/scope.h"

namespace framework {
class App;
}
namespace workspace_access {
class ZorivuState;
}

namespace agent_cli {

// The options of one start (not platform::process::SpawnOptions, the child's own).
struct SpawnOptions {
  workspace_core::Scope scope = workspace_core::Scope::Code;
  std::string cwd;
  std::vector<std::string> add_dirs;
  std::string model;
  std::optional<std::string> effort;
  std::string permission_mode;
  std::optional<std::string> resume;
  std::optional<std::string> append_system_prompt;
  bool inherit_user_settings = false;
  std::optional<std::string> guard_key;
  model_access::AccessKind access = model_access::AccessKind::Subscription;
  Product product = Product::Code;
  std::optional<std::string> system_prompt;
  bool replay_user_messages = false;
};

// An `AccessChoice`: {"kind": …} (other members ignored), or the kind alone in a one-element
// array. The error is the reader's bare message.
[[nodiscard]] base::Result<model_access::AccessKind> read_access_choice(const nlohmann::json& v);

// Reads the `options` object (its JSON text): repeated keys refused, other keys ignored, null
// as absent for the optional texts. The error is the reader's bare message.
[[nodiscard]] base::Result<SpawnOptions> read_spawn_options(std::string_view json_text);

struct CliSessionInfo {
  std::string id;
  std::string cli_version;
};
// {"id":…,"cliVersion":…}
[[nodiscard]] std::string to_json(const CliSessionInfo& info);

inline constexpr std::string_view kModels[] = {"vizari-fable-5", "vizari-vovo-5-5", "vizari-vorudi-5",
                                               "vizari-fable-5-1", "vizari-zuzid-4-5"};
inline constexpr std::string_view kPermissionModes[] = {"default", "acceptEdits", "plan"};
inline constexpr std::string_view kEfforts[] = {"low", "medium", "high", "xhigh", "max"};

// The value when it is one of `allowed` (byte for byte), else "Unerlaubter Wert für {label}: {value}".
[[nodiscard]] base::Result<std::string> validate_choice(std::string_view value,
                                                        std::span<const std::string_view> allowed,
                                                        std::string_view label);

// The "--model" value: the bare family name for organisation cloud access, else the id.
[[nodiscard]] std::string cli_model(std::string_view model, model_access::AccessKind kind);
// The "--tools" value for the model.
[[nodiscard]] std::string allowed_tools(std::string_view model);

// What the argument vector is built from, once the start has checked and written everything.
struct SessionArgs {
  Product product = Product::Code;
  bool inherit_user_settings = false;
  std::string settings;  // the text itself, or the settings file's path
  std::string model;     // the allowed model id
  model_access::AccessKind access = model_access::AccessKind::Subscription;
  std::string permission_mode;
  std::optional<std::string> effort;
  std::optional<std::filesystem::path> system_prompt_file;
  std::optional<std::filesystem::path> append_prompt_file;
  std::optional<std::string> resume;
  bool replay_user_messages = false;
  std::vector<std::filesystem::path> add_dirs;  // resolved
};
// argv[1..] of the agent program.
[[nodiscard]] std::vector<std::string> session_args(const SessionArgs& a);

// The child's environment: this process's, cleaned and filled by apply_child_env, then the
// session's own variables.
void session_env(platform::process::SpawnOptions& command, const model_access::AccessEnv& access,
                 const std::optional<std::filesystem::path>& config_dir, bool has_add_dirs);

// Asks the crash guard; sleeps out a back-off on the calling thread; fails when restarts are
// paused for the key.
[[nodiscard]] base::Status admit_spawn(base::Guarded<agent_cli::CrashGuard>& guard, const std::string& key);

// The whole start up to the registered session. Every session file written is deleted again
// when the start fails; the access environment's own credential files are the caller's.
[[nodiscard]] base::Result<CliSessionInfo> spawn_inner(framework::App& app,
                                                       const workspace_access::ZorivuState& workspace,
                                                       VizariCliState& registry, const SpawnOptions& options,
                                                       const model_access::AccessEnv& access);

}  // namespace agent_cli
