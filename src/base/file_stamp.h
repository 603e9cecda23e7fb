#pragma once
// A file's identity and change stamps as stat(2) gives them, for caches of a parsed file that
// must notice any later write: a rename gives a new inode, a write in place a new size or change
// time. The kernel stamps files from a coarse clock, so a second write within the same tick can
// leave every stamp as it was; `is_settled` tells when that can no longer happen.

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>
#include <optional>

namespace base {

struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  timespec ctime{};

  static FileStamp of(const struct stat& st) { return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

  friend bool operator==(const FileStamp& a, const FileStamp& b) {
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
  }
};

// The stamps of the path itself (a link is not followed); none when it cannot be stat'ed.
inline std::optional<FileStamp> lstamp(const char* path) {
  struct stat st {};
  if (::lstat(path, &st) != 0) return std::nullopt;
  return FileStamp::of(st);
}

// The kernel's coarse real-time clock, from which it takes the stamps of a write.
inline timespec stamp_clock_now() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return {};
  return now;
}

// True when no later write can leave the file with these stamps: its change time is behind
// `before`, read from stamp_clock_now before the stamps were taken.
inline bool is_settled(const FileStamp& stamp, const timespec& before) {
  return stamp.ctime.tv_sec < before.tv_sec ||
         (stamp.ctime.tv_sec == before.tv_sec && stamp.ctime.tv_nsec < before.tv_nsec);
}

}  // namespace base
