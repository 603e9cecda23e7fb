/*
 * Turns a release package into the version that "current" names. install finds the tree from the
 * running executable while install_into is given it; both wrap the bytes or the descriptor in an
 * opener and meet in install_from. That unpacks into a hidden folder, checks links, version and
 * program, flushes the folders, and only then renames the folder and switches the links. A failure
 * before that rename removes the hidden folder and leaves the links alone. What a cut-short run
 * leaves behind is for tidy.
 */
#include "update_and_reporting/internal/package_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "base/atomic_file.h"
#include "base/guarded.h"
#include "base/io_error.h"
#include "base/openat2.h"
#include "base/random.h"
#include "base/trim.h"
#include "base/unique_fd.h"
#include "platform/tar/confined_tar.h"
#include "update_and_reporting/install_context.h"
#include "update_and_reporting/internal/staged_store.h"

namespace update_and_reporting::package_installer {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "bin/ambrel-desktop";

base::Guarded<std::optional<fs::path>>& installed() {
  static base::Guarded<std::optional<fs::path>> value;  // guards the tree's program after an install
  return value;
}

// Reads errno, so call it straight after the failed call, before any cleanup that could change it.
std::string os_text() { return base::IoError::last().text(); }

// A version is a folder name here: digits, letters and ".+-_" only, never a hidden or a parent name.
bool usable_name(std::string_view v) {
  // Refusing a leading dot also keeps versions apart from the ".<version>.partial-" folders and
  // the ".current.new-" links, which tidy deletes by name.
  if (v.empty() || v.size() > 64 || v.front() == '.' || !update_and_reporting::version_core(v)) return false;
  for (char c : v) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Opens (making it when missing) each folder of `parts` beneath `root`, never through a link.
base::Result<base::UniqueFd> open_dirs(int root, const std::vector<std::string>& parts, std::size_t count) {
  // Works on a duplicate, so the caller's `root` stays open while `dir` moves down. With `count` 0
  // the duplicate of `root` itself is the answer.
  base::UniqueFd dir(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!dir) return base::fail(os_text());
  for (std::size_t i = 0; i < count; ++i) {
    // EEXIST may also mean a file or a link of that name; the open below, with O_DIRECTORY and
    // O_NOFOLLOW, turns those down.
    if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return base::fail(os_text());
    base::UniqueFd next(::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return base::fail("the package leads a path through a link or a file: " + parts[i]);
    dir = std::move(next);
  }
  return dir;
}

// A link target is fine when, read from the link's own folder, it never leaves the version folder.
bool stays_inside(const std::vector<std::string>& link_parts, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  // Depth of the link's own folder. For "bin/app" it is 1: "../lib/x" goes to 0 and up to 2 and is
  // fine, while "../../x" meets its second ".." at 0 and is refused. `link_parts` must not be
  // empty or the subtraction wraps; unpack skips such entries first.
  std::size_t depth = link_parts.size() - 1;
  for (const auto& piece : platform::tar::read_entry_path(target).parts) {
    if (piece == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

std::string too_large(std::uint64_t limit) {
  return "the package unpacks to more than " + std::to_string(limit) + " bytes";
}

// The entry's data, counted against what `left` still allows (its logical end, holes included).
std::string unreadable(std::string_view words) { return "the package cannot be read: " + std::string(words); }

using platform::tar::Reader;

base::Status write_entry_data(Reader& in, int fd, std::uint64_t& left, std::uint64_t limit) {
  // The furthest byte reached by a block, not the sum of the blocks: 10 bytes at offset 1000 count
  // as 1010, so a sparse file is charged for its holes.
  std::uint64_t end = 0;
  TRY(in.each_block(
      Reader::Warnings::Refuse,
      [&](std::span<const std::uint8_t> block, std::int64_t offset) -> base::Status {
        if (offset < 0) return base::fail(unreadable("a negative data offset"));
        end = std::max(end, static_cast<std::uint64_t>(offset) + block.size());
        if (end > left) return base::fail(too_large(limit));
        while (!block.empty()) {
          const ssize_t w = ::pwrite(fd, block.data(), block.size(), offset);
          // An interrupted write is repeated; a short one moves the block and the offset on
          // together, so the rest lands right behind it.
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return base::fail(os_text());
          block = block.subspan(static_cast<std::size_t>(w));
          offset += w;
        }
        return {};
      },
      unreadable));
  // Cannot wrap, because each block was refused if it took `end` past `left`.
  left -= end;
  return {};
}

// Opens the archive reader on the package's bytes.
using OpenPackage = Reader::Open;

base::Status unpack(int root, const OpenPackage& open, std::uint64_t limit) {
  auto in = Reader::open(Reader::Filters::GzipZstd, open);
  if (!in) return base::fail(unreadable(in.error()));
  // One budget for the whole package, lowered by each file. With a limit of 100, a file of 60
  // leaves 40, and a following one of 50 is refused; `limit` itself is kept for the message.
  std::uint64_t left = limit;
  for (;;) {
    auto next = in->next(Reader::Warnings::Refuse);
    if (!next) return base::fail(unreadable(next.error()));
    archive_entry* entry = *next;
    if (!entry) break;
    const char* raw = archive_entry_pathname(entry);
    // An entry without a readable name becomes "" and is refused below instead of being skipped as
    // the folder itself.
    std::string name = raw ? raw : "";
    auto unsafe = [&](std::string_view why) {
      return base::fail("the package holds an unsafe entry (" + std::string(why) + "): " + name);
    };
    const auto path = platform::tar::read_entry_path(name);
    if (name.empty() || path.absolute) return unsafe("absolute name");
    if (path.has_parent) return unsafe("parent name");
    const auto& parts = path.parts;
    if (parts.empty()) continue;  // the folder itself
    const mode_t type = archive_entry_filetype(entry);
    const mode_t perm = archive_entry_perm(entry);
    // Tested before the type, since a hard link entry can also carry the type of a regular file
    // and would then be unpacked as one.
    if (archive_entry_hardlink(entry)) return unsafe("hard link");
    if ((perm & (S_ISUID | S_ISGID)) != 0) return unsafe("set-id bits");
    // Opens the folder that will hold the entry, making parents the package did not list or lists
    // only later.
    ASSIGN_OR_RETURN(auto dir, open_dirs(root, parts, parts.size() - 1));
    const char* leaf = parts.back().c_str();
    if (type == AE_IFDIR) {
      // The same folder may come twice, or exist already as the parent of an earlier entry. EEXIST
      // does not say what is there, so the check below looks at the entry itself without following
      // a link.
      if (::mkdirat(dir.get(), leaf, 0755) != 0 && errno != EEXIST) return base::fail(os_text());
      struct stat st {};
      if (::fstatat(dir.get(), leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return unsafe("folder over a file");
    } else if (type == AE_IFREG) {
      // Refused before a byte is written when the header already says so.
      if (archive_entry_size_is_set(entry) && static_cast<std::uint64_t>(archive_entry_size(entry)) > left)
        return base::fail(too_large(limit));
      // Streamed beside its name and put there only whole and flushed, never over another entry.
      base::AtomicFileOptions options;
      // Drops write access for group and others: 0777 becomes 0755, while 0644 stays as it is.
      options.mode = perm & 0755;
      options.overwrite = base::Overwrite::Refuse;
      auto file = base::AtomicFileStream::open(dir.get(), options);
      if (!file) return base::fail(file.error().error.text());
      TRY(write_entry_data(*in, file->fd(), left, limit));
      if (auto synced = file->sync(); !synced) return base::fail(synced.error().error.text());
      if (auto placed = file->commit(leaf); !placed)
        return placed.error().error.os_code == EEXIST ? unsafe("named twice") : base::fail(placed.error().error.text());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // This judges only the words of the target. Later entries cannot be written through the
      // link, because open_dirs follows none, and links_stay_beneath checks where it really leads
      // once all entries are there.
      if (!target || !stays_inside(parts, target)) return unsafe("link leaving the folder");
      if (::symlinkat(target, dir.get(), leaf) != 0)
        return errno == EEXIST ? unsafe("named twice") : base::fail(os_text());
    } else {
      // Devices, pipes and sockets end here.
      return unsafe("not a file, folder or link");
    }
  }
  return {};
}

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Each folder's entries of `dir`, "." and ".." left out; `visit` gets the folder and one entry.
base::Status each_entry(int dir, const std::function<base::Status(int, const dirent&)>& visit) {
  // closedir also closes the descriptor, and `dir` belongs to the caller, so a duplicate is
  // listed. Both share one read position, hence the rewind below: without it a second walk over
  // the same folder, as sync_folders makes after links_stay_beneath, would start at the end and
  // see nothing.
  base::UniqueFd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!listing) return base::fail(os_text());
  // The stream owns the descriptor only if this succeeds, so `listing` lets go of it after the
  // check and closes it on failure.
  std::unique_ptr<DIR, CloseDir> d(::fdopendir(listing.get()));
  if (!d) return base::fail(os_text());
  (void)listing.release();
  ::rewinddir(d.get());
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    TRY(visit(dir, *e));
  }
  return {};
}

// Every link of the unpacked tree, followed by the kernel from the version folder, must end
// beneath it: one link at a time each may look inside, while a chain of them leaves.
base::Status links_stay_beneath(int root, int dir, const std::string& prefix) {
  return each_entry(dir, [&](int folder, const dirent& e) -> base::Status {
    struct stat st {};
    if (::fstatat(folder, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return base::fail(os_text());
    // Path from the version folder, such as "bin/x", because the kernel must measure the link
    // against `root` and not against the folder being listed.
    const std::string path = prefix + e.d_name;
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd sub(::openat(folder, e.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) return base::fail(os_text());
      return links_stay_beneath(root, sub.get(), path + "/");
    }
    if (!S_ISLNK(st.st_mode)) return {};
    // O_PATH finds the target without opening its content. Example of a chain: "a/b/up" -> "../.."
    // ends at the root and "out" -> "a/b/up/../x" counts as depth 3 by its words, yet the kernel
    // steps from the root to its parent and answers EXDEV.
    const int fd = base::openat2(root, path.c_str(), O_PATH, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) {
      ::close(fd);
      return {};
    }
    // Missing targets and loops lead nowhere, so not out either.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return {};
    if (errno == EXDEV) return base::fail("the package holds an unsafe entry (link leaving the folder): " + path);
    // A link that cannot be judged refuses the package rather than letting it pass.
    return base::fail("the package's links cannot be checked: " + os_text());
  });
}

// Flushes each folder of the unpacked tree (their entries; the files were flushed as written),
// and nothing else of the filesystem.
base::Status sync_folders(int dir) {
  if (::fsync(dir) != 0) return base::fail(os_text());
  return each_entry(dir, [](int folder, const dirent& e) -> base::Status {
    // Some filesystems do not report entry types, so an unknown one is tried as a folder and the
    // open decides.
    if (e.d_type != DT_DIR && e.d_type != DT_UNKNOWN) return {};
    base::UniqueFd sub(::openat(folder, e.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub && (errno == ENOTDIR || errno == ELOOP)) return {};  // an entry of unknown type that is no folder
    if (!sub) return base::fail(os_text());
    return sync_folders(sub.get());
  });
}

base::Status check_unpacked(int root, std::string_view offered, std::string_view running) {
  auto text = update_and_reporting::read_file_at(root, "version", 4096);
  if (!text) return base::fail("the package has no version file");
  // The file may end in a newline: "1.2.0\n" matches an offered "1.2.0".
  auto held = std::string(base::trim_ascii_space(*text));
  if (held != offered)
    return base::fail("the package holds version " + held + ", not the offered " + std::string(offered));
  // Compared with the running version as well, so a package that matches its offer still cannot
  // take the install back to an older or equal version.
  if (!update_and_reporting::is_newer(held, running))
    return base::fail("the package holds version " + held + ", which is not newer than " + std::string(running));
  struct stat st {};
  // The program must be a regular file itself; a link to an executable does not pass.
  if (::fstatat(root, kProgram, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return base::fail("the package has no executable bin/ambrel-desktop");
  return {};
}

// `name` -> `target`, made beside and renamed over, so the link is old or new, never missing. A
// link, not a file, so base's file writer does not serve.
base::Status switch_link(int tree, const std::string& name, const std::string& target) {
  // The random part avoids a clash with a leftover, and the ".<name>.new-" form is what tidy looks
  // for.
  const std::string temp = "." + name + ".new-" + base::random_hex(8);
  if (::symlinkat(target.c_str(), tree, temp.c_str()) != 0) return base::fail(os_text());
  // Renaming replaces the link itself, not the folder it points to.
  if (::renameat(tree, temp.c_str(), tree, name.c_str()) != 0) {
    // Taken before the unlink, which may change errno.
    auto text = os_text();
    ::unlinkat(tree, temp.c_str(), 0);
    return base::fail(text);
  }
  return {};
}

// Gives the link's text unresolved, or nothing when it is missing or no link. switch_link writes
// bare version names, so the text can be compared with a folder name.
std::optional<std::string> link_of(const fs::path& link) {
  std::error_code ec;
  auto target = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  return target.string();
}

base::Status install_from(const fs::path& tree, std::string_view offered, std::string_view running,
                          const OpenPackage& package, std::uint64_t max_unpacked) {
  // Comes first because the name goes into the paths built and removed below.
  if (!usable_name(offered)) return base::fail("the offered version cannot name a folder: " + std::string(offered));
  base::UniqueFd tree_fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tree_fd) return base::fail(os_text());
  // Made inside the tree so that the later rename stays on one filesystem. mkdtemp fills in the X
  // characters in place, so `partial_path` then holds the real name.
  std::string partial_path = (tree / ("." + std::string(offered) + ".partial-XXXXXX")).string();
  if (!::mkdtemp(partial_path.data())) return base::fail(os_text());
  const auto partial_name = fs::path(partial_path).filename().string();
  auto drop_partial = [&] {
    std::error_code ec;
    fs::remove_all(partial_path, ec);
  };
  base::UniqueFd root(::openat(tree_fd.get(), partial_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) {
    auto text = os_text();
    drop_partial();
    return base::fail(text);
  }
  // TRY leaves only this lambda, so a failure in one of these steps reaches the single cleanup
  // below. The links are checked before anything is read from the unpacked tree.
  auto prepared = [&]() -> base::Status {
    TRY(unpack(root.get(), package, max_unpacked));
    TRY(links_stay_beneath(root.get(), root.get(), ""));
    TRY(check_unpacked(root.get(), offered, running));
    // mkdtemp made the folder 0700; the installed version is opened to other users for reading and
    // running.
    if (::fchmod(root.get(), 0755) != 0) return base::fail(os_text());
    TRY(sync_folders(root.get()));
    return {};
  }();
  if (!prepared) {
    drop_partial();
    return prepared;
  }
  const std::string version(offered);
  auto current = link_of(tree / "current");
  // Possible even for a version newer than the running one, when it was installed earlier and the
  // old program still runs. Without this stop the removal below would delete the folder that
  // "current" names.
  if (current && *current == version) {
    drop_partial();
    return base::fail("version " + version + " is installed already");
  }
  // A folder of that name is a leftover that nothing names: it goes before the rename.
  std::error_code ec;
  // Errors are ignored here because RENAME_NOREPLACE fails the rename if something of that name is
  // still there.
  fs::remove_all(tree / version, ec);
  // The staged folder goes into place whole; base's writer writes single files.
  if (::renameat2(tree_fd.get(), partial_name.c_str(), tree_fd.get(), version.c_str(), RENAME_NOREPLACE) != 0) {
    auto text = os_text();
    drop_partial();
    return base::fail(text);
  }
  // "previous" first: cut short between the two renames, both name the old version and start-up
  // removes the unnamed new one.
  if (current) TRY(switch_link(tree_fd.get(), "previous", *current));
  TRY(switch_link(tree_fd.get(), "current", version));
  (void)::fsync(tree_fd.get());
  // Goes through "current" rather than the version folder, and is set only after both links are in
  // place, so installed_program never names a half-finished install.
  installed().with_lock([&](std::optional<fs::path>& p) { p = tree / "current" / kProgram; });
  return {};
}

OpenPackage from_memory(std::span<const std::uint8_t> package) {
  // Captures the span, not the bytes: the caller's buffer must stay alive until the install
  // returns.
  return [package](archive* a) { return archive_read_open_memory(a, package.data(), package.size()); };
}

// Read from its start in pieces, so the package is never held whole.
OpenPackage from_file(int package_fd) {
  return [package_fd](archive* a) {
    // archive_read_open_fd starts at the present position, so a descriptor that was just written
    // or read would otherwise give a cut or empty archive. The caller's position is moved by this.
    if (::lseek(package_fd, 0, SEEK_SET) != 0) {
      archive_set_error(a, errno, "%s", os_text().c_str());
      return ARCHIVE_FATAL;
    }
    return archive_read_open_fd(a, package_fd, 1 << 20);
  };
}

base::Status install_own(std::string_view offered_version, const OpenPackage& package) {
  auto exe = update_and_reporting::running_executable();
  auto bundle = exe ? update_and_reporting::find_bundle(*exe) : std::nullopt;
  // These answers use the same words as refusal_reason_of. On a read-only mount per_machine is
  // false, so the write test on the tree gives "not_writable" there.
  if (!bundle) return base::fail("not_writable");
  if (update_and_reporting::per_machine(*bundle)) return base::fail("managed");
  const auto tree = bundle->parent_path();
  if (::access(tree.c_str(), W_OK) != 0) return base::fail("not_writable");
  return install_from(tree, offered_version, update_and_reporting::running_version(), package, kMaxUnpackedBytes);
}

}  // namespace

// Unlike install, this looks neither at the tree's owner nor at a managed state; the caller has to
// choose a suitable tree.
base::Status install_into(const fs::path& tree, std::string_view offered, std::string_view running,
                          std::span<const std::uint8_t> package, std::uint64_t max_unpacked) {
  return install_from(tree, offered, running, from_memory(package), max_unpacked);
}

base::Status install_into(const fs::path& tree, std::string_view offered, std::string_view running, int package_fd,
                          std::uint64_t max_unpacked) {
  return install_from(tree, offered, running, from_file(package_fd), max_unpacked);
}

base::Status install(std::string_view offered_version, std::span<const std::uint8_t> package) {
  return install_own(offered_version, from_memory(package));
}

base::Status install(std::string_view offered_version, int package_fd) {
  return install_own(offered_version, from_file(package_fd));
}

// Must not run beside an install: the ".partial-" folder being filled looks just like a leftover
// and would be removed.
void tidy(const fs::path& tree) {
  auto current = link_of(tree / "current");
  auto previous = link_of(tree / "previous");
  std::error_code ec;
  // A tree that cannot be opened yields an empty listing, so nothing is removed.
  for (const auto& entry : fs::directory_iterator(tree, ec)) {
    const auto name = entry.path().filename().string();
    const bool leftover =
        name.starts_with(".") && (name.find(".partial-") != std::string::npos || name.starts_with(".current.new-") ||
                                  name.starts_with(".previous.new-"));
    // With "current" at 1.3.0 and "previous" at 1.2.0, a folder 1.1.0 goes. Names that are no
    // usable version, plain files and links stay.
    const bool unnamed_version =
        usable_name(name) && name != current && name != previous && entry.is_directory(ec) && !entry.is_symlink(ec);
    if (leftover || unnamed_version) fs::remove_all(entry.path(), ec);
  }
}

std::optional<fs::path> installed_program() {
  // Returns a copy made under the lock, so the caller holds no reference into the guarded value.
  return installed().with_lock([](const std::optional<fs::path>& p) { return p; });
}

}  // namespace update_and_reporting::package_installer
