#include "workspace_access/file_write_locks.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/guarded.h"

namespace workspace_access {

struct internal::FileLock::Slot {
  std::string key;
  std::mutex file;        // held by the call that writes the file
  std::size_t users = 0;  // counted under the table's lock
};

// The slots of the files some call holds or waits for; a slot goes with its last user, so the
// table stays as small as the number of files in work.
struct FileWriteLocks::Table {
  base::Guarded<std::unordered_map<std::string, std::shared_ptr<internal::FileLock::Slot>>> slots;
};

FileWriteLocks::FileWriteLocks() : table_(std::make_shared<Table>()) {}

internal::FileLock FileWriteLocks::acquire(const std::filesystem::path& path) const {
  auto slot = table_->slots.with_lock([&](auto& t) {
    auto& s = t[path.native()];
    if (!s) {
      s = std::make_shared<internal::FileLock::Slot>();
      s->key = path.native();
    }
    ++s->users;
    return s;
  });
  slot->file.lock();
  return internal::FileLock(table_, std::move(slot));
}

namespace internal {

FileLock::~FileLock() {
  if (!slot_) return;
  slot_->file.unlock();
  table_->slots.with_lock([&](auto& t) {
    if (--slot_->users == 0) t.erase(slot_->key);
  });
}

}  // namespace internal

}  // namespace workspace_access
