#pragma once
// One lock per resolved file for the program's own writes and edits: while a call holds it, no
// other write or edit of that file reads or replaces it, so each one reads what the one before
// it wrote. Other programs are not held back; the lock only orders the calls of this one. The
// table belongs to the application (managed state), so two applications in one process never
// wait for each other.
//
// Thread-safety: acquire may be called from any blocking worker; it waits while another call
// holds the file. A lock is released when its FileLock goes; it keeps its table alive.

#include <filesystem>
#include <memory>
#include <utility>

namespace workspace_access {

namespace internal {
class FileLock;
}

// A handle: copies share one table.
class FileWriteLocks {
 public:
  FileWriteLocks();

  // Waits until no other holder of `path` (compared as its exact text) in this table remains.
  [[nodiscard]] internal::FileLock acquire(const std::filesystem::path& path) const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

namespace internal {

class FileLock {
 public:
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

  struct Slot;

 private:
  friend class workspace_access::FileWriteLocks;
  FileLock(std::shared_ptr<FileWriteLocks::Table> table, std::shared_ptr<Slot> slot)
      : table_(std::move(table)), slot_(std::move(slot)) {}
  std::shared_ptr<FileWriteLocks::Table> table_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace internal

}  // namespace workspace_access
