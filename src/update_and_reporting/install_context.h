#pragma once
// Where the running program is installed and whether it may replace itself. A per-user install
// is a versioned tree:
//   <prefix>/lib/ambrel-desktop/<version>/   ("version", bin/ambrel-desktop, …)
//   <prefix>/lib/ambrel-desktop/current -> <version>
// The "bundle" is the first ancestor of the resolved executable that holds a "version" file and
// that its parent's "current" link names. A bundle owned by root or by another user, or one this
// user cannot write, belongs to the machine (the package tool owns it) and is "managed"; a
// read-only mount is a carried copy, never managed but not writable either. An administrator's
// switches are in "/etc/ambrel/managed-config.json".
//
// Thread-safety: stateless; every call looks at the disk again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace framework {
class App;
}

namespace update_and_reporting {

inline constexpr std::string_view kManagedConfigFile = "/etc/ambrel/managed-config.json";

struct InstallContext {
  bool is_per_machine = false;
  bool is_policy_disabled = false;
  bool can_self_update = false;
  bool is_forced_auto_update = false;
};
std::string to_json(const InstallContext& c);

// The bundle of `executable` (already resolved), or nothing (a build tree, a bare binary).
std::optional<std::filesystem::path> find_bundle(const std::filesystem::path& executable);
// The resolved path of the running executable.
std::optional<std::filesystem::path> running_executable();

// Owned by root or another user, or not writable by this one (a read-only mount is not).
bool per_machine(const std::filesystem::path& bundle);

bool read_managed_config_flag(std::string_view key, const std::filesystem::path& file = kManagedConfigFile);

InstallContext install_context();
InstallContext install_context_of(const std::filesystem::path& executable, const std::filesystem::path& managed_file);

// "managed", "forced", "not_writable", "disarmed" or nothing.
std::optional<std::string> refusal_reason(framework::App& app);
std::optional<std::string> refusal_reason_of(const std::filesystem::path& executable,
                                             const std::filesystem::path& managed_file, bool disarmed);

}  // namespace update_and_reporting
