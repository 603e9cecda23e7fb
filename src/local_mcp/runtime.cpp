/*
 * Finds the programs that local servers are started with, builds the PATH their processes get, and
 * serves the settings page with a runtime check, a path picker and a way to show the configuration
 * file. A lookup tries the process's own search first, then well-known tool folders under the home
 * folder and fixed ones, and last the folders of the user's shell. That last list is probed once
 * and kept for the life of the process.
 */
#include "local_mcp/runtime.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_config/settings.h"
#include "base/component_path.h"
#include "base/home_folder.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "local_mcp/internal/registry.h"
#include "platform/dialogs/dialogs.h"
#include "platform/opener/opener.h"
#include "processes/command_resolver.h"

namespace local_mcp::runtime {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A name's version key: leading "v"s dropped, each "."-part a number, 0 where it is none.
std::vector<std::uint64_t> version_key(std::string_view name) {
  while (name.starts_with('v')) name.remove_prefix(1);
  std::vector<std::uint64_t> key;
  for (;;) {
    const auto dot = name.find('.');
    // Without a dot, substr takes the rest of the name, and the loop ends after this part. So
    // "v20.10.0" gives {20, 10, 0}, and an empty name gives {0}.
    std::string_view part = name.substr(0, dot);
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The whole part must be digits: "0-rc" counts as 0, and so does a number too large for 64
    // bits.
    key.push_back(!part.empty() && ec == std::errc() && end == part.data() + part.size() ? value : 0);
    if (dot == std::string_view::npos) return key;
    name.remove_prefix(dot + 1);
  }
}

// Version managers and user-level tool folders that a desktop start does not put on PATH.
constexpr std::string_view kHomeToolDirs[] = {
    ".volta/bin", ".local/bin", ".cargo/bin", ".bun/bin", ".asdf/shims", ".local/share/mise/shims", ".nodenv/shims",
};
constexpr std::string_view kFixedDirs[] = {"/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin"};

// Keeps empty entries: "/a::/b" gives three, and an empty text gives one empty path.
// child_path_with drops them itself.
std::vector<fs::path> split_path_list(std::string_view text) {
  std::vector<fs::path> dirs;
  for (;;) {
    const auto colon = text.find(':');
    dirs.emplace_back(std::string(text.substr(0, colon)));
    if (colon == std::string_view::npos) return dirs;
    text.remove_prefix(colon + 1);
  }
}

struct RuntimeEntry {
  std::string_view name;
  std::string_view program;
};
// The runtime is judged by the program that launches servers, not by the interpreter: "node"
// counts as found when npx is.
constexpr RuntimeEntry kRuntimes[] = {{"node", "npx"}, {"python", "uvx"}};

// Anything but "node" gets the uv installer, so a further entry in kRuntimes needs its own branch
// here.
std::string install_hint(std::string_view runtime) {
  if (runtime == "node") return "sudo apt install nodejs npm";
  return "curl -LsSf " + std::string(app_config::settings::kUvInstallerUrl) + " | sh";
}

constexpr std::string_view kUrlPath = "URL-Pfade werden nicht unterstützt.";

}  // namespace

std::optional<fs::path> find_in_dirs(std::string_view command, const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs) {
    fs::path candidate = dir / fs::path(std::string(command));
    if (processes::is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Compares keys number by number: v20.0.0 beats v9.11.0, which comparing names as text would get
// wrong. Plain files are skipped, and a folder that cannot be opened gives none.
std::optional<fs::path> newest_version_dir(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::vector<std::uint64_t> best_key;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error ends the search with the best folder found so far.
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const std::string name = it->path().filename().native();
    if (!base::is_valid_utf8(name)) continue;
    auto key = version_key(name);
    // The later of equal keys wins.
    if (!best || key >= best_key) {
      best = it->path();
      best_key = std::move(key);
    }
  }
  return best;
}

// The order is the priority, because find_in_dirs takes the first hit: fnm's default alias comes
// before its newest version. Folders need not exist. Without a home folder only the fixed ones
// remain.
std::vector<fs::path> extra_dirs(const std::optional<fs::path>& home) {
  std::vector<fs::path> dirs;
  if (home && !home->empty()) {
    for (const char* fnm : {".local/share/fnm", ".fnm"}) {
      const fs::path base = *home / fnm;
      dirs.push_back(base / "aliases/default/bin");
      if (auto newest = newest_version_dir(base / "node-versions")) dirs.push_back(*newest / "installation/bin");
    }
    if (auto newest = newest_version_dir(*home / ".nvm/versions/node")) dirs.push_back(*newest / "bin");
    for (auto dir : kHomeToolDirs) dirs.push_back(*home / dir);
  }
  for (auto dir : kFixedDirs) dirs.emplace_back(dir);
  return dirs;
}

std::optional<std::string> probe_login_shell_path() {
  return processes::probe_shell_path(processes::user_shell(), processes::ShellMode::Interactive, {8s, 1s});
}

const std::vector<fs::path>& login_shell_dirs::dirs() {
  // The first caller runs the probe while others wait on the static's initialisation. A failed
  // probe is kept too, as an empty list, so a changed shell setup is seen only after a restart.
  static const std::vector<fs::path> kDirs = [] {
    auto path = probe_login_shell_path();
    return path ? split_path_list(*path) : std::vector<fs::path>{};
  }();
  return kDirs;
}

std::optional<fs::path> resolve_program_in(std::string_view command, const std::optional<fs::path>& home,
                                           const LoginDirs& login_dirs) {
  command = base::trim_unicode_white_space(command);
  // A path is the launcher's to use as written.
  if (command.empty() || command.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
  // From cheap to costly: login_dirs is passed as a function so that the shell is probed only when
  // both earlier searches found nothing.
  if (auto found = processes::find_executable(command)) return found;
  if (auto found = find_in_dirs(command, extra_dirs(home))) return found;
  return find_in_dirs(command, login_dirs());
}

std::optional<fs::path> resolve_program(std::string_view command) {
  return resolve_program_in(command, base::home_folder(), &login_shell_dirs::dirs);
}

// Puts the program's own folder first, so a script launcher such as npx finds the node next to it.
// For /opt/n/bin/npx and "/usr/bin:/opt/n/bin" the result is "/opt/n/bin:/usr/bin". A relative
// program gives none.
std::optional<std::string> child_path_with(const fs::path& program, std::optional<std::string_view> current) {
  if (!program.is_absolute()) return std::nullopt;
  auto parent = base::parent_path(program);
  if (!parent) return std::nullopt;
  // A folder with ":" cannot be one PATH entry.
  if (parent->native().find(':') != std::string::npos) return std::string(current.value_or(""));
  std::string joined = parent->native();
  if (current) {
    for (const auto& entry : split_path_list(*current)) {
      // Empty entries are dropped, since in PATH they mean the current folder; the program's
      // folder is not listed twice.
      if (entry.empty() || base::components_equal(entry, *parent)) continue;
      joined += ':';
      joined += entry.native();
    }
  }
  return joined;
}

std::optional<std::string> child_path_for(const fs::path& program) {
  const char* current = std::getenv("PATH");
  return child_path_with(program, current ? std::optional<std::string_view>(current) : std::nullopt);
}

std::string runtime_check_json(const RuntimeCheck& check) {
  nlohmann::ordered_json out;
  out["found"] = check.found;
  out["path"] = check.path ? nlohmann::ordered_json(*check.path) : nlohmann::ordered_json(nullptr);
  out["installCommand"] = check.install_command;
  return out.dump();
}

base::Result<RuntimeCheck> check_runtime(std::string_view runtime) {
  for (const auto& entry : kRuntimes) {
    if (entry.name != runtime) continue;
    RuntimeCheck check;
    if (auto found = resolve_program(entry.program)) {
      check.found = true;
      // Made valid UTF-8 here because dump in runtime_check_json throws on invalid bytes.
      check.path = base::utf8_lossy(found->native());
    }
    // Filled in whether or not the program was found; `found` tells which case it is.
    check.install_command = install_hint(entry.name);
    return check;
  }
  return base::fail("Unbekannte Laufzeit „" + std::string(runtime) + "“.");
}

base::Result<std::optional<std::string>> pick_path(framework::App& app, std::string_view kind) {
  if (kind != "file" && kind != "folder") return base::fail("Unbekannte Auswahl „" + std::string(kind) + "“.");
  platform::dialogs::PostMain post = [&app](std::function<void()> task) { return app.post_main(std::move(task)); };
  if (kind == "folder") {
    using Answer = base::Result<platform::dialogs::FolderAnswer>;
    std::function<void(platform::dialogs::Reply<Answer>)> show = [](auto reply) {
      platform::dialogs::installed()->pick_folder(std::nullopt, std::move(reply));
    };
    // Three outcomes are unwrapped in turn: the wait itself failing, no answer at all, and the
    // picker's own error. Cancelling is not an error and gives an empty optional.
    ASSIGN_OR_RETURN(auto answer, platform::dialogs::wait_on_main<Answer>(post, std::move(show)));
    if (!answer) return std::optional<std::string>();  // the picker went away unanswered
    ASSIGN_OR_RETURN(auto folder, *std::move(answer));
    using Kind = platform::dialogs::FolderAnswer::Kind;
    if (folder.kind == Kind::Cancelled) return std::optional<std::string>();
    if (folder.kind == Kind::Url) return base::fail(std::string(kUrlPath));
    return std::optional<std::string>(base::utf8_lossy(folder.value));
  }
  using Answer = base::Result<std::vector<std::string>>;
  std::function<void(platform::dialogs::Reply<Answer>)> show = [](auto reply) {
    platform::dialogs::installed()->open_files(platform::dialogs::OpenRequest{}, std::move(reply));
  };
  ASSIGN_OR_RETURN(auto answer, platform::dialogs::wait_on_main<Answer>(post, std::move(show)));
  if (!answer) return std::optional<std::string>();
  ASSIGN_OR_RETURN(auto chosen, *std::move(answer));
  // An empty list means cancelled; of several files only the first is used.
  if (chosen.empty()) return std::optional<std::string>();
  // Only a local file has a path that starts at the root.
  if (!chosen.front().starts_with('/')) return base::fail(std::string(kUrlPath));
  return std::optional<std::string>(base::utf8_lossy(chosen.front()));
}

base::Result<std::string> reveal_config(framework::App& app) {
  ASSIGN_OR_RETURN(auto file, config_path(app));
  std::error_code ec;
  // Before the first save there is only the folder to show.
  const bool exists = fs::exists(file, ec);
  // config_path has made the folder, so the parent can be shown even before the file exists. The
  // returned path names the file in both cases.
  TRY(platform::opener::reveal(exists ? file : file.parent_path()));
  return base::utf8_lossy(file.native());
}

}  // namespace local_mcp::runtime
