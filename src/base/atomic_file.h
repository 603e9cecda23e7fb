#pragma once
// The one atomic file writer: new content goes to a temporary sibling with a random name
// (created exclusively, never through a link) that then replaces the target in one rename, so a
// reader sees the old file or the new one, never a mix. It works relative to a folder descriptor,
// so a caller that opened the folder confined (beneath a root) keeps that confinement: the
// temporary and the rename land in that same folder even if a link is swapped into the path.
//
// Thread-safety: stateless; a write may sleep (busy retries, fsync), so never call it from the
// main thread.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_error.h"
#include "base/unique_fd.h"

namespace base {

enum class Durability {
  None,  // no flush: state that can be written again
  Sync,  // the file is flushed before the rename and the folder after it
};

enum class Overwrite {
  Replace,  // an existing target is replaced
  Refuse,   // an existing target stays and the write fails with EEXIST
};

enum class KeepMode {
  No,   // the new file gets `mode`
  Yes,  // an existing target's permission bits pass to the new file
};

enum class BusyRetry {
  No,
  Yes,  // a rename refused with EBUSY or ETXTBSY is tried again after 50, 100 and 200 ms
};

struct AtomicFileOptions {
  // Permission bits of the new file, set exactly (not masked by the umask); nullopt creates it as
  // open(2) would with 0666 under the umask.
  std::optional<mode_t> mode = 0600;
  KeepMode keep_mode = KeepMode::No;
  Overwrite overwrite = Overwrite::Replace;
  Durability durability = Durability::None;
  BusyRetry busy_retry = BusyRetry::No;
  // The temporary's name is this prefix, 32 random hex digits and this suffix.
  std::string_view temp_prefix = ".tmp-";
  std::string_view temp_suffix = "";
};

// Where a write failed; the step that carrying the permission bits over failed is told apart,
// because callers report it with a text of their own.
enum class AtomicFileStep { Create, Permissions, Write, Sync, Rename };

struct AtomicFileError {
  AtomicFileStep step;
  IoError error;
};

// Writes `bytes` as `name` in the folder `dir_fd` (an O_PATH or O_RDONLY descriptor). On failure
// the target is untouched and no temporary is left.
[[nodiscard]] std::expected<void, AtomicFileError> write_file_atomically(int dir_fd, std::string_view name,
                                                                         std::string_view bytes,
                                                                         const AtomicFileOptions& options = {});
// The same for a path: its folder must exist and is opened without following a final link swap.
[[nodiscard]] std::expected<void, AtomicFileError> write_file_atomically(const std::filesystem::path& target,
                                                                         std::string_view bytes,
                                                                         const AtomicFileOptions& options = {});

// The same writer for content that arrives in pieces: the temporary stays open for writing
// (through `write` or the descriptor itself) until `commit` puts it in place with the options'
// permission, flush, overwrite and busy-retry rules. One that is dropped uncommitted, or whose
// commit failed, is removed, so the target is never touched by a write that did not finish.
// Thread-safety: one owner at a time; moving it hands over the temporary.
class AtomicFileStream {
 public:
  // Creates the temporary in the folder `dir_fd`, which must outlive the stream.
  [[nodiscard]] static std::expected<AtomicFileStream, AtomicFileError> open(int dir_fd,
                                                                             const AtomicFileOptions& options = {});
  AtomicFileStream(AtomicFileStream&& other) noexcept;
  AtomicFileStream& operator=(AtomicFileStream&& other) noexcept;
  AtomicFileStream(const AtomicFileStream&) = delete;
  AtomicFileStream& operator=(const AtomicFileStream&) = delete;
  ~AtomicFileStream();

  // The temporary, open for reading and writing; it stays the stream's.
  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& temp_name() const { return temp_; }
  [[nodiscard]] std::expected<void, AtomicFileError> write(std::string_view bytes);
  // Flushes what was written so far, for a caller that checks it before committing.
  [[nodiscard]] std::expected<void, AtomicFileError> sync();
  // Renames the temporary to `name` in its own folder, or in `target_dir_fd`, which must be on
  // the same filesystem. The stream is spent afterwards, whatever the outcome.
  [[nodiscard]] std::expected<void, AtomicFileError> commit(std::string_view name);
  [[nodiscard]] std::expected<void, AtomicFileError> commit(int target_dir_fd, std::string_view name);

 private:
  AtomicFileStream(int dir_fd, UniqueFd fd, std::string temp, const AtomicFileOptions& options);
  void discard();

  int dir_ = -1;
  UniqueFd fd_;
  std::string temp_;
  std::optional<mode_t> mode_;
  KeepMode keep_mode_;
  Overwrite overwrite_;
  Durability durability_;
  BusyRetry busy_retry_;
};

// One rename attempt: 0 or its errno.
using RenameAttempt = std::function<int()>;
using RenameWait = std::function<void(std::chrono::milliseconds)>;
// Up to four attempts, waiting 50, 100 and 200 ms after EBUSY or ETXTBSY (a target some other
// program holds open for a moment); the last errno or 0.
[[nodiscard]] int rename_with_retry(const RenameAttempt& attempt, const RenameWait& wait);

}  // namespace base
