#pragma once
// What the file tools share: the result record of a file (ZorivuFileInfo), its JSON form, and the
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
#include "workspace_access/access_state.h"
#include "workspace_access/confined_open.h"
#include "workspace_access/path_resolution.h"

namespace zorivu {

inline constexpr std::uint64_t kReadLimit = 67'108'864;
// A whole read has no cap of its own; this one keeps one call from exhausting memory.
inline constexpr std::uint64_t kWholeReadLimit = 1'073'741'824;

inline constexpr std::string_view kFolderNotFile = "Pfad ist ein Ordner, keine Datei.";
inline constexpr std::string_view kNotRegularFile = "Pfad ist keine reguläre Datei.";

struct ZorivuFileInfo {
  std::string path;
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
};

// The keys "path", "name", "isDir", "size", "modifiedMs", in that order, as a JSON object text
// without its closing brace, so that records that extend it can append their own keys.
[[nodiscard]] std::string file_info_members(const ZorivuFileInfo& info);
[[nodiscard]] std::string file_info_json(const ZorivuFileInfo& info);

[[nodiscard]] std::string path_text(const std::filesystem::path& path);
[[nodiscard]] ZorivuFileInfo file_info_of(const std::filesystem::path& path, const struct stat& st);
// Follows links; errors are the platform's plain text.
[[nodiscard]] base::Result<ZorivuFileInfo> file_info(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::uint64_t> modified_ms(const struct stat& st);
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
[[nodiscard]] base::Result<OpenedFile> open_regular(const ResolvedPath& target,
                                                    FolderRefusal folder = FolderRefusal::Sentence);
// The same for the name in a folder the caller opened confined; a link there is not followed.
[[nodiscard]] base::Result<OpenedFile> open_regular_at(const ConfinedParent& parent,
                                                       FolderRefusal folder = FolderRefusal::Sentence);
// At most `limit` bytes from the start; errors are the platform's plain text.
[[nodiscard]] base::Result<std::string> read_bytes(const OpenedFile& file, std::uint64_t limit);
// The first `n` bytes of the file, or nothing when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_head(const ResolvedPath& target, std::size_t n);
[[nodiscard]] std::optional<std::string> read_head_at(const ConfinedParent& parent, std::size_t n);

// Backs the file up before a write, except in scratch folders. A failure is logged and
// ignored: a failed backup never blocks a change.
std::optional<std::string> capture_before_write(const ScopedRoots& roots, const file_history::Store& history,
                                                Scope scope, const ResolvedPath& target, std::string_view operation);
// A whole-file rewrite of `target`: the backup as above, then `bytes` in its place by one
// confined rename; the status of the file written. A failed write leaves the old file.
base::Result<struct stat> back_up_and_replace(const ScopedRoots& roots, const file_history::Store& history,
                                              const ResolvedPath& target, std::string_view bytes,
                                              std::string_view operation);
// The same for `path`, whose folder the caller opened confined as `parent`.
std::optional<std::string> capture_before_write(const ScopedRoots& roots, const file_history::Store& history,
                                                Scope scope, const ConfinedParent& parent,
                                                const std::filesystem::path& path, std::string_view operation);
// The assistant's own write as the ledger's new read state; a metadata failure is ignored.
void record_own_write(const std::optional<read_ledger::LedgerScope>& ledger, const std::filesystem::path& path,
                      std::string_view bytes);

}  // namespace zorivu
