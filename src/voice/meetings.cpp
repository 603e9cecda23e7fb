/*
 * Stores, reads and deletes meeting audio as numbered files, one folder per session below `root`.
 * Paths are built in steps: chunk_path checks the channel and leaves the session id to
 * session_dir, so an id reaches the file system only after validation. The file work itself is
 * handed to the shared recording helpers and the atomic writer.
 */
#include "voice/meetings.h"

#include <unistd.h>

#include <cstdio>

#include "base/atomic_file.h"
#include "base/io_error.h"
#include "base/utf8.h"
#include "voice/recordings.h"
#include "workspace_core/scope.h"

namespace voice::meetings {

base::Result<std::filesystem::path> session_dir(const std::filesystem::path& root, std::string_view session_id) {
  if (!voice::valid_session_id(session_id)) return base::fail(std::string(voice::kBadSessionId));
  return root / session_id;
}

base::Result<std::filesystem::path> chunk_path(const std::filesystem::path& root, std::string_view session_id,
                                               std::string_view channel, std::uint32_t index) {
  if (channel != "system" && channel != "mic") return base::fail("Ungültiger Kanal.");
  ASSIGN_OR_RETURN(auto dir, session_dir(root, session_id));
  char number[16];
  // Six digits is a minimum width: 7 becomes "000007" and 1234567 stays as it is. The largest
  // index has ten digits, which fits the buffer with its terminator. Names sort in index order up
  // to 999999.
  std::snprintf(number, sizeof number, "%06u", static_cast<unsigned>(index));
  return dir / (std::string(channel) + "-" + number + ".webm");
}

base::Status check_chunk(std::size_t bytes) {
  if (bytes == 0) return base::fail("Leerer Chunk.");
  if (bytes > kMaxChunk) return base::fail("Chunk ist zu groß.");
  return {};
}

base::Result<std::string> write_chunk(const std::filesystem::path& root, std::string_view session_id,
                                      std::string_view channel, std::uint32_t index,
                                      std::span<const std::uint8_t> data) {
  // Size, channel and id are all checked before a folder is made, so a refused chunk leaves
  // nothing on disk.
  TRY(check_chunk(data.size()));
  ASSIGN_OR_RETURN(auto path, chunk_path(root, session_id, channel, index));
  if (auto made = voice::make_private_dirs(path.parent_path()); !made) return base::fail(made.error().text());
  base::AtomicFileOptions options;
  options.mode = 0600;
  options.temp_prefix = kTempPrefix;
  // The temporary file is created with the mode given here, so the data isn't open to other users
  // before the rename.
  auto written = base::write_file_atomically(path, {reinterpret_cast<const char*>(data.data()), data.size()}, options);
  if (!written) return base::fail(workspace_core::fs_error(written.error().error));
  return base::utf8_lossy(path.string());
}

base::Result<std::vector<std::uint8_t>> read_chunk(const std::filesystem::path& root, std::string_view session_id,
                                                   std::string_view channel, std::uint32_t index) {
  ASSIGN_OR_RETURN(auto path, chunk_path(root, session_id, channel, index));
  return voice::read_recording(path, kMaxChunk, "Chunk ist zu groß.");
}

base::Status delete_chunk(const std::filesystem::path& root, std::string_view session_id, std::string_view channel,
                          std::uint32_t index) {
  ASSIGN_OR_RETURN(auto path, chunk_path(root, session_id, channel, index));
  // A chunk that is already gone counts as deleted, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::fail(base::IoError::last().text());
  return {};
}

base::Result<std::vector<std::string>> list_sessions(const std::filesystem::path& root) {
  // Returns every folder name found, without testing it as a session id.
  return voice::list_folders(root);
}

base::Status delete_session(const std::filesystem::path& root, std::string_view session_id) {
  ASSIGN_OR_RETURN(auto dir, session_dir(root, session_id));
  return voice::remove_folder(dir);
}

}  // namespace voice::meetings
