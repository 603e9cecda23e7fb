/*
 * Walks a plugin folder into a sorted list of entries and derives two SHA-256 values from it: a
 * fingerprint from metadata alone and a digest that reads the files' bytes. content_sha joins the
 * two: it looks the fingerprint up in a process-wide cache and reads the files only on a miss. The
 * cache lock is held for lookup and storing, not while walking or hashing. Changing what goes into
 * a hash, or its order, changes the result for an unchanged tree.
 */
#include "plugins/internal/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/component_path.h"
#include "base/guarded.h"
#include "base/hex.h"
#include "base/io_error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace plugins {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadBuffer = 65'536;
// A tree changed this recently may still be changing within the file system's time resolution.
constexpr unsigned __int128 kStillNanos = 2'000'000'000;
constexpr unsigned __int128 kNanosPerSecond = 1'000'000'000;

std::string io_text() { return base::IoError::last().text(); }

std::string link_text(std::string_view rel, std::string_view tail) {
  return "Die Verknüpfung „" + std::string(rel) + "“ " + std::string(tail);
}

// Nanoseconds since 1970, with earlier times counted as 0. In 128 bits the product cannot overflow
// for any 64-bit second count.
unsigned __int128 modified_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(st.st_mtim.tv_sec) * kNanosPerSecond +
         static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
}

// Little-endian bytes of an integer of `width` bytes.
template <class T>
void put_le(std::string& out, T value, std::size_t width = sizeof(T)) {
  // Shifting gives the same bytes on every machine, whatever its own byte order: 258 in two bytes
  // becomes 02 01.
  for (std::size_t i = 0; i < width; ++i) {
    out += static_cast<char>(static_cast<std::uint8_t>(value & 0xFF));
    value >>= 8;
  }
}

// The path, its terminator and the walked size: how every entry begins in both hashes.
std::string entry_head(const WalkEntry& e) {
  std::string head = e.rel;
  // A file name cannot contain a zero byte, so this marks the end of the path, and the fixed-width
  // size follows. Without the mark, the end of a path could be read as the start of the size, and
  // different trees could feed the same bytes to the hash.
  head += '\0';
  put_le(head, e.size);
  return head;
}

std::string hex_of(base::Sha256& sha) {
  const base::Sha256Digest d = sha.finish();
  return base::hex_lower(d);
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// One finished digest and the fingerprint it was computed under; content_sha keeps at most one
// record for a root.
struct CacheRecord {
  fs::path root;  // as content_sha received it
  std::string fingerprint;
  std::string digest;
};

base::Guarded<std::vector<CacheRecord>>& content_cache() {
  static base::Guarded<std::vector<CacheRecord>> cache;
  return cache;
}

// The latest of every entry's modification and status-change time; 0 without entries.
unsigned __int128 newest_change(const std::vector<WalkEntry>& entries) {
  unsigned __int128 newest = 0;
  for (const WalkEntry& e : entries) {
    // The status-change time counts too because a program can set a file's modification time back,
    // while the system moves the status-change time forward as it does so.
    unsigned __int128 changed = e.ctime_sec < 0 ? 0 : static_cast<unsigned __int128>(e.ctime_sec) * kNanosPerSecond;
    if (e.ctime_nsec > 0) changed += static_cast<unsigned __int128>(e.ctime_nsec);
    newest = std::max({newest, e.modified, changed});
  }
  return newest;
}

unsigned __int128 now_nanos() {
  const auto since = base::clock().system_now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<unsigned __int128>(nanos);
}

// Streams `e`'s bytes into `sha`; the file must hold exactly the walked size.
base::Status hash_file(const WalkEntry& e, std::span<std::uint8_t> buffer, base::Sha256& sha) {
  // Non-blocking, so a pipe swapped in reads as a short file instead of waiting for a writer.
  base::UniqueFd fd(::open(e.data_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  // The walk stored resolved paths for links, so O_NOFOLLOW refuses only a last component that
  // became a link since then.
  if (!fd) return base::fail(io_text());
  const std::string changed = "„" + e.rel + "“ hat sich beim Lesen geändert.";
  // A file of 100,000 bytes takes a read of 65,536, one of 34,464 and a final one-byte read that
  // must return 0. Shorter reads just add rounds, and an empty file goes straight to the final
  // read.
  std::uint64_t left = e.size;
  while (true) {
    // Once the walked size is read, one more read must find the end.
    const std::size_t want = left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(io_text());
    if (left == 0) {
      if (n > 0) return base::fail(changed);
      return {};
    }
    if (n == 0) return base::fail(changed);
    sha.update(buffer.first(static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
}

}  // namespace

// readdir returns names in no fixed order and both hashes depend on the order, hence the sort.
// root must be canonical already: link targets are compared with it in canonical form, so a root
// reached through a link would make inner links seem to lead outside.
base::Result<std::vector<WalkEntry>> walk(const fs::path& root) {
  std::vector<WalkEntry> entries;
  std::uint64_t total = 0;
  TRY(walk_into(root, root, "", 0, entries, total));
  // std::string compares its bytes as unsigned char: UTF-8 byte order, a prefix first.
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.rel < b.rel; });
  return entries;
}

// Appends depth first and calls itself for subfolders. entries and total are shared by the whole
// recursion, so the limits cover the entire tree and not each folder. After a failure entries
// holds a partial list, which walk drops.
base::Status walk_into(const fs::path& root, const fs::path& folder, std::string_view prefix, std::size_t depth,
                       std::vector<WalkEntry>& entries, std::uint64_t& total) {
  if (depth > kMaxWalkDepth) return base::fail("Das Plugin ist zu tief verschachtelt.");
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return base::fail(io_text());
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It
    // does not clear errno on success, so an old value would look like a failure.
    errno = 0;
    const dirent* item = ::readdir(dir.get());
    if (!item) {
      if (errno != 0) return base::fail(io_text());
      return {};
    }
    const std::string_view raw = item->d_name;
    if (raw == "." || raw == "..") continue;
    // .git is skipped at every depth, a .staging- name only directly under the root:
    // "sub/.staging-x" is walked and hashed.
    if (raw == ".git" || (depth == 0 && raw.starts_with(".staging-"))) continue;
    // The lossy name serves for hashes and messages, while the path below keeps the raw bytes,
    // without which a name that is not valid UTF-8 could not be opened.
    const std::string name = base::utf8_lossy(raw);
    std::string rel = prefix.empty() ? name : std::string(prefix) + "/" + name;
    fs::path path = folder / fs::path(std::string(raw));

    // lstat shows the link itself. For an accepted link, st is then overwritten with the target's
    // data, so the entry has the link's name but the target's path, size, times and inode. Links
    // to folders are refused, which also keeps the recursion out of loops.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::fail(io_text());
    if (S_ISLNK(st.st_mode)) {
      auto resolved = base::canonicalize(path);
      if (!resolved) return base::fail(link_text(rel, "zeigt ins Leere."));
      if (!base::has_component_prefix(*resolved, root))
        return base::fail(link_text(rel, "zeigt aus dem Plugin heraus."));
      if (::stat(resolved->c_str(), &st) != 0) return base::fail(io_text());
      if (!S_ISREG(st.st_mode)) return base::fail(link_text(rel, "zeigt auf einen Ordner."));
      path = *std::move(resolved);
    }
    // Tested before the item's type, so once the list is full even a pipe, which would not be
    // listed, ends the walk with an error.
    if (entries.size() >= kMaxWalkEntries) return base::fail("Das Plugin hat zu viele Dateien.");

    WalkEntry e;
    e.rel = std::move(rel);
    e.data_path = std::move(path);
    e.modified = modified_of(st);
    e.ctime_sec = st.st_ctim.tv_sec;
    e.ctime_nsec = st.st_ctim.tv_nsec;
    e.inode = st.st_ino;
    e.device = st.st_dev;
    e.mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      e.size = static_cast<std::uint64_t>(st.st_size);
      // Subtracting avoids an overflow in total + e.size, and total never exceeds the limit, so
      // the difference cannot wrap. With a limit of 100 and a total of 90, a file of 10 passes and
      // one of 11 fails.
      if (e.size > kMaxWalkBytes - total) return base::fail("Das Plugin ist zu groß.");
      total += e.size;
      entries.push_back(std::move(e));
    } else if (S_ISDIR(st.st_mode)) {
      e.is_folder = true;
      // Copied before the move empties e. References into entries would not do, as the recursion
      // can grow the vector and move its elements.
      const fs::path sub = e.data_path;
      const std::string sub_rel = e.rel;
      entries.push_back(std::move(e));
      TRY(walk_into(root, sub, sub_rel, depth + 1, entries, total));
    }
    // Pipes, sockets and devices are neither listed nor counted.
  }
}

// Reads no file contents. Folders count too, so adding an empty one changes the result. A copied
// tree gets another fingerprint through its new inodes and times, though its digest stays the
// same.
std::string fingerprint_of(const std::vector<WalkEntry>& entries) {
  base::Sha256 sha;
  for (const WalkEntry& e : entries) {
    std::string frame = entry_head(e);
    put_le(frame, e.modified, 16);
    put_le(frame, static_cast<std::uint64_t>(e.ctime_sec));
    put_le(frame, static_cast<std::uint64_t>(e.ctime_nsec));
    put_le(frame, e.inode);
    sha.update(frame);
  }
  return hex_of(sha);
}

base::Result<std::string> digest_of(const std::vector<WalkEntry>& entries) {
  base::Sha256 sha;
  std::vector<std::uint8_t> buffer(kReadBuffer, 0);
  for (const WalkEntry& e : entries) {
    // Leaves the digest dependent on the files' paths, sizes and bytes alone; an empty folder does
    // not alter it.
    if (e.is_folder) continue;
    sha.update(entry_head(e));
    TRY(hash_file(e, buffer, sha));
  }
  return hex_of(sha);
}

base::Result<std::string> content_sha(const fs::path& root) {
  ASSIGN_OR_RETURN(std::vector<WalkEntry> entries, walk(root));
  std::string fingerprint = fingerprint_of(entries);
  // The digest is copied out, since a reference into records could dangle once the lock is
  // released and another thread changes the vector.
  std::optional<std::string> hit = content_cache().with_lock([&](std::vector<CacheRecord>& records) {
    for (const CacheRecord& r : records)
      if (r.fingerprint == fingerprint && base::components_equal(r.root, root)) return std::optional(r.digest);
    return std::optional<std::string>();
  });
  if (hit) return *std::move(hit);

  ASSIGN_OR_RETURN(std::string digest, digest_of(entries));
  const unsigned __int128 newest = newest_change(entries);
  content_cache().with_lock([&](std::vector<CacheRecord>& records) {
    // The old record goes even if the new one is not stored below. Two threads that miss at once
    // both compute, and the later one replaces the other's record.
    std::erase_if(records, [&](const CacheRecord& r) { return base::components_equal(r.root, root); });
    const unsigned __int128 now = now_nanos();
    // The first test keeps the unsigned subtraction from wrapping when a file's time lies ahead of
    // the clock. With the newest change at 10 s, a digest finished at 11.5 s is returned but not
    // cached; at 12 s it is. A later edit moves a file's times, so the stored fingerprint no
    // longer matches.
    if (now > newest && now - newest >= kStillNanos) records.push_back({root, std::move(fingerprint), digest});
  });
  return digest;
}

// Does not walk the tree, so it returns the stored digest even if the files have changed since.
std::optional<std::string> cached_digest_for_testing(const fs::path& root) {
  return content_cache().with_lock([&](std::vector<CacheRecord>& records) {
    for (const CacheRecord& r : records)
      if (base::components_equal(r.root, root)) return std::optional(r.digest);
    return std::optional<std::string>();
  });
}

}  // namespace plugins
