/*
 * Works on files below a base folder through open descriptors, so a path checked once isn't looked
 * up a second time by name. Dir::open checks the target as text, then sys::open_walk opens the
 * base, walks down the components and asks the kernel where the descriptors really are. The
 * resulting Dir carries that descriptor, and the calls in sys act on names relative to it. The
 * tree functions build on both: one recursive walk changes modes, and removal starts from the
 * parent's descriptor. Failures come back as IoResult values, except in the mode changes and
 * Dir::remove, which are best effort and report nothing.
 */
#include "doc_runtime/sessions/internal/safe_fs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/component_path.h"
#include "base/confined_walk.h"
#include "base/random.h"
#include "base/remove_tree.h"
#include "workspace_access/confined_open.h"

namespace doc_runtime::safe_fs {

namespace fs = std::filesystem;

namespace {

// O_NOFOLLOW refuses a link only in the last component. Links earlier in the path are still
// followed, which is why open_walk compares the resolved name afterwards.
constexpr int kDirFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;

base::IoError nul_error() {
  return base::IoError::custom(base::IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
}

// The system calls take C strings and stop at the first NUL: "a\0b" would act on "a". Names are
// therefore checked before each c_str().
bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Reads errno, so it has to run straight after the failed call.
template <class T>
IoResult<T> last_error() {
  return std::unexpected(base::IoError::last());
}

// `real` must be the kernel's name for an opened descriptor; a path only written down doesn't show
// where its links lead.
IoResult<void> within_or_escape(const fs::path& real, const fs::path& base) {
  if (!base::has_component_prefix(real, base)) return std::unexpected(escape_error());
  return {};
}

}  // namespace

base::IoError escape_error() {
  return base::IoError::custom(base::IoErrorKind::PermissionDenied, std::string(kEscapeText));
}

// A refusal by the kernel may carry the same kind, so the absent os_code and the exact text mark
// an escape. An error rebuilt with other text is no longer recognised.
bool is_escape(const base::IoError& error) {
  return !error.os_code && error.kind == base::IoErrorKind::PermissionDenied && error.message == kEscapeText;
}

// The tag "copy" gives ".zorv-copy-<hex>.tmp"; the random part keeps parallel writers apart.
std::string temp_name(std::string_view tag) {
  std::string name = ".zorv-";
  name += tag;
  name += '-';
  name += base::random_uuid_hex();
  name += ".tmp";
  return name;
}

// Judges by the prefix alone, so it also matches the ".zorv-write-" files that Dir::replace asks
// for.
bool is_temp_name(std::string_view name) { return name.starts_with(".zorv-"); }

namespace sys {

// The flags guard only the last component, so `name` must be a single entry name. O_NONBLOCK keeps
// a FIFO without a writer from blocking the open.
IoResult<base::UniqueFd> open_at(const Dir& dir, std::string_view name, bool directory) {
  if (has_nul(name)) return std::unexpected(nul_error());
  int flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | (directory ? O_DIRECTORY : 0);
  base::UniqueFd fd(::openat(dir.fd(), std::string(name).c_str(), flags));
  if (!fd) return last_error<base::UniqueFd>();
  return fd;
}

// O_EXCL makes an existing name, even a dangling link, fail with EEXIST instead of being opened.
// The umask still narrows 0666.
IoResult<base::UniqueFd> create_at(const Dir& dir, std::string_view name) {
  if (has_nul(name)) return std::unexpected(nul_error());
  base::UniqueFd fd(
      ::openat(dir.fd(), std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return last_error<base::UniqueFd>();
  return fd;
}

// Three outcomes: an error, an empty optional when nothing has that name, or the entry's data. A
// link is described itself and comes out as Other.
IoResult<std::optional<Stat>> stat_at(const Dir& dir, std::string_view name) {
  if (has_nul(name)) return std::unexpected(nul_error());
  struct stat st {};
  if (::fstatat(dir.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<Stat>();
    return last_error<std::optional<Stat>>();
  }
  Stat s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Splits st_mode: 0100644 gives mode 0644 here and kind File below.
  s.mode = st.st_mode & 07777;
  s.kind = S_ISREG(st.st_mode) ? StatKind::File : S_ISDIR(st.st_mode) ? StatKind::Directory : StatKind::Other;
  return std::optional<Stat>(s);
}

IoResult<void> chmod_at(const Dir& dir, std::string_view name, std::uint16_t mode) {
  if (has_nul(name)) return std::unexpected(nul_error());
  // glibc does this through an O_PATH|O_NOFOLLOW descriptor, so a link swapped in is refused,
  // never followed.
  if (::fchmodat(dir.fd(), std::string(name).c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return last_error<void>();
  return {};
}

// An existing file at `to` is replaced in one step; rename_noreplace_at fails with EEXIST instead.
IoResult<void> rename_at(const Dir& dir, std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return std::unexpected(nul_error());
  if (::renameat(dir.fd(), std::string(from).c_str(), dir.fd(), std::string(to).c_str()) != 0)
    return last_error<void>();
  return {};
}

IoResult<void> rename_noreplace_at(const Dir& dir, std::string_view from, std::string_view to) {
  if (has_nul(from) || has_nul(to)) return std::unexpected(nul_error());
  if (::renameat2(dir.fd(), std::string(from).c_str(), dir.fd(), std::string(to).c_str(), RENAME_NOREPLACE) != 0)
    return last_error<void>();
  return {};
}

// Flag 0 means a folder is refused, and a link is removed without touching its target.
IoResult<void> unlink_at(const Dir& dir, std::string_view name) {
  if (has_nul(name)) return std::unexpected(nul_error());
  if (::unlinkat(dir.fd(), std::string(name).c_str(), 0) != 0) return last_error<void>();
  return {};
}

// Only a failed listing is an error. An entry that vanishes or can't be examined after the listing
// is left out, so the result may be shorter than the folder.
IoResult<std::vector<std::pair<std::string, Stat>>> entries(const Dir& dir) {
  auto names = workspace_access::folder_names_at(dir.fd(), ".");
  if (!names) return std::unexpected(names.error());
  std::vector<std::pair<std::string, Stat>> out;
  out.reserve(names->names.size());
  for (auto& n : names->names) {
    auto st = stat_at(dir, n);
    if (st && *st) out.emplace_back(std::move(n), **st);
  }
  return out;
}

IoResult<fs::path> handle_path(int fd) {
  // Large enough for any int: 14 characters of prefix, at most 11 for the number and the NUL make
  // 26.
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link, buf, sizeof buf);
  if (n < 0) return last_error<fs::path>();
  // A full buffer may hold a cut path: never judge containment on it.
  if (static_cast<std::size_t>(n) >= sizeof buf) return std::unexpected(base::IoError::from_errno(ENAMETOOLONG));
  // readlink writes no terminating NUL, so the length must come from its return value.
  return fs::path(std::string(buf, static_cast<std::size_t>(n)));
}

// `base` must already be free of links. If /data/l leads to /srv, the base /data/l/x opens as
// /srv/x, doesn't match its own text and is answered with the escape error.
IoResult<Dir> open_walk(const fs::path& base, const std::vector<std::string>& components, Create create) {
  if (has_nul(base.native())) return std::unexpected(nul_error());
  for (const auto& c : components) {
    if (has_nul(c)) return std::unexpected(nul_error());
  }
  base::UniqueFd fd(::open(base.c_str(), kDirFlags));
  if (!fd) {
    // O_DIRECTORY answers a final link with ENOTDIR; it is the link refused.
    struct stat st {};
    if (errno == ENOTDIR && ::lstat(base.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(base::IoError::from_errno(ELOOP));
    return last_error<Dir>();
  }
  auto real = handle_path(fd.get());
  if (!real) return std::unexpected(real.error());
  if (auto in = within_or_escape(*real, base); !in) return std::unexpected(in.error());
  if (components.empty()) return Dir(std::move(*real), std::move(fd));
  auto walked = base::open_walk(std::move(fd), components,
                                create == Create::Yes ? base::MissingFolders::Create : base::MissingFolders::Refuse,
                                O_RDONLY | O_NONBLOCK, base::WalkCleanup::Keep);
  if (!walked) return std::unexpected(walked.error());
  // Descriptors stay valid when a folder is moved, so the walk could end outside the base after a
  // rename. The last folder is therefore judged again, and the Dir gets the name the kernel
  // reports now.
  auto last = handle_path(walked->dir.get());
  if (!last) return std::unexpected(last.error());
  if (auto in = within_or_escape(*last, base); !in) return std::unexpected(in.error());
  return Dir(std::move(*last), std::move(walked->dir));
}

}  // namespace sys

IoResult<Dir> Dir::open(const fs::path& base, const fs::path& target, Create create) {
  if (has_nul(base.native()) || has_nul(target.native())) return std::unexpected(nul_error());
  // Must come before the prefix is stripped: as text, /b/../etc starts with /b although it leads
  // out of it.
  for (const auto& part : target) {
    if (part == "." || part == "..") return std::unexpected(escape_error());
  }
  auto rest = base::strip_component_prefix(target, base);
  if (!rest) return std::unexpected(escape_error());
  std::vector<std::string> components;
  // When target equals base nothing is left here, and open_walk returns the base folder itself.
  for (const auto& part : *rest) {
    const std::string& s = part.native();
    if (s.empty()) continue;  // a trailing separator
    if (s == "." || s == ".." || s.find('/') != std::string::npos) return std::unexpected(escape_error());
    components.push_back(s);
  }
  return sys::open_walk(base, components, create);
}

// The caller owns the new file and has to rename or remove it; closing the descriptor leaves it on
// disk.
IoResult<std::pair<base::UniqueFd, std::string>> Dir::create_temp(std::string_view tag) const {
  std::string name = temp_name(tag);
  auto fd = sys::create_at(*this, name);
  if (!fd) return std::unexpected(fd.error());
  return std::pair{std::move(*fd), std::move(name)};
}

IoResult<void> Dir::replace(std::string_view name, std::string_view bytes) const {
  if (has_nul(name)) return std::unexpected(nul_error());
  // The policy of every other write of a command: a replaced file keeps its permission bits, a
  // target some program holds busy for a moment is tried again.
  base::AtomicFileOptions o;
  o.mode = std::nullopt;
  o.keep_mode = base::KeepMode::Yes;
  o.busy_retry = base::BusyRetry::Yes;
  o.temp_prefix = ".zorv-write-";
  o.temp_suffix = ".tmp";
  auto written = base::write_file_atomically(fd(), name, bytes, o);
  if (!written) return std::unexpected(written.error().error);
  return {};
}

void Dir::remove(std::string_view name) const { (void)sys::unlink_at(*this, name); }

// Opens first and judges afterwards: links in the middle of `path` are followed, and the file
// reached must lie below `root`, which has to be a resolved path. On refusal the descriptor closes
// itself. Folders open here as well.
IoResult<std::pair<base::UniqueFd, fs::path>> open_in(const fs::path& root, const fs::path& path) {
  if (has_nul(root.native()) || has_nul(path.native())) return std::unexpected(nul_error());
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return last_error<std::pair<base::UniqueFd, fs::path>>();
  auto real = sys::handle_path(fd.get());
  if (!real) return std::unexpected(real.error());
  if (auto in = within_or_escape(*real, root); !in) return std::unexpected(in.error());
  return std::pair{std::move(fd), std::move(*real)};
}

namespace {

// Each folder below is entered through its own descriptor, so a link swapped in meanwhile fails
// that step (O_NOFOLLOW) and what it points at is never changed.
constexpr int kMaxTreeDepth = 256;

enum class FolderFirst { No, Yes };

// Folders get `folder_mode` before their entries (FolderFirst::Yes: a read-only tree opened up
// on the way down) or after them (a tree closed on the way up); everything else `file_mode`.
void mode_walk(const Dir& dir, const std::string& name, int depth, std::uint16_t folder_mode, std::uint16_t file_mode,
               FolderFirst order) {
  auto st = sys::stat_at(dir, name);
  if (!st || !*st) return;
  if ((*st)->kind != StatKind::Directory) {
    // chmod_at refuses a link, so a link stays as it is and its target is never touched.
    (void)sys::chmod_at(dir, name, file_mode);
    return;
  }
  // The starting entry has depth 0, so folders down to depth 255 are changed and entered. A file
  // at depth 256 still gets its mode above, a folder there keeps its own. The limit also bounds
  // the stack and the descriptors, as each level holds one open.
  if (depth >= kMaxTreeDepth) return;
  // A 0500 folder can still be opened for reading.
  auto fd = sys::open_at(dir, name, true);
  if (!fd) return;
  Dir child(dir.path() / name, std::move(*fd));
  // Opening up comes first because entries can be reached only through a folder with its search
  // bit set.
  if (order == FolderFirst::Yes) (void)::fchmod(child.fd(), folder_mode);
  if (auto list = sys::entries(child)) {
    for (const auto& [n, s] : *list) mode_walk(child, n, depth + 1, folder_mode, file_mode, order);
  }
  if (order == FolderFirst::No) (void)::fchmod(child.fd(), folder_mode);
}

}  // namespace

// Includes `name` itself. Files lose their execute bit too: 0755 becomes 0400.
void set_read_only_below(const Dir& dir, std::string_view name) {
  if (has_nul(name)) return;
  mode_walk(dir, std::string(name), 0, 0500, 0400, FolderFirst::No);
}

// Deleting an entry needs write permission on its folder, not on the file, so the 0700 on folders
// is what lets a read-only tree be removed.
void set_writable_below(const Dir& dir, std::string_view name) {
  if (has_nul(name)) return;
  mode_walk(dir, std::string(name), 0, 0700, 0600, FolderFirst::Yes);
}

IoResult<void> remove_tree_below(const Dir& dir, std::string_view name) {
  if (has_nul(name)) return std::unexpected(nul_error());
  return base::remove_tree_at(dir.fd(), std::string(name).c_str());
}

// A missing parent counts as already removed. For base /s/a and target /s/a/skills the parent is
// the base itself. `target` must not end in a separator, since filename() would then be empty.
// Mode changes that fail show up only through the removal after them.
IoResult<void> remove_writable_tree(const fs::path& base, const fs::path& target) {
  auto parent = Dir::open(base, target.parent_path(), Create::No);
  if (!parent) {
    if (parent.error().kind == base::IoErrorKind::NotFound) return {};
    return std::unexpected(parent.error());
  }
  const std::string name = target.filename().native();
  set_writable_below(*parent, name);
  return remove_tree_below(*parent, name);
}

void set_read_only_tree(const fs::path& base, const fs::path& target) {
  if (auto parent = Dir::open(base, target.parent_path(), Create::No))
    set_read_only_below(*parent, target.filename().native());
}

}  // namespace doc_runtime::safe_fs
