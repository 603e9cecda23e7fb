#include "agent_hooks/shell_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "framework/app.h"
#include "framework/app_data_files.h"

namespace shell_snapshot {
namespace fs = std::filesystem;

ShellKind shell_kind(std::string_view shell) {
  auto cut = shell.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? shell : shell.substr(cut + 1);
  if (name == "zsh") return ShellKind::Zsh;
  if (name == "bash") return ShellKind::Bash;
  if (name == "sh" || name == "dash") return ShellKind::PosixSh;
  return ShellKind::Other;
}

std::optional<fs::path> snapshot_for(const framework::App&, std::string_view) { return std::nullopt; }

namespace {

// A real folder of ours, 0700 and empty; anything else there is removed first.
bool ensure_private_empty(const fs::path& dir) {
  std::error_code ec;
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0) {
    bool usable = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && fs::is_empty(dir, ec) && !ec;
    if (!usable) {
      fs::remove_all(dir, ec);
      if (ec) return false;
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace

fs::path empty_zdotdir(const framework::App& app) {
  const auto& data = app.paths().data_dir;
  if (!data.empty()) {
    fs::path parent = data / framework::app_data::kAgentZdotdir;
    std::error_code ec;
    fs::create_directories(parent, ec);
    ::chmod(parent.c_str(), 0700);
    fs::path dir = parent / "empty";
    if (ensure_private_empty(dir)) return dir;
  }
  const auto& tmp = app.paths().temp_dir.empty() ? fs::path("/tmp") : app.paths().temp_dir;
  std::string pattern = (tmp / "zorv-zdotdir-XXXXXX").native();
  if (::mkdtemp(pattern.data())) return pattern;
  // A folder that does not exist still gives zsh no start-up file to read.
  return tmp / "zorv-zdotdir-none";
}

}  // namespace shell_snapshot
