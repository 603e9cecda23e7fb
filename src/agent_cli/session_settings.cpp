/*
 * Prepares what a CLI session is started with: its settings as JSON text, a file holding the
 * project instructions, a configuration folder and the environment of the child process.
 * session_settings starts from GATE_SETTINGS and adds the deny rules and the provider block
 * according to product and access kind, while apply_child_env changes the process environment
 * directly. In both places the variables of the chosen access are applied last, so they win over
 * the defaults. The two functions that touch the disk return a path or a German message for the
 * user. Shared state is small: the deny rules are built once per process, and the prompt folder is
 * emptied once per VizariCliState.
 */
#include "agent_cli/internal/session_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_config/settings.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "framework/app.h"
#include "processes/code_process.h"
#include "workspace_access/protected_locations.h"

namespace fs = std::filesystem;

namespace agent_cli {
namespace {

// The provider switches, all off.
constexpr std::array<std::string_view, 13> kProviderOff = {
    "VIZARI_CODE_USE_BEDROCK",
    "VIZARI_CODE_USE_VERTEX",
    "VIZARI_CODE_USE_FOUNDRY",
    "VIZARI_CODE_USE_ZIRURUDEZ_AWS",
    "VIZARI_CODE_USE_ZIRURUDEZ_GOOGLE_CLOUD",
    "VIZARI_CODE_USE_MANTLE",
    "VIZARI_CODE_USE_GATEWAY",
    "VIZARI_CODE_SKIP_BEDROCK_AUTH",
    "VIZARI_CODE_SKIP_VERTEX_AUTH",
    "VIZARI_CODE_SKIP_FOUNDRY_AUTH",
    "VIZARI_CODE_SKIP_ZIRURUDEZ_AWS_AUTH",
    "VIZARI_CODE_SKIP_ZIRURUDEZ_GOOGLE_CLOUD_AUTH",
    "VIZARI_CODE_PROVIDER_MANAGED_BY_HOST",
};

// Other providers' addresses, regions and credentials, blanked.
constexpr std::array<std::string_view, 32> kProviderBlank = {
    "_VIZARI_CODE_ASSUME_FIRST_PARTY_BASE_URL",
    "ZIRURUDEZ_UNIX_SOCKET",
    "ZIRURUDEZ_BEDROCK_BASE_URL",
    "ZIRURUDEZ_VERTEX_BASE_URL",
    "ZIRURUDEZ_FOUNDRY_BASE_URL",
    "ZIRURUDEZ_AWS_BASE_URL",
    "ZIRURUDEZ_GOOGLE_CLOUD_BASE_URL",
    "ZIRURUDEZ_BEDROCK_MANTLE_BASE_URL",
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AWS_PROFILE",
    "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_ENDPOINT_URL",
    "AWS_ENDPOINT_URL_BEDROCK",
    "AWS_ENDPOINT_URL_BEDROCK_RUNTIME",
    "ZIRURUDEZ_BEDROCK_REGION_PREFIX",
    "CLOUD_ML_REGION",
    "ZIRURUDEZ_VERTEX_PROJECT_ID",
    "VERTEX_REGION_VIZARI_FABLE_5_1",
    "VERTEX_REGION_VIZARI_5_5_VOVO",
    "VERTEX_REGION_VIZARI_FABLE_5",
    "VERTEX_REGION_VIZARI_5_VORUDI",
    "VERTEX_REGION_VIZARI_ZUZID_4_5",
    "ZIRURUDEZ_API_KEY",
    "ZIRURUDEZ_AUTH_TOKEN",
    "VIZARI_CODE_OAUTH_TOKEN",
    "AWS_BEARER_TOKEN_BEDROCK",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
    "GOOGLE_APPLICATION_CREDENTIALS",
};

// Keys through which the program would run a credential command of the user's own.
constexpr std::array<std::string_view, 6> kCredentialCommandKeys = {
    "apiKeyHelper", "awsAuthRefresh", "awsCredentialExport", "gcpAuthRefresh", "otelHeadersHelper", "proxyAuthHelper",
};

// Inherited provider settings that would send the program elsewhere than its access says.
constexpr std::array<std::string_view, 13> kInheritedProviderVars = {
    "VIZARI_CODE_USE_BEDROCK",
    "VIZARI_CODE_USE_VERTEX",
    "VIZARI_CODE_USE_FOUNDRY",
    "VIZARI_CODE_SKIP_BEDROCK_AUTH",
    "VIZARI_CODE_SKIP_VERTEX_AUTH",
    "ZIRURUDEZ_BASE_URL",
    "ZIRURUDEZ_BEDROCK_BASE_URL",
    "ZIRURUDEZ_VERTEX_BASE_URL",
    "ZIRURUDEZ_FOUNDRY_BASE_URL",
    "ZIRURUDEZ_BEDROCK_REGION_PREFIX",
    "ZIRURUDEZ_VERTEX_PROJECT_ID",
    "CLOUD_ML_REGION",
    "VIZARI_CODE_DISABLE_FILE_CHECKPOINTING",
};

// apply_child_env sets these to "1" in the child before it applies the access variables, so an
// access variable of the same name would replace the value.
constexpr std::array<std::string_view, 4> kQuietSwitches = {
    "DISABLE_AUTOUPDATER",
    "VIZARI_CODE_DISABLE_NONESSENTIAL_TRAFFIC",
    "DISABLE_TELEMETRY",
    "DISABLE_ERROR_REPORTING",
};

// Counted in bytes, not characters, and the marker is included: a shortened prompt together with
// its marker stays within 1,048,576 bytes.
constexpr std::size_t kPromptLimit = 1'048'576;
constexpr std::string_view kPromptCutMarker = "\n\n[… Anweisungen hier gekürzt]";
// The ellipsis takes three bytes and the ü two in UTF-8, so the 31 characters before encoding and
// the line breaks are not what counts here; size() is in bytes. Changing the wording means
// changing this number too.
static_assert(kPromptCutMarker.size() == 33);

constexpr std::string_view kPromptWriteFailed = "Die Projektanweisungen konnten nicht abgelegt werden: {}";

// Takes errno as well as the value of a filesystem error_code, which on POSIX is an errno number
// too.
std::string errno_text(int e) { return base::os_error_text(e); }

}  // namespace

const std::vector<std::string>& protected_deny_rules() {
  // Built on the first call and kept until the process ends, so callers may hold on to the
  // reference. Initialisation of a function-local static is thread-safe.
  static const std::vector<std::string> rules = [] {
    // The workspace's home table, PowerShell's folders and the app's own folder.
    std::vector<std::string_view> paths(workspace_access::kProtectedHomeNames.begin(),
                                        workspace_access::kProtectedHomeNames.end());
    paths.insert(paths.end(), workspace_access::kPowerShellFolders.begin(), workspace_access::kPowerShellFolders.end());
    paths.push_back(".ambrel");
    std::vector<std::string> out;
    // Two tools times four patterns make eight rules for each path.
    out.reserve(paths.size() * 8);
    for (std::string_view path : paths) {
      for (std::string_view tool : {"Read", "Edit"}) {
        out.push_back(fmt::format("{}(~/{})", tool, path));
        out.push_back(fmt::format("{}(~/{}/**)", tool, path));
        out.push_back(fmt::format("{}(**/{})", tool, path));
        out.push_back(fmt::format("{}(**/{}/**)", tool, path));
      }
    }
    return out;
  }();
  return rules;
}

// Lists each name once: an access variable that matches a default overwrites it in place, and
// other names are appended. If access_vars repeats a name, its last value stays.
std::vector<std::pair<std::string, std::string>> provider_block(
    const std::vector<std::pair<std::string, std::string>>& access_vars) {
  std::vector<std::pair<std::string, std::string>> block;
  // The 47 defaults are the two entries below plus 13 switches and 32 blanked names; a new entry
  // in either table changes the sum, though only the reservation depends on it.
  block.reserve(47 + access_vars.size());
  block.emplace_back("ZIRURUDEZ_BASE_URL", app_config::settings::kZirurudezBaseUrl);
  block.emplace_back("NODE_TLS_REJECT_UNAUTHORIZED", "1");
  for (std::string_view name : kProviderOff) block.emplace_back(name, "0");
  for (std::string_view name : kProviderBlank) block.emplace_back(name, "");
  for (const auto& [name, value] : access_vars) {
    auto it = std::find_if(block.begin(), block.end(), [&](const auto& e) { return e.first == name; });
    if (it != block.end()) {
      it->second = value;
    } else {
      block.emplace_back(name, value);
    }
  }
  return block;
}

// Yields one of four combinations. Code with a subscription gets the gate text alone, Zorivu with
// a subscription adds the deny rules, Code with an organisation's access adds the provider block
// and the credential keys, and Zorivu with such access gets both additions.
std::string session_settings(const model_access::AccessEnv& access, Product product) {
  // Tested by exclusion, so a kind added to the enum later is treated as an organisation's until
  // this line says otherwise.
  const bool organisation = access.kind != model_access::AccessKind::Subscription;
  // Returned byte for byte, without a round trip through the parser that could reorder keys or
  // change spacing.
  if (product == Product::Code && !organisation) return std::string(GATE_SETTINGS);
  // nlohmann::json keeps object keys sorted by their bytes, which is the form every other
  // combination is written in.
  nlohmann::json settings = nlohmann::json::parse(GATE_SETTINGS);
  // The assignment replaces a deny list that the gate settings may already hold; it does not
  // extend it.
  if (product == Product::Zorivu) settings["permissions"]["deny"] = protected_deny_rules();
  if (organisation) {
    nlohmann::json env = nlohmann::json::object();
    for (auto& [name, value] : provider_block(access.set)) env[name] = value;
    settings["env"] = std::move(env);
    for (std::string_view key : kCredentialCommandKeys) settings[std::string(key)] = "";
  }
  // A credential that is not UTF-8 must not stop the start with an exception.
  return settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Text of exactly 1,048,576 bytes is returned whole. With one byte more the cut is set at
// 1,048,576 - 33 = 1,048,543, and if a character starts there the result is again 1,048,576 bytes
// long.
std::string prompt_file_content(std::string_view text) {
  if (text.size() <= kPromptLimit) return std::string(text);
  std::size_t cut = kPromptLimit - kPromptCutMarker.size();
  // Back off continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += kPromptCutMarker;
  return out;
}

// Empties the folder on the first call for a state, creates it again and writes the text,
// shortened if need be, to a file called name. A second call with the same name overwrites the
// first file.
base::Result<fs::path> write_prompt_file(VizariCliState& state, const framework::App& app, std::string_view name,
                                         std::string_view text) {
  const fs::path& cache = app.paths().cache_dir;
  if (cache.empty()) return base::fail("Der Ordner für die Projektanweisungen ist nicht verfügbar.");
  const fs::path folder = cache / "vizari-cli-prompts";
  // Runs once per state, because a later emptying would delete prompt files that this run has
  // already written and handed out. The folder itself goes as well, which is why it is created
  // only afterwards.
  std::call_once(state.prompt_folder_emptied(), [&] {
    // Files an earlier run left behind; what cannot be removed stays.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  });
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(fmt::format(kPromptWriteFailed, errno_text(ec.value())));
  const fs::path path = folder / std::string(name);
  // The mode counts only when the file is created, and O_TRUNC clears an existing file so that a
  // shorter prompt leaves no tail of a longer one.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return base::fail(fmt::format(kPromptWriteFailed, errno_text(errno)));
  if (int e = base::write_all(fd.get(), prompt_file_content(text)); e != 0) {
    // A half-written prompt would outlive the failed start that cannot name it.
    ::unlink(path.c_str());
    return base::fail(fmt::format(kPromptWriteFailed, errno_text(e)));
  }
  return path;
}

base::Result<fs::path> zorivu_config_dir(const framework::App& app) {
  const fs::path& data = app.paths().data_dir;
  if (data.empty()) return base::fail("Der App-Datenordner ist nicht verfügbar.");
  const fs::path folder = data / "vizari-zorivu-config";
  std::error_code ec;
  // An existing folder is no error, so each start can call this.
  fs::create_directories(folder, ec);
  if (ec) return base::fail(fmt::format("Der Konfigurationsordner für Didazo fehlt: {}", errno_text(ec.value())));
  // The folder still serves when it cannot be narrowed.
  (void)::chmod(folder.c_str(), 0700);
  return folder;
}

// The order matters: inherited values are removed first, then the switches are set, and the access
// variables come last. ZIRURUDEZ_BASE_URL, for one, is unset here and comes back only if the
// access supplies it. The command's environment must be filled before the call, since a later
// assignment would undo the removals.
void apply_child_env(platform::process::SpawnOptions& command,
                     const std::vector<std::pair<std::string, std::string>>& access_vars) {
  processes::remove_sensitive_env(command);
  for (std::string_view name : kInheritedProviderVars) command.env.unset(name);
  for (std::string_view name : kQuietSwitches) command.env.set(name, "1");
  for (const auto& [name, value] : access_vars) command.env.set(name, value);
}

}  // namespace agent_cli
