#include "documents/save_local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>

#include "base/ascii.h"
#include "base/io_error.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "documents/document_write.h"
#include "fs_records/fs_event.h"
#include "workspace_access/path_resolution.h"

namespace documents {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 22> kDownloadExtensions = {
    "docx", "xlsx", "pptx", "pdf",  "odt", "ods", "odp",  "rtf", "csv",  "tsv", "txt",
    "md",   "json", "xml",  "html", "png", "jpg", "jpeg", "gif", "webp", "svg", "zip"};

std::string too_large() {
  return fmt::format("Die Datei ist zu groß; das Limit liegt bei {} Bytes (64 MB).", kSaveLimit);
}

// Copies what the open source holds into the writer, refusing a source that grew past the limit
// since it was looked at.
base::Status copy_bounded(int from, DocumentFileWriter& to) {
  std::string buf(1 << 20, '\0');
  std::uint64_t copied = 0;
  while (true) {
    const ssize_t got = ::read(from, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(workspace_core::fs_error(base::IoError::last()));
    if (got == 0) return {};
    copied += static_cast<std::uint64_t>(got);
    if (copied > kSaveLimit) return base::fail(too_large());
    if (auto w = to.write(std::string_view(buf.data(), static_cast<std::size_t>(got))); !w)
      return base::fail(workspace_core::fs_error(w.error()));
  }
}

base::Result<fs_records::ZorivuFileInfo> save(framework::App& app, const workspace_access::ScopedRoots& roots,
                                              const fs::path& source, std::string_view target, bool overwrite,
                                              std::string_view tool) {
  const workspace_access::FileWriteLocks* locks = app.state<workspace_access::FileWriteLocks>();
  if (locks == nullptr) return base::fail(std::string("state not managed: FileWriteLocks"));
  ASSIGN_OR_RETURN(const LockedDocumentTarget locked, lock_document_target(roots, *locks, target, overwrite));
  const workspace_access::ResolvedPath& resolved = locked.resolved;
  TRY(check_download_extension(resolved.path));

  // One open serves the checks and the copy: a link or a pipe planted at the source is never
  // followed or waited on.
  base::UniqueFd src(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src) return base::fail(workspace_core::fs_error(base::IoError::last()));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return base::fail(workspace_core::fs_error(base::IoError::last()));
  if (!S_ISREG(st.st_mode))
    return base::fail(
        workspace_core::fs_error(base::IoError::custom(base::IoErrorKind::InvalidInput, "not a regular file")));
  if (static_cast<std::uint64_t>(st.st_size) > kSaveLimit) return base::fail(too_large());

  ASSIGN_OR_RETURN(DocumentFileWriter writer, DocumentFileWriter::open(resolved, "save", overwrite));
  TRY(copy_bounded(src.get(), writer));
  ASSIGN_OR_RETURN(const struct stat after, writer.commit(roots, app.state<file_history::Store>(), tool));
  return fs_records::file_info_of(resolved.path, after);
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

base::Result<fs_records::ZorivuFileInfo> save_local_file_into_scope(framework::App& app,
                                                                    const workspace_access::ScopedRoots& roots,
                                                                    workspace_core::Scope scope, const fs::path& source,
                                                                    std::string_view target, bool overwrite,
                                                                    std::string_view tool) {
  auto saved = save(app, roots, source, target, overwrite, tool);
  fs_records::emit_fs_event(app, fs_records::ToolEvent{scope, tool, true, std::string(target), std::nullopt},
                            saved ? std::nullopt : std::optional<std::string>(saved.error()));
  return saved;
}

}  // namespace documents
