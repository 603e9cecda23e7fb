#include "file_tools/internal/file_locks.h"

#include <mutex>
#include <string>
#include <unordered_map>

#include "base/guarded.h"

namespace zorivu::internal {

struct FileLock::Slot {
  std::string key;
  std::mutex file;        // held by the call that writes the file
  std::size_t users = 0;  // counted under the table's lock
};

namespace {

// The slots of the files some call holds or waits for; a slot goes with its last user, so the
// table stays as small as the number of files in work.
using Table = std::unordered_map<std::string, std::shared_ptr<FileLock::Slot>>;

base::Guarded<Table>& table() {
  static base::Guarded<Table> slots;
  return slots;
}

}  // namespace

FileLock FileLock::acquire(const std::filesystem::path& path) {
  auto slot = table().with_lock([&](Table& t) {
    auto& s = t[path.native()];
    if (!s) {
      s = std::make_shared<Slot>();
      s->key = path.native();
    }
    ++s->users;
    return s;
  });
  slot->file.lock();
  return FileLock(std::move(slot));
}

FileLock::~FileLock() {
  if (!slot_) return;
  slot_->file.unlock();
  table().with_lock([&](Table& t) {
    if (--slot_->users == 0) t.erase(slot_->key);
  });
}

}  // namespace zorivu::internal
