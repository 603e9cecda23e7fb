#include "framework/plugins/resources.h"

#include <map>
#include <mutex>

namespace framework::plugins {
namespace {

struct Table {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Resource>> by_rid;
  std::uint64_t next = 1;
};

Table& table() {
  static Table t;
  return t;
}

base::Status invalid(std::uint64_t rid) { return base::fail("resource id " + std::to_string(rid) + " is invalid"); }

}  // namespace

std::uint64_t add_resource(std::shared_ptr<Resource> resource) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  std::uint64_t rid = t.next++;
  t.by_rid.emplace(rid, std::move(resource));
  return rid;
}

base::Result<std::shared_ptr<Resource>> find_resource(std::uint64_t rid) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.by_rid.find(rid);
  if (it == t.by_rid.end()) return std::unexpected(invalid(rid).error());
  return it->second;
}

base::Status close_resource(std::uint64_t rid) {
  std::shared_ptr<Resource> gone;
  {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.by_rid.find(rid);
    if (it == t.by_rid.end()) return invalid(rid);
    gone = std::move(it->second);
    t.by_rid.erase(it);
  }
  // Outside the lock: closing may take the resource's own locks.
  gone->on_close();
  return {};
}

}  // namespace framework::plugins
