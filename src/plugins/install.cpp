#include "plugins/install.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/component_path.h"
#include "base/confined_walk.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/random.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "plugins/commands.h"
#include "plugins/internal/manifest.h"
#include "plugins/state.h"
#include "plugins/internal/store.h"
#include "plugins/internal/walk.h"

namespace plugins {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kChanged = "Das Plugin hat sich während des Kopierens geändert.";
constexpr std::string_view kStagingPrefix = ".staging-";

std::string staging_name(pid_t pid) { return std::string(kStagingPrefix) + std::to_string(pid); }

// The process a staging folder's name gives, when it is one.
std::optional<pid_t> staging_pid(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return std::nullopt;
  const std::string_view digits = name.substr(kStagingPrefix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// This process, or one of this user's that still runs and may be copying into its folder.
bool may_still_copy(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0; }

std::string os_text(int errnum) { return base::IoError::from_errno(errnum).text(); }
std::string last_text() { return base::IoError::last().text(); }

// Beneath the cache folder's descriptor, so a link swapped in for `name` goes itself.
void remove_quietly(int cache_fd, const std::string& name) { (void)base::remove_tree_at(cache_fd, name.c_str()); }

// Opens the folder `rel` ("/"-joined) below `top`, creating what is missing, one component at a
// time and never through a link, so nothing planted in the staging folder leads out of it.
base::Result<base::UniqueFd> open_folder_below(int top, std::string_view rel) {
  std::vector<std::string> names;
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    std::string name(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return base::fail(os_text(EINVAL));
    names.push_back(std::move(name));
  }
  base::UniqueFd start(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!start) return base::fail(last_text());
  auto walked =
      base::open_walk(std::move(start), names, base::MissingFolders::Create, O_RDONLY, base::WalkCleanup::Keep, 0700);
  if (!walked) return base::fail(walked.error().text());
  return std::move(walked->dir);
}

struct Split {
  std::string_view folder;
  std::string name;
};
Split split_rel(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(rel)};
  return {rel.substr(0, slash), std::string(rel.substr(slash + 1))};
}

// Copies exactly the walked file into `folder`: the file opened must be the one the walk saw
// (device, inode, size) and hold no more than its walked size, or the plugin changed under us.
base::Status copy_file(const WalkEntry& entry, int folder, const std::string& name, const InstallSeams& seams) {
  base::UniqueFd in(::open(entry.data_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) return errno == ELOOP ? base::fail(std::string(kChanged)) : base::fail(last_text());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return base::fail(last_text());
  if (!S_ISREG(st.st_mode) || std::uint64_t(st.st_dev) != entry.device || std::uint64_t(st.st_ino) != entry.inode ||
      std::uint64_t(st.st_size) != entry.size) {
    return base::fail(std::string(kChanged));
  }
  if (seams.file_opened) seams.file_opened(entry.rel);
  if (name.empty() || name == "." || name == "..") return base::fail(os_text(EINVAL));
  // The owner's bits only: a script stays executable for its owner, and nothing is set-id or open
  // to the group or others, as nothing else in the store is.
  const mode_t bits = entry.mode & 0700;
  base::UniqueFd out(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits));
  if (!out) return base::fail(last_text());

  std::array<char, 65536> buffer;
  std::uint64_t left = entry.size;
  while (left > 0) {
    const ssize_t got = ::read(in.get(), buffer.data(), std::size_t(std::min<std::uint64_t>(left, buffer.size())));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(last_text());
    if (got == 0) return base::fail(std::string(kChanged));  // shorter than walked
    if (int e = base::write_all(out.get(), std::string_view(buffer.data(), std::size_t(got))); e != 0) {
      return base::fail(os_text(e));
    }
    left -= std::uint64_t(got);
  }
  char extra;
  ssize_t more;
  do more = ::read(in.get(), &extra, 1);
  while (more < 0 && errno == EINTR);
  if (more < 0) return base::fail(last_text());
  if (more > 0) return base::fail(std::string(kChanged));  // longer than walked
  // The bits exactly, whatever the umask.
  if (::fchmod(out.get(), bits) != 0) return base::fail(last_text());
  if (int e = out.close(); e != 0) return base::fail(os_text(e));
  return {};
}

// Every walked entry below `staging`, in the walk's order (folders before their content).
base::Status copy_tree(const std::vector<WalkEntry>& entries, int staging, const InstallSeams& seams) {
  std::optional<std::string> open_rel;  // the folder `open_fd` holds, for files of one folder in a row
  base::UniqueFd open_fd;
  for (const WalkEntry& entry : entries) {
    if (entry.is_folder) {
      ASSIGN_OR_RETURN(auto created, open_folder_below(staging, entry.rel));
      continue;
    }
    auto [folder, name] = split_rel(entry.rel);
    if (!open_rel || *open_rel != folder) {
      ASSIGN_OR_RETURN(open_fd, open_folder_below(staging, folder));
      open_rel = std::string(folder);
    }
    TRY(copy_file(entry, open_fd.get(), name, seams));
  }
  return {};
}

// The staging folder `path` in the cache folder `cache_fd`, made afresh; removed when dropped
// unless it was moved into place.
class Staging {
 public:
  Staging(int cache_fd, fs::path path) : cache_fd_(cache_fd), path_(std::move(path)), name_(path_.filename()) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() {
    if (!path_.empty()) remove_quietly(cache_fd_, name_);
  }
  [[nodiscard]] base::Status create() {
    remove_quietly(cache_fd_, name_);
    if (::mkdirat(cache_fd_, name_.c_str(), 0700) != 0) return base::fail(last_text());
    fd_.reset(::openat(cache_fd_, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) return base::fail(last_text());
    return {};
  }
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] const std::string& name() const { return name_; }
  void moved() { path_.clear(); }

 private:
  int cache_fd_;
  fs::path path_;
  std::string name_;
  base::UniqueFd fd_;
};

// The version's previous install folder `target` in the cache folder `cache_fd`, renamed aside
// until the new row is written, and put back (the new folder removed) when the install fails
// before that. All beneath the cache folder's descriptor.
class SetAside {
 public:
  SetAside(int cache_fd, std::string target) : cache_fd_(cache_fd), target_(std::move(target)) {}
  SetAside(const SetAside&) = delete;
  SetAside& operator=(const SetAside&) = delete;
  ~SetAside() {
    if (committed_) return;
    if (placed_) remove_quietly(cache_fd_, target_);
    if (!aside_.empty()) (void)::renameat(cache_fd_, aside_.c_str(), cache_fd_, target_.c_str());
  }
  [[nodiscard]] base::Status put_aside() {
    struct stat st {};
    if (::fstatat(cache_fd_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? base::Status{} : base::fail(last_text());
    }
    std::string aside = ".replaced-" + base::random_hex(8);
    if (::renameat2(cache_fd_, target_.c_str(), cache_fd_, aside.c_str(), RENAME_NOREPLACE) != 0) {
      return base::fail(last_text());
    }
    aside_ = std::move(aside);
    return {};
  }
  [[nodiscard]] base::Status place(Staging& staging) {
    if (::renameat2(cache_fd_, staging.name().c_str(), cache_fd_, target_.c_str(), RENAME_NOREPLACE) != 0) {
      return base::fail(last_text());
    }
    staging.moved();
    placed_ = true;
    return {};
  }
  void commit() { committed_ = true; }

 private:
  int cache_fd_;
  std::string target_;
  std::string aside_;
  bool placed_ = false;
  bool committed_ = false;
};

// Everything in the plugin's cache folder but the version's folder goes: other versions, a
// set-aside folder, staging folders left by any process. Plain files and links stay.
void clean_cache(const fs::path& cache, int cache_fd, std::string_view version) {
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return;
  for (const fs::directory_entry& item : it) {
    const std::string name = item.path().filename().native();
    struct stat st {};
    if (name == version || ::fstatat(cache_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    remove_quietly(cache_fd, name);
  }
}

}  // namespace

base::Result<PluginView> install_inner(framework::App& app, std::string_view path) {
  return install_inner(app, path, InstallSeams{});
}

base::Result<PluginView> install_inner(framework::App& app, std::string_view path, const InstallSeams& seams) {
  ASSIGN_OR_RETURN(const Paths paths, Paths::of(app));
  auto canonical = base::canonicalize(fs::path(path));
  if (!canonical) return base::fail("Den Ordner gibt es nicht.");
  const fs::path source = *std::move(canonical);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::fail("Bitte einen Ordner wählen.");
  if (auto store = base::canonicalize(paths.root); store && base::has_component_prefix(source, *store)) {
    return base::fail("Der Ordner liegt schon in der Plugin-Ablage der App.");
  }
  ASSIGN_OR_RETURN(const Resolved resolved, resolve(source));
  const std::string name = resolved.manifest.name;
  const std::string version = resolved.manifest.version;
  ASSIGN_OR_RETURN(const std::vector<WalkEntry> entries, walk(source));
  if (seams.after_walk) seams.after_walk();

  // One install of a name at a time: the staging folder's name is the process's, shared by them.
  const InstallTurn turn = InstallTurn::take(name);
  const fs::path cache = paths.plugin_cache(name);
  TRY(base::create_dirs(cache, 0700));
  // Opened as create_dirs reached it; what the install does inside is beneath this descriptor.
  const base::UniqueFd cache_fd(::open(cache.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cache_fd) return base::fail(last_text());
  Staging staging(cache_fd.get(), cache / staging_name(::getpid()));
  TRY(staging.create());
  TRY(copy_tree(entries, staging.fd(), seams));
  ASSIGN_OR_RETURN(const Resolved copied, resolve(staging.path()));
  if (copied.manifest.name != name || copied.manifest.version != version) return base::fail(std::string(kChanged));

  {
    const Installing installing = Installing::start(name);
    stop_plugin_servers(app, name, mcp_names_of(app, name));
    const auto lock = lock_state();
    const fs::path install_dir = paths.install_dir(name, version);
    SetAside previous(cache_fd.get(), install_dir.filename());
    TRY(previous.put_aside());
    TRY(previous.place(staging));
    ASSIGN_OR_RETURN(std::string sha256, content_sha(install_dir));
    ASSIGN_OR_RETURN(InstalledMap map, read_map<InstalledEntry>(paths.installed_file()));
    const std::string key = entry_key(name);
    InstalledEntry row;
    row.version = version;
    row.sha256 = std::move(sha256);
    row.scope = "user";
    if (auto it = map.find(key); it != map.end()) row.enabled = it->second.enabled;
    row.install_path = base::utf8_lossy(install_dir.native());
    row.installed_at = now_secs();
    map[key] = std::move(row);
    if (seams.before_map_write) seams.before_map_write();
    TRY(write_map(paths.installed_file(), map));
    previous.commit();
    clean_cache(cache, cache_fd.get(), version);
  }
  reconcile_file_servers(app);
  ASSIGN_OR_RETURN(const Evaluated evaluated, evaluate_one(app, name));
  return view_of(evaluated, executables_allowed(app));
}

void remove_stale_staging(const Paths& paths) {
  if (base::UniqueFd root(::open(paths.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); root) {
    (void)base::narrow_to_owner(root.get());
  }
  const fs::path caches = paths.root / "cache" / "local";
  std::error_code ec;
  fs::directory_iterator plugins_in(caches, ec);
  if (ec) return;
  for (const fs::directory_entry& plugin : plugins_in) {
    if (!plugin.is_directory(ec) || plugin.is_symlink(ec)) continue;
    const base::UniqueFd cache_fd(::open(plugin.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!cache_fd) continue;
    std::vector<std::string> stale;
    for (const fs::directory_entry& item : fs::directory_iterator(plugin.path(), ec)) {
      std::string name = item.path().filename().native();
      if (const auto pid = staging_pid(name); pid && !may_still_copy(*pid)) stale.push_back(std::move(name));
    }
    for (const std::string& name : stale) remove_quietly(cache_fd.get(), name);
  }
}

}  // namespace plugins
