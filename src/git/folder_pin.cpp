#include "git/internal/folder_pin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/component_path.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/private_files.h"
#include "framework/app.h"
#include "git/call_helpers.h"

namespace git {
namespace {

namespace fs = std::filesystem;
using platform::process::PinFailure;

constexpr std::string_view kMountPointName = "git-pin";
constexpr std::uint64_t kGitFileCap = 4096;

std::atomic<bool> g_refused{false};
std::atomic<bool> g_told{false};

void tell_once(std::string_view why) {
  if (g_told.exchange(true)) return;
  base::log("git", fmt::format("git runs without their folder pinned ({}): a folder swapped for a link while git runs "
                               "can lead it outside",
                               why));
}

// An empty folder only this user may enter, in the runtime folder (else the cache folder).
std::optional<fs::path> mount_point() {
  const auto paths = framework::AppPaths::from_environment();
  const fs::path& home = paths.runtime_dir.empty() ? paths.cache_dir : paths.runtime_dir;
  if (home.empty()) {
    tell_once("no runtime or cache folder");
    return std::nullopt;
  }
  const fs::path at = home / kMountPointName;
  if (::mkdir(at.c_str(), 0700) != 0 && errno == ENOENT) {
    if (!base::make_private_dir(home)) return std::nullopt;
    ::mkdir(at.c_str(), 0700);
  }
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    tell_once(fmt::format("{} is no folder of this user's alone", at.string()));
    return std::nullopt;
  }
  std::error_code ec;
  fs::path real = fs::canonical(at, ec);
  if (ec) return std::nullopt;
  return real;
}

bool env_true(const platform::process::Environment& env, std::string_view name) {
  const auto value = env.get(name);
  if (!value) return false;
  for (std::string_view yes : {"1", "true", "yes", "on"})
    if (base::ascii_iequals(*value, yes)) return true;
  return false;
}

std::vector<fs::path> ceilings(const platform::process::Environment& env) {
  std::vector<fs::path> out;
  const auto value = env.get("GIT_CEILING_DIRECTORIES");
  if (!value) return out;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) out.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// Whether the folder holds a repository git's search stops at: a ".git" folder with a HEAD, or a
// "gitdir:" file; `ups` is how far above the folder a relative pointer of such a file leads.
bool holds_repository(int dir, std::size_t& ups) {
  struct stat st {};
  if (::fstatat(dir, ".git", &st, 0) != 0) return false;
  if (S_ISDIR(st.st_mode)) return ::fstatat(dir, ".git/HEAD", &st, 0) == 0;
  if (!S_ISREG(st.st_mode)) return false;
  const base::UniqueFd file(::openat(dir, ".git", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  const auto text = file ? read_regular(file.get(), kGitFileCap) : std::nullopt;
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text || !text->starts_with(kPrefix)) return false;
  std::string_view target = std::string_view(*text).substr(kPrefix.size());
  while (!target.empty() && (target.back() == '\n' || target.back() == '\r')) target.remove_suffix(1);
  const fs::path pointer = fs::path(target).lexically_normal();
  ups = 0;
  if (pointer.is_relative())
    for (const auto& part : pointer) {
      if (part != "..") break;
      ++ups;
    }
  return true;
}

// Whether the folder and the ".git" in it, where there is one, are this user's. git lets another
// user's repository be used only where safe.directory names the path it sees, which for a pinned
// run would be the mount point's.
bool owned_here(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0 || st.st_uid != ::geteuid()) return false;
  return ::fstatat(dir, ".git", &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid == ::geteuid();
}

}  // namespace

std::optional<PinnedFolder> plan_pin(int folder, const fs::path& cwd, const platform::process::Environment& env) {
  if (g_refused.load()) return std::nullopt;
  auto at = mount_point();
  if (!at) return std::nullopt;
  std::vector<std::string_view> names;
  for (const auto& c : base::path_components(cwd.native()))
    if (c.kind == base::ComponentKind::Normal) names.push_back(c.text);
  const auto path_of = [&](std::size_t count) {
    fs::path p("/");
    for (std::size_t i = 0; i < count; ++i) p /= names[i];
    return p;
  };
  struct stat start {};
  if (::fstat(folder, &start) != 0) return std::nullopt;
  const bool across = env_true(env, "GIT_DISCOVERY_ACROSS_FILESYSTEM");
  const std::vector<fs::path> stops = ceilings(env);

  // Up from the folder by "..", which no name swapped in can redirect.
  base::UniqueFd tree(::fcntl(folder, F_DUPFD_CLOEXEC, 3));
  if (!tree) return std::nullopt;
  std::size_t up = 0;
  std::size_t ups = 0;
  bool found = false;
  const auto climb = [&] {
    base::UniqueFd parent(::openat(tree.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return false;
    tree = std::move(parent);
    ++up;
    return true;
  };
  for (;;) {
    if (holds_repository(tree.get(), ups)) {
      found = true;
      // Another user's tree runs where it lies, as before: that user can change it anyway.
      if (!owned_here(tree.get())) return std::nullopt;
      break;
    }
    if (up == names.size()) break;
    const fs::path parent = path_of(names.size() - up - 1);
    if (std::find_if(stops.begin(), stops.end(),
                     [&](const fs::path& s) { return base::components_equal(s, parent); }) != stops.end())
      break;
    struct stat st {};
    if (::fstatat(tree.get(), "..", &st, 0) != 0 || (!across && st.st_dev != start.st_dev) || !climb()) break;
  }
  if (found) {
    // A submodule's repository lies in its superproject's .git.
    for (; ups > 0 && up < names.size(); --ups)
      if (!climb()) return std::nullopt;
  } else {
    tree.reset(::fcntl(folder, F_DUPFD_CLOEXEC, 3));
    if (!tree || !owned_here(tree.get())) return std::nullopt;
    up = 0;
  }
  PinnedFolder pin;
  pin.tree = std::move(tree);
  pin.real_tree = path_of(names.size() - up);
  pin.mount_point = std::move(*at);
  for (std::size_t i = names.size() - up; i < names.size(); ++i) pin.below /= names[i];
  return pin;
}

void apply_pin(const PinnedFolder& pin, platform::process::SpawnOptions& command) {
  command.pin = platform::process::FolderPin{pin.tree.get(), pin.mount_point, pin.below};
  // git sees the tree at the mount point: a path below the tree by its real name would lie outside
  // the repository to it, and reach by a name a swap redirects.
  const auto pinned = [&](const std::string& name) -> std::optional<std::string> {
    const fs::path path(name);
    if (!path.is_absolute() || !base::has_component_prefix(path, pin.real_tree)) return std::nullopt;
    return (pin.mount_point / path.lexically_relative(pin.real_tree)).lexically_normal().native();
  };
  // An index file of the caller's (a temporary one in .git), and absolute paths after "--".
  if (const auto index = command.env.get("GIT_INDEX_FILE"))
    if (auto at = pinned(*index)) command.env.set("GIT_INDEX_FILE", *at);
  const auto dashes = std::find(command.args.begin(), command.args.end(), "--");
  if (dashes != command.args.end())
    for (auto it = std::next(dashes); it != command.args.end(); ++it)
      if (auto at = pinned(*it)) *it = std::move(*at);
  std::string stops = pin.mount_point.parent_path().native();
  if (const auto old = command.env.get("GIT_CEILING_DIRECTORIES"); old && !old->empty()) stops += ":" + *old;
  command.env.set("GIT_CEILING_DIRECTORIES", stops);
}

std::string unpinned_text(const PinnedFolder& pin, std::string text) {
  const std::string& from = pin.mount_point.native();
  // The root's path ends in "/", every other one does not.
  const std::string to = pin.real_tree == "/" ? std::string() : pin.real_tree.native();
  std::size_t hit = text.find(from);
  if (hit == std::string::npos) return text;
  std::string out;
  std::size_t at = 0;
  for (; hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    at = hit + from.size();
    out += to.empty() && (at >= text.size() || text[at] != '/') ? std::string("/") : to;
  }
  out.append(text, at);
  return out;
}

void note_unpinned(const PinFailure& failure) {
  using Step = PinFailure::Step;
  // A namespace that was made without rights over it fails the same way every time.
  if (failure.step != Step::Unshare && (failure.error == EPERM || failure.error == EACCES)) g_refused.store(true);
  const char* step = failure.step == Step::Unshare   ? "no mount namespace"
                     : failure.step == Step::Ids     ? "no identity map in a user namespace"
                     : failure.step == Step::Private ? "the mounts could not be made private"
                     : failure.step == Step::Bind    ? "the folder could not be bound"
                                                     : "the mount point could not be entered";
  tell_once(fmt::format("{}: {}", step, base::IoError::from_errno(failure.error).text()));
}

}  // namespace git
