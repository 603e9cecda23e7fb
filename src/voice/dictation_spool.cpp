/*
 * Keeps each session's audio and metadata as files in a folder named after its id. Operations on a
 * single session get that folder from session_dir, so an invalid id is refused before it becomes
 * part of a path. Audio grows by locked appends up to a cap, while metadata is replaced whole. No
 * state is held in memory between calls; what they share is on disk.
 */
#include "voice/dictation_spool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/private_files.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "voice/recordings.h"
#include "workspace_core/scope.h"

namespace voice {

base::Status check_append(std::string_view session_id, std::size_t bytes) {
  if (bytes == 0) return {};
  // A block of exactly 4,194,304 bytes still passes.
  if (bytes > kMaxBlock) return base::fail("Audioblock ist zu groß.");
  if (!voice::valid_session_id(session_id)) return base::fail(std::string(voice::kBadSessionId));
  return {};
}

base::Result<std::filesystem::path> session_dir(const std::filesystem::path& root, std::string_view session_id) {
  // The check must precede the join: with the path operator, an absolute id would replace the root
  // and one with ".." could lead out of it.
  if (!voice::valid_session_id(session_id)) return base::fail(std::string(voice::kBadSessionId));
  return root / session_id;
}

base::Status append(const std::filesystem::path& root, std::string_view session_id,
                    std::span<const std::uint8_t> data) {
  // An empty block returns before the folder or file is created.
  if (data.empty()) return {};
  ASSIGN_OR_RETURN(auto dir, session_dir(root, session_id));
  if (auto made = voice::make_private_dirs(dir); !made) return base::fail(workspace_core::fs_error(made.error()));
  const auto path = dir / kAudioFile;
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::fail(workspace_core::fs_error(base::IoError::last()));
  // The size test and the write are one step for every append to this file.
  while (flock(fd.get(), LOCK_EX) != 0) {
    // A signal can interrupt the wait for the lock; that case alone is tried again.
    if (errno != EINTR) return base::fail(workspace_core::fs_error(base::IoError::last()));
  }
  (void)base::narrow_to_owner(fd.get());
  struct stat st;
  // The size is read only once the lock is held, since another append could have changed an
  // earlier reading. The lock lasts until fd closes on return.
  const std::uint64_t size = fstat(fd.get(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A block that would pass the cap is refused whole and the file stays as it was: with
  // 134,217,000 bytes stored, 728 more fit and 729 do not.
  if (size + data.size() > kMaxAudio) return base::fail("Aufnahme ist zu lang für den Zwischenspeicher.");
  if (int e = base::write_all(fd.get(), {reinterpret_cast<const char*>(data.data()), data.size()}); e != 0)
    return base::fail(workspace_core::fs_error(base::IoError::from_errno(e)));
  return {};
}

base::Result<std::vector<std::uint8_t>> read(const std::filesystem::path& root, std::string_view session_id) {
  ASSIGN_OR_RETURN(auto dir, session_dir(root, session_id));
  return voice::read_recording(dir / kAudioFile, kMaxAudio, "Zwischenspeicher ist zu groß.");
}

base::Status write_meta(const std::filesystem::path& root, std::string_view session_id, std::string_view meta) {
  // Tested before the folder is made, so oversized metadata leaves nothing behind.
  if (meta.size() > kMaxMeta) return base::fail("Metadaten sind zu groß.");
  ASSIGN_OR_RETURN(auto dir, session_dir(root, session_id));
  if (auto made = voice::make_private_dirs(dir); !made) return base::fail(made.error().text());
  base::AtomicFileOptions options;
  options.mode = 0600;
  options.temp_prefix = kTempPrefix;
  auto written = base::write_file_atomically(dir / kMetaFile, meta, options);
  if (!written) return base::fail(workspace_core::fs_error(written.error().error));
  return {};
}

base::Result<std::optional<std::string>> read_meta(const std::filesystem::path& root, std::string_view session_id) {
  ASSIGN_OR_RETURN(auto dir, session_dir(root, session_id));
  auto text = base::read_file(dir / kMetaFile);
  if (!text) {
    // ENOENT covers a missing folder as well as a missing file. Other errors, such as denied
    // access, are still reported as failures.
    if (text.error().os_code == ENOENT) return std::optional<std::string>();
    return base::fail(text.error().text());
  }
  // The text is handed on as a string, so bytes that are not UTF-8 are an error here and are not
  // repaired.
  if (!base::is_valid_utf8(*text)) return base::fail("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(*text));
}

base::Result<std::vector<std::string>> list(const std::filesystem::path& root) { return voice::list_folders(root); }

base::Status remove(const std::filesystem::path& root, std::string_view session_id) {
  ASSIGN_OR_RETURN(auto dir, session_dir(root, session_id));
  return voice::remove_folder(dir);
}

}  // namespace voice
