/*
 * Gives shared objects numeric ids and keeps them open until they are closed by id. One
 * process-wide table behind a lock holds a reference to each; finding copies that reference out,
 * so a caller may go on using a resource that is closed meanwhile.
 */
#include "framework/plugins/internal/resources.h"

#include <map>

#include "base/guarded.h"

namespace framework::plugins {
namespace {

struct Table {
  std::map<std::uint64_t, std::shared_ptr<Resource>> by_rid;
  // Counts up and is not wound back on close, so an old rid does not come to mean a newer
  // resource.
  std::uint64_t next = 1;
};

// The open resources by rid.
base::Guarded<Table>& table() {
  static base::Guarded<Table> t;
  return t;
}

base::Status invalid(std::uint64_t rid) { return base::fail("resource id " + std::to_string(rid) + " is invalid"); }

}  // namespace

std::uint64_t add_resource(std::shared_ptr<Resource> resource) {
  return table().with_lock([&](Table& t) {
    std::uint64_t rid = t.next++;
    t.by_rid.emplace(rid, std::move(resource));
    return rid;
  });
}

base::Result<std::shared_ptr<Resource>> find_resource(std::uint64_t rid) {
  return table().with_lock([&](const Table& t) -> base::Result<std::shared_ptr<Resource>> {
    auto it = t.by_rid.find(rid);
    if (it == t.by_rid.end()) return std::unexpected(invalid(rid).error());
    return it->second;
  });
}

base::Status close_resource(std::uint64_t rid) {
  // Lookup and removal share one lock hold: of two racing closes one gets the pointer and runs
  // on_close(), the other reports an invalid id.
  auto gone = table().with_lock([&](Table& t) -> std::shared_ptr<Resource> {
    auto it = t.by_rid.find(rid);
    if (it == t.by_rid.end()) return nullptr;
    auto found = std::move(it->second);
    t.by_rid.erase(it);
    return found;
  });
  if (!gone) return invalid(rid);
  // Outside the lock: closing may take the resource's own locks.
  gone->on_close();
  return {};
}

}  // namespace framework::plugins
