// Configurations found for import, opening declaration files, error output and the log folder.
#include "local_mcp/detect.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/atomic_file.h"
#include "base/capped_read.h"
#include "base/component_path.h"
#include "base/home_folder.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/utf8.h"
#include "local_mcp/internal/load.h"
#include "local_mcp/internal/logs.h"
#include "local_mcp/state.h"

namespace local_mcp {

namespace fs = std::filesystem;

std::optional<fs::path> config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return fs::path(home) / ".config";
  return std::nullopt;
}

std::optional<fs::path> vizari_desktop_config_path() {
  auto dir = config_home();
  if (!dir) return std::nullopt;
  return *dir / "Vizari" / "vizari_desktop_config.json";
}

namespace detect {
namespace {

constexpr std::string_view kAssistantSource = "vizariCode";

// The compact {"mcpServers": …} of the assistant file; none when it is no JSON or holds no server.
std::optional<std::string> servers_extract(std::string_view text) {
  auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  auto servers = parsed.find("mcpServers");
  if (servers == parsed.end() || !servers->is_object() || servers->empty()) return std::nullopt;
  nlohmann::ordered_json extract = nlohmann::ordered_json::object();
  extract["mcpServers"] = std::move(*servers);
  return extract.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

nlohmann::ordered_json detected_config_json(const DetectedConfig& config) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["source"] = config.source;
  out["path"] = config.path;
  out["text"] = config.text;
  return out;
}

std::vector<Candidate> candidates() {
  std::vector<Candidate> out;
  if (auto path = vizari_desktop_config_path()) out.push_back({"vizariDesktop", *path});
  const auto home = base::home_folder();
  if (!home) return out;
  out.push_back({std::string(kAssistantSource), *home / ".vizari.json"});
  out.push_back({"cursor", *home / ".cursor" / "mcp.json"});
  // Under the home folder's ".config" also when HOME is unset and the account names the home.
  const fs::path config = config_home().value_or(*home / ".config");
  out.push_back({"vscode", config / "Code" / "User" / "mcp.json"});
  out.push_back({"vscodeSettings", config / "Code" / "User" / "settings.json"});
  out.push_back({"windsurf", *home / ".codeium" / "windsurf" / "mcp_config.json"});
  return out;
}

std::vector<DetectedConfig> detect(const std::vector<Candidate>& candidates) {
  std::vector<DetectedConfig> found;
  for (const auto& candidate : candidates) {
    // A kept link (dotfile managers make them) is followed to its file; the file itself is then
    // opened without following, so nothing swapped in after the resolution is read instead.
    auto resolved = base::canonicalize(candidate.path);
    if (!resolved) continue;
    auto text = base::read_capped_regular(*resolved, kDetectFileCap, base::FinalLink::Refuse);
    if (!text || !base::is_valid_utf8(*text)) continue;
    if (candidate.source == kAssistantSource) {
      auto extract = servers_extract(*text);
      if (!extract) continue;
      *text = *std::move(extract);
    }
    found.push_back({candidate.source, base::utf8_lossy(candidate.path.native()), *std::move(text)});
  }
  return found;
}

std::vector<DetectedConfig> detect() { return detect(candidates()); }

}  // namespace detect

namespace {

// The template in place of a missing user file; a file that appears meanwhile is kept.
base::Status create_user_file(const fs::path& file) {
  // Owner-only, as everything the program makes in ~/.ambrel: the file takes headers and
  // environment values that may be secrets.
  if (auto made = base::create_dirs(file.parent_path(), 0700); !made) return made;
  base::AtomicFileOptions options;
  options.mode = 0600;
  options.overwrite = base::Overwrite::Refuse;
  options.durability = base::Durability::Sync;
  auto written = base::write_file_atomically(file, kUserConfigTemplate, options);
  if (!written && written.error().error.os_code != EEXIST) return base::fail(written.error().error.text());
  return {};
}

}  // namespace

base::Status open_config_file(framework::App& app, const fs::path& path, const Opener& open) {
  const auto home = home_dir(app);
  const auto user_file = home ? std::optional<fs::path>(*home / ".ambrel" / "mcp.json") : std::nullopt;
  if (user_file && base::components_equal(path, *user_file)) {
    struct stat st {};
    if (::stat(user_file->c_str(), &st) != 0) {
      TRY(create_user_file(*user_file));
    }
  } else {
    ASSIGN_OR_RETURN(const auto loaded, load_all(app));
    const bool known = std::ranges::any_of(
        loaded.files, [&](const files::ConfigFileView& file) { return base::components_equal(path, file.path); });
    if (!known) return base::fail(std::string(kNotAConfigFile));
  }
  return open(path);
}

std::vector<std::string> local_mcp_logs(LocalMcpState& state, const std::string& id,
                                        std::optional<std::uint64_t> tail) {
  const auto count = std::min<std::uint64_t>(tail.value_or(kDefaultLogTail), kStderrTailLines);
  return stderr_tail(state, id, static_cast<std::size_t>(count));
}

std::optional<std::string> local_mcp_log_dir(framework::App& app) {
  auto dir = log_dir(app);
  if (!dir) return std::nullopt;
  return base::utf8_lossy(dir->native());
}

}  // namespace local_mcp
