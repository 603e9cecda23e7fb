#pragma once
// Saving images the front end holds as Base64 (generated pictures, diagrams): strict Base64, the
// format by signature (PNG, JPEG, GIF, WebP) or by sniffing (SVG), a file name that fits the
// format, no silent overwrite, a backup, and the atomic writer.
//
// Thread-safety: the body touches the file system; run it on a blocking worker.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "extraction/image_codecs.h"
#include "extraction/image_job.h"
#include "file_tools/file_info.h"
#include "workspace_access/access_state.h"
#include "workspace_access/file_write_locks.h"

namespace file_tools {

inline constexpr std::uint64_t kImageWriteLimit = 67'108'864;

using extraction::ImageFormat;

using extraction::detect_raster_format;
// The first 1024 bytes, past byte-order marks and white space, begin an SVG document.
[[nodiscard]] bool sniff_svg(std::string_view bytes);

// `content_base64` as the caller sent it; `operation` "saveGeneratedImage" or "saveDiagram".
[[nodiscard]] base::Result<fs_records::ZorivuFileInfo> write_image_base64(const workspace_access::ScopedRoots& view,
                                                                          const workspace_access::FileWriteLocks& locks,
                                                                          const file_history::Store& history,
                                                                          std::string_view path,
                                                                          std::string_view content_base64,
                                                                          bool overwrite, std::string_view operation);
[[nodiscard]] base::Result<fs_records::ZorivuFileInfo> write_image_bytes_inner(
    const workspace_access::ScopedRoots& view, const workspace_access::FileWriteLocks& locks,
    const file_history::Store& history, std::string_view path, std::string_view bytes, bool overwrite,
    std::string_view operation);

}  // namespace file_tools
