#pragma once
// What the model does to a session's files: write a text file, apply exact unique edits, view a
// file or folder (numbered text, an image, a listing, or the size of a binary), list outputs with
// their digests for hand-over, and the output snapshots around a run. Paths come and go in the
// model's form; every step below the session's folders goes through descriptors.
//
// Thread-safety: no shared state but the write locks; run on the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "doc_runtime/blocking.h"
#include "doc_runtime/sessions/session.h"
#include "workspace_access/file_write_locks.h"

namespace doc_runtime::files {

struct Edit {
  std::string old_str;
  std::string new_str;
};
// The `edits` argument: an array of {"oldStr","newStr"} (other keys ignored), argument-error texts on faults.
[[nodiscard]] base::Result<std::vector<Edit>> read_edits(std::string_view json_text);

struct WriteResult {
  std::string path;
  std::uint64_t bytes = 0;
  [[nodiscard]] std::string json() const;
};
struct StrReplaceResult {
  std::string path;
  std::uint64_t edits_applied = 0;
  [[nodiscard]] std::string json() const;
};

struct DirEntry {
  std::string name;
  bool is_dir = false;
  std::uint64_t size = 0;
};
struct ViewText {
  std::string content;
  std::uint64_t total_lines = 0;
  bool truncated = false;
};
struct ViewDirectory {
  std::vector<DirEntry> entries;
};
struct ViewImage {
  std::string name, media_type, data;
  std::optional<std::uint64_t> width, height;
  std::optional<bool> resized;
};
struct ViewBinary {
  std::uint64_t size = 0;
};
struct ViewResult {
  std::string path;
  std::variant<ViewText, ViewDirectory, ViewImage, ViewBinary> body;
  // {"kind":…,"path":…, then the kind's own keys}
  [[nodiscard]] std::string json() const;
};

struct OutputFile {
  std::string runtime_path;
  std::string host_path;
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};
[[nodiscard]] std::string output_files_json(const std::vector<OutputFile>& files);

inline constexpr std::size_t kMaxEdits = 50;
inline constexpr std::uint64_t kEditLimit = 33'554'432;
inline constexpr std::uint64_t kViewReadLimit = 16'777'216;
inline constexpr std::size_t kNulWindow = 8'192;
inline constexpr std::size_t kListingMax = 500;

// Writes and edits hold the file's write lock (keyed by its resolved host path) from their first
// look at it to the rename, so concurrent writers of one file each see what the one before wrote.
[[nodiscard]] DocResult<WriteResult> write_file(const session::Session& s,
                                                const workspace_access::FileWriteLocks& locks, std::string_view path,
                                                std::string_view content);
[[nodiscard]] DocResult<StrReplaceResult> str_replace(const session::Session& s,
                                                      const workspace_access::FileWriteLocks& locks,
                                                      std::string_view path, const std::vector<Edit>& edits);
[[nodiscard]] DocResult<ViewResult> view(const session::Session& s, std::string_view path,
                                         std::optional<std::int64_t> range_start,
                                         std::optional<std::int64_t> range_end);
[[nodiscard]] DocResult<std::vector<OutputFile>> list_outputs(const session::Session& s,
                                                              const std::vector<std::string>& paths);

// Output snapshots around a run: regular files below outputs (32 levels, 20,000 files) with their
// modification time (nanoseconds, when known) and size.
struct Stamp {
  std::optional<std::chrono::nanoseconds> mtime;
  std::uint64_t size = 0;
  bool operator==(const Stamp&) const = default;
};
using Snapshot = std::map<std::filesystem::path, Stamp>;
[[nodiscard]] Snapshot snapshot_outputs(const session::Session& s);
// New or changed files of `after`, temporaries left out, model form, byte order, at most 50.
[[nodiscard]] std::vector<std::string> changed_outputs(const session::Session& s, const Snapshot& before,
                                                       const Snapshot& after);

}  // namespace doc_runtime::files
