#pragma once
// One lock per resolved file for the program's own writes and edits: while a call holds it, no
// other write or edit of that file reads or replaces it, so each one reads what the one before
// it wrote. Other programs are not held back; the lock only orders the calls of this one.
//
// Thread-safety: acquire may be called from any blocking worker; it waits while another call
// holds the file. A lock is released when its FileLock goes.

#include <filesystem>
#include <memory>
#include <utility>

namespace zorivu::internal {

class FileLock {
 public:
  // Waits until no other holder of `path` (compared as its exact text) remains.
  [[nodiscard]] static FileLock acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

  struct Slot;

 private:
  explicit FileLock(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

}  // namespace zorivu::internal
