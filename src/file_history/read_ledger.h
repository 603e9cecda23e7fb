#pragma once
// The read ledger: per agent session (a ledger key the front end chooses), which files the
// assistant has read and in which version. It gates the assistant's writes (a write to an
// existing file needs a full read of the unchanged file, or the assistant's own last write),
// and keeps small text snapshots so that outside changes can be shown as diffs.
//
// Thread-safety: `ReadLedger` is a shared handle; every operation takes the one mutex of the
// shared `LedgerState` itself, and none holds any other lock meanwhile. Disk reads and
// hashing of the gate and of the change report run outside that mutex. The ledger lives in
// memory only and is lost at exit.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/component_path.h"
#include "base/guarded.h"
#include "base/result.h"
#include "base/sha256.h"

namespace file_history {

inline constexpr std::size_t kMaxKeys = 128;
inline constexpr std::size_t kMaxFilesPerKey = 1000;
inline constexpr std::size_t kMaxSnapshotBytes = 65'536;
inline constexpr std::uint64_t kSnapshotBudget = 26'214'400;
inline constexpr std::size_t kMaxWindows = 16;
// Paths taken from one front-end request (mark_partial, check_changes).
inline constexpr std::size_t kMaxRequestPaths = 1000;

// What the ledger needs of a file's metadata.
struct FileMeta {
  std::uint64_t size = 0;
  // Milliseconds since the epoch; absent when the file system gave none or it lies before the epoch.
  std::optional<std::uint64_t> modified_ms;

  static FileMeta from_stat(const struct stat& st);
};

// Inclusive, 1-based.
struct LineRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const LineRange&) const = default;
};

struct WindowRead {
  base::Sha256Digest sha256{};  // of the whole file at the time of that read
  std::uint64_t first_line = 0;
  std::uint64_t line_count = 0;
};

struct ReadStamp {
  std::optional<std::uint64_t> modified_ms;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> total_lines;
  std::vector<LineRange> ranges;    // sorted and merged
  std::vector<WindowRead> windows;  // oldest first, at most kMaxWindows
  // Present exactly when the file counts as read in full (or was last written by the assistant).
  std::optional<base::Sha256Digest> sha256;
  // Shared, so copying a stamp never copies the text.
  std::shared_ptr<const std::string> snapshot;
  std::uint64_t touched_ms = 0;
};

// Paths compare by components: "a//b" and "a/./b" are "a/b"; ".." and links are not resolved.
using FileMap = std::unordered_map<std::filesystem::path, ReadStamp, base::ComponentHash, base::ComponentEqual>;

struct KeyLedger {
  FileMap files;
  std::uint64_t touched_ms = 0;
};

// Reached only with the ledger's mutex held (ReadLedger::with_state).
struct LedgerState {
  std::unordered_map<std::string, KeyLedger> keys;
  std::uint64_t snapshot_bytes = 0;  // every decrease saturates at 0

  // Touches no time.
  [[nodiscard]] const ReadStamp* stamp(std::string_view key, const std::filesystem::path& path) const;
  void insert_stamp(const std::string& key, const std::filesystem::path& path, ReadStamp stamp, std::uint64_t now);
  void restamp(std::string_view key, const std::filesystem::path& path, std::optional<std::uint64_t> modified_ms,
               std::uint64_t size);
  // Forces a re-read: digest, snapshot, ranges and windows go; time, size and total lines stay.
  void mark_partial(std::string_view key, const std::filesystem::path& path);
  void forget(std::string_view key);
  // Drops the key's snapshots and window records; what the gate allows does not change.
  void clear_snapshots(std::string_view key);

 private:
  ReadStamp* find(std::string_view key, const std::filesystem::path& path);
  void release_snapshot(const ReadStamp& stamp);
};

// A file's content as a caller that streamed it instead of holding it whole gives it: the digest
// of every byte read, and the bytes themselves only when they are few enough for a snapshot.
struct StreamedContent {
  base::Sha256Digest sha256{};
  std::optional<std::string_view> bytes;  // set only for at most kMaxSnapshotBytes
};

struct ReadInfo {
  std::optional<std::uint64_t> modified_ms;
  std::optional<LineRange> lines;  // the lines the read returned
  std::optional<std::uint64_t> total_lines;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> window;  // (first line, line count)
  std::string_view bytes;  // the file's complete raw bytes; empty when the caller has none
  // Instead of `bytes`: the content of a streamed read, hashed by the caller outside the mutex.
  std::optional<StreamedContent> streamed;
  std::uint64_t size = 0;
  // The text shown was cut short, or nothing was shown line by line: never a full read.
  bool text_truncated = false;
};

// One file that changed on disk since it was read in full.
struct ExternalChange {
  std::string path;  // UTF-8, invalid sequences replaced
  std::string kind;  // "modified" or "deleted"
  std::optional<std::string> diff;
  bool truncated = false;
};

// The managed state "ReadLedger"; copies share one state (so its operations are const, as on a
// shared pointer).
class ReadLedger {
 public:
  ReadLedger();

  // True when the same window was read before while the file had the same digest.
  bool record_read(const std::string& key, const std::filesystem::path& path, const ReadInfo& info) const;
  // How many of the named files were reset (a path named twice counts twice).
  std::size_t mark_partial(std::string_view key, const std::vector<std::string>& paths) const;
  // The fully read files of the key (or the named ones) that changed on disk, in path order;
  // each reported file must be read again. Never fails: files that cannot be examined are left out.
  std::vector<ExternalChange> check_changes(std::string_view key, const std::vector<std::string>& paths) const;
  void forget(std::string_view key) const;
  void clear_snapshots(std::string_view key) const;

  template <class F>
  decltype(auto) with_state(F&& fn) const {
    return state_->with_lock(std::forward<F>(fn));
  }

 private:
  std::shared_ptr<base::Guarded<LedgerState>> state_;
};

enum class AcceptSeen { No, Yes };

// One session's view of the ledger, built per call from `ledgerKey` and the managed ledger.
struct LedgerScope {
  std::string key;
  ReadLedger ledger;

  // A look without the text shown line by line (binary files, extracted document text).
  void record_seen(const std::filesystem::path& path, const FileMeta& meta) const;
  // The assistant's own write, `bytes` exactly as written, `meta` read after the write.
  void record_write(const std::filesystem::path& path, const FileMeta& meta, std::string_view bytes) const;
  // The write gate for an existing file: nothing when allowed, else the notRead or
  // changedSinceRead error. AcceptSeen::Yes (office document edits only) lets a file that
  // was only seen pass while its size and time are unchanged.
  [[nodiscard]] base::Status check(const std::filesystem::path& path, const FileMeta& meta,
                                   AcceptSeen accept_seen) const;
};

// The stamp for a path from the front end: by components, else through its canonical form
// (for a file that is gone, its canonical parent folder). The path as the ledger holds it.
[[nodiscard]] std::optional<std::pair<std::filesystem::path, ReadStamp>> lookup_stamp(const FileMap& files,
                                                                                      std::string_view path);

// "ZORV_FS_ERROR:notRead:…", naming the ranges read when the stamp has some.
[[nodiscard]] std::string not_read_error(const ReadStamp* stamp);
[[nodiscard]] std::string changed_since_read_error();

// The first 300 characters (Unicode scalars), with "…" when anything was cut.
[[nodiscard]] std::string clip_line(std::string_view line);

}  // namespace file_history
