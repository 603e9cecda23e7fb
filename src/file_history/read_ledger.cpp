/*
 * Remembers, per key, which version of each file was read or written, and decides from that
 * whether a write may go ahead and which files changed on disk. Reads and writes both end in
 * LedgerState::insert_stamp, which keeps the limits on keys, files and snapshot bytes. The gate
 * and the change report copy stamps out under the mutex, examine the files without it, and take it
 * again to store what they found. The digest in a stamp is the mark of a full read: once it is
 * removed, the gate refuses ordinary writes until the file is read in full or written again.
 */
#include "file_history/read_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "file_history/internal/read_ledger_diff.h"
#include "workspace_core/scope.h"

namespace file_history {
namespace {

namespace fs = std::filesystem;

// Changed files are read and compared up to this size, and diffed up to the second.
constexpr std::uint64_t kMaxCompareBytes = 67'108'864;
// Also the most content held in memory for a diff. A changed file between this size and
// kMaxCompareBytes is hashed but reported without a diff.
constexpr std::uint64_t kMaxDiffBytes = 1'048'576;

// A clock set before the epoch gives 0; a plain cast would turn the negative count into a huge
// time.
std::uint64_t now_ms() {
  const auto since = base::clock().system_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Two absent times do not count as equal, so a file without a time is never taken as unchanged on
// its metadata alone.
bool same_time(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) { return a && b && *a == *b; }

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::size_t snapshot_length(const ReadStamp& stamp) { return stamp.snapshot ? stamp.snapshot->size() : 0; }

// Null means no snapshot is kept, which costs only the diff. Empty text still gives a snapshot, so
// a file that was empty can be compared later.
std::shared_ptr<const std::string> snapshot_of(std::string_view bytes) {
  if (bytes.size() > kMaxSnapshotBytes || !base::is_valid_utf8(bytes)) return nullptr;
  return std::make_shared<const std::string>(bytes);
}

// Joins overlapping and adjacent ranges: 1-10, 11-20 and 30-40 become 1-20 and 30-40. Sorting
// first is what lets each range be compared with the last one put out and no other.
std::vector<LineRange> merged(std::vector<LineRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const LineRange& a, const LineRange& b) {
    return a.first != b.first ? a.first < b.first : a.last < b.last;
  });
  std::vector<LineRange> out;
  for (const LineRange& r : ranges) {
    if (!out.empty()) {
      // The guard keeps last + 1 from wrapping to 0, which would split off ranges that belong to
      // an open-ended one.
      const std::uint64_t reach = out.back().last == UINT64_MAX ? UINT64_MAX : out.back().last + 1;
      if (r.first <= reach) {
        out.back().last = std::max(out.back().last, r.last);
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

// Whether `a` sorts before `b`, component by component.
bool components_less(const fs::path& a, const fs::path& b) {
  base::ComponentWalker wa(a.native()), wb(b.native());
  while (true) {
    auto ca = wa.next();
    auto cb = wb.next();
    // A path that is the beginning of the other sorts first, and equal paths give false, as a
    // strict ordering must. By components "a/b" comes before "a-b", although plain text comparison
    // has it the other way round.
    if (!ca || !cb) return !ca && cb;
    if (ca->text != cb->text) return ca->text < cb->text;
  }
}

// The digest of a regular file's whole content, and the content itself while it is at most
// `keep_up_to` bytes. Non-blocking open, so a FIFO swapped in never stalls the caller.
struct FileContent {
  base::Sha256Digest digest;
  std::optional<std::string> bytes;
};

// Gives nullopt when the file cannot be opened, is not a regular file or fails while being read,
// so a digest always covers the content up to its end. With keep_up_to = 0, callers use the digest
// alone.
std::optional<FileContent> read_content(const fs::path& path, std::uint64_t keep_up_to) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  base::Sha256 hash;
  std::string kept;
  bool keeping = true;
  std::string buffer(1 << 16, '\0');
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    const std::string_view part(buffer.data(), static_cast<std::size_t>(got));
    hash.update(part);
    if (keeping) {
      // Past the limit the kept text is given up, but the loop goes on, because the digest must
      // cover the whole file.
      if (kept.size() + part.size() > keep_up_to) {
        keeping = false;
        kept = {};
      } else {
        kept += part;
      }
    }
  }
  FileContent out{hash.finish(), std::nullopt};
  if (keeping) out.bytes = std::move(kept);
  return out;
}

}  // namespace

FileMeta FileMeta::from_stat(const struct stat& st) {
  FileMeta meta;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  // A time before the epoch stays absent. Otherwise the fraction is cut to milliseconds: 1 s and
  // 999,500,000 ns become 1999.
  if (st.st_mtim.tv_sec >= 0)
    meta.modified_ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                       static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return meta;
}

// ---- LedgerState ----

const ReadStamp* LedgerState::stamp(std::string_view key, const fs::path& path) const {
  auto k = keys.find(std::string(key));
  if (k == keys.end()) return nullptr;
  auto f = k->second.files.find(path);
  return f == k->second.files.end() ? nullptr : &f->second;
}

ReadStamp* LedgerState::find(std::string_view key, const fs::path& path) {
  auto k = keys.find(std::string(key));
  if (k == keys.end()) return nullptr;
  auto f = k->second.files.find(path);
  return f == k->second.files.end() ? nullptr : &f->second;
}

// Adjusts only the byte count; the caller drops the snapshot or the stamp. It must run before the
// pointer is cleared, since the length is read through it.
void LedgerState::release_snapshot(const ReadStamp& stamp) {
  snapshot_bytes = saturating_sub(snapshot_bytes, snapshot_length(stamp));
}

// Makes room first, then removes the old stamp of the path, then charges the new snapshot to the
// budget. The new stamp replaces the old one whole, so callers carry over whatever should survive.
void LedgerState::insert_stamp(const std::string& key, const fs::path& path, ReadStamp stamp, std::uint64_t now) {
  // Only a new key can push one out. The key unused for longest goes with all its files, and their
  // snapshots are given back to the budget first.
  if (!keys.contains(key) && keys.size() >= kMaxKeys) {
    auto oldest = keys.begin();
    for (auto it = keys.begin(); it != keys.end(); ++it)
      if (it->second.touched_ms < oldest->second.touched_ms) oldest = it;
    for (const auto& [_, s] : oldest->second.files) release_snapshot(s);
    keys.erase(oldest);
  }
  KeyLedger& ledger = keys[key];
  ledger.touched_ms = now;
  auto current = ledger.files.find(path);
  // Applies only to a path not yet held, so replacing a stamp in a full ledger costs no other file
  // its place.
  if (current == ledger.files.end() && ledger.files.size() > kMaxFilesPerKey - 1) {
    auto oldest = ledger.files.begin();
    for (auto it = ledger.files.begin(); it != ledger.files.end(); ++it)
      if (it->second.touched_ms < oldest->second.touched_ms) oldest = it;
    release_snapshot(oldest->second);
    ledger.files.erase(oldest);
  }
  // Erased rather than left in place, because emplace does not overwrite an existing entry. Its
  // bytes are released before the budget test, so a replaced snapshot is not counted twice.
  if (current != ledger.files.end()) {
    release_snapshot(current->second);
    ledger.files.erase(current);
  }
  const std::size_t length = snapshot_length(stamp);
  // A snapshot that does not fit is dropped while the digest stays: the gate works as before, and
  // only a later diff is lost.
  if (snapshot_bytes + length <= kSnapshotBudget)
    snapshot_bytes += length;
  else
    stamp.snapshot = nullptr;
  ledger.files.emplace(path, std::move(stamp));
}

// For a file whose content was found to be the same under a new time or size; digest and snapshot
// therefore stay.
void LedgerState::restamp(std::string_view key, const fs::path& path, std::optional<std::uint64_t> modified_ms,
                          std::uint64_t size) {
  ReadStamp* s = find(key, path);
  if (!s) return;
  s->modified_ms = modified_ms;
  s->size = size;
  s->touched_ms = now_ms();
}

// The new touched_ms also tells a running check_changes that its copy of the stamp is out of date.
void LedgerState::mark_partial(std::string_view key, const fs::path& path) {
  ReadStamp* s = find(key, path);
  if (!s) return;
  release_snapshot(*s);
  s->sha256.reset();
  s->snapshot = nullptr;
  s->ranges.clear();
  s->windows.clear();
  s->touched_ms = now_ms();
}

void LedgerState::forget(std::string_view key) {
  auto k = keys.find(std::string(key));
  if (k == keys.end()) return;
  for (const auto& [_, s] : k->second.files) release_snapshot(s);
  keys.erase(k);
}

// Digests and line ranges stay; a later change is still noticed but reported without a diff.
void LedgerState::clear_snapshots(std::string_view key) {
  auto k = keys.find(std::string(key));
  if (k == keys.end()) return;
  for (auto& [_, s] : k->second.files) {
    release_snapshot(s);
    s.snapshot = nullptr;
    s.windows.clear();
  }
}

// ---- ReadLedger ----

ReadLedger::ReadLedger() : state_(std::make_shared<base::Guarded<LedgerState>>()) {}

// An unchanged file already read in full keeps its stamp and gains only the window record. An
// unchanged file read in part adds the new lines to its ranges. A new or changed file starts over,
// except that window records carry on, since each holds the digest it belongs to.
bool ReadLedger::record_read(const std::string& key, const fs::path& path, const ReadInfo& info) const {
  return state_->with_lock([&](LedgerState& state) {
    const std::uint64_t now = now_ms();
    const ReadStamp* found = state.stamp(key, path);
    const std::optional<ReadStamp> previous = found ? std::optional<ReadStamp>(*found) : std::nullopt;
    const bool unchanged =
        previous && previous->size == info.size && same_time(previous->modified_ms, info.modified_ms);

    bool seen_window = false;
    // The window records with this read's, given the file's digest at this read.
    auto windows_after = [&](const base::Sha256Digest& digest) {
      std::vector<WindowRead> windows = previous ? previous->windows : std::vector<WindowRead>{};
      if (!info.window) return windows;
      const auto [first, count] = *info.window;
      auto same_window = [&](const WindowRead& w) { return w.first_line == first && w.line_count == count; };
      // Must look before the matching records are erased below. The same window read from an older
      // version does not count as seen.
      seen_window = std::any_of(windows.begin(), windows.end(),
                                [&](const WindowRead& w) { return same_window(w) && w.sha256 == digest; });
      // The window's old record goes whatever its digest, so each window is held once and a
      // repeated one moves to the newest end.
      std::erase_if(windows, same_window);
      if (windows.size() >= kMaxWindows) windows.erase(windows.begin());
      windows.push_back({digest, first, count});
      return windows;
    };

    // Same size and time stand for the same content here, so the earlier digest serves the window
    // record without hashing again.
    if (unchanged && previous->sha256) {
      // A later partial read or a look never takes away a full read of an unchanged file.
      ReadStamp next = *previous;
      next.windows = windows_after(*previous->sha256);
      next.touched_ms = now;
      state.insert_stamp(key, path, std::move(next), now);
      return seen_window;
    }

    std::vector<LineRange> ranges = unchanged ? previous->ranges : std::vector<LineRange>{};
    if (info.lines) {
      ranges.push_back(*info.lines);
      ranges = merged(std::move(ranges));
    }
    const bool full = !info.text_truncated && info.total_lines &&
                      (*info.total_lines == 0 ||
                       (!ranges.empty() && ranges.front().first == 1 && ranges.front().last >= *info.total_lines));
    std::optional<base::Sha256Digest> digest;
    // A partial read with a window needs the digest too, but only for its window record; the
    // stamp's own digest stays absent. Unless the read was streamed, info.bytes must be the
    // complete file here.
    if (full || info.window) digest = info.streamed ? info.streamed->sha256 : base::sha256(info.bytes);

    ReadStamp next;
    next.modified_ms = info.modified_ms;
    next.size = info.size;
    next.total_lines = info.total_lines;
    // The fallback value is never stored: without a digest there was no window, and windows_after
    // then returns the old records as they are.
    next.windows = windows_after(digest.value_or(base::Sha256Digest{}));
    if (full) {
      next.sha256 = digest;
      if (!info.streamed)
        next.snapshot = snapshot_of(info.bytes);
      else if (info.streamed->bytes)
        next.snapshot = snapshot_of(*info.streamed->bytes);
    } else {
      next.ranges = std::move(ranges);
    }
    next.touched_ms = now;
    state.insert_stamp(key, path, std::move(next), now);
    return seen_window;
  });
}

// Names are resolved to the paths the ledger holds before any stamp is reset. Names without a
// stamp are not counted, and those past kMaxRequestPaths are ignored.
std::size_t ReadLedger::mark_partial(std::string_view key, const std::vector<std::string>& paths) const {
  return state_->with_lock([&](LedgerState& state) -> std::size_t {
    auto k = state.keys.find(std::string(key));
    if (k == state.keys.end()) return 0;
    std::vector<fs::path> resolved;
    const std::size_t taken = std::min(paths.size(), kMaxRequestPaths);
    for (std::size_t i = 0; i < taken; ++i)
      if (auto hit = lookup_stamp(k->second.files, paths[i])) resolved.push_back(std::move(hit->first));
    for (const auto& p : resolved) state.mark_partial(key, p);
    return resolved.size();
  });
}

// An empty list of paths means every file of the key. The disk is examined on copied stamps with
// the mutex free, so each result is checked against the current stamp before it counts.
std::vector<ExternalChange> ReadLedger::check_changes(std::string_view key,
                                                      const std::vector<std::string>& paths) const {
  struct Candidate {
    fs::path path;
    ReadStamp stamp;
  };
  std::vector<Candidate> candidates = state_->with_lock([&](LedgerState& state) {
    std::vector<Candidate> out;
    auto k = state.keys.find(std::string(key));
    if (k == state.keys.end()) return out;
    if (paths.empty()) {
      for (const auto& [p, s] : k->second.files) out.push_back({p, s});
    } else {
      const std::size_t taken = std::min(paths.size(), kMaxRequestPaths);
      for (std::size_t i = 0; i < taken; ++i)
        if (auto hit = lookup_stamp(k->second.files, paths[i]))
          out.push_back({std::move(hit->first), std::move(hit->second)});
    }
    // Files without a digest must be read again anyway, and there is no known content to compare
    // them with.
    std::erase_if(out, [](const Candidate& c) { return !c.stamp.sha256; });
    // Also brings equal paths together, which std::unique below needs; a file named twice, say
    // directly and through a link, is then reported once.
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return components_less(a.path, b.path); });
    out.erase(
        std::unique(out.begin(), out.end(),
                    [](const Candidate& a, const Candidate& b) { return base::components_equal(a.path, b.path); }),
        out.end());
    return out;
  });

  std::vector<ExternalChange> answer;
  for (const Candidate& c : candidates) {
    // What the disk says: a report, a refreshed time and size, or nothing.
    std::optional<ExternalChange> report;
    std::optional<FileMeta> restamp;
    struct stat st {};
    if (::stat(c.path.c_str(), &st) != 0) {
      // Only a missing file counts as deleted. After another error, such as denied access, nothing
      // is known, so the stamp stays as it is.
      if (errno != ENOENT) continue;
      report = ExternalChange{base::utf8_lossy(c.path.native()), "deleted", std::nullopt, false};
    } else {
      if (!S_ISREG(st.st_mode)) continue;
      const FileMeta meta = FileMeta::from_stat(st);
      if (meta.size == c.stamp.size && same_time(meta.modified_ms, c.stamp.modified_ms)) continue;
      report = ExternalChange{base::utf8_lossy(c.path.native()), "modified", std::nullopt, false};
      // A larger file is reported as modified on its size or time alone, without its content being
      // compared.
      if (meta.size <= kMaxCompareBytes) {
        auto content = read_content(c.path, kMaxDiffBytes);
        // The file vanished or became unreadable after stat; the stamp is untouched, so a later
        // call looks at it again.
        if (!content) continue;
        // Same bytes under a new time, as after saving without edits: nothing is reported, and the
        // stored time and size are renewed so the next check need not hash.
        if (content->digest == *c.stamp.sha256) {
          report.reset();
          restamp = meta;
        } else if (content->bytes && c.stamp.snapshot && base::is_valid_utf8(*content->bytes)) {
          auto diff = internal::diff_lines(*c.stamp.snapshot, *content->bytes);
          if (!diff.text.empty()) report->diff = std::move(diff.text);
          report->truncated = diff.truncated;
        }
      }
    }
    state_->with_lock([&](LedgerState& state) {
      const ReadStamp* now = state.stamp(key, c.path);
      // A read or write that happened meanwhile wins over this older view.
      if (!now || now->sha256 != c.stamp.sha256 || now->touched_ms != c.stamp.touched_ms) return;
      if (restamp) {
        state.restamp(key, c.path, restamp->modified_ms, restamp->size);
      } else if (report) {
        // Removing the digest makes the gate demand a new read, and also keeps the next call from
        // reporting the same change again.
        state.mark_partial(key, c.path);
        answer.push_back(std::move(*report));
      }
    });
  }
  return answer;
}

void ReadLedger::forget(std::string_view key) const {
  state_->with_lock([&](LedgerState& state) { state.forget(key); });
}

void ReadLedger::clear_snapshots(std::string_view key) const {
  state_->with_lock([&](LedgerState& state) { state.clear_snapshots(key); });
}

// ---- LedgerScope ----

void LedgerScope::record_seen(const fs::path& path, const FileMeta& meta) const {
  ReadInfo info;
  info.modified_ms = meta.modified_ms;
  info.size = meta.size;
  // Keeps this from counting as a full read. An earlier full read of the unchanged file survives;
  // for a new or changed file the stamp has no digest, and only a check with AcceptSeen::Yes can
  // pass.
  info.text_truncated = true;
  (void)ledger.record_read(key, path, info);
}

void LedgerScope::record_write(const fs::path& path, const FileMeta& meta, std::string_view bytes) const {
  // Hashing and the snapshot copy happen before the mutex is taken.
  ReadStamp stamp;
  stamp.modified_ms = meta.modified_ms;
  // Taken from the bytes written, not from meta. If something else changed the file's size before
  // meta was read, the sizes differ and the next check compares digests.
  stamp.size = bytes.size();
  stamp.sha256 = base::sha256(bytes);
  stamp.snapshot = snapshot_of(bytes);
  const std::uint64_t now = now_ms();
  stamp.touched_ms = now;
  ledger.with_state([&](LedgerState& state) { state.insert_stamp(key, path, std::move(stamp), now); });
}

// Tries the cheapest answer first: no usable stamp refuses, matching size and time allow, and only
// then is a fully read file hashed. The stamp is a copy, so that hashing runs without the mutex.
base::Status LedgerScope::check(const fs::path& path, const FileMeta& meta, AcceptSeen accept_seen) const {
  std::optional<ReadStamp> found = ledger.with_state([&](LedgerState& state) -> std::optional<ReadStamp> {
    auto k = state.keys.find(key);
    if (k == state.keys.end()) return std::nullopt;
    // A key that is only checked still counts as in use.
    k->second.touched_ms = now_ms();
    auto f = k->second.files.find(path);
    if (f == k->second.files.end()) return std::nullopt;
    return f->second;
  });
  if (!found) return base::fail(not_read_error(nullptr));
  const ReadStamp& stamp = *found;
  if (!stamp.sha256 && accept_seen == AcceptSeen::No) return base::fail(not_read_error(&stamp));
  // Matching size and time pass without reading the file, by design: the cheap path.
  if (meta.size == stamp.size && same_time(meta.modified_ms, stamp.modified_ms)) return {};
  if (stamp.sha256) {
    auto content = read_content(path, 0);
    if (!content || content->digest != *stamp.sha256) return base::fail(changed_since_read_error());
    // The content proved equal, so the new time and size are stored and the next check can pass
    // without hashing.
    ledger.with_state([&](LedgerState& state) { state.restamp(key, path, meta.modified_ms, meta.size); });
    return {};
  }
  // Reached only for a file that was seen but not read in full, with AcceptSeen::Yes. When a time
  // is missing on either side, the size decides alone. A stamp of 500 bytes at time 1000 allows
  // 500 bytes without a time, but refuses 500 bytes at time 2000.
  const bool allowed = stamp.modified_ms ? meta.size == stamp.size && !meta.modified_ms : meta.size == stamp.size;
  if (allowed) return {};
  return base::fail(changed_since_read_error());
}

// ---- Helpers ----

std::optional<std::pair<fs::path, ReadStamp>> lookup_stamp(const FileMap& files, std::string_view path_text) {
  // The text is tried as given first, which needs no disk access. The pair holds copies, so it
  // stays good after the mutex is released.
  const fs::path path{std::string(path_text)};
  if (auto f = files.find(path); f != files.end()) return std::pair{f->first, f->second};
  fs::path canonical;
  if (auto real = base::canonicalize(path)) {
    canonical = std::move(*real);
  } else {
    // A deleted file has no canonical form, but its folder may. If /link leads to /data,
    // "/link/a.txt" still finds the stamp of "/data/a.txt" after the file is gone.
    auto parent = base::parent_path(path);
    auto name = base::last_name(path);
    if (!parent || !name) return std::nullopt;
    auto real_parent = base::canonicalize(*parent);
    if (!real_parent) return std::nullopt;
    canonical = base::join_path(*real_parent, *name);
  }
  if (auto f = files.find(canonical); f != files.end()) return std::pair{f->first, f->second};
  return std::nullopt;
}

std::string not_read_error(const ReadStamp* stamp) {
  if (stamp && stamp->total_lines && !stamp->ranges.empty()) {
    std::string ranges;
    for (const LineRange& r : stamp->ranges) {
      if (!ranges.empty()) ranges += ", ";
      ranges += fmt::format("{}-{}", r.first, r.last);
    }
    return workspace_core::fs_error_string(
        "notRead", fmt::format("File has only been read in part (lines {} of {}). Read the remaining lines with "
                               "readFile, or the whole file without offset and limit, before changing it.",
                               ranges, *stamp->total_lines));
  }
  return workspace_core::fs_error_string("notRead",
                                         "File has not been read yet. Read it with readFile before changing it.");
}

std::string changed_since_read_error() {
  return workspace_core::fs_error_string(
      "changedSinceRead",
      "File content has changed since you last read it (probably the user, an editor or a "
      "formatter). Read it again with readFile, then retry the edit.");
}

std::string clip_line(std::string_view line) {
  constexpr std::size_t kMaxChars = 300;
  std::size_t at = 0;
  // Counts characters but advances in bytes, so the cut never falls inside a character: 301
  // two-byte characters are cut at byte 600.
  for (std::size_t chars = 0; chars < kMaxChars && at < line.size(); ++chars) {
    const auto step = base::decode_utf8_step(line, at);
    // A step of length 0 would leave the position where it is, so the rest of the line is taken
    // instead.
    at += step.length == 0 ? line.size() - at : step.length;
  }
  // A line of exactly 300 characters ends here and comes back whole, without the ellipsis.
  if (at >= line.size()) return std::string(line);
  return std::string(line.substr(0, at)) + "\u2026";
}

}  // namespace file_history
