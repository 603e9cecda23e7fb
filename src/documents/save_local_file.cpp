#include "documents/save_local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "file_history/captures.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/path_resolution.h"

namespace zorivu {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 22> kDownloadExtensions = {
    "docx", "xlsx", "pptx", "pdf",  "odt", "ods", "odp",  "rtf", "csv",  "tsv", "txt",
    "md",   "json", "xml",  "html", "png", "jpg", "jpeg", "gif", "webp", "svg", "zip"};

// The copy of the open source into a new sibling of the target.
base::Status copy_into(int from, const fs::path& temp) {
  base::UniqueFd to(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!to) return base::fail(fs_error(base::IoError::last()));
  std::string buf(65'536, '\0');
  while (true) {
    const ssize_t got = ::read(from, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(fs_error(base::IoError::last()));
    if (got == 0) break;
    if (const int e = base::write_all(to.get(), std::string_view(buf.data(), static_cast<std::size_t>(got))); e != 0)
      return base::fail(fs_error(base::IoError::from_errno(e)));
  }
  if (const int e = to.close(); e != 0) return base::fail(fs_error(base::IoError::from_errno(e)));
  return {};
}

}  // namespace

base::Status check_download_extension(const fs::path& target) {
  std::string ext = base::ascii_lower(base::utf8_lossy(target.extension().string()));
  if (!ext.empty()) ext.erase(0, 1);
  for (std::string_view allowed : kDownloadExtensions)
    if (ext == allowed) return {};
  std::string names;
  for (std::string_view allowed : kDownloadExtensions) names += (names.empty() ? "" : ", ") + std::string(allowed);
  return base::fail(fmt::format("Dieser Dateityp wird nicht gespeichert. Erlaubt sind: {}.", names));
}

base::Result<fs::path> save_local_file_into_scope(framework::App& app, const ScopedRoots& roots, Scope scope,
                                                  const fs::path& source, std::string_view target, bool overwrite,
                                                  std::string_view tool) {
  ASSIGN_OR_RETURN(auto resolved, resolve_for_write_in_root(roots, target));
  const fs::path& dest = resolved.path;
  struct stat st {};
  if (::lstat(std::string(target).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return base::fail(std::string(texts::kSymlinkLeaf));
  const bool exists = ::lstat(dest.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) return base::fail(std::string(texts::kSymlinkLeaf));
  if (exists && S_ISDIR(st.st_mode)) return base::fail("Pfad ist ein Ordner, keine Datei.");
  if (exists && !overwrite) return base::fail(std::string(kSaveTargetExists));
  TRY(check_download_extension(dest));

  base::UniqueFd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src) return base::fail(fs_error(base::IoError::last()));
  if (::fstat(src.get(), &st) != 0) return base::fail(fs_error(base::IoError::last()));
  if (!S_ISREG(st.st_mode))
    return base::fail(fs_error(base::IoError::custom(base::IoErrorKind::InvalidInput, "not a regular file")));
  if (static_cast<std::uint64_t>(st.st_size) > kSaveLimit)
    return base::fail(fmt::format("Die Datei ist zu groß; das Limit liegt bei {} Bytes (64 MB).", kSaveLimit));

  if (auto made = base::create_dirs(dest.parent_path(), 0777); !made) return base::fail(made.error());
  ASSIGN_OR_RETURN(auto temp, temp_sibling(dest, "save"));
  if (auto copied = copy_into(src.get(), temp); !copied) {
    ::unlink(temp.c_str());
    return base::fail(copied.error());
  }
  if (auto kept = preserve_permissions(dest, temp); !kept) {
    ::unlink(temp.c_str());
    return base::fail(kept.error());
  }
  if (!roots.is_in_scratch(dest)) {
    if (const auto* history = app.state<file_history::Store>()) {
      // A failed backup never blocks a save.
      if (auto captured = file_history::capture_before_write_inner(*history, scope, resolved, tool); !captured)
        base::log("zorivu", "backup before save failed: " + captured.error());
    }
  }
  // Without overwrite a file that appeared since the look above stays.
  auto renamed = rename_over(temp, dest, overwrite ? ExistingTarget::Replace : ExistingTarget::Refuse);
  if (!renamed) {
    ::unlink(temp.c_str());
    if (renamed.error().os_code == EEXIST) return base::fail(std::string(kSaveTargetExists));
    return base::fail(fs_error(renamed.error()));
  }
  return dest;
}

}  // namespace zorivu
