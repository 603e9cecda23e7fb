#pragma once
// The pinned agent program: the pin manifest (one version, a SHA-256 and a size per platform),
// its install status, the verified download into the application-data folder, and the verified
// program that sessions and title runs start.
//
// Linux stand-in for the platform's code signature: the SHA-256 + size pin, and, when a release
// key is configured, the detached minisign signature at "<download URL>.minisig".
//
// Developer builds (AMBREL_DEVELOPER_BUILD=1) read these environment variables; product builds
// read only the build settings (and note ZORV_VIZARI_CLI_PATH once as ignored):
//   ZORV_VIZARI_CLI_PATH         another agent program, run unpinned after its version check
//   ZORV_VIZARI_CLI_PIN          the pin manifest as JSON text, instead of the built-in one
//   ZORV_VIZARI_CLI_RELEASE_URL  the release server's base URL (HTTPS)
//   ZORV_VIZARI_CLI_CA_FILE      CA certificates to trust for the download instead of the system's
//   ZORV_VIZARI_CLI_PUBKEY_FILE  the minisign public-key file of the release signatures
// The two files must belong to this user and be writable by no one else.
//
// Thread-safety: any thread; every operation blocks (file, network, process work): call from the
// blocking pool. Installs are serialised by one process-wide lock; the verified-binaries cache has
// its own, held while a digest is computed.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace framework {
class App;
}

namespace agent_cli {

struct PinnedBinary {
  std::string sha256;  // 64 lower-case hex digits
  std::uint64_t size = 0;
  [[nodiscard]] std::string short_hash() const { return sha256.substr(0, 12); }
};

struct Pin {
  std::string version;
  std::string protocol_checked_with;
  std::map<std::string, PinnedBinary> platforms;
};

// The manifest text checked: JSON shape, the dotted version, known platform names, each entry's
// digest and size; the German error text otherwise.
[[nodiscard]] base::Result<Pin> parse_pin(std::string_view text);

// This build's platform name ("linux-x64", "linux-arm64").
[[nodiscard]] std::string_view platform_name();

enum class InstallState { Ready, Missing, Override, Error };

struct CliInstallStatus {
  InstallState state = InstallState::Missing;
  std::optional<std::string> version;
  std::string pinned_version;
  std::optional<std::string> path;
  std::optional<std::string> error;
};

// {"state","version","pinnedVersion"[,"path"][,"error"]}
[[nodiscard]] std::string to_json(const CliInstallStatus& status);
// {"version","install"}: the version of a ready or override status at the top as well.
[[nodiscard]] std::string probe_json(const CliInstallStatus& status);

// The install status, without computing a digest; never fails (every problem is a state).
[[nodiscard]] CliInstallStatus current_status(const framework::App& app);
// Installs the pinned program when it is missing, with "vizari-cli-install-progress" events on the
// way; a ready, override or error status is returned as it is.
[[nodiscard]] base::Result<CliInstallStatus> ensure_installed(framework::App& app);

// The program a session or title run starts.
struct ResolvedCli {
  std::filesystem::path path;  // shown in messages; what is started when `file` is empty
  std::string version;         // major.minor.patch
  // The verified program file, opened read-only: started through SpawnOptions::exec_fd, so a
  // file swapped after its digest was checked never runs. Empty for a developer override.
  base::UniqueFd file;
};

// The verified pinned program (its digest re-checked unless the identity of the opened file is
// cached: mtime, ctime, size, inode, device), or the developer override; an error text beginning
// with a vizari_cli_* code otherwise. A digest mismatch removes the marker.
[[nodiscard]] base::Result<ResolvedCli> resolve_cli(const framework::App& app);

}  // namespace agent_cli
