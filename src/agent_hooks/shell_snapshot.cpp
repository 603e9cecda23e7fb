#include "agent_hooks/shell_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/private_files.h"
#include "base/random.h"
#include "base/utf8.h"
#include "framework/app.h"
#include "framework/app_data_files.h"
#include "framework/private_temp_dir.h"
#include "platform/process/spawn.h"

namespace agent_hooks {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr auto kShellLimit = 10s;

// The shell prints its own definitions in a form it reads back; PATH goes last so sourcing the
// file leaves the user's PATH in force.
constexpr std::string_view kZshDump =
    R"({ typeset -f; alias -L; printf 'export PATH=%q\n' "$PATH"; } >| "$ZORV_SNAPSHOT_FILE" 2>/dev/null)";
constexpr std::string_view kBashDump =
    R"({ declare -f; alias -p; printf 'export PATH=%q\n' "$PATH"; } > "$ZORV_SNAPSHOT_FILE" 2>/dev/null)";

std::string_view base_name(std::string_view shell) {
  auto cut = shell.find_last_of("/\\");
  return cut == std::string_view::npos ? shell : shell.substr(cut + 1);
}

// Removes a non-folder entry, or an empty folder; whether one of them went.
bool remove_entry(const fs::path& p) { return ::unlink(p.c_str()) == 0 || ::rmdir(p.c_str()) == 0; }

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Snapshots of earlier runs; anything else in the folder stays.
void sweep_snapshots(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".sh") ::unlink(it->path().c_str());
  }
}

// Runs the dump in the user's login shell; the file when it wrote one.
std::optional<fs::path> make_snapshot(const fs::path& file, std::string_view shell, std::string_view dump) {
  platform::process::SpawnOptions options;
  options.program = std::string(shell);
  options.args = {"-l", "-i", "-c", std::string(dump)};
  options.env = platform::process::Environment::inherit();
  options.env.set("ZORV_SNAPSHOT_FILE", file.native());
  auto child = platform::process::spawn(std::move(options));
  if (!child) return std::nullopt;

  const auto deadline = base::clock().steady_now() + kShellLimit;
  bool exited = false;
  // Blocks on the pidfd; the deadline is on the injected clock, so it is asked again after
  // each wait.
  for (std::chrono::steady_clock::duration left = kShellLimit;; left = deadline - base::clock().steady_now()) {
    auto polled = child->wait_exit(std::chrono::ceil<std::chrono::milliseconds>(std::max(left, 0ns)));
    if (!polled) break;
    if (*polled) {
      exited = true;
      break;
    }
    if (base::clock().steady_now() >= deadline) break;
  }
  if (exited) {
    (void)child->reap();  // its status does not matter: a file written is a file written
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_size > 0) {
      ::chmod(file.c_str(), 0600);
      return file;
    }
  } else {
    child->kill_and_reap();
  }
  ::unlink(file.c_str());  // an empty file, or what a killed shell left half-written
  return std::nullopt;
}

}  // namespace

ShellKind shell_kind(std::string_view shell) {
  const auto name = base_name(shell);
  if (name == "zsh") return ShellKind::Zsh;
  if (name == "bash") return ShellKind::Bash;
  if (name == "sh" || name == "dash") return ShellKind::PosixSh;
  return ShellKind::Other;
}

std::optional<fs::path> snapshot_for(const framework::App& app, std::string_view shell) {
  auto* own = app.state<SnapshotState>();
  if (!own) return std::nullopt;
  using Made = SnapshotState::Made;
  return own->state_.with_lock([&](SnapshotState::Snapshot& state) -> std::optional<fs::path> {
    switch (state.made) {
      case Made::WithoutFile: return std::nullopt;
      case Made::WithFile:
        // A file deleted during the run is not made again before the next run.
        if (regular_file_at(state.file)) return state.file;
        return std::nullopt;
      case Made::NotYet: break;
    }
    state.made = Made::WithoutFile;
    const auto kind = shell_kind(shell);
    if (kind != ShellKind::Zsh && kind != ShellKind::Bash) return std::nullopt;
    const auto dump = kind == ShellKind::Zsh ? kZshDump : kBashDump;
    auto dir = app_data_subdir(app, framework::app_data::kShellSnapshot);
    if (!dir) return std::nullopt;
    sweep_snapshots(*dir);

    const auto since_epoch = base::clock().system_now().time_since_epoch();
    const auto seconds =
        since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    auto made = make_snapshot(*dir / fmt::format("{}-{}.sh", base_name(shell), seconds), shell, dump);
    if (made) {
      state.made = Made::WithFile;
      state.file = *made;
    }
    return made;
  });
}

fs::path empty_zdotdir(const framework::App& app) {
  if (auto dir = app_data_subdir(app, framework::app_data::kAgentZdotdir))
    return empty_zdotdir_in(*dir, "empty", "empty-");
  const auto name = fmt::format("zorv-zdotdir-{}", ::getpid());
  return empty_zdotdir_in(framework::private_temp_dir(app.paths()), name, name + "-");
}

std::optional<fs::path> app_data_subdir(const framework::App& app, std::string_view name) {
  const auto& data = app.paths().data_dir;
  if (data.empty()) return std::nullopt;
  if (!base::create_private_dirs(data)) return std::nullopt;
  struct stat st {};
  // A linked application-data folder could lead the program's files anywhere: not used.
  if (::lstat(data.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;

  const auto sub = data / name;
  if (::lstat(sub.c_str(), &st) != 0) {
    if (errno != ENOENT || !create_private_dir(sub)) return std::nullopt;
  } else if (!S_ISDIR(st.st_mode)) {
    if (!remove_entry(sub) || !create_private_dir(sub)) return std::nullopt;
  }
  if (::lstat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return sub;
}

fs::path empty_zdotdir_in(const fs::path& base, std::string_view name, std::string_view prefix) {
  std::error_code ec;
  // Fallback folders of earlier calls.
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const auto file_name = it->path().filename().native();
    if (!base::is_valid_utf8(file_name) || !file_name.starts_with(prefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    } else {
      remove_entry(it->path());
    }
  }

  const auto target = base / name;
  const auto ours_and_empty = [&] {
    struct stat st {};
    return ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && is_empty_dir(target);
  };
  const auto fallback = [&] {
    const auto dir = base / fmt::format("{}{}", prefix, base::random_uuid_hex());
    ::mkdir(dir.c_str(), 0777);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(dir.c_str(), 0700);
    return dir;
  };

  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return fallback();
  } else if (S_ISDIR(st.st_mode)) {
    if (st.st_uid != ::geteuid()) return fallback();
    if (is_empty_dir(target)) {
      ::chmod(target.c_str(), 0700);
      if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return target;
      return fallback();
    }
    std::error_code removed;
    fs::remove_all(target, removed);
    if (removed) return fallback();
  } else if (!remove_entry(target)) {
    return fallback();
  }
  if (create_private_dir(target) && ours_and_empty()) return target;
  return fallback();
}

bool create_private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(path.c_str(), 0700);
  return true;
}

bool is_empty_dir(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  return !ec && it == fs::directory_iterator();
}

}  // namespace agent_hooks
