#pragma once
// The safe file layer below a session or skills folder: every host-side access goes through open
// folder descriptors. A folder is reached by walking from a trusted base one component at a time
// without following links, and every later step names a single entry relative to that descriptor,
// so a link the VM or a program swaps in cannot lead a host-side write, chmod or removal out.
// A file opened by its whole path is judged by where the system says the descriptor lies.
//
// Errors are base::IoError values. An escape travels as a PermissionDenied error whose text is
// "der Pfad führt aus dem erlaubten Ordner hinaus" (is_escape tells it); a name with a NUL byte
// is an InvalidInput error before any system call.
//
// Thread-safety: no shared state; a Dir belongs to one operation on one thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace doc_runtime::safe_fs {

template <class T>
using IoResult = std::expected<T, base::IoError>;

inline constexpr std::string_view kEscapeText = "der Pfad führt aus dem erlaubten Ordner hinaus";
[[nodiscard]] base::IoError escape_error();
[[nodiscard]] bool is_escape(const base::IoError& error);

enum class Create { No, Yes };

enum class StatKind : std::uint8_t { File = 0, Directory = 1, Other = 2 };

struct Stat {
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // st_mode & 07777
  StatKind kind = StatKind::Other;
};

// An open folder: its real path as the system reports it for the descriptor, and the descriptor
// (O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_NONBLOCK|O_CLOEXEC), closed when dropped.
class Dir {
 public:
  Dir(std::filesystem::path path, base::UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // `target` must lie within `base` (component-wise) and name only plain components below it;
  // `base` must be given with its links resolved (a base reached through a link fails with the
  // escape error). With Create::Yes missing folders are made (0777 under the umask).
  [[nodiscard]] static IoResult<Dir> open(const std::filesystem::path& base, const std::filesystem::path& target,
                                          Create create);

  // A new file ".zorv-{tag}-{uuid}.tmp" in this folder (exclusive, no link, 0666 under the umask).
  [[nodiscard]] IoResult<std::pair<base::UniqueFd, std::string>> create_temp(std::string_view tag) const;
  // `name` replaced by `bytes` through base's atomic writer in this folder, its temporary named as
  // temp_name("write") names it; a replaced file keeps its permission bits, a new one gets 0666
  // under the umask. A failure leaves `name` as it was.
  [[nodiscard]] IoResult<void> replace(std::string_view name, std::string_view bytes) const;
  // unlinkat(name); failures ignored.
  void remove(std::string_view name) const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  std::filesystem::path path_;
  base::UniqueFd fd_;
};

// ".zorv-{tag}-{32 lower-case hex digits}.tmp", a fresh UUID v4 each call.
[[nodiscard]] std::string temp_name(std::string_view tag);
// Names the listings and change detection leave out.
[[nodiscard]] bool is_temp_name(std::string_view name);

// Opens `path` for reading (final link refused) and checks that the descriptor's real path lies
// within `root`; the descriptor and that real path.
[[nodiscard]] IoResult<std::pair<base::UniqueFd, std::filesystem::path>> open_in(const std::filesystem::path& root,
                                                                                 const std::filesystem::path& path);

namespace sys {

// openat(O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_CLOEXEC [|O_DIRECTORY]).
[[nodiscard]] IoResult<base::UniqueFd> open_at(const Dir& dir, std::string_view name, bool directory);
// openat(O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0666).
[[nodiscard]] IoResult<base::UniqueFd> create_at(const Dir& dir, std::string_view name);
// fstatat(AT_SYMLINK_NOFOLLOW); nullopt when nothing is there.
[[nodiscard]] IoResult<std::optional<Stat>> stat_at(const Dir& dir, std::string_view name);
// fchmodat(AT_SYMLINK_NOFOLLOW) for a link itself, which Linux refuses (EOPNOTSUPP): a link's
// mode is never changed, its target never touched.
[[nodiscard]] IoResult<void> chmod_at(const Dir& dir, std::string_view name, std::uint16_t mode);
[[nodiscard]] IoResult<void> rename_at(const Dir& dir, std::string_view from, std::string_view to);
// renameat2(RENAME_NOREPLACE): EEXIST when `to` exists.
[[nodiscard]] IoResult<void> rename_noreplace_at(const Dir& dir, std::string_view from, std::string_view to);
// unlinkat without flags: files and links only.
[[nodiscard]] IoResult<void> unlink_at(const Dir& dir, std::string_view name);
// The folder's entries with their Stat, unsorted, "." and ".." left out; an entry that vanished
// meanwhile is dropped.
[[nodiscard]] IoResult<std::vector<std::pair<std::string, Stat>>> entries(const Dir& dir);
// The real path of a descriptor, read from /proc/self/fd/N into PATH_MAX bytes; ENAMETOOLONG
// when the answer fills the buffer (it may be cut).
[[nodiscard]] IoResult<std::filesystem::path> handle_path(int fd);
// Opens `base` (O_NOFOLLOW|O_DIRECTORY; a base that is a link fails), checks its real path lies
// within `base`, then walks `components` (plain names) below it, making each with Create::Yes,
// and checks the last real path again.
[[nodiscard]] IoResult<Dir> open_walk(const std::filesystem::path& base, const std::vector<std::string>& components,
                                      Create create);

}  // namespace sys

// Tree walks by descriptors: a link in the tree is neither followed nor changed, and a folder
// swapped for a link while the walk runs fails that step instead of redirecting it.
// Folders 0500 after their contents, files 0400; failures ignored.
void set_read_only_below(const Dir& dir, std::string_view name);
// Folders 0700 before their contents, files 0600; failures ignored.
void set_writable_below(const Dir& dir, std::string_view name);
// `name` and everything below it; a link goes itself. Nothing there is success.
[[nodiscard]] IoResult<void> remove_tree_below(const Dir& dir, std::string_view name);

// The same for a whole path below the resolved folder `base`: its parent is reached by Dir::open,
// so no link anywhere below `base` redirects the walk. A missing target is no failure.
[[nodiscard]] IoResult<void> remove_writable_tree(const std::filesystem::path& base,
                                                  const std::filesystem::path& target);
void set_read_only_tree(const std::filesystem::path& base, const std::filesystem::path& target);

}  // namespace doc_runtime::safe_fs
