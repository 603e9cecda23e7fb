/*
 * Checks image data and writes it to a workspace file under a write lock. The Base64 entry point
 * only decodes and hands over to write_image_bytes_inner, which settles size and format from the
 * bytes alone before it touches a path. After that come path resolution, the lock, the confined
 * folder, the checks on the existing entry and the file name, the backup and the atomic write.
 * Once the folder is open, a refusal also takes back folders made for this call.
 */
#include "file_tools/images.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/base64.h"
#include "base/component_path.h"
#include "base/utf8.h"
#include "fs_records/backup.h"
#include "fs_records/file_record.h"
#include "workspace_access/atomic_write.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/file_write_locks.h"
#include "workspace_access/path_resolution.h"
#include "workspace_core/scope.h"

namespace file_tools {

namespace fs = std::filesystem;

namespace {

// One format that may be saved: the name used in messages and the accepted extensions. The first
// extension is the one a refusal suggests, so "jpg" stands before "jpeg".
struct WrittenFormat {
  ImageFormat format;
  std::string_view name;
  std::vector<std::string_view> extensions;
};

// Returns nullptr for a raster format that can be detected but not saved; the caller uses that as
// its filter. The table is static, so the pointer stays valid.
const WrittenFormat* written_format(ImageFormat f) {
  static const WrittenFormat kFormats[] = {
      {ImageFormat::Png, "PNG", {"png"}}, {ImageFormat::Jpeg, "JPG", {"jpg", "jpeg"}},
      {ImageFormat::Gif, "GIF", {"gif"}}, {ImageFormat::Webp, "WEBP", {"webp"}},
      {ImageFormat::Svg, "SVG", {"svg"}},
  };
  for (const auto& w : kFormats)
    if (w.format == f) return &w;
  return nullptr;
}

}  // namespace

bool sniff_svg(std::string_view bytes) {
  // The cut at 1024 bytes may split a character; the lossy conversion turns the torn end into
  // valid UTF-8.
  const std::string window = base::utf8_lossy(bytes.substr(0, std::min<std::size_t>(bytes.size(), 1024)));
  std::string_view rest = window;
  while (rest.starts_with("\uFEFF")) rest.remove_prefix(3);
  rest = base::trim_unicode_white_space(rest);
  // Trimming the end changes nothing that matters: "<svg" must still lie inside the window.
  const std::size_t offset = std::size_t(rest.data() - window.data());
  // Takes the start found by trimming but runs to the end of the window again.
  rest = std::string_view(window).substr(offset);
  if (rest.size() < 4) return false;
  if (!rest.starts_with("<svg") && !rest.starts_with("<?xml")) return false;
  // An XML declaration alone is not enough: "<?xml" followed by "<svg" only after the window is
  // not recognized.
  return rest.find("<svg") != std::string_view::npos;
}

base::Result<fs_records::ZorivuFileInfo> write_image_base64(const workspace_access::ScopedRoots& view,
                                                            const workspace_access::FileWriteLocks& locks,
                                                            const file_history::Store& history, std::string_view path,
                                                            std::string_view content_base64, bool overwrite,
                                                            std::string_view operation) {
  auto bytes = base::base64_decode_strict(content_base64);
  if (!bytes) return base::fail(std::string("Die Bilddaten sind kein gültiges Base64."));
  return write_image_bytes_inner(view, locks, history, path,
                                 std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                 overwrite, operation);
}

base::Result<fs_records::ZorivuFileInfo> write_image_bytes_inner(const workspace_access::ScopedRoots& view,
                                                                 const workspace_access::FileWriteLocks& locks,
                                                                 const file_history::Store& history,
                                                                 std::string_view path, std::string_view bytes,
                                                                 bool overwrite, std::string_view operation) {
  if (bytes.size() > kImageWriteLimit)
    return base::fail("Das Bild ist zu groß (" + std::to_string(bytes.size()) + " Bytes); das Limit liegt bei " +
                      std::to_string(kImageWriteLimit) + " Bytes (64 MB).");
  // SVG has no signature and is sniffed first; a raster format counts only if the table above
  // lists it. From here on `format` has a table entry, which the unchecked dereference further
  // down relies on.
  std::optional<ImageFormat> format;
  if (sniff_svg(bytes)) {
    format = ImageFormat::Svg;
  } else if (auto raster = detect_raster_format(bytes); raster && written_format(*raster)) {
    format = raster;
  }
  if (!format) return base::fail(std::string("Die Daten sind kein PNG-, JPEG-, WebP-, GIF- oder SVG-Bild."));
  ASSIGN_OR_RETURN(workspace_access::ResolvedPath resolved, workspace_access::resolve_for_write_in_root(view, path));
  const fs::path& target = resolved.path;
  TRY(workspace_access::reject_symlink_leaf(fs::path(std::string(path))));
  // Held until the function returns, so no other holder of this lock can write between the
  // existence check, the backup and the final stat.
  const workspace_access::internal::FileLock lock = locks.acquire(target);
  // One confined open of the folder serves the checks, the backup and the write, so all of them
  // see the same folder even if a link is swapped into the path meanwhile.
  ASSIGN_OR_RETURN(workspace_access::ConfinedParent parent,
                   workspace_access::open_confined_parent(resolved, workspace_access::MissingFolders::Create));
  // For failures after the folder is open: opening it may have created missing folders, and a
  // refused image should not leave them behind.
  auto refuse = [&](std::string error) -> base::Result<fs_records::ZorivuFileInfo> {
    workspace_access::remove_made_folders(parent);
    return base::fail(std::move(error));
  };
  // AT_SYMLINK_NOFOLLOW looks at the entry itself, so a link counts as existing even if its target
  // is gone.
  struct stat st {};
  const bool exists = ::fstatat(parent.folder.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISDIR(st.st_mode)) return refuse(std::string(kFolderNotFile));
  const WrittenFormat& wf = *written_format(*format);
  const std::string ext = extension_of(target).value_or("");
  // A name without an extension gives "", which matches no entry and is refused. JPEG data passes
  // as .jpg or .jpeg.
  if (std::find(wf.extensions.begin(), wf.extensions.end(), ext) == wf.extensions.end())
    return refuse("Das Bild ist im Format " + std::string(wf.name) + "; der Dateiname muss auf ." +
                  std::string(wf.extensions.front()) + " enden.");
  if (exists && !overwrite)
    return refuse(std::string("Es gibt dort schon eine Datei. Wähle einen anderen Namen oder setze overwrite: true."));
  (void)fs_records::capture_before_write(view, history, view.scope(), parent, target, operation);
  // The backup has to come first, because this step replaces the old content. Its result is
  // discarded, so it does not decide whether the write happens.
  if (auto written = workspace_access::atomic_write_at(parent.folder.get(), parent.name, bytes); !written)
    return refuse(written.error());
  struct stat after {};
  // The image is already in place here, so a failing stat reports its error without removing
  // folders.
  if (::fstatat(parent.folder.get(), parent.name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0)
    return base::fail(base::IoError::last().text());
  return fs_records::file_info_of(target, after);
}

}  // namespace file_tools
