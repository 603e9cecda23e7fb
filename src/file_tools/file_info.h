#pragma once
// What the file tools share (the record of a file, ZorivuFileInfo, comes from fs_records): the
// helpers of the command bodies: metadata, extension, the read limits, the confined reading of a
// file's bytes, the backup before a write and the ledger record after it.
//
// Thread-safety: stateless; all but the pure helpers touch the file system, so call them from a
// blocking worker.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"
#include "file_history/file_history.h"
#include "file_history/read_ledger.h"
#include "fs_records/backup.h"
#include "fs_records/file_record.h"
#include "workspace_access/access_state.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/path_resolution.h"

namespace file_tools {

inline constexpr std::uint64_t kReadLimit = 67'108'864;
// A whole read has no cap of its own; this one keeps one call from exhausting memory.
inline constexpr std::uint64_t kWholeReadLimit = 1'073'741'824;

inline constexpr std::string_view kFolderNotFile = "Pfad ist ein Ordner, keine Datei.";
inline constexpr std::string_view kNotRegularFile = "Pfad ist keine reguläre Datei.";

// Lower-cased (per code point); nothing without a dot or for a leading dot; "" after a final dot.
[[nodiscard]] std::optional<std::string> extension_of(const std::filesystem::path& path);

[[nodiscard]] base::Status ensure_within_read_limit(std::uint64_t size);
[[nodiscard]] base::Status ensure_within_whole_read_limit(std::uint64_t size);
// A view of `bytes` without a leading UTF-8 byte-order mark.
[[nodiscard]] std::string_view strip_bom(std::string_view bytes);

// A regular file opened beneath its admitting root, non-blocking (a FIFO never holds the
// worker), with its metadata.
struct OpenedFile {
  base::UniqueFd fd;
  struct stat st {};
};
// How a folder is refused: the tools' own sentence, or the platform's text (the edit tools, whose
// model-facing errors name platform failures as they are).
enum class FolderRefusal { Sentence, Platform };
// Refuses folders and what is not a regular file; open errors are the platform's plain text.
[[nodiscard]] base::Result<OpenedFile> open_regular(const workspace_access::ResolvedPath& target,
                                                    FolderRefusal folder = FolderRefusal::Sentence);
// The same for the name in a folder the caller opened confined; a link there is not followed.
[[nodiscard]] base::Result<OpenedFile> open_regular_at(const workspace_access::ConfinedParent& parent,
                                                       FolderRefusal folder = FolderRefusal::Sentence);
// At most `limit` bytes from the start; errors are the platform's plain text.
[[nodiscard]] base::Result<std::string> read_bytes(const OpenedFile& file, std::uint64_t limit);
// The first `n` bytes of the file, or nothing when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_head(const workspace_access::ResolvedPath& target, std::size_t n);
[[nodiscard]] std::optional<std::string> read_head_at(const workspace_access::ConfinedParent& parent, std::size_t n);

// A whole-file rewrite of `target`: the backup as above, then `bytes` in its place by one
// confined rename; the status of the file written. A failed write leaves the old file.
base::Result<struct stat> back_up_and_replace(const workspace_access::ScopedRoots& roots,
                                              const file_history::Store& history,
                                              const workspace_access::ResolvedPath& target, std::string_view bytes,
                                              std::string_view operation);
// The assistant's own write as the ledger's new read state; a metadata failure is ignored.
void record_own_write(const std::optional<file_history::LedgerScope>& ledger, const std::filesystem::path& path,
                      std::string_view bytes);

}  // namespace file_tools
