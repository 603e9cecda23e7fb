/*
 * Prepares the guest for program runs: it mounts what the host offers, keeps the scratch folders
 * and sets up the kernel's limits. configure comes first, because it fills the Layout whose paths
 * the session functions build on; until its sessions and scratch paths are set, prepare_session
 * answers not_running. Texts that reach a path, such as mount targets and conversation ids, are
 * checked before the first system call that uses them. prepare_cgroups and harden_guest take no
 * Layout and report plain text instead of a coded Failure. System call errors travel as errno
 * values and become text where the answer is built.
 */
#include "doc_runtime/vm_agent/internal/setup.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <fmt/format.h>

#include "base/io_error.h"
#include "base/remove_tree.h"
#include "base/unique_fd.h"
#include "doc_runtime/protocol/internal/id.h"

extern char** environ;

namespace doc_runtime::vm_agent {

namespace g = doc_runtime::protocol::guest;

namespace {

// With trans=virtio the mount source is a device tag, not a path, which is why configure passes
// the tag first. msize caps one 9p message at 262144 bytes (256 KiB).
constexpr const char* k9pOptions = "trans=virtio,version=9p2000.L,msize=262144";

std::string errno_text(int err) { return base::os_error_text(err); }

// An absolute path without "." or ".." parts: the host's mount places, never a way elsewhere.
bool plain_absolute(std::string_view path) {
  // "/" itself passes: its one part is empty, and empty parts are accepted, so "/a//b" and "/a/"
  // pass too, while "/a/../b" is refused at its second part.
  if (path.empty() || path.front() != '/') return false;
  std::size_t at = 1;
  while (at <= path.size()) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const auto part = path.substr(at, end - at);
    if (part == "." || part == "..") return false;
    at = end + 1;
  }
  return true;
}

// Makes every missing parent as well and returns 0 or an errno value. "/mnt/x" is made in two
// steps, "/mnt" and then "/mnt/x"; the pass where at equals the size handles the full path, which
// has no slash after it.
int make_dirs(const std::string& path, mode_t mode) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  // mkdir answers EEXIST for a plain file too, so only this check tells whether the path really
  // ended up as a directory.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// A disk carries an ext2/3/4 file system when its superblock's magic is there.
bool has_ext_magic(const std::string& device) {
  // A device that can't be opened or read counts as having no file system, which sends configure
  // down the formatting path.
  base::UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  unsigned char magic[2] = {};
  // The superblock starts 1024 bytes into the disk and its magic lies 56 bytes further. The number
  // 0xEF53 is stored little-endian, hence 0x53 first.
  if (::pread(fd.get(), magic, sizeof magic, 1024 + 56) != 2) return false;
  return magic[0] == 0x53 && magic[1] == 0xEF;
}

// noinit_itable goes with lazy_itable_init in format_scratch: formatting leaves the inode tables
// unwritten, and this option keeps the kernel from zeroing them in the background after the mount.
int mount_scratch(const g::ScratchSpec& s) {
  if (::mount(s.device.c_str(), s.mount_point.c_str(), "ext4", MS_NOSUID | MS_NODEV | MS_NOATIME, "noinit_itable") != 0)
    return errno;
  return 0;
}

bool format_scratch(const std::string& device) {
  // No journal: the scratch disk is emptied at every boot, and a journal would only cost writes.
  return run_helper({"/sbin/mke2fs", "-q", "-F", "-t", "ext4", "-O", "^has_journal", "-E",
                     "nodiscard,lazy_itable_init=1", device}) == 0;
}

// Everything below the scratch root goes, but the file system's own lost+found.
void wipe_scratch(const std::string& root) {
  // This descriptor stays open for the removals. The directory stream gets a duplicate, because
  // closedir closes the descriptor it was given.
  base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dir.get()))) {
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != ".." && n != "lost+found") names.emplace_back(n);
    }
    ::closedir(d);
  }
  // Names are collected first and removed afterwards, so the directory doesn't change while
  // readdir walks it. An entry that can't be removed is skipped and doesn't fail configure.
  for (const auto& n : names) (void)base::remove_tree_at(dir.get(), n.c_str());
}

std::expected<void, Failure> check_id(std::string_view id) {
  if (!doc_runtime::protocol::is_valid_id(id))
    return std::unexpected(Failure{"session_invalid", "Ungültige Sitzungs-ID."});
  return {};
}

}  // namespace

// Blocks the calling thread until the helper ends. argv must not be empty, and its first entry
// must be a path, since posix_spawn doesn't search PATH. A helper ended by a signal gives 128 plus
// its number, so SIGKILL (9) gives 137.
int run_helper(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait; trying again keeps the helper from being left unreaped.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::expected<std::vector<std::string>, Failure> configure(const g::ConfigureParams& params, Layout& layout) {
  // Zero or less leaves the clock alone. 1500 ms becomes 1 s and 500,000,000 ns, which keeps the
  // nanoseconds below one second as clock_settime demands.
  if (params.time_unix_ms > 0) {
    const timespec now{static_cast<time_t>(params.time_unix_ms / 1000),
                       static_cast<long>((params.time_unix_ms % 1000) * 1'000'000)};
    (void)::clock_settime(CLOCK_REALTIME, &now);
  }
  std::vector<std::string> failed;
  for (const auto& m : params.mounts) {
    // The wire names the share kind of the platform the protocol was made for; here every
    // share is a virtio 9p device under the same tag.
    const bool ok = m.kind == g::MountKind::Virtiofs && plain_absolute(m.target) && make_dirs(m.target, 0755) == 0 &&
                    ::mount(m.tag.c_str(), m.target.c_str(), "9p", MS_NOSUID | MS_NODEV | (m.read_only ? MS_RDONLY : 0),
                            k9pOptions) == 0;
    // The checks above stop at the first failure, so a refused target is neither created nor
    // mounted over. A failed share is reported by its tag, its Layout field stays as it was, and
    // the remaining shares are still tried.
    if (!ok) {
      failed.push_back(m.tag);
      continue;
    }
    if (m.tag == "zorv-sessions") layout.sessions = m.target;
    if (m.tag == "zorv-skills") layout.skills = m.target;
  }
  const auto& s = params.scratch;
  if (!plain_absolute(s.device) || !plain_absolute(s.mount_point))
    return std::unexpected(Failure{"vm_start_failed", "Ungültige Angaben zum Scratch-Laufwerk."});
  if (int err = make_dirs(s.mount_point, 0700); err != 0)
    return std::unexpected(
        Failure{"vm_start_failed", fmt::format("Scratch-Ordner {}: {}", s.mount_point, errno_text(err))});
  // -1 is no errno value; it marks a disk without the magic, so that it takes the same formatting
  // path as a failed mount.
  int err = has_ext_magic(s.device) ? mount_scratch(s) : -1;
  if (err != 0) {
    // Blank, or a file system that no longer mounts: the scratch disk holds nothing to keep.
    if (!format_scratch(s.device))
      return std::unexpected(
          Failure{"vm_start_failed", fmt::format("Scratch-Laufwerk {} nicht formatierbar", s.device)});
    err = mount_scratch(s);
    if (err != 0)
      return std::unexpected(
          Failure{"vm_start_failed", fmt::format("Scratch-Laufwerk {}: {}", s.device, errno_text(err))});
  }
  (void)::chmod(s.mount_point.c_str(), 0700);
  // Must follow the mount: before it, this path is the empty mount point's folder and not the
  // disk.
  wipe_scratch(s.mount_point);
  layout.scratch = s.mount_point;
  return failed;
}

std::expected<void, Failure> prepare_session(const Layout& layout, std::string_view conversation_id) {
  if (auto ok = check_id(conversation_id); !ok) return ok;
  // An empty path would turn the joins below into "/<id>" at the guest's root.
  if (layout.sessions.empty() || layout.scratch.empty())
    return std::unexpected(Failure{"not_running", "Die VM ist nicht eingerichtet."});
  const std::string session = layout.sessions + "/" + std::string(conversation_id);
  struct stat st {};
  // lstat doesn't follow links, so a symbolic link in place of the session folder is refused.
  if (::lstat(session.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(Failure{"session_invalid", fmt::format("Sitzungsordner fehlt: {}", conversation_id)});
  const std::string scratch = layout.scratch + "/" + std::string(conversation_id);
  // EEXIST is accepted so that the call can be repeated for a conversation; its scratch files
  // stay.
  if (::mkdir(scratch.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(Failure{"io_error", fmt::format("Scratch-Ordner {}: {}", scratch, errno_text(errno))});
  // chown follows links, so the folder check has to come before it in this chain.
  if (::lstat(scratch.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::chown(scratch.c_str(), kRunUid, kRunGid) != 0)
    return std::unexpected(Failure{"io_error", fmt::format("Scratch-Ordner {}: {}", scratch, errno_text(errno))});
  return {};
}

std::expected<void, Failure> remove_session(const Layout& layout, std::string_view conversation_id) {
  if (auto ok = check_id(conversation_id); !ok) return ok;
  // Without a configured or openable scratch root there is nothing to remove, which counts as
  // success.
  if (layout.scratch.empty()) return {};
  base::UniqueFd root(::open(layout.scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return {};
  const std::string name(conversation_id);
  auto removed = base::remove_tree_at(root.get(), name.c_str());
  if (!removed) return std::unexpected(Failure{"io_error", removed.error().text()});
  return {};
}

std::expected<void, std::string> prepare_cgroups() {
  const std::string root(kCgroupRoot);
  // cgroup.controllers exists where cgroup2 is already mounted, so a repeated call doesn't mount
  // it a second time.
  if (::access((root + "/cgroup.controllers").c_str(), F_OK) != 0 &&
      ::mount("cgroup2", root.c_str(), "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    return std::unexpected(fmt::format("cgroup2: {}", errno_text(errno)));
  // A child group gets memory and pids limit files only after its parent lists these controllers
  // here, so this must precede the first run's group.
  base::UniqueFd control(::open((root + "/cgroup.subtree_control").c_str(), O_WRONLY | O_CLOEXEC));
  const int err = control ? base::write_all(control.get(), "+memory +pids") : errno;
  if (err != 0) return std::unexpected(fmt::format("cgroup.subtree_control: {}", errno_text(err)));
  return {};
}

std::expected<void, std::string> harden_guest() {
  // The runs need no user namespaces of their own (the agent makes theirs as root), and a
  // program that could make one would reach more of the kernel. The agent outlives any run's
  // memory spike.
  for (const auto& [path, value] :
       {std::pair{"/proc/sys/user/max_user_namespaces", "0"}, std::pair{"/proc/self/oom_score_adj", "-1000"}}) {
    // The first setting that can't be opened or written ends the loop, and its path goes into the
    // message.
    base::UniqueFd fd(::open(path, O_WRONLY | O_CLOEXEC));
    const int err = fd ? base::write_all(fd.get(), value) : errno;
    if (err != 0) return std::unexpected(fmt::format("{}: {}", path, errno_text(err)));
  }
  return {};
}

}  // namespace doc_runtime::vm_agent
