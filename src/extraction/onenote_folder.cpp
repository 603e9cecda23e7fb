// A notebook's folder: opened through no link, its section files found by a bounded walk that
// never follows a link, and the files the table of contents names opened beneath it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/openat2.h"
#include "base/utf8.h"
#include "extraction/onenote.h"

namespace extraction::onenote {
namespace {

// Setting bit 0x20 folds ASCII case, so "Plan.ONE" passes, while "Plan.onetoc2" fails on the
// length of its extension.
bool is_section_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;  // ".one" alone is a name without extension
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() == 3 && (ext[0] | 0x20) == 'o' && (ext[1] | 0x20) == 'n' && (ext[2] | 0x20) == 'e';
}

}  // namespace

// Walks depth first with a stack of its own instead of recursion; each waiting folder keeps an
// open descriptor until it is popped.
SectionFiles collect_section_files(int folder) {
  SectionFiles files;
  struct Pending {
    base::UniqueFd fd;
    std::string prefix;  // relative path with a trailing "/", empty for the top
    int depth;
  };
  std::vector<Pending> stack;
  {
    // Opening "." gives a descriptor with its own read position, so closing the stream later
    // leaves the caller's `folder` open.
    const int top = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0) return files;
    stack.push_back({base::UniqueFd(top), "", 0});
  }
  while (!stack.empty()) {
    Pending current = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::fdopendir(current.fd.get());
    if (dir == nullptr) continue;
    (void)current.fd.release();  // the stream owns it now
    while (dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // A link is reported as a link here, so it is neither a directory nor a regular file below
      // and drops out.
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // The top has depth 0, so folders six levels down are still read but nothing beneath them.
        if (current.depth >= kMaxFolderDepth) continue;
        // O_NOFOLLOW is needed although the type was just checked: the entry can be swapped for a
        // link in between.
        const int sub = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        stack.push_back({base::UniqueFd(sub), current.prefix + std::string(name) + "/", current.depth + 1});
      } else if (S_ISREG(st.st_mode) && is_section_file_name(name)) {
        // `cut` needs one more matching file than the limit: exactly 1,000 leave it false. The
        // break ends this folder only; later ones stop at their first match.
        if (files.paths.size() >= kMaxSectionFiles) {
          files.cut = true;
          break;
        }
        std::string path = base::utf8_lossy(current.prefix + std::string(name));
        std::ranges::replace(path, '\\', '/');
        files.paths.push_back(std::move(path));
      }
    }
    ::closedir(dir);
  }
  std::ranges::sort(files.paths);
  return files;
}

base::UniqueFd open_notebook_folder(const std::filesystem::path& canonical_folder) {
  return base::UniqueFd(base::openat2(AT_FDCWD, canonical_folder.c_str(), O_RDONLY | O_DIRECTORY, 0,
                                      RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
}

base::UniqueFd open_section_beneath(int folder, std::string_view relative_name) {
  const std::string name(relative_name);
  // c_str() would end at an embedded NUL and open a different, shorter name.
  if (name.empty() || name.find('\0') != std::string::npos) return base::UniqueFd();
  // O_NONBLOCK keeps the open from waiting for a writer when the name turns out to be a FIFO.
  return base::UniqueFd(base::openat2(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0,
                                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
}

}  // namespace extraction::onenote
